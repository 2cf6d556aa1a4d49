"""A started stream that stops being called back, noticed with no call from
Python: a laptop that sleeps with the metronome playing (its PCM suspended
until prepared again; a preloaded shim), and a device that stalls (the
PortAudio test double). The stream is started again, or, where PortAudio
ended it, reported lost once; nothing spins. Each scenario in its own
interpreter, talking to the test over stdin/stdout; every wait bounded."""

import json
import os
import subprocess
import sys
import textwrap
import time

import pytest
from conftest import MODULE_DIR, SUPPORT_DIR
from support.processes import scenario_lines
from support.results import result_of

LOST = "PortAudio error: the audio output was lost"

SCENARIO = """
import json, os, sys, time
from taktomat_pa import TaktomatPA

def say(word):
    print(word, flush=True)
    return sys.stdin.readline()

def cpu():
    t = os.times()
    return t.user + t.system

def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.01)
    return predicate()

def timed(call):
    t = time.monotonic(); call(); return round(time.monotonic() - t, 3)

e = TaktomatPA(); e.initializeAudio(False)
click = [0.0] * 2048; click[0] = 0.9
e.assignFloatAudio(1, click); e.assignFloatAudio(2, click)
e.setBPM(600)
beats = []
e.setCallback(lambda p, w: beats.append((time.monotonic(), p)))
e.startMetronome()
assert wait_for(lambda: len(beats) >= 5, 10), "no clicks before the sleep"
before = cpu()
say("SLEEP")                 # the test puts the machine to sleep, then wakes it
woke, asleep_cpu = time.monotonic(), cpu() - before
resumed = wait_for(lambda: beats[-1][0] > woke, 3)
first = round(beats[-1][0] - woke, 3) if resumed else None
time.sleep(1.0)
after_cpu = cpu() - before - asleep_cpu   # the wake and the second after it
n = len(beats); time.sleep(1.0)
result = dict(asleep_cpu=asleep_cpu, after_cpu=after_cpu, first=first, more=len(beats) - n,
              positions=[p for _, p in beats[n - 3:]])
print("MARK", file=sys.stderr, flush=True)   # what was said before any method
result["times"] = {key: timed(getattr(e, key.split()[0]))
                   for key in ("stopMetronome", "startMetronome", "stopMetronome again")}
result["times"]["initializeAudio"] = timed(lambda: e.initializeAudio(False))
n = len(beats)
e.startMetronome()
result["recovered"] = wait_for(lambda: len(beats) >= n + 5, 5)
e.stopMetronome()
result["times"]["destroyAudio"] = timed(e.destroyAudio)
print("RESULT " + json.dumps(result), flush=True)
"""


def run_sleep(tmp_path, env, seconds, prefix=()):
    sleep_file = tmp_path / "asleep"
    full = {**os.environ, **env, "TAKTOMAT_ALSA_SLEEP": str(sleep_file)}
    full.pop("PYTHONPATH", None)
    if MODULE_DIR:
        full["PYTHONPATH"] = MODULE_DIR
    script = tmp_path / "scenario.py"
    script.write_text(textwrap.dedent(SCENARIO))
    errors = tmp_path / "stderr.txt"
    with errors.open("wb") as sink:
        proc = subprocess.Popen(
            [*prefix, sys.executable, str(script)],
            env=full,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=sink,
            text=True,
        )
    result = None
    try:
        for line in scenario_lines(proc, 60 + seconds):
            if line.startswith("SLEEP"):
                sleep_file.touch()
                time.sleep(seconds)
                sleep_file.unlink()
                proc.stdin.write("woke\n")
                proc.stdin.flush()
            elif line.startswith("RESULT "):
                result = json.loads(line.split(" ", 1)[1])
        proc.wait(timeout=60)
    finally:
        if sleep_file.exists():
            sleep_file.unlink()
        proc.kill()
        proc.communicate()
    err = errors.read_text(errors="replace")
    assert proc.returncode == 0, err
    before_mark = err.split("MARK", 1)[0]
    ours = [line for line in err.splitlines() if line.startswith("PortAudio error")]
    return result, before_mark, ours


