"""When a Python thread holds the interpreter lock, the click is still
rendered on time and its beat waits for the delivery thread: in order, each
once, only to the callable of the click's own time, with a fixed bound. On
the PortAudio test double, rendering on its own thread every PUMP_USEC; each
scenario in its own interpreter."""

import collections

import numpy as np
import pytest
from conftest import SUPPORT_DIR
from support.results import result_of

PUMP_USEC = 500  # a block of 128 frames each half millisecond

PRELUDE = f"""
import ctypes, gc, sys, threading, time
sys.path.insert(0, {str(SUPPORT_DIR / "probe")!r})
import numpy as np
from fakepa_helper import marked_wave, report  # first: it loads the PortAudio double
import taktomat_probe
from taktomat_pa import TaktomatPA

hold_lock = ctypes.PyDLL(None).usleep  # a C call that keeps the lock throughout
hold_lock.argtypes = [ctypes.c_uint]
PATTERN = [1, 2, 3, 4, 5, 6, 7]  # position k plays wave k: a lost beat shows

e = TaktomatPA(); e.initializeAudio(False)
for k in PATTERN:
    e.assignFloatAudio(k, marked_wave(k).tolist())
e.setClicks(PATTERN)
e.setBPM(__BPM__)
beats = []
audio_threads = set()
def beat(p, w):
    beats.append((p, w, threading.get_ident()))
e.setCallback(beat)

def keep_the_lock(seconds):
    # A switch interval longer than the test: running Python, this thread
    # keeps the lock, and beats pile up, until it next waits.
    sys.setswitchinterval(100)
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        pass

def wait_for(predicate, seconds=10.0):
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            raise SystemExit("timed out")
        time.sleep(0.005)
"""


def in_order(seq):
    """Consecutive positions of the 7-step pattern, each with its own wave."""
    pairs = zip(seq, seq[1:], strict=False)
    return all(w == p for p, w, _ in seq) and all((q[0] - p[0]) % 7 == 1 for p, q in pairs)


def run(scenario, code, bpm, tmp_path, **kw):
    raw = tmp_path / "out.raw"
    proc = scenario.run(
        PRELUDE.replace("__BPM__", str(bpm)) + code,
        env={"FAKEPA_AUTOPUMP": "1", "FAKEPA_PUMP_USEC": str(PUMP_USEC), "FAKEPA_RECORD": str(raw)},
        **kw,
    )
    return proc, raw


def click_starts(raw):
    out = np.fromfile(raw, dtype=np.float32)
    at = np.flatnonzero(out >= 100)
    return at, np.rint(out[at] - 100).astype(int)


def test_beats_held_up_by_the_lock_arrive_in_order_and_the_clicks_on_time(scenario, tmp_path):
    proc, raw = run(
        scenario,
        """
e.startMetronome()
wait_for(lambda: len(beats) >= 5)
before = len(beats)
hold_lock(300_000)            # 0.3 s: the audio thread must not wait for it
wait_for(lambda: len(beats) > before + 160)
e.stopMetronome()
report(dict(beats=beats, main=threading.get_ident(),
            dropped=taktomat_probe.state(e)["droppedBeats"]))
""",
        bpm=6000,  # 480 frames
        tmp_path=tmp_path,
    )
    r = result_of(proc)
    beats = [tuple(b) for b in r["beats"]]
    assert in_order(beats), beats
    assert r["dropped"] == 0
    # The audio went on while the lock was held (0.3 s, some 150 clicks): the
    # beats of that time came late, on a thread that is neither the audio
    # thread nor ours.
    # the audio thread: the one most of the first beats came on (a slow,
    # emulated machine defers some of them too)
    audio = collections.Counter(t for _, _, t in beats[:5]).most_common(1)[0][0]
    late = [b for b in beats if b[2] not in {audio, r["main"]}]
    assert len(late) > 100, len(late)
    at, ids = click_starts(raw)
    assert set(np.diff(at).tolist()) == {480}
    assert len(at) >= len(beats)
    assert ids[: len(beats)].tolist() == [w for _, w, _ in beats]


@pytest.mark.parametrize("change", ["setCallback", "destroyAudio"])
def test_a_replaced_callable_gets_no_pending_beat(scenario, tmp_path, change):
    proc, _ = run(
        scenario,
        f"""
e.startMetronome()
wait_for(lambda: len(beats) >= 3)
keep_the_lock(0.2)
pending = len(beats)
new = []
if {change!r} == "setCallback":
    e.setCallback(lambda p, w: new.append(p))
else:
    e.destroyAudio()
sys.setswitchinterval(0.005)
time.sleep(0.3)
old_after = len(beats) - pending
if {change!r} == "setCallback":
    e.stopMetronome()
report(dict(old_after=old_after, new=new))
""",
        bpm=6000,
        tmp_path=tmp_path,
    )
    r = result_of(proc)
    assert r["old_after"] == 0
    if change == "setCallback":
        # it hears only clicks decided after it was set: these start anywhere,
        # then run in order
        new = r["new"]
        assert len(new) > 5
        assert all((b - a) % 7 == 1 for a, b in zip(new, new[1:], strict=False))


