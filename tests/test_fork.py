"""Forked children: they never touch the parent's audio, free nothing twice,
never hang at exit, and open their own stream where PortAudio allows it.
Each scenario in its own interpreter; the child's wait is bounded."""

import json

import pytest
from conftest import JACK_ENV
from support.results import result_of
from test_audio_output import COMMON, FILE_DEVICE

PARENT_LINE = (
    b"PortAudio error: the audio output was lost "
    b"(it stays with the process this one was forked from)\n"
)

# Forks, waits for the child at most `seconds`, hands back its exit status
# (negative: the signal that ended it; None: it hung and was killed).
FORK = """
import os, signal

def fork_and_wait(child, seconds=15.0):
    pid = os.fork()
    if pid == 0:
        child()  # a sys.exit() there ends the child as a program ends: exit hooks run
        os._exit(0)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return None

def beats_after_start(e, n, seconds=10.0):
    got = []
    e.setCallback(lambda p, w: got.append(p))
    e.startMetronome()
    wait_for(lambda: len(got) >= n, seconds)
    e.stopMetronome()
    return got[:n]
"""


def alsa_run(scenario, tmp_path, code, **kw):
    raw = tmp_path / "out.raw"
    return scenario.run(
        COMMON + FORK + code, fake=False, asoundrc=FILE_DEVICE.format(path=raw), **kw
    )


@pytest.mark.parametrize("run", range(3))
def test_a_multiprocessing_worker_opens_its_own_alsa_stream(scenario, tmp_path, run):
    # The parent played (its audio threads' states ended and listed), then a
    # worker forked by multiprocessing starts with a new engine.
    proc = alsa_run(
        scenario,
        tmp_path,
        """
import multiprocessing as mp

def worker(out):
    e = TaktomatPA()
    e.initializeAudio(False)
    e.setBPM(6000)
    out.put(beats_after_start(e, 4))
    e.destroyAudio()

parent = TaktomatPA(); parent.initializeAudio(False); parent.setBPM(6000)
for _ in range(3):
    beats_after_start(parent, 2)
ctx = mp.get_context("fork")
out = ctx.Queue()
p = ctx.Process(target=worker, args=(out,))
p.start()
p.join(30)
child = out.get(timeout=1) if p.exitcode == 0 else None
report({"exit": p.exitcode, "child": child, "parent": beats_after_start(parent, 4)})
""",
    )
    assert result_of(proc) == {"exit": 0, "child": [1, 2, 3, 4], "parent": [1, 2, 3, 4]}
    assert proc.stderr == b""


@pytest.mark.parametrize("run", range(5))
def test_a_multiprocessing_worker_after_a_notification_on_the_test_double(scenario, run):
    # The audio thread that notified has ended; its state waits on the list
    # of ended threads when the worker forks.
    proc = scenario.run(
        """
import multiprocessing as mp
from fakepa_helper import pump, report
from taktomat_pa import TaktomatPA

def worker(out):
    got = []
    e = TaktomatPA(); e.initializeAudio(False); e.setBPM(6000)
    e.setCallback(lambda p, w: got.append(p))
    e.startMetronome(); pump(8); e.destroyAudio()
    out.put(got[:3])

parent = TaktomatPA(); parent.initializeAudio(False)
parent.setCallback(lambda p, w: None)
parent.startMetronome(); pump(1)
ctx = mp.get_context("fork")
out = ctx.Queue()
p = ctx.Process(target=worker, args=(out,))
p.start(); p.join(30)
report({"exit": p.exitcode, "child": out.get(timeout=1) if p.exitcode == 0 else None})
""",
    )
    assert result_of(proc) == {"exit": 0, "child": [1, 2, 3]}


def test_fork_after_a_pumped_notification_on_the_test_double(scenario):
    proc = scenario.run(
        """
import os, sys, time
from fakepa_helper import pump, report
from taktomat_pa import TaktomatPA

got = []
e = TaktomatPA(); e.initializeAudio(False); e.setBPM(6000)
e.setCallback(lambda p, w: got.append(p))
e.startMetronome(); pump(4)
pid = os.fork()
if pid == 0:
    got.clear()
    e.stopMetronome()          # the parent's stream: left, said once
    e.startMetronome()         # still lost until initializeAudio
    e.initializeAudio(False)   # a stream of the child's own
    e.setCallback(lambda p, w: got.append(p))
    e.startMetronome(); pump(40); e.stopMetronome(); e.destroyAudio()
    os._exit(0 if got[:4] == [1, 2, 3, 4] else 3)
_, status = os.waitpid(pid, 0)
got.clear(); pump(40)
report({"child": os.waitstatus_to_exitcode(status), "parent": got[:4]})
""",
    )
    # The parent goes on where it was: two clicks (1, 2) before the fork.
    assert result_of(proc) == {"child": 0, "parent": [3, 4, 1, 2]}
    assert proc.stderr == PARENT_LINE + (
        b"PortAudio error starting stream: the audio output was lost; "
        b"initializeAudio opens it again\n"
    )


