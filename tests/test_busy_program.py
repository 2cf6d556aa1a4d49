"""A program that does other work in Python while the metronome plays (the
loads of support/loads.py: threads computing, the collector, a long C call,
small reads, asyncio). In real time (JACK's dummy driver, PipeWire's null
sink), every click must land on its frame and every beat reach the callable
once, in order; through JACK and on the PortAudio test double, each soon
after its click was rendered. On the double, which times its callbacks, the
audio thread's block stays within the bound of its wait for the interpreter
lock, and stopMetronome's wait for it too. Each scenario in its own
interpreter."""

import numpy as np
import pytest
from conftest import JACK_ENV, MODULE_DIR, SUPPORT_DIR
from support.loads import (
    DELIVERY_BOUND,
    LOADS,
    delays_after_render,
    delivery_delays,
    outside_holds,
)
from support.results import result_of
from test_audio_output import COMMON
from test_realtime_jack import CLICKS, LEVEL, click_starts, record_until_clean

FRAMES_PER_CLICK = 4801  # 600 bpm
CLICK_PERIOD = FRAMES_PER_CLICK / 48000
BLOCK = 128 / 48000
# The audio thread's longest wait for the interpreter lock: a quarter block.
TAKE_BOUND = BLOCK / 4
# What a block costs beyond that wait: rendering, one call of a callable
# that appends to a list, and giving the lock back.
RENDER_ALLOWANCE = 0.0005

PLAY = (
    COMMON
    + f"""
import ctypes, gc, os, subprocess
sys.path.insert(0, {str(SUPPORT_DIR / "probe")!r})
import taktomat_probe
tools = {{k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}}
held, holds = [0.0], []
__LOAD__
"""
    + CLICKS
    + """
beats = []
e.setCallback(lambda p, w: beats.append((p, time.monotonic())))
e.startMetronome()
__BEGIN__
load(time.monotonic() + __SECONDS__)
__END__
e.stopMetronome()
n = len(beats); time.sleep(0.5)   # any beat still on its way has arrived
state = taktomat_probe.state(e)
e.destroyAudio()
report(dict(beats=[p for p, _ in beats], stamps=[t for _, t in beats], held=held[0], holds=holds,
            settled=len(beats) == n, dropped=state["droppedBeats"],
            period=state["framesPerClick"], **extra))
"""
)


def program(load, seconds, begin="", end="", extra="{}"):
    return (
        PLAY.replace("__LOAD__", LOADS[load])
        .replace("__SECONDS__", str(seconds))
        .replace("__BEGIN__", begin)
        .replace("__END__", end + f"\nextra = {extra}")
    )


def beat_delays(result, rendered=None):
    """Each beat's lateness: after its click's render time where the double
    gave it (`rendered`), else against the ideal clock of the period."""
    if rendered is not None:
        return delays_after_render(result["stamps"], rendered)
    return delivery_delays(result["stamps"], CLICK_PERIOD)


def beat_faults(result, heard, timed=True, rendered=None):
    """What is wrong with the beats a scenario reported: each once, in order
    (the pattern's positions one after the other), none dropped or still on
    its way at the end, at least one per click heard, and with `timed` none
    waiting longer than the bound beyond the program's own holds of the lock
    that its wait overlapped (holds back to back, collections in a loop, hand
    the lock to one waiting thread between them: a beat may wait out more
    than one)."""
    beats = result["beats"]
    faults = []
    if result["period"] != FRAMES_PER_CLICK:
        faults.append(f"the renderer's period is {result['period']} frames")
    if result["dropped"] or not result["settled"]:
        faults.append(f"dropped {result['dropped']}, settled {result['settled']}")
    if beats[:1] != [1] or not all(
        (b - a) % 4 == 1 for a, b in zip(beats, beats[1:], strict=False)
    ):
        faults.append(f"out of order: {beats}")
    if len(beats) < heard:
        faults.append(f"{len(beats)} beats for {heard} clicks")
    if timed:
        delays = beat_delays(result, rendered)
        waits = outside_holds(result["stamps"], delays, result["holds"])
        worst = max(range(len(waits)), key=waits.__getitem__, default=None)
        if worst is not None and waits[worst] > DELIVERY_BOUND:
            faults.append(
                f"a beat {delays[worst] * 1000:.1f} ms after its click, of which"
                f" {waits[worst] * 1000:.1f} ms outside the program's holds"
            )
    return faults