@pytest.fixture
def pipewire_alsa(pipewire, tmp_path):
    """The desktop's default output (PipeWire through its ALSA plugin), the
    suspend shim preloaded over the ALSA calls PortAudio makes."""
    home = tmp_path / "home"
    home.mkdir()
    (home / ".asoundrc").write_text("")
    shim = str(SUPPORT_DIR / "alsa" / "libalsa_suspend.so")
    return {
        "HOME": str(home),
        "JACK_DEFAULT_SERVER": "taktomat-no-server",
        "LD_PRELOAD": " ".join(filter(None, [os.environ.get("LD_PRELOAD"), shim])),
        **{k: pipewire.env[k] for k in ("XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS")},
    }


@pytest.mark.realtime
@pytest.mark.parametrize("asleep", [2, 5])
def test_a_laptop_that_sleeps_plays_again_when_it_wakes(pipewire_alsa, tmp_path, asleep):
    result, before_mark, lines = run_sleep(tmp_path, pipewire_alsa, asleep)
    # clicks again within 2 s of the wake, from position 1, ten a second
    assert result["first"] is not None and result["first"] < 2.0, result
    assert result["more"] >= 8, result
    # nothing spins: asleep, the audio thread waits; awake, it spins only
    # until the watcher starts the stream again
    assert result["asleep_cpu"] < 0.3 * asleep, result
    assert result["after_cpu"] < 1.0, result
    assert lines == [], lines
    assert max(result["times"].values()) < 2.0 and result["recovered"], result


@pytest.mark.realtime
def test_a_restart_into_a_device_that_cannot_be_prepared_is_a_lost_output(pipewire_alsa, tmp_path):
    # The watcher's restart while the device refuses to be prepared: PortAudio
    # never comes back from that start. Said lost once, at the first method,
    # which returns in time like every later one; initializeAudio recovers.
    env = {**pipewire_alsa, "TAKTOMAT_ALSA_PREPARE": "refuse"}
    result, before_mark, lines = run_sleep(tmp_path, env, 2)
    assert result["first"] is None, result
    assert [line.split(" (")[0] for line in lines] == [
        LOST,
        "PortAudio error starting stream: the audio output was lost; "
        "initializeAudio opens it again",
    ]
    assert max(result["times"].values()) < 2.0 and result["recovered"], result


@pytest.mark.realtime
def test_a_suspend_that_portaudio_ends_itself_is_said_at_once(pipewire_alsa, tmp_path):
    # The first sign is avail's -ESTRPIPE: PortAudio ends the stream. Said
    # once, before any audio method is called; initializeAudio recovers.
    env = {**pipewire_alsa, "TAKTOMAT_ALSA_SUSPEND_AT": "avail"}
    result, before_mark, lines = run_sleep(tmp_path, env, 2)
    assert LOST in before_mark
    assert [line.split(" (")[0] for line in lines] == [
        LOST,
        "PortAudio error starting stream: the audio output was lost; "
        "initializeAudio opens it again",
    ]
    assert result["first"] is None  # nothing played until initializeAudio
    assert max(result["times"].values()) < 2.0 and result["recovered"], result


def test_a_stalled_stream_is_started_again_with_no_call_from_python(scenario, tmp_path):
    stall = tmp_path / "stalled"
    proc = scenario.run(
        f"""
import pathlib, time
from fakepa_helper import counters, report
from taktomat_pa import TaktomatPA

def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.01)
    return predicate()

stall = pathlib.Path({str(stall)!r})
e = TaktomatPA(); e.initializeAudio(False); e.setBPM(6000)
beats = []
e.setCallback(lambda p, w: beats.append(p))
e.startMetronome()
wait_for(lambda: len(beats) >= 5, 10)
starts = counters()["starts"]
stall.touch()                      # the device stops asking for blocks
time.sleep(0.1)
n = len(beats)
restarted = wait_for(lambda: len(beats) > n + 5, 3)
stall.unlink()
after = beats[n:n + 3]
e.stopMetronome(); e.destroyAudio()
report(dict(restarted=restarted, after=after, starts=counters()["starts"] - starts))
""",
        env={"FAKEPA_AUTOPUMP": "1", "FAKEPA_PUMP_USEC": "2000", "FAKEPA_STALL": str(stall)},
    )
    r = result_of(proc)
    assert r["restarted"] and r["starts"] == 1
    assert r["after"][:1] == [1]  # the pattern begins again, as at any start
    assert proc.stderr == b""


