"""Practice programs (taktomat_practice.practice) played through real PortAudio: on
ALSA's file device every click's frame and wave must be what the program's
bars say, sample for sample; on JACK in real time, with the collector keeping
the interpreter lock, no bar skipped or doubled and every tempo change that
lands late one the program reported."""

import math
import re
from pathlib import Path

import numpy as np
import pytest
from conftest import JACK_ENV
from support.loads import LOADS
from support.results import result_of
from test_audio_output import COMMON, FILE_DEVICE


def frames(bpm, note):
    """The engine's click period, reckoned here on its own: 60/bpm in single
    precision, widened, over the note's share of a whole, at 48 kHz, rounded up."""
    return math.ceil(float(np.float32(60) / np.float32(bpm)) / (note * 0.25) * 48000)


def expected_clicks(bars):
    """(frame, wave, period) of every click the bars play, from frame 0."""
    out, at = [], 0
    for bpm, note, pattern, heard, timing in bars:
        for i, wave in enumerate(pattern):
            bpm_i, note_i = timing[i % len(timing)] if timing else (bpm, note)
            period = frames(bpm_i, note_i)
            out.append((at, wave if heard else 0, period))
            at += period
    return out


# Each wave id a single sample of its own height: the recording then holds a
# nonzero sample at every audible click and nowhere else.
PLAY = (
    COMMON
    + """
from taktomat_practice import practice as pr
from taktomat_practice.practice import Bar, Section
PROGRAM
e = TaktomatPA()
e.initializeAudio(False)
for w in range(1, 10):
    m = [0.0] * 2048; m[0] = w / 10
    e.assignFloatAudio(w, m)
beats = []
p = pr.Practice(e, bars, lambda b: beats.append([b.bar, b.position, b.wave, b.late]))
p.start()
done = p.wait(60)
e.stopMetronome(); e.destroyAudio()
report(dict(
    done=done, deferred=p.deferred, beats=beats,
    bars=[[b.bpm, b.note, list(b.pattern), b.heard, [list(t) for t in b.timing]] for b in bars],
))
"""
)

PROGRAMS = {
    # 90 bpm up by 7 every 2 bars (single-precision periods such as 32001)
    "tempo-trainer-40-bars": "bars = list(pr.timer(pr.tempo_trainer(90, 7, 2, 230), bars=40))",
    "tempo-trainer-down": "bars = pr.tempo_trainer(200, 25, 1, 300, note=8, down=True)",
    "gap-trainer": "bars = list(pr.gap([Bar(137, 4, (2, 1, 1, 1))] * 11, 2, 3))",
    "dropped-beats": "bars = list(pr.drop_beats([Bar(170, 8, (2, 1, 1, 1, 1, 1))] * 6, 0.4, 7))",
    "count-in-then-pattern": (
        "bars = list(pr.count_in([Bar(150, 8, (2, 1, 1, 2, 1, 1))] * 3, 2))\n"
        "assert [b.pattern for b in bars[:2]] == [(pr.COUNT_IN,) * 6] * 2"
    ),
    # metres longer and shorter than the one before, one bar longer than the
    # engine's 32 pattern slots
    "sections-metre-changes": """bars = pr.sections([
    Section(132, 4, (2, 1, 1), 2),
    Section(90, 8, (2, 1, 1, 2, 1, 1, 1), 2),
    Section(200, 16, (2,) + (1,) * 15, 2),
    Section(300, 32, (2,) + (1,) * 39, 1),
    Section(61, 2, (2, 1), 2),
    Section(132, 4, (2, 1, 1, 3, 1), 1),
])""",
    "set-list-from-file": """bars = pr.sections(
    pr.read_sections("# song one\\n120 4 2,1,1,1 2\\n96 8 2,1,1,1,1,1 1\\n")
    + pr.read_sections("140 4 2,1,1 2  # song two\\n"))""",
    "swing-2-1": (
        "bars = list(pr.swing([Bar(100, 8, (2, 1, 1, 1, 2, 1, 1, 1))] * 3"
        " + [Bar(151, 8, (2, 1, 1, 1))] * 2 + [Bar(151, 4, (2, 1, 1, 1))]))\n"
        "assert bars[0].timing == ((300, 2), (300, 4)) and bars[3].timing == ((453, 2), (453, 4))\n"
        "assert bars[5].timing == ()"
    ),
    "swing-3-2": "bars = list(pr.swing([Bar(120, 8, (2, 1, 1, 1, 1, 1, 1, 1))] * 2, 3, 2))",
    "polyrhythm-3-2": "bars = pr.polyrhythm(3, 2, 90, bars=3, waves=(1, 4, 2))",
    "timer-minutes": (
        "bars = list(pr.timer(iter(lambda: Bar(600, 4, (2, 1)), None), minutes=0.05))\n"
        "assert len(bars) == 15"  # 3 s of 0.2 s bars, the last one starting at 2.8 s
    ),
}