def click_faults(starts):
    """Every click exactly one period after the one before."""
    intervals = np.diff(starts)
    wrong = intervals[intervals != FRAMES_PER_CLICK]
    if not len(wrong):
        return []
    return [f"{len(wrong)} of {len(intervals)} intervals wrong, longest {wrong.max() / 48:.0f} ms"]


def figures(result, starts, rendered=None):
    latest = max(beat_delays(result, rendered), default=0.0)
    return (
        f"{len(starts)} clicks, {len(result['beats'])} beats, the latest "
        f"{latest * 1000:.1f} ms after its click"
    )


JACK_BEGIN = """
rec = subprocess.Popen(["jack_rec", "-f", WAV, "-b", "32", "-d", "6", "PortAudio:out_0"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=tools)
"""
JACK_END = "rec.wait(timeout=60)"


@pytest.mark.jack
@pytest.mark.parametrize("load", list(LOADS))
def test_every_click_on_its_frame_through_jack_however_busy(
    jack_server, scenario, no_alsa, tmp_path, load
):
    def run_once(wav):
        code = program(load, 6.3, JACK_BEGIN, JACK_END)
        return scenario.run(
            code.replace("WAV", repr(str(wav))),
            fake=False,
            env={"ALSA_CONFIG_PATH": str(no_alsa), **JACK_ENV},
            timeout=120,
        )

    def passes(proc, starts):
        faults = click_faults(starts) + beat_faults(result_of(proc), len(starts))
        print(f"{load}: {figures(result_of(proc), starts)}; {faults or 'passes'}")
        return not faults

    proc, starts, late = record_until_clean(jack_server, tmp_path, run_once, LEVEL, passes=passes)
    assert len(starts) >= 50, f"only {len(starts)} clicks"
    assert click_faults(starts) == [], f"late cycles reported by jackd: {late}"
    assert beat_faults(result_of(proc), len(starts)) == []


@pytest.mark.realtime
@pytest.mark.parametrize("load", list(LOADS))
def test_every_click_on_its_frame_through_pipewire_however_busy(pipewire, tmp_path, load):
    proc, out = pipewire.play_recorded(
        tmp_path, program(load, 5), module_dir=MODULE_DIR, timeout=120
    )
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    starts = click_starts(out, LEVEL)
    print(f"{load}: {figures(result_of(proc), starts)}")
    assert len(starts) >= 40, f"{len(starts)} clicks"
    assert click_faults(starts) == []
    # ALSA's buffer lets the stream render ahead of the sink: no render
    # times to measure a beat against here.
    assert beat_faults(result_of(proc), len(starts), timed=False) == []


# The double renders a block every 2.667 ms by its own clock, and times
# each callback; first half a second without load, the floor.
DOUBLE_ENV = {"FAKEPA_AUTOPUMP": "1", "FAKEPA_PERIOD_USEC": "2667", "FAKEPA_TIME_BLOCKS": "1"}
TIMED = "from fakepa_helper import block_starts, timings\ntime.sleep(0.5); floor = timings()"


def ms(ns):
    return f"{ns / 1e6:.3f} ms"


