"""The Link session's model of when a frame is heard (RenderClock): fitted to
the callables' times against their clicks' exact frames, it must not follow
one late callable, and must take a block the output lost, or a stall that
lasts, within a few clicks; and the session planned on it, against a
stand-in binding, clicks every beat on its frame through deferred and late
callables and a hook that raises."""

import pytest

from taktomat_practice.link import ENVELOPE

PERIOD = 23320  # frames between clicks, about 123 bpm
BLOCK_US = 128 / 48000 * 1e6


def callables(clicks, shift=lambda k: 0.0):
    """(frame, Link micros) of each click's callable: at its block's start,
    plus `shift(k)` microseconds for click k."""
    out = []
    for k in range(clicks):
        frame = k * PERIOD
        block = frame - frame % 128
        out.append((frame, 5e9 + block / 48000 * 1e6 + shift(k)))
    return out


CASES = {
    # one callable 3 ms late (scheduling): the next clicks stay where they were
    "one-late-callable": (lambda k: 3000.0 if k == 20 else 0.0, 21, 0.0),
    # two and three in a row: still not the output's place
    "two-late-callables": (lambda k: 3000.0 if k in (20, 21) else 0.0, 22, 0.0),
    "three-late-callables": (lambda k: 1000.0 if k in (20, 21, 22) else 0.0, 23, 0.0),
    # a block lost at click 20: every later click a block's time later, taken
    # once the earliest of the last ENVELOPE clicks is after it
    "lost-block": (lambda k: BLOCK_US if k >= 20 else 0.0, 20 + ENVELOPE, BLOCK_US),
    # a stall of one callable 30 ms: left out
    "one-stall": (lambda k: 30000.0 if k == 20 else 0.0, 21, 0.0),
    # the output 50 ms later from click 20 on: taken after three clicks
    "lasting-stall": (lambda k: 50000.0 if k >= 20 else 0.0, 23, 50000.0),
}


@pytest.mark.parametrize("name", list(CASES))
def test_the_heard_time_follows_the_output_not_one_callable(name):
    from taktomat_practice.link import RenderClock

    shift, after, moved = CASES[name]
    clock = RenderClock(latency=0.004)
    points = callables(after, shift)
    for frame, micros in points:
        clock.observe(frame, micros)
    frame = after * PERIOD  # the click the last callable plans
    truth = 5e9 + frame / 48000 * 1e6 + moved + 4000
    assert clock.heard(frame) == pytest.approx(truth, abs=150.0)
    # and the frame heard at a time is its inverse
    assert clock.frame_heard_at(truth) == pytest.approx(frame, abs=8)


class StandIn:
    """The binding's few calls, a session at 120 bpm on a clock the test
    sets: what LinkSession plans is checked against exact beats."""

    def __init__(self):
        self.now = 5e9

    def module(self):
        import types

        stand_in = self

        class State:
            def tempo(self):
                return 120.0

            def beatAtTime(self, t, q):
                return (t - 5e9) / 0.5e6

            def timeAtBeat(self, b, q):
                return 5e9 + b * 0.5e6

            def isPlaying(self):
                return True

        class Clock:
            def micros(self):
                return int(stand_in.now)

        class Link:
            def __init__(self, bpm):
                self.enabled = self.startStopSyncEnabled = False

            def clock(self):
                return Clock()

            def captureAppSessionState(self):
                return State()

            def numPeers(self):
                return 1

        return types.SimpleNamespace(Link=Link)


class Engine:
    def __init__(self):
        self.bpm, self.clicks = 120, [0]

    def setBPM(self, bpm):
        self.bpm = bpm

    def setClicks(self, clicks):
        self.clicks = list(clicks)

    def setDivision(self, d):
        pass

    def startMetronome(self):
        pass


def played(monkeypatch, clicks, late_us=lambda k: 0.0, deferred=(), raises=()):
    """(frame, wave) of each click the engine renders, its callable run at
    its block's start plus `late_us(k)`, on the delivery thread for clicks in
    `deferred`; the hook raises at the heard clicks numbered in `raises`."""
    import threading

    from taktomat_practice import link, practice
    from taktomat_practice.fine_tempo import click_frames

    stand_in = StandIn()
    monkeypatch.setattr(link, "binding", stand_in.module)
    monkeypatch.setattr(practice, "_find_delivery_thread", lambda *a: None)
    heard = []

    def hook(tick):
        heard.append(tick)
        if len(heard) in raises:
            raise RuntimeError("the hook failed")

    engine = Engine()
    session = link.LinkSession(engine, 120, on_beat=hook)
    session.start()
    out, frame, errors = [], 0, 0
    for k in range(clicks):
        wave = engine.clicks[0]  # set by the callable before
        stand_in.now = 5e9 + (frame - frame % 128) / 48000 * 1e6 + late_us(k)
        thread = threading.get_native_id() if k in deferred else None
        monkeypatch.setattr(practice, "_delivery_thread", thread)
        try:
            session(1, wave)
        except RuntimeError:
            errors += 1
        out.append((frame, wave))
        frame += click_frames(engine.bpm, 1)  # set by this one, unless deferred
    return out, errors, session


LOADS = {
    "on-time": {},
    "deferred-callables": {"deferred": {20, 21, 30, 45, 46, 47}},
    "two-late-in-a-row": {"late_us": lambda k: 3000.0 if k in (20, 21) else 0.0},
    "three-late-in-a-row": {"late_us": lambda k: 1500.0 if k in (30, 31, 32) else 0.0},
    "hook-raises-once": {"raises": {6}},
}


@pytest.mark.parametrize("name", list(LOADS))
def test_the_session_clicks_every_beat_on_its_frame_under_load(monkeypatch, name):
    out, errors, session = played(monkeypatch, 64, **LOADS[name])
    heard = [frame for frame, wave in out if wave]
    assert errors == (1 if "raises" in LOADS[name] else 0)
    # every beat from the first heard one on, none lost, each within half a
    # step of the grid of its beat (0.6 ms) plus the stand-in's microsecond
    first = round(heard[0] / 24000)
    for n, frame in enumerate(heard):
        assert abs(frame - (first + n) * 24000) <= 0.6 * 48, (name, n, frame)
    assert len(heard) >= 64 - 10
    assert session.error is None or str(session.error) == "the hook failed"