def test_an_output_that_takes_no_samples_is_said_lost_once(scenario, tmp_path):
    # Started again by the watcher and still not one block: no more tries,
    # one line, and no method waits; initializeAudio plays again.
    deaf = tmp_path / "deaf"
    deaf.touch()
    proc = scenario.run(
        f"""
import pathlib, sys, time
from fakepa_helper import counters, report
from taktomat_pa import TaktomatPA

def timed(call):
    t = time.monotonic(); call(); return time.monotonic() - t

e = TaktomatPA(); e.initializeAudio(False); e.setBPM(6000)
beats = []
e.setCallback(lambda p, w: beats.append(p))
e.startMetronome()
time.sleep(6.0)                    # two first starts, and more tries were there any
starts = counters()["starts"]
print("MARK", file=sys.stderr, flush=True)
times = [timed(e.stopMetronome), timed(e.startMetronome), timed(e.stopMetronome)]
pathlib.Path({str(deaf)!r}).unlink()
e.initializeAudio(False); e.startMetronome()
deadline = time.monotonic() + 5
while not beats and time.monotonic() < deadline:
    time.sleep(0.01)
e.stopMetronome(); e.destroyAudio()
report(dict(starts=starts, times=times, beats=bool(beats)))
""",
        env={"FAKEPA_AUTOPUMP": "1", "FAKEPA_PUMP_USEC": "2000", "FAKEPA_DEAF": str(deaf)},
    )
    r = result_of(proc)
    before, after = proc.stderr.decode().split("MARK\n")
    assert before == "PortAudio error: the audio output was lost (it takes no samples)\n"
    assert after == (
        "PortAudio error starting stream: the audio output was lost; "
        "initializeAudio opens it again\n"
    )
    assert r["starts"] == 2  # the program's start and the watcher's one try
    assert max(r["times"]) < 2.0 and r["beats"], r


def test_a_new_engine_where_a_dropped_one_was_has_a_first_start_of_its_own(scenario, tmp_path):
    # Engines of one size, made and dropped in turn, come back at one address:
    # the new one's start is not the old one's, and gets its own time.
    deaf = tmp_path / "deaf"
    deaf.touch()
    proc = scenario.run(
        """
import gc, time
from fakepa_helper import counters, report
from taktomat_pa import TaktomatPA

def started():
    e = TaktomatPA(); e.initializeAudio(False); e.startMetronome()
    return e

gc.disable()
restarts = []
for _ in range(3):
    starts = counters()["starts"]
    e = started()
    time.sleep(1.5)              # most of a first start's time, rendering nothing
    restarts.append(counters()["starts"] - starts - 1)
    del e
report(restarts)
""",
        env={"FAKEPA_AUTOPUMP": "1", "FAKEPA_PUMP_USEC": "2000", "FAKEPA_DEAF": str(deaf)},
    )
    assert result_of(proc) == [0, 0, 0]
    assert proc.stderr == b""