@pytest.mark.parametrize(
    "case",
    [
        # An engine released inside its own callable, then a fork and an exit.
        "released-in-callable",
        # A fork while the parent plays, then the child's exit: its exit hook
        # meets the parent's stream (whose lock the parent's thread may hold).
        "playing",
    ],
)
@pytest.mark.parametrize("run", range(5))
def test_a_child_exits_at_once_and_the_parent_plays_on(scenario, tmp_path, case, run):
    proc = alsa_run(
        scenario,
        tmp_path,
        f"""
case = {case!r}
keep = TaktomatPA(); keep.initializeAudio(False); keep.setBPM(6000)
if case == "released-in-callable":
    holder = [TaktomatPA()]
    holder[0].initializeAudio(False); holder[0].setBPM(6000)
    dropped = threading.Event()
    def drop(p, w):
        if holder:
            holder.clear(); dropped.set()
    holder[0].setCallback(drop)
    holder[0].startMetronome()
    dropped.wait(10)
    time.sleep(0.2)  # the helper thread closes its stream
else:
    keep.setCallback(lambda p, w: None); keep.startMetronome()

def child():
    sys.exit(0)

started = time.monotonic()
status = fork_and_wait(child)
took = time.monotonic() - started
keep.stopMetronome()
report({{"status": status, "quick": took < 5, "parent": beats_after_start(keep, 4)}})
""",
    )
    assert result_of(proc) == {"status": 0, "quick": True, "parent": [1, 2, 3, 4]}


def test_a_child_of_a_jack_session_says_it_cannot_open(scenario, jack_server, no_alsa):
    proc = scenario.run(
        COMMON
        + FORK
        + """
e = TaktomatPA(); e.initializeAudio(False); e.setBPM(6000)
beats_after_start(e, 2)

def child():
    e.initializeAudio(False)
    e.startMetronome()
    f = TaktomatPA(); f.initializeAudio(False)
    sys.exit(0)

status = fork_and_wait(child)
report({"status": status, "parent": beats_after_start(e, 4)})
e.destroyAudio()
""",
        fake=False,
        env={**JACK_ENV, "ALSA_CONFIG_PATH": str(no_alsa)},
    )
    assert result_of(proc) == {"status": 0, "parent": [1, 2, 3, 4]}
    refused = (
        b"PortAudio error: this process was forked from one using JACK through PortAudio; "
        b'open the audio in a process of its own (multiprocessing\'s "spawn")\n'
    )
    assert proc.stderr == (
        PARENT_LINE
        + refused
        + b"PortAudio error starting stream: Invalid stream pointer\n"
        + refused
    )


def test_a_child_that_keeps_its_callable_has_its_late_beats_delivered(scenario, tmp_path):
    # The child never sets a callable of its own: the one it inherited needs a
    # delivery thread in the child for the beats a held lock makes late.
    done = tmp_path / "child.json"
    proc = scenario.run(
        f"""
import ctypes, json, os, time
from taktomat_pa import TaktomatPA

hold_lock = ctypes.PyDLL(None).usleep  # a C call that keeps the lock throughout
hold_lock.argtypes = [ctypes.c_uint]
got = []
e = TaktomatPA(); e.initializeAudio(False); e.setBPM(6000)
e.setCallback(lambda p, w: got.append(p))
e.startMetronome(); time.sleep(0.1)
pid = os.fork()
if pid == 0:
    got.clear()
    e.initializeAudio(False); e.startMetronome()
    time.sleep(0.2)
    before = len(got)
    hold_lock(50_000)
    time.sleep(0.5)
    e.stopMetronome()
    after = got[before:]
    ordered = all(b == a % 4 + 1 for a, b in zip(after, after[1:]))
    with open({str(done)!r}, "w") as f:
        json.dump({{"before": before, "after": len(after), "ordered": ordered}}, f)
    os._exit(0)
deadline = time.monotonic() + 20
while time.monotonic() < deadline and os.waitpid(pid, os.WNOHANG) == (0, 0):
    time.sleep(0.01)
if time.monotonic() >= deadline:
    os.kill(pid, 9); os.waitpid(pid, 0)
e.stopMetronome()
""",
        env={"FAKEPA_AUTOPUMP": "1", "FAKEPA_PUMP_USEC": "500"},
    )
    assert proc.returncode == 0
    child = json.loads(done.read_text())
    # 0.55 s at a click every 2 ms: some 250 beats, the held ones late.
    assert child["before"] > 20
    assert child["after"] > 100, child
    assert child["ordered"], child