def test_past_the_bound_the_oldest_beats_are_dropped_and_counted(scenario, tmp_path):
    # The lock is held for as long as this machine takes to render about 2000
    # clicks, as measured just before (under emulation that is ten times as
    # long): the drops are then counted, not hoped for.
    proc, raw = run(
        scenario,
        """
e.startMetronome()
wait_for(lambda: len(beats) >= 3)
e.setCallback(beat)  # same callable: nothing changes
began, first = time.monotonic(), len(beats)
wait_for(lambda: len(beats) >= first + 200)
rate = (len(beats) - first) / (time.monotonic() - began)
hold = min(2000 / rate, 30.0)
held = len(beats)
hold_lock(int(hold * 1e6))
wait_for(lambda: len(beats) > held + 256)
e.stopMetronome()
time.sleep(0.2)
state = taktomat_probe.state(e)
report(dict(held=held, beats=beats, dropped=state["droppedBeats"], rate=rate, hold=hold))
""",
        bpm=22500,  # 128 frames: one click a block
        tmp_path=tmp_path,
    )
    r = result_of(proc)
    beats = [tuple(b) for b in r["beats"]]
    held, dropped = r["held"], r["dropped"]
    assert dropped > 256, (
        f"{dropped} beats dropped in {r['hold']:.1f} s with the lock held,"
        f" at {r['rate']:.0f} clicks a second measured before"
    )
    # every click rendered was either called or counted as dropped
    at, _ = click_starts(raw)
    assert len(at) == len(beats) + dropped
    late = beats[held : held + 256]
    # the newest 256 of the held time, in order; the dropped ones lie just
    # before them, between the last beat called before the lock was held and
    # the first after
    assert in_order(late), late[:10]
    assert in_order(beats[:held])
    assert (late[0][0] - beats[held - 1][0]) % 7 == (dropped + 1) % 7


@pytest.mark.parametrize("ending", ["exit", "engine-dropped"])
def test_beats_pending_at_the_end(scenario, tmp_path, ending):
    proc, _ = run(
        scenario,
        f"""
e.startMetronome()
wait_for(lambda: len(beats) >= 3)
keep_the_lock(0.1)
if {ending!r} == "engine-dropped":
    del e
    gc.collect()
    sys.setswitchinterval(0.005)
    time.sleep(0.2)
print("ENDING", flush=True)
""",
        bpm=6000,
        tmp_path=tmp_path,
        timeout=30,
        check=False,
    )
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    assert proc.stdout.decode().strip().endswith("ENDING")
    assert b"terminate" not in proc.stderr and b"Fatal" not in proc.stderr


def test_a_callable_still_running_on_the_delivery_thread_at_exit(scenario, tmp_path):
    # The exit hook waits 2 s for the delivery thread; this callable goes on
    # for 3, so CPython ends its thread when it next asks for the lock, by
    # unwinding it, which must pass through the engine's frames untouched.
    proc, _ = run(
        scenario,
        """
import collections
slow = threading.Event()
def beat_then_linger(p, w):
    ident = threading.get_ident()
    beats.append((p, w, ident))
    if len(beats) > 10 and not slow.is_set() and ident not in (audio, main):
        slow.set()
        until = time.monotonic() + 3
        while time.monotonic() < until:
            time.sleep(0.001)
main = threading.get_ident()
audio = None
e.setCallback(beat_then_linger)
e.startMetronome()
wait_for(lambda: len(beats) >= 10)
# nearly every beat of a program that sleeps is made on the audio thread
audio = collections.Counter(t for _, _, t in beats[:10]).most_common(1)[0][0]
hold_lock(100_000)
wait_for(slow.is_set)
print("EXITING", flush=True)
""",
        bpm=6000,
        tmp_path=tmp_path,
        timeout=30,
        check=False,
    )
    err = proc.stderr.decode(errors="replace")
    assert proc.stdout.decode().strip().endswith("EXITING")
    assert proc.returncode == 0, err
    assert "terminate" not in err and "FATAL" not in err and "Fatal" not in err


