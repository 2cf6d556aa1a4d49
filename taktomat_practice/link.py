"""Playing in a Link session: its tempo and its phase at a quantum, followed
or led, with the clicks still on exact frames.

The binding (LinkPython-extern, module `link`) is an optional extra, imported
only here and only when a session is asked for: `binding()`.

How a click lands on the session's beat. The engine renders every click on
an exact frame, and the callable of a click sets the period up to the next
one. So the callable of click k knows the frame the next click will render
at, given the period it sets, and chooses the period that brings that
frame's heard time nearest the session's next beat. The heard time of a
frame is a model, not one callback's wall time:

    heard(frame) = a + b * frame + latency

fitted to the lower envelope of the Link clock read at each callable
against its click's block's exact frame since the start: a callable runs
when its block renders or later, never earlier, so b is the slope between
the earliest callables of the window's two halves and a the earliest of the
last ENVELOPE. Callables run late by scheduling, up to ENVELOPE - 1 in a
row, do not move the clicks; a block the output lost moves them back in
place from the ENVELOPE-th click after it. A callable the engine deferred to
its delivery thread (it ran after its click had rendered) is no sample at
all: it sets nothing, and the period the click before set stays.
`latency` is how long after its callable a click is heard (the output's
latency: the light offset the window calibrates per output).

One click per beat: the period is 11520000 / k frames for a whole k (the
product of the engine's bpm and note value; note value 1 here, so k is the
bpm), and the click is within half a step of that grid of its beat (about
0.5 ms at 120 bpm) plus the model's error. Before the model has enough
clicks, and while a session with start/stop sync is stopped, the clicks are
silent and short.
"""

from __future__ import annotations

import importlib
import math
import threading
from collections import deque
from collections.abc import Callable
from types import ModuleType
from typing import Any, NamedTuple

from taktomat_pa import TaktomatPA

from . import practice
from .fine_tempo import click_frames
from .practice import ACCENT, NORMAL, SAMPLE_RATE, SILENT

INSTALL = (
    "Link needs the optional extra: pip install '.[link]' in a checkout "
    "(or pip install LinkPython-extern)"
)
_SCALE = 240 * SAMPLE_RATE  # frames per click times the engine's bpm, note value 1
WARM_UP = 8  # clicks fitted before the first one heard
WINDOW = 64  # clicks the model is fitted to
BLOCK = 128  # the engine's frames per block
IDLE = 2400  # the engine's bpm (note value 1) of a silent click: 100 ms
ENVELOPE = 4  # last clicks whose earliest callable gives the offset
FAR_US = 20_000  # microseconds beyond the model at which a callable counts as stalled


class LinkMissing(RuntimeError):
    pass


def binding() -> ModuleType:
    """The Link binding; LinkMissing saying how to get it if it is missing."""
    try:
        return importlib.import_module("link")
    except ImportError:
        raise LinkMissing(INSTALL) from None