# Timed on the double's own clock: left out of the sanitizer runs too.
@pytest.mark.realtime
@pytest.mark.parametrize("load", list(LOADS))
def test_the_audio_block_stays_within_its_bound_however_busy(scenario, tmp_path, load):
    raw = tmp_path / "out.raw"
    code = program(
        load, 3, TIMED, "under = timings()", "dict(floor=floor, under=under, blocks=block_starts())"
    )
    proc = scenario.run(code, env={**DOUBLE_ENV, "FAKEPA_RECORD": str(raw)}, timeout=120)
    r = result_of(proc)
    floor, under = r["floor"], r["under"]
    timed = (
        f"longest block {ms(under['longest_own_ns'])} ({ms(under['longest_ns'])} with "
        f"{under['preempted']} of {under['blocks']} preempted); without load "
        f"{ms(floor['longest_own_ns'])}"
    )
    print(f"{load}: {timed}")
    assert under["blocks"] > 0.8 * 3 / BLOCK, timed  # the clock kept going
    # Preempted blocks aside (the machine's doing, not a wait of the callback),
    # no block waited for the lock past the bound.
    limit = TAKE_BOUND + RENDER_ALLOWANCE
    assert under["longest_own_ns"] / 1e9 <= limit, timed
    starts = click_starts(np.fromfile(raw, dtype=np.float32), LEVEL)
    # Each click's block began when the double's thread got to it: a late
    # or preempted pump thread is the machine's doing, not the delivery's.
    rendered = [r["blocks"][s // 128] for s in starts if s // 128 < len(r["blocks"])]
    print(f"{load}: {figures(r, starts, rendered)}")
    assert click_faults(starts) == []
    assert beat_faults(r, len(starts), rendered=rendered) == []


# Far above one block and the bound, far below the 0.8 s seen when the audio
# thread waited for the lock itself.
STOP_BOUND = 0.020


@pytest.mark.realtime
def test_stop_waits_for_the_block_not_for_the_program(scenario):
    """stopMetronome, while another thread computes with small reads between,
    waits for the block in progress (the double's stop joins its thread),
    and that block waits for the lock no longer than its bound."""
    proc = scenario.run(
        COMMON
        + """
import os
from fakepa_helper import timings
e = TaktomatPA(); e.initializeAudio(False)
e.assignFloatAudio(1, [0.5] * 2048); e.setBPM(600)
e.setCallback(lambda p, w: None)
done = threading.Event()
def reads():
    r, w = os.pipe()
    while not done.is_set():
        sum(range(8000))
        os.write(w, b"x"); os.read(r, 1)
worker = threading.Thread(target=reads); worker.start()
stops, waits, naps = [], [], []
for _ in range(6):
    e.startMetronome()
    time.sleep(0.3)
    began = time.monotonic()
    e.stopMetronome()
    stops.append(time.monotonic() - began)
    waits.append(timings()["longest_stop_ns"] / 1e9)
    began = time.monotonic()
    time.sleep(0.001)  # what taking the lock back costs any thread here
    naps.append(time.monotonic() - began)
done.set(); worker.join(10)
e.destroyAudio()
report(dict(stops=stops, waits=waits, naps=naps))
""",
        env=DOUBLE_ENV,
        timeout=120,
    )
    r = result_of(proc)
    timed = (
        f"stream stop {max(r['waits']) * 1000:.1f} ms at most, "
        f"stopMetronome {max(r['stops']) * 1000:.1f} ms at most, "
        f"a 1 ms sleep {max(r['naps']) * 1000:.1f} ms at most"
    )
    print(timed)
    assert max(r["waits"]) <= STOP_BOUND, timed


# Pinned to the last n of the CPUs the test may use: every thread of the
# program made after it inherits them. Through JACK, whose server runs here
# without real-time scheduling, its audio thread (made by initializeAudio)
# stays unpinned: on one CPU without that priority the stream's deadlines
# would be the scheduler's test, not the engine's.
PIN = (
    "import os\nevery_cpu = os.sched_getaffinity(0)\n"
    "os.sched_setaffinity(0, sorted(every_cpu)[-{cpus}:])\n"
)
# The recorder is a JACK client of its own, kept off the pinned CPUs as well.
JACK_BEGIN_UNPINNED = JACK_BEGIN.replace(
    "env=tools)", "env=tools,\n    preexec_fn=lambda: os.sched_setaffinity(0, every_cpu))"
)


def pinned(code, cpus, after_audio=False):
    pin = PIN.format(cpus=cpus)
    if after_audio:
        assert CLICKS in code
        return code.replace(CLICKS, CLICKS + pin, 1)
    return pin + code


# A plain Python thread beside the load that wants the lock every 10 ms: how
# late it gets it is what any waiting thread gets.
PACER_BEGIN = """
paced, pacing = [time.monotonic()], threading.Event()
def pace():
    while not pacing.is_set():
        time.sleep(0.01)
        paced.append(time.monotonic())
pacer = threading.Thread(target=pace); pacer.start()
"""
PACER_END = "pacing.set(); pacer.join(10)"
PACED = "paced=float(np.diff(paced).max() - 0.01)"


def waiter_faults(result, rendered=None):
    """The delivery thread is no worse a waiter for the lock than the plain
    thread (whose own waits CPython's convoy can stretch, held up by a
    holder that lets go for a moment and takes the lock straight back)."""
    latest = max(beat_delays(result, rendered), default=0.0)
    # between two holds back to back only one of the two gets the lock
    if latest > max(result["paced"], 0.0) + result["held"] + DELIVERY_BOUND:
        return [
            f"a beat {latest * 1000:.1f} ms late, the plain thread"
            f" {result['paced'] * 1000:.1f} ms at most"
        ]
    return []


@pytest.mark.realtime
@pytest.mark.parametrize("load", list(LOADS))
@pytest.mark.parametrize("cpus", [1, 2])
def test_beats_on_a_small_machine_as_soon_as_a_waiting_thread_gets_the_lock(
    scenario, tmp_path, cpus, load
):
    raw = tmp_path / "out.raw"
    code = program(
        load,
        3,
        TIMED + PACER_BEGIN,
        PACER_END + "\nunder = timings()",
        f"dict(blocks=block_starts(), under=under, {PACED})",
    )
    proc = scenario.run(
        pinned(code, cpus), env={**DOUBLE_ENV, "FAKEPA_RECORD": str(raw)}, timeout=120
    )
    r = result_of(proc)
    starts = click_starts(np.fromfile(raw, dtype=np.float32), LEVEL)
    rendered = [r["blocks"][s // 128] for s in starts if s // 128 < len(r["blocks"])]
    print(
        f"{cpus} CPU, {load}: {figures(r, starts, rendered)}; plain thread "
        f"{r['paced'] * 1000:.1f} ms late at most"
    )
    assert click_faults(starts) == []
    assert beat_faults(r, len(starts), rendered=rendered) == []
    assert waiter_faults(r, rendered) == []
    # On one CPU the holder cannot let go while the audio thread waits for
    # it: the block does not wait at all.
    longest = r["under"]["longest_own_ns"] / 1e9
    assert longest <= (RENDER_ALLOWANCE if cpus == 1 else TAKE_BOUND + RENDER_ALLOWANCE), longest


@pytest.mark.jack
@pytest.mark.parametrize("load", list(LOADS))
@pytest.mark.parametrize("cpus", [1, 2])
def test_beats_on_a_small_machine_through_jack(
    jack_server, scenario, no_alsa, tmp_path, cpus, load
):
    def run_once(wav):
        code = program(
            load,
            4.3,
            JACK_BEGIN_UNPINNED + PACER_BEGIN,
            PACER_END + "\n" + JACK_END,
            f"dict({PACED})",
        )
        return scenario.run(
            pinned(code.replace("WAV", repr(str(wav))), cpus, after_audio=True),
            fake=False,
            env={"ALSA_CONFIG_PATH": str(no_alsa), **JACK_ENV},
            timeout=120,
        )

    # Pinned, the program's threads share the CPUs with JACK's unpinned audio
    # thread and a jackd without real-time priority, whose own lateness moves
    # a beat against the ideal clock: here a beat is held to what a plain
    # thread gets, and the double's test above holds it to the bound.
    def faults(proc, starts):
        r = result_of(proc)
        return click_faults(starts) + beat_faults(r, len(starts), timed=False) + waiter_faults(r)

    def passes(proc, starts):
        found = faults(proc, starts)
        r = result_of(proc)
        print(
            f"{cpus} CPU, {load}: {figures(r, starts)}; plain thread "
            f"{r['paced'] * 1000:.1f} ms late at most; {found or 'passes'}"
        )
        return not found

    proc, starts, late = record_until_clean(jack_server, tmp_path, run_once, LEVEL, passes=passes)
    assert len(starts) >= 30, f"only {len(starts)} clicks"
    assert faults(proc, starts) == [], f"late cycles reported by jackd: {late}"