@pytest.fixture
def alsa(scenario, tmp_path):
    raw = tmp_path / "out.raw"

    def run(code):
        return scenario.run(code, fake=False, asoundrc=FILE_DEVICE.format(path=raw))

    run.raw = raw
    return run


def recorded_clicks(raw):
    out = np.fromfile(raw, dtype=np.float32)
    onsets = np.flatnonzero(out)
    return out, [(int(f), int(round(float(out[f]) * 10))) for f in onsets]


@pytest.mark.parametrize("name", list(PROGRAMS))
def test_every_click_on_the_frame_and_wave_its_bar_says(alsa, name):
    proc = alsa(PLAY.replace("PROGRAM", PROGRAMS[name]))
    result = result_of(proc)
    assert result["done"] and result["deferred"] == []
    clicks = expected_clicks(result["bars"])
    _, got = recorded_clicks(alsa.raw)
    audible = [(at, wave) for at, wave, _ in clicks if wave]
    # counted from the first click heard: the device primes itself with silence
    prime = got[0][0] - audible[0][0]
    got = [(at - prime, wave) for at, wave in got]
    end = clicks[-1][0] + clicks[-1][2]
    # nothing after the program but silence at its last tempo
    assert [c for c in got if c[0] < end] == audible
    assert got[len(audible) :] == []
    # the user's callable: every beat, numbered by bar and position
    positions = [(n, i + 1) for n, b in enumerate(result["bars"], 1) for i in range(len(b[2]))]
    assert [(b[0], b[1]) for b in result["beats"]] == positions
    assert [b[2] for b in result["beats"]] == [w for _, w, _ in clicks]


def test_swing_other_than_2_1_takes_the_nearest_frames_the_settings_allow(alsa):
    proc = alsa(PLAY.replace("PROGRAM", PROGRAMS["swing-3-2"]))
    long_, short = result_of(proc)["bars"][0][4]
    bpm = np.arange(1, 65536, dtype=np.float64)
    every = np.ceil(
        (np.float32(60) / bpm.astype(np.float32)).astype(np.float64)[:, None]
        / (np.arange(1, 256) * 0.25)[None, :]
        * 48000
    )
    quarter = 60 / 120 * 48000
    for setting, share in ((long_, 3 / 5), (short, 2 / 5)):
        best = np.abs(every - quarter * share).min()
        assert abs(frames(*setting) - quarter * share) == best, setting