LOSSES = """
import ctypes, json, os, subprocess, sys, time
from pathlib import Path
from taktomat_pa import TaktomatPA

ROUNDS = int(sys.argv[1])
sleep_file = Path(os.environ["TAKTOMAT_ALSA_SLEEP"])
device_ready = ctypes.CDLL(None).taktomat_alsa_ready
tools = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}

def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.01)
    return predicate()

def clients():
    out = subprocess.run(["pw-cli", "ls", "Client"], env=tools, capture_output=True,
                         text=True, timeout=10).stdout
    return out.count("PipeWire:Interface:Client")

e = TaktomatPA()
click = [0.0] * 256; click[0] = 0.9
e.assignFloatAudio(1, click); e.assignFloatAudio(2, click)
e.setBPM(600)
beats = []
e.setCallback(lambda p, w: beats.append(p))
held = []
for _ in range(ROUNDS):
    e.initializeAudio(False)
    e.startMetronome()
    n = len(beats)
    played = wait_for(lambda: len(beats) > n + 2, 5)
    sleep_file.touch()                # asleep past the watcher's stall, then awake
    time.sleep(0.5)                   # with a device not yet ready: the watcher's
    sleep_file.unlink()               # restart meets the refused prepare
    device_ready()                    # the device's clock starts at the wake
    time.sleep(0.3)
    e.stopMetronome()
    ready = wait_for(lambda: device_ready() != 0, 10)
    time.sleep(0.4)                   # the watcher's restart given up meanwhile
    held.append(dict(played=played, ready=ready, threads=len(os.listdir("/proc/self/task")),
                     fds=len(os.listdir("/proc/self/fd")), clients=clients()))
e.destroyAudio()
print("RESULT " + json.dumps(held), flush=True)
"""


@pytest.mark.realtime
def test_losses_in_a_loop_keep_nothing(pipewire_alsa, tmp_path):
    # Each round one loss: the watcher's restart into a device that refuses
    # to be prepared. What a lost stream held (PortAudio's threads, the
    # plugin's descriptors, its server client) is given back, so after the
    # first rounds nothing grows with the number of losses.
    rounds = 100
    script = tmp_path / "losses.py"
    script.write_text(textwrap.dedent(LOSSES))
    env = {
        **os.environ,
        **pipewire_alsa,
        "TAKTOMAT_ALSA_PREPARE": "refuse",
        "TAKTOMAT_ALSA_RESUME_MS": "800",
        "TAKTOMAT_ALSA_SLEEP": str(tmp_path / "asleep"),
    }
    env.pop("PYTHONPATH", None)
    if MODULE_DIR:
        env["PYTHONPATH"] = MODULE_DIR
    proc = subprocess.run(
        [sys.executable, str(script), str(rounds)],
        env=env,
        capture_output=True,
        timeout=10 * rounds,
    )
    errors = proc.stderr.decode(errors="replace")
    assert proc.returncode == 0, errors
    held = result_of(proc)
    silent = [i for i, r in enumerate(held) if not (r["played"] and r["ready"])]
    assert silent == [], f"rounds that never played or never woke: {silent}\n{errors}"
    assert errors.count(LOST) == rounds, errors
    settled = held[4]
    grew = [r for r in held[5:] if any(r[k] > settled[k] for k in ("threads", "fds", "clients"))]
    assert grew == [], (settled, grew[-1])


def test_a_restart_whose_reopen_never_returns_leaves_later_initialisations_out(scenario, tmp_path):
    # The watcher's reopen of a stalled stream never comes back: every later
    # initializeAudio says so and calls nothing beside it.
    stall = tmp_path / "stalled"
    proc = scenario.run(
        f"""
import pathlib, time
from fakepa_helper import counters, report
from taktomat_pa import TaktomatPA
e = TaktomatPA(); e.setBPM(6000)
e.initializeAudio(False); e.startMetronome(); time.sleep(0.2)
pathlib.Path({str(stall)!r}).touch()
time.sleep(2.0)
e.stopMetronome()
before = counters()["inits"]
for _ in range(2):
    e.initializeAudio(False)
report(dict(inits_after=counters()["inits"] - before))
""",
        env={
            "FAKEPA_AUTOPUMP": "1",
            "FAKEPA_PUMP_USEC": "2000",
            "FAKEPA_STALL": str(stall),
            "FAKEPA_OPEN_USEC": "60000000",
            "FAKEPA_FAST_OPENS": "1",
        },
        timeout=60,
        check=False,
    )
    assert result_of(proc) == {"inits_after": 0}
    stuck = (
        "PortAudio error: PortAudio never returned from opening a stream; "
        "open the audio in a new process"
    )
    assert proc.stderr.decode().splitlines().count(stuck) == 2