class RenderClock:
    """The heard time of a frame (Link microseconds) from (frame, Link time
    at its callable) pairs: a line fitted to the last WINDOW of them.

    A callable runs when the block holding its click renders, whatever the
    click's place in it: with the frames counted from the first click, which
    starts a block, the fit is to the block's first frame."""

    def __init__(self, latency: float) -> None:
        self.latency = latency  # seconds
        self._points: deque[tuple[int, float]] = deque(maxlen=WINDOW)
        self._fit: tuple[float, float] | None = None  # (a, b): micros = a + b * frame
        self._far: list[tuple[int, float]] = []  # callables in a row far behind the fit

    def __len__(self) -> int:
        return len(self._points)

    @staticmethod
    def _block(frame: int) -> int:
        return frame - frame % BLOCK

    def observe(self, frame: int, micros: float) -> None:
        """Takes one pair. A callable far later than the model says (its
        block rendered late: the output stalled) is left out; three in a row
        are the output's new place: the window moves there whole, so the
        clicks go on."""
        if self._fit is not None and micros - self.called(frame) > FAR_US:
            self._far.append((self._block(frame), micros))
            if len(self._far) < 3:
                return
            a, b = self._fit
            moved = min(t - b * f for f, t in self._far) - a
            points = [(f, t + moved) for f, t in self._points] + self._far
            self._points.clear()
            self._points.extend(points)
        else:
            self._points.append((self._block(frame), micros))
        self._far.clear()
        self._fit = self._line()

    def called(self, frame: int) -> float:
        """When the callable of the click at `frame` runs, on the fit."""
        assert self._fit is not None
        a, b = self._fit
        return a + b * self._block(frame)

    def heard(self, frame: int) -> float:
        assert self._fit is not None
        a, b = self._fit
        return a + b * frame + self.latency * 1e6

    def frame_heard_at(self, micros: float) -> float:
        assert self._fit is not None
        a, b = self._fit
        return (micros - self.latency * 1e6 - a) / b

    def _line(self) -> tuple[float, float]:
        # Lateness only adds: the line runs under the points, not through
        # them. The rate from the earliest callable of each half of the
        # window (near the nominal one: a device's clock is off Link's by
        # parts per million) ...
        nominal = 1e6 / SAMPLE_RATE
        points = list(self._points)
        b = nominal
        if len(points) >= WINDOW // 4:
            half = len(points) // 2

            def earliest(part: list[tuple[int, float]]) -> tuple[int, float]:
                return min(part, key=lambda p: p[1] - nominal * p[0])

            (f1, t1), (f2, t2) = earliest(points[:half]), earliest(points[half:])
            if f2 > f1:
                slope = (t2 - nominal * f2 - (t1 - nominal * f1)) / (f2 - f1)
                b = nominal + max(-1e-3 * nominal, min(1e-3 * nominal, slope))
        # ... the offset from the earliest of the last clicks: a lost block
        # (an xrun) moves every later frame a block's time later, taken once
        # it is the earliest
        return min(t - b * f for f, t in points[-ENVELOPE:]), b


class Tick(NamedTuple):
    """What `on_beat` gets at every heard click."""

    beat: float  # the session's beat the click is on
    position: int  # 1-based within the quantum
    tempo: float  # the session's tempo
    peers: int
    heard: float  # its heard time on Link's clock, seconds