JACK_PLAY = (
    COMMON
    + """
import ctypes, gc, os, subprocess
from taktomat_practice import practice as pr
from taktomat_practice.practice import Bar
stop = threading.Event()
held, holds = [0.0], []
THE_LOAD
def keep_loading():
    while not stop.is_set():
        load(time.monotonic() + 0.5)
tools = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
e = TaktomatPA()
e.initializeAudio(False)
for w in range(1, 10):
    m = [0.0] * 2048; m[0] = w / 10
    e.assignFloatAudio(w, m)
# each bar's downbeat a wave of its own: a bar skipped or doubled shows
trainer = pr.tempo_trainer(300, 50, 1, 500, down=True)
bars = [Bar(b.bpm, 4, (2 + n % 7, 1, 1, 1)) for n, b in enumerate(trainer)]
beats = []
p = pr.Practice(e, bars, lambda b: beats.append([b.bar, b.position, b.bpm, b.late]))
# recording from before the first click
rec = subprocess.Popen(["jack_rec", "-f", WAV, "-b", "32", "-d", "60", "PortAudio:out_0"],
                       env=tools, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
wait_for(lambda: len(subprocess.run(["jack_lsp", "-c", "PortAudio:out_0"], env=tools,
                                    capture_output=True, text=True).stdout.splitlines()) > 1, 10)
worker = threading.Thread(target=keep_loading)
worker.start()
p.start()
done = p.wait(60)
stop.set(); worker.join(10)
time.sleep(0.3)
e.stopMetronome()
rec.terminate(); rec.wait(10)
e.destroyAudio()
report(dict(
    done=done, beats=beats, deferred=p.deferred,
    late=[[c.click, c.bpm, c.note, c.by] for c in p.late],
    bars=[[b.bpm, b.note, list(b.pattern), b.heard, []] for b in bars],
))
"""
)