def test_a_replaced_callable_never_sees_a_beat_of_an_older_click(scenario, tmp_path):
    # A program that computes and reads in a loop keeps taking the lock back
    # at once. Each callable k hears position 1 play wave k: the pattern is
    # changed first, then, after some clicks of the new one, the callable.
    proc, _ = run(
        scenario,
        """
import os
r, w = os.pipe()
heard = {k: [] for k in range(1, 7)}
def hearing(k):
    return lambda p, wave: heard[k].append(wave)
def read_loop(seconds):
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        sum(range(8000)); os.write(w, b"x"); os.read(r, 1)
e.setClicks([1]); e.setCallback(hearing(1))
e.startMetronome()
for turn in range(30):
    k = turn % 6 + 1
    e.setClicks([k])
    read_loop(0.01)   # some five clicks of wave k
    e.setCallback(hearing(k))
    read_loop(0.06)
e.stopMetronome()
report({k: sorted(set(v)) for k, v in heard.items()})
""",
        bpm=6000,
        tmp_path=tmp_path,
    )
    heard = {int(k): v for k, v in result_of(proc).items()}
    # Each hears its own wave, and the next one's until it is replaced; none
    # hears the one before, of a click made before it was set.
    assert all(k in v and set(v) <= {k, k % 6 + 1} for k, v in heard.items()), heard


def test_waiting_for_a_long_hold_costs_no_cpu(scenario, tmp_path):
    # The same 3 s lock-holding C call, first with no beat waiting (a second
    # engine, no callable), then with beats piling up: the process's CPU time
    # over each, the double's pump thread alike in both.
    proc, _ = run(
        scenario,
        """
import os
def cpu_over_hold():
    before = os.times()
    hold_lock(3_000_000)
    after = os.times()
    return (after.user - before.user) + (after.system - before.system)

quiet = TaktomatPA(); quiet.initializeAudio(False)
quiet.assignFloatAudio(1, [0.5] * 64); quiet.setBPM(3000)
quiet.startMetronome()
time.sleep(0.2)
idle = cpu_over_hold()
quiet.stopMetronome(); quiet.destroyAudio()

e.startMetronome()
wait_for(lambda: len(beats) >= 5)
before = len(beats)
pending = cpu_over_hold()
wait_for(lambda: len(beats) > before + 120)
e.stopMetronome()
report(dict(idle=idle, pending=pending, beats=beats,
            dropped=taktomat_probe.state(e)["droppedBeats"]))
""",
        bpm=600,  # 4800 frames, a click each 19 ms here: some 160 beats wait out the call
        tmp_path=tmp_path,
    )
    r = result_of(proc)
    print(f"CPU over a 3 s hold: {r['idle']:.3f} s idle, {r['pending']:.3f} s with beats pending")
    assert in_order([tuple(b) for b in r["beats"]]) and r["dropped"] == 0
    # a waiter that spins would cost a good part of a core
    assert r["pending"] - r["idle"] < 0.1


def test_a_sub_interpreter_computing_holds_beats_until_it_lets_go(scenario, tmp_path):
    # The drop request reaches threads of the main interpreter only: a thread
    # computing in a sub-interpreter keeps the lock until its code is done,
    # and the beats of that time come in order right after.
    proc, _ = run(
        scenario,
        """
import _xxsubinterpreters as interpreters
stamps = []
def beat(p, w):
    beats.append((p, w, 0)); stamps.append(time.monotonic())
e.setCallback(beat)
sub = interpreters.create()
e.startMetronome()
wait_for(lambda: len(beats) >= 5)
began = time.monotonic()
computing = "import time\\nu = time.monotonic() + 1\\nwhile time.monotonic() < u: pass"
interpreters.run_string(sub, computing)
ended = time.monotonic()
first = len(beats)
wait_for(lambda: len(beats) > first + 20)
e.stopMetronome()
interpreters.destroy(sub)
during = sum(began + 0.05 < t < began + 0.95 for t in stamps)
after = min(t for t in stamps if t >= ended) - ended
report(dict(beats=beats, during=during, after=after, ran=ended - began,
            dropped=taktomat_probe.state(e)["droppedBeats"]))
""",
        bpm=600,  # a click each 19 ms here: some 50 wait, none dropped
        tmp_path=tmp_path,
    )
    r = result_of(proc)
    print(
        f"sub-interpreter ran {r['ran']:.3f} s: {r['during']} beats meanwhile, "
        f"the first after it {r['after'] * 1000:.1f} ms later"
    )
    assert in_order([tuple(b) for b in r["beats"]]) and r["dropped"] == 0
    assert r["after"] < 0.050
    assert r["during"] == 0  # what the README says of sub-interpreters