class LinkSession:
    """The callable that plays the session's beats on `engine` (initialised,
    not playing): a click on every beat, the accent on the first of each
    `quantum`. `lead(bpm)` sets the session's tempo; `tempo`, `peers`,
    `playing` may be read from any thread."""

    def __init__(
        self,
        engine: TaktomatPA,
        bpm: float = 120.0,
        *,
        quantum: int = 4,
        latency: float = 0.0,
        start_stop: bool = False,
        on_beat: Callable[[Tick], object] | None = None,
        waves: tuple[int, int] = (ACCENT, NORMAL),
    ) -> None:
        if quantum < 1:
            raise ValueError(f"quantum {quantum}: must be at least 1 beat")
        if not 0 <= latency <= 1:
            raise ValueError(f"latency {latency}: must be 0-1 s")
        lib = binding()
        self.engine = engine
        self.quantum = quantum
        self.on_beat = on_beat
        self.waves = waves
        self.clock = RenderClock(latency)
        self.link: Any = lib.Link(float(bpm))
        self.link.startStopSyncEnabled = start_stop
        self.start_stop = start_stop
        self.tempo = float(bpm)
        self.peers = 0
        self.playing = not start_stop
        self.ticks = 0  # clicks heard
        self.deferred = 0  # callables the engine ran late, on its delivery thread
        self.error: BaseException | None = None
        self._frame = 0  # the frame of the click whose callable comes next
        self._next_bpm = IDLE
        self._wave = SILENT
        self._beat: float | None = None  # the beat the coming click is on
        self._started = False
        # (frame, Link micros at the callable, late) of every click, when a list
        self.trace: list[tuple[int, float, bool]] | None = None
        # (frame, wave, beat, its heard time on the model then, the beat's
        # time) of every click set, when a list; None where it was not planned
        self.plans: list[tuple[int, int, float | None, float | None, float | None]] | None = None

    # -- from the program's threads

    def start(self) -> None:
        if self._started:
            raise RuntimeError("a LinkSession plays once; make a new one")
        self._started = True
        self.link.enabled = True
        self.engine.setDivision(1)
        self.engine.setBPM(IDLE)
        self.engine.setClicks([SILENT])
        practice._find_delivery_thread(self.engine, self)
        self.engine.startMetronome()

    def stop(self) -> None:
        self.engine.stopMetronome()
        self.link.enabled = False

    def lead(self, bpm: float) -> None:
        """Makes `bpm` the session's tempo, for every peer."""
        if not 20 <= bpm <= 999:
            raise ValueError(f"tempo {bpm}: Link takes 20-999 bpm")
        state = self.link.captureAppSessionState()
        state.setTempo(float(bpm), self.link.clock().micros())
        self.link.commitAppSessionState(state)

    # -- the engine's callable

    def __call__(self, position: int, wave: int) -> None:
        try:
            tick = self._click()
        except BaseException as exc:
            self.error = exc
            self.engine.setClicks([SILENT])
            self._wave = SILENT
            raise
        if tick is None or self.on_beat is None:
            return
        # the plan is made: the user's hook cannot move a click; its first
        # error is reported, the clicks go on
        try:
            self.on_beat(tick)
        except BaseException as exc:
            if self.error is None:
                self.error = exc
                raise

    def _click(self) -> Tick | None:
        """Plans the next click; the Tick of this one if it is heard."""
        late = (
            practice._delivery_thread is not None
            and threading.get_native_id() == practice._delivery_thread
        )
        now = float(self.link.clock().micros())
        frame = self._frame
        if self.trace is not None:
            self.trace.append((frame, now, late))
        if late:
            # Its click has rendered and maybe the next: what it set could
            # land anywhere, so it sets nothing and the period already set
            # stays. Its wall time says nothing of its block.
            self.deferred += 1
            heard = self._wave != SILENT
            if heard:
                self.ticks += 1
            beat = self._beat
            if self._beat is not None:
                self._beat += 1  # the wave set stays: the beat after, near enough
            self._frame = frame + click_frames(self._next_bpm, 1)
            if self.plans is not None:
                self.plans.append((self._frame, self._wave, None, None, None))
            return self._tick(beat, frame) if heard and beat is not None else None
        state = self.link.captureAppSessionState()
        self.clock.observe(frame, now)
        self.tempo = state.tempo()
        self.peers = self.link.numPeers()
        self.playing = state.isPlaying() if self.start_stop else True
        tick = None
        if self._wave != SILENT:
            self.ticks += 1
            if self._beat is not None:
                tick = self._tick(self._beat, frame)
        self._plan(state, frame)
        return tick

    def _tick(self, beat: float, frame: int) -> Tick:
        position = int(round(beat)) % self.quantum + 1
        return Tick(beat, position, self.tempo, self.peers, self.clock.heard(frame) / 1e6)

    def _plan(self, state: Any, frame: int) -> None:
        """Sets the period to the next click and its wave."""
        bpm, wave, beat, at = IDLE, SILENT, None, None
        if len(self.clock) >= WARM_UP and self.playing:
            heard = self.clock.heard(frame)
            soonest = heard + 0.05e6  # no beat nearer than the shortest click we allow
            beat = math.ceil(state.beatAtTime(int(soonest), float(self.quantum)) - 1e-9)
            if self._beat is not None and self._wave != SILENT:
                # a slower tempo can put this click before its own beat: the
                # next one is still the beat after
                beat = max(beat, int(self._beat) + 1)
            at = state.timeAtBeat(float(beat), float(self.quantum))
            if self.start_stop and at < state.timeForIsPlaying():
                beat = None
            else:
                frames = self.clock.frame_heard_at(at) - frame
                bpm = self._nearest(frames)
                wave = self.waves[0] if beat % self.quantum == 0 else self.waves[1]
        self._set(bpm, wave)
        self._beat = float(beat) if beat is not None else None
        self._frame = frame + click_frames(bpm, 1)
        if self.plans is not None:
            if beat is None:
                self.plans.append((self._frame, wave, None, None, None))
            else:
                heard = self.clock.heard(self._frame)
                self.plans.append((self._frame, wave, float(beat), heard, at))

    def _set(self, bpm: int, wave: int) -> None:
        if bpm != self._next_bpm:
            self.engine.setBPM(bpm)
            self._next_bpm = bpm
        if wave != self._wave:
            self.engine.setClicks([wave])
            self._wave = wave

    @staticmethod
    def _nearest(frames: float) -> int:
        """The engine's bpm (note value 1) whose period is nearest `frames`."""
        k = _SCALE / max(frames, 1.0)
        options = {max(1, min(65535, n)) for n in (math.floor(k), math.ceil(k))}
        return min(options, key=lambda n: (abs(click_frames(n, 1) - frames), n))