def jack_recording(path):
    """jack_rec's samples; a terminated jack_rec leaves its header's sizes at 0."""
    data = Path(path).read_bytes()
    at = data.find(b"data", 12) + 8
    return np.frombuffer(data[at : at + (len(data) - at) // 4 * 4], dtype="<i4") / 2**31


def check_changes_landed(intended, actual, late):
    """Each tempo change on its own click, except those reported late: they
    keep the old period up to the interval where they land, once, then the new."""
    changes = [k for k in range(1, len(intended)) if intended[k] != intended[k - 1]]
    assert set(late) <= set(changes)
    bounds = [0, *changes, len(actual)]
    for start, stop in zip(bounds, bounds[1:], strict=False):
        if start not in late:
            assert actual[start:stop] == intended[start:stop], (start, actual[start:stop])
            continue
        old, new = intended[start - 1], intended[start]
        land = next(j for j in range(start, stop) if actual[j] != old)
        assert min(old, new) <= actual[land] <= max(old, new), (start, actual[start:stop])
        assert actual[land + 1 : stop] == intended[land + 1 : stop], (start, actual[start:stop])


def check_trainer_recording(result, out):
    onsets = np.flatnonzero(np.abs(out) > 0.05)
    onsets = onsets[np.insert(np.diff(onsets) > 64, 0, True)]
    clicks = expected_clicks(result["bars"])
    assert result["done"]
    waves = [int(round(out[f] * 10)) for f in onsets]
    assert waves == [w for _, w, _ in clicks]
    # every bar once, in order, each tempo of the trainer
    beats = result["beats"]
    assert [(b[0], b[1]) for b in beats] == [(n, i) for n in range(1, 10) for i in range(1, 5)]
    assert sorted({b[2] for b in beats}) == [300, 350, 400, 450, 500]
    actual = np.diff(onsets).tolist()
    intended = [period for _, _, period in clicks][: len(actual)]
    check_changes_landed(intended, actual, {c[0] - 1 for c in result["late"]})


@pytest.mark.jack
def test_a_tempo_trainer_under_the_collector_through_jack(jack_server, scenario, no_alsa, tmp_path):
    # A run is repeated, up to three times, only when jackd itself reports a
    # lost cycle during it (the dummy clock on a loaded machine).
    for attempt in range(3):
        wav = tmp_path / f"out{attempt}.wav"
        log_start = jack_server.stat().st_size
        code = JACK_PLAY.replace("THE_LOAD", LOADS["collector"]).replace("WAV", repr(str(wav)))
        proc = scenario.run(
            code, fake=False, env={"ALSA_CONFIG_PATH": str(no_alsa), **JACK_ENV}, timeout=180
        )
        result = result_of(proc)
        try:
            check_trainer_recording(result, jack_recording(wav))
            break
        except AssertionError:
            if attempt == 2 or b"XRun" not in jack_server.read_bytes()[log_start:]:
                raise
            print(f"attempt {attempt + 1}: jackd reported a late cycle")
    # the load kept the lock: beats were deferred
    assert result["deferred"], "no beat was late: the load did not load"


# On the PortAudio test double, a block each half millisecond (about five
# times real time), the main thread keeping the lock in a C call for 80 ms
# once 40 beats have come (past the 32 waves written before the start): some
# 20 clicks deferred, fewer than the 32 the waves are written ahead.
HELD_PLAY = """
import ctypes, sys, threading, time
from fakepa_helper import report  # first: it loads the PortAudio double
from taktomat_practice import practice as pr
from taktomat_practice.practice import Bar
from taktomat_pa import TaktomatPA

hold_lock = ctypes.PyDLL(None).usleep
hold_lock.argtypes = [ctypes.c_uint]
FORK
e = TaktomatPA()
e.initializeAudio(False)
for w in range(1, 10):
    m = [0.0] * 2048; m[0] = w / 10
    e.assignFloatAudio(w, m)
trainer = pr.tempo_trainer(2000, 50, 1, 3000)
bars = [Bar(b.bpm, 4, (2 + n % 7, 1, 1, 1)) for n, b in enumerate(trainer)]
beats = []
p = pr.Practice(e, bars, lambda b: beats.append([b.bar, b.position, b.late]))
p.start()
deadline = time.monotonic() + 10
while len(beats) < 40 and time.monotonic() < deadline:
    time.sleep(0.001)
hold_lock(80_000)
done = p.wait(30)
e.stopMetronome(); e.destroyAudio()
report(dict(
    done=done, beats=beats, deferred=p.deferred,
    late=[[c.click, c.bpm, c.note, c.by] for c in p.late],
    bars=[[b.bpm, b.note, list(b.pattern), b.heard, []] for b in bars],
))
"""


# The child plays, after an engine's callable was set in the parent: its own
# delivery thread is the one to tell late beats by.
FORK_FIRST = """
import os
TaktomatPA().setCallback(lambda p, w: None)
if os.fork():
    _, status = os.wait()
    sys.exit(os.waitstatus_to_exitcode(status))
"""


@pytest.mark.parametrize("fork", ["", FORK_FIRST], ids=["in-the-process", "in-a-forked-child"])
def test_changes_held_up_by_the_lock_are_the_ones_reported_late(scenario, tmp_path, fork):
    raw = tmp_path / "out.raw"
    proc = scenario.run(
        HELD_PLAY.replace("FORK", fork),
        env={"FAKEPA_AUTOPUMP": "1", "FAKEPA_PUMP_USEC": "500", "FAKEPA_RECORD": str(raw)},
    )
    r = result_of(proc)
    assert r["done"]
    clicks = expected_clicks(r["bars"])
    _, got = recorded_clicks(raw)
    # every wave on its click, the late ones too: no bar skipped or doubled
    assert [w for _, w in got[: len(clicks)]] == [w for _, w, _ in clicks]
    lengths = [len(b[2]) for b in r["bars"]]
    assert [(b[0], b[1]) for b in r["beats"]] == [
        (n, i) for n, k in enumerate(lengths, 1) for i in range(1, k + 1)
    ]
    # the held-up beats are the ones marked late, each run closed by a beat on time
    spans = [tuple(s) for s in r["deferred"]]
    assert spans and all(start < by for start, by in spans), spans
    late_clicks = {k for start, by in spans for k in range(start, by)}
    assert {k for k, b in enumerate(r["beats"], 1) if b[2]} == late_clicks
    # a change made in a late beat is reported, with the beat on time by which it had landed
    changes = [k + 1 for k in range(1, len(clicks)) if clicks[k][2] != clicks[k - 1][2]]
    assert [c[0] for c in r["late"]] == [c for c in changes if c in late_clicks]
    for click, _, _, by in r["late"]:
        assert by == next(b for start, b in spans if start <= click < b)
    # outside the late runs every click is on its frame; inside, each
    # interval is one of the periods involved or cut short by a landing
    intended = [period for _, _, period in clicks]
    actual = np.diff([at for at, _ in got[: len(clicks)]]).tolist()
    for k, length in enumerate(actual):
        inside = any(start <= k + 1 < by for start, by in spans)
        if not inside:
            assert length == intended[k], (k, length, intended[k])
        else:
            assert min(intended) <= length <= max(intended), (k, length)


def program_on_the_double(scenario, tmp_path, body, env=()):
    """`body` run on the PortAudio test double (a block each half
    millisecond), recorded; its report and the recorded waves."""
    raw = tmp_path / "out.raw"
    code = """
import sys, time
from fakepa_helper import report
from taktomat_practice import practice as pr
from taktomat_practice.practice import Bar
from taktomat_pa import TaktomatPA
e = TaktomatPA()
e.initializeAudio(False)
for w in range(1, 10):
    m = [0.0] * 2048; m[0] = w / 10
    e.assignFloatAudio(w, m)
"""
    env = {
        "FAKEPA_AUTOPUMP": "1",
        "FAKEPA_PUMP_USEC": "500",
        "FAKEPA_RECORD": str(raw),
        **dict(env),
    }
    proc = scenario.run(code + body, env=env)
    return proc, result_of(proc), [w for _, w in recorded_clicks(raw)[1]]


def test_a_stalled_output_started_again_plays_on_from_the_bar_it_was_in(scenario, tmp_path):
    # The watcher starts the stream again, from the engine's position 1: the
    # program goes on from the click it was at, no bar skipped.
    stall = tmp_path / "stalled"
    proc, r, waves = program_on_the_double(
        scenario,
        tmp_path,
        f"""
import os
bars = [Bar(3000, 4, (2 + n % 7, 1, 1, 1)) for n in range(30)]
beats = []
p = pr.Practice(e, bars, lambda b: beats.append((b.bar, b.position)))
p.start()
while len(beats) < 10:
    time.sleep(0.0005)
open({str(stall)!r}, "w").close()
time.sleep(1.0)
os.unlink({str(stall)!r})
done = p.wait(20)
e.stopMetronome(); e.destroyAudio()
report(dict(done=done, beats=beats, restarts=p.restarts, deferred=p.deferred,
            program=[w for b in bars for w in b.waves]))
""",
        env={"FAKEPA_STALL": str(stall)},
    )
    assert r["done"] and r["deferred"] == []
    assert r["beats"] == [[n, i] for n in range(1, 31) for i in range(1, 5)]
    [restart] = r["restarts"]
    assert 10 < restart < 120
    # every click's wave as the program says, but the one the engine started
    # again on, which played what its ring held
    program = r["program"]
    assert len(waves) == len(program)
    assert [w for k, w in enumerate(waves, 1) if k != restart] == [
        w for k, w in enumerate(program, 1) if k != restart
    ]


@pytest.mark.parametrize(
    "program, on_beat, error",
    [
        # a lazy program that comes to an invalid bar
        ("(Bar(t) for t in range(1200, -1, -100))", "None", "ValueError: tempo 0"),
        ("(Bar(1200) if n < 12 else 1 / 0 for n in range(20))", "None", "ZeroDivisionError"),
        ("[Bar(1200)] * 20", "lambda b: b.bar < 3 or {}['key']", "KeyError: 'key'"),
    ],
    ids=["invalid-bar", "program-raises", "on-beat-raises"],
)
def test_an_error_in_the_walk_ends_the_program_reported_once(
    scenario, tmp_path, program, on_beat, error
):
    proc, r, waves = program_on_the_double(
        scenario,
        tmp_path,
        f"""
errors = []
sys.unraisablehook = lambda u: errors.append(f"{{type(u.exc_value).__name__}}: {{u.exc_value}}")
p = pr.Practice(e, {program}, {on_beat})
p.start()
done = p.wait(5)
time.sleep(0.3)   # the engine keeps playing: silence
e.stopMetronome(); e.destroyAudio()
report(dict(done=done, errors=errors, error=repr(p.error), clicks=p.clicks))
""",
    )
    assert r["done"], r
    assert len(r["errors"]) == 1 and r["errors"][0].startswith(error), r["errors"]
    assert r["error"].startswith(error.split(":")[0])
    # silence from the click after the one that failed
    assert 0 < len(waves) <= r["clicks"] + 1, (len(waves), r["clicks"])


@pytest.mark.parametrize(
    "args, message",
    [
        (("fast",), "tempo 'fast': must be a number"),
        ((True,), "tempo True: must be a number"),
        ((120, 4.0), "note value 4.0: must be an int"),
        ((120, 4, (2, 1.0)), "wave id 1.0: must be an int"),
        ((120, 4, (2, True)), "wave id True: must be an int"),
        ((120, 4, (2, 1), 1), "heard 1: must be True or False"),
        ((120, 8, (2, 1), True, ((360.0, 2), (360, 4))), "tempo 360.0: must be an int"),
    ],
)
def test_a_bar_of_other_than_whole_numbers_is_refused(args, message):
    from taktomat_practice import practice

    with pytest.raises(TypeError, match=re.escape(message)):
        practice.Bar(*args)


def test_a_second_program_on_a_playing_engine_starts_from_its_first_click(scenario, tmp_path):
    proc, r, waves = program_on_the_double(
        scenario,
        tmp_path,
        """
first = pr.Practice(e, [Bar(3000, 4, (2, 1, 1))] * 3)
first.start()
first.wait(10)
beats = []
bars = [Bar(3000, 4, (3, 1, 1, 1))] * 3
second = pr.Practice(e, bars, lambda b: beats.append((b.bar, b.position)))
second.start()   # the engine still plays
done = second.wait(10)
e.stopMetronome(); e.destroyAudio()
report(dict(done=done, beats=beats))
""",
    )
    assert r["done"]
    assert r["beats"] == [[n, i] for n in range(1, 4) for i in range(1, 5)]
    # the click under way keeps the wave its slot held; every one after it
    # is the second program's
    assert waves[:9] == [2, 1, 1] * 3
    assert waves[10:] == [1, 1, 1] + [3, 1, 1, 1] * 2


def test_a_callable_set_before_the_first_program_warns_once(scenario, tmp_path):
    # The delivery thread then started before any program could see it.
    proc, r, _ = program_on_the_double(
        scenario,
        tmp_path,
        """
e.setCallback(lambda p, w: None)
for n in range(2):
    p = pr.Practice(e, [Bar(3000)] * 2)
    p.start(); p.wait(10)
e.stopMetronome(); e.destroyAudio()
report({})
""",
    )
    warning = "RuntimeWarning: practice: the engine's delivery thread was not found"
    assert proc.stderr.decode().count(warning) == 1, proc.stderr.decode()


@pytest.mark.parametrize(
    "playing, bpm, note",
    [
        ((74, 5), 93.5, 4),  # 187/2: 187/5 on the way clicked early
        ((126, 3), 95.5, 4),  # 191/2
        ((100, 4), 92.5, 4),  # 74/5
        ((74, 5), 300, 4),
        ((60, 8), 240, 1),
        ((65535, 255), 1, 1),
        ((1, 1), 65535, 255),
    ],
)
def test_a_program_taking_over_never_passes_a_shorter_period(monkeypatch, playing, bpm, note):
    # The engine plays clicks at a setting the new program never saw; the
    # renderer may see each setting between its calls.
    from taktomat_practice import fine_tempo
    from taktomat_practice import practice as pr
    from taktomat_practice.practice import Bar

    class Engine:
        def __init__(self):
            self.setting, self.seen = list(playing), []

        def setBPM(self, bpm):
            self.setting[0] = bpm
            self.seen.append(tuple(self.setting))

        def setDivision(self, note):
            self.setting[1] = note
            self.seen.append(tuple(self.setting))

        def setClicks(self, clicks):
            pass

        def startMetronome(self):
            pass

    monkeypatch.setattr(pr, "_find_delivery_thread", lambda *a: None)
    engine = Engine()
    pr.Practice(engine, [Bar(bpm, note, (1,))] * 2, lambda beat: None).start()
    assert tuple(engine.setting) == fine_tempo.whole_setting(bpm, note)
    shortest = min(pr.click_frames(*playing), pr.click_frames(*engine.setting))
    assert all(pr.click_frames(*s) >= shortest for s in engine.seen), engine.seen
