"""The audio output going away while the metronome plays: a device unplugged
(ALSA, through a preloaded shim), PipeWire or PulseAudio restarted, a JACK server killed
with the stream on JACK or beside it on ALSA, PipeWire's JACK layer going
away. Every method returns within its bound, the loss is said once, the state
tells the truth, and initializeAudio recovers where the stack allows it. Each
scenario runs in its own interpreter and talks to the test on stdin/stdout;
each test ends only the processes it started."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest
from conftest import MODULE_DIR, PULSEAUDIO_DIR, SUPPORT_DIR
from support.pipewire_stack import PipeWireStack, missing_tools, read_float_wav
from support.processes import end, scenario_lines, start_jackd
from support.pulseaudio_stack import ASOUNDRC as PULSE_ASOUNDRC
from support.pulseaudio_stack import PulseAudioStack
from support.pulseaudio_stack import missing as pulseaudio_missing
from test_audio_output import FILE_DEVICE, NO_DEVICE

JACK_LOSS_SERVER = "taktomat-loss"  # fixed: see conftest's JACK_SERVER
NO_JACK = "taktomat-no-server"  # a name no server has
LOST = "PortAudio error: the audio output was lost"
START_LOST = (
    "PortAudio error starting stream: the audio output was lost; initializeAudio opens it again"
)

SCENARIO = """
import gc, json, sys, time
import numpy as np
from taktomat_pa import TaktomatPA

def say(word, value=None):
    print(word + " " + json.dumps(value), flush=True)
    return sys.stdin.readline()

def marked(k):
    w = np.full(2048, k / 1000, dtype=np.float32); w[0] = 100 + k
    return w.tolist()

def timed(call):
    t = time.monotonic(); call(); return round(time.monotonic() - t, 3)

def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.01)
    return predicate()

e = TaktomatPA()
e.initializeAudio(False)
for k in (1, 2, 3):
    e.assignFloatAudio(k, marked(k))
e.setClicks([2, 1, 3])
e.setBPM(__BPM__)
beats = []
e.setCallback(lambda p, w: beats.append((p, w)))
e.startMetronome()
# playing: past the device's first fill, which alone renders 5 beats here
assert wait_for(lambda: len(beats) >= 40, 10), "no clicks before the loss"
say("PLAYING")                          # the test takes the output away
at_loss = len(beats)
# clicks stop within a block or two; the renderer never waits for anyone
quiet = False
for _ in range(50):
    n = len(beats); time.sleep(0.1)
    if len(beats) == n:
        quiet = True
        break
time.sleep(1.0)   # where only the watcher notices (a stream that just stalls): its 0.4 s
result = dict(quiet=quiet, more=len(beats) - at_loss)
if __ENDING__ == "methods":
    result["times"] = {key: timed(getattr(e, key.split()[0]))
                       for key in ("stopMetronome", "startMetronome", "stopMetronome again")}
    e.setBPM(600); e.setClicks([3, 2])   # settings still work, and are kept
    say("RESTORE")                       # the test brings an output back
    result["times"]["initializeAudio"] = timed(lambda: e.initializeAudio(False))
    n = len(beats)
    e.startMetronome()
    result["recovered"] = wait_for(lambda: len(beats) >= n + 8, 5)
    result["after"] = beats[n:n + 4]
    e.stopMetronome()
    result["times"]["destroyAudio"] = timed(e.destroyAudio)
    result["times"]["destroyAudio again"] = timed(e.destroyAudio)
elif __ENDING__ == "initialize":
    # straight to a new stream: the lost one is said and let go first
    result["times"] = {"initializeAudio": timed(lambda: e.initializeAudio(False))}
elif __ENDING__ == "drop":
    result["times"] = {"drop": timed(lambda: (globals().pop("e"), gc.collect()))}
print("RESULT " + json.dumps(result), flush=True)
print("EXITING", flush=True)
"""


class Stack:
    """One audio stack, started by the test; lose() and restore() act on it."""

    recovers = True  # initializeAudio opens an output again after restore()
    stops = True  # the clicks stop with the loss
    reports = True  # the engine sees a lost stream

    def __init__(self, tmp_path):
        self.tmp_path = tmp_path
        home = tmp_path / "home"
        home.mkdir(exist_ok=True)
        self.home = home
        self.env = {"HOME": str(home), "JACK_DEFAULT_SERVER": NO_JACK}
        self.prefix = []

    def asoundrc(self, text):
        (self.home / ".asoundrc").write_text(text)

    def recording(self):
        return None

    def close(self):
        pass


class AlsaUnplugged(Stack):
    def __init__(self, tmp_path):
        super().__init__(tmp_path)
        self.raw = tmp_path / "out.raw"
        self.gone = tmp_path / "gone"
        self.asoundrc(FILE_DEVICE.format(path=self.raw))
        preload = " ".join(
            filter(
                None,
                [os.environ.get("LD_PRELOAD"), str(SUPPORT_DIR / "alsa" / "libalsa_unplug.so")],
            )
        )
        self.env.update(LD_PRELOAD=preload, TAKTOMAT_ALSA_GONE=str(self.gone))

    def lose(self):
        self.gone.touch()

    def restore(self):
        self.gone.unlink()

    def recording(self):
        # the file device starts the file again when the stream reopens
        return np.fromfile(self.raw, dtype=np.float32)


class JackKilled(Stack):
    """The stream on JACK; the server killed. PortAudio's JACK session is
    left behind, so the same process cannot open JACK again."""

    recovers = False

    def __init__(self, tmp_path, sig=signal.SIGKILL, shared=False):
        super().__init__(tmp_path)
        self.sig = sig
        self.env["JACK_DEFAULT_SERVER"] = JACK_LOSS_SERVER
        # One server for several users: its socket carries no user id.
        self.jack_env = {"JACK_PROMISCUOUS_SERVER": "1"} if shared else {}
        self.env.update(self.jack_env)
        config = tmp_path / "no-alsa.conf"
        config.write_text(NO_DEVICE)
        self.env["ALSA_CONFIG_PATH"] = str(config)
        self.jackd = start_jackd(JACK_LOSS_SERVER, tmp_path / "jackd.log", self.jack_env)

    def lose(self):
        end(self.jackd, self.sig)

    def restore(self):
        self.jackd = start_jackd(JACK_LOSS_SERVER, self.tmp_path / "jackd.log", self.jack_env)

    def close(self):
        end(self.jackd)


class JackBesideAlsa(JackKilled):
    """A JACK server was there when PortAudio started, the stream went to
    ALSA; the server goes away. Nothing is lost but PortAudio's JACK host."""

    recovers = True
    stops = False
    reports = False

    def __init__(self, tmp_path):
        super().__init__(tmp_path)
        del self.env["ALSA_CONFIG_PATH"]
        self.raw = tmp_path / "out.raw"
        self.asoundrc(FILE_DEVICE.format(path=self.raw))

    def recording(self):
        return np.fromfile(self.raw, dtype=np.float32)


class PipeWireRestarted(Stack):
    """The stream through PipeWire's ALSA plugin, ALSA's default once
    pipewire-alsa is installed; the server killed, then started again."""

    def __init__(self, tmp_path):
        super().__init__(tmp_path)
        missing = missing_tools()
        if missing:
            pytest.fail(f"{missing} missing: run the tests through ./dev test")
        self.asoundrc("")  # the system's default: PipeWire
        self.pw = PipeWireStack(tmp_path).start()
        self.env.update(
            {k: self.pw.env[k] for k in ("XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS")}
        )
        self.recorder = None

    def lose(self):
        self.pw.kill_server()

    def restore(self):
        self.pw.start()
        self.wav = self.tmp_path / "after.wav"
        self.recorder = self.pw.record(self.wav)
        time.sleep(0.5)  # connected before the engine starts again

    def recording(self):
        end(self.recorder, signal.SIGINT)
        return read_float_wav(self.wav)

    def close(self):
        end(self.recorder)
        self.pw.stop()


class PipeWireJackGone(PipeWireRestarted):
    """The stream on PipeWire's JACK layer (pw-jack); the server killed."""

    recovers = False

    def __init__(self, tmp_path):
        super().__init__(tmp_path)
        config = tmp_path / "no-alsa.conf"
        config.write_text(NO_DEVICE)
        self.env["ALSA_CONFIG_PATH"] = str(config)
        self.prefix = ["pw-jack"]


class PulseAudioRestarted(Stack):
    """The stream through PulseAudio's ALSA plugin, ALSA's default where
    PulseAudio is the desktop's server; the server killed, then started again."""

    def __init__(self, tmp_path):
        super().__init__(tmp_path)
        lacking = pulseaudio_missing(PULSEAUDIO_DIR)
        if lacking:
            pytest.fail(f"{', '.join(lacking)} missing: run the tests through ./dev test")
        self.asoundrc(PULSE_ASOUNDRC)
        self.pulse = PulseAudioStack(tmp_path, PULSEAUDIO_DIR).start()
        self.env.update(self.pulse.client_env)
        self.recorder = None

    def lose(self):
        self.pulse.kill()

    def restore(self):
        self.pulse.start()
        self.raw = self.tmp_path / "after.raw"
        self.recorder = self.pulse.record(self.raw)
        time.sleep(0.5)  # connected before the engine starts again

    def recording(self):
        end(self.recorder, signal.SIGINT)
        return np.fromfile(self.raw, dtype="<f4")

    def close(self):
        end(self.recorder)
        self.pulse.stop()


STACKS = {
    "alsa-unplugged": AlsaUnplugged,
    "jack-killed": JackKilled,
    "jack-terminated": lambda tmp: JackKilled(tmp, signal.SIGTERM),
    "shared-jack-killed": lambda tmp: JackKilled(tmp, shared=True),
    "jack-beside-alsa": JackBesideAlsa,
    "pipewire-restarted": PipeWireRestarted,
    "pw-jack-gone": PipeWireJackGone,
    "pulseaudio-restarted": PulseAudioRestarted,
}


def run_loss(stack, ending, bpm=6000):
    env = {**os.environ, **stack.env}
    env.pop("PYTHONPATH", None)
    if MODULE_DIR:
        env["PYTHONPATH"] = MODULE_DIR
    script = stack.tmp_path / "scenario.py"
    script.write_text(
        textwrap.dedent(SCENARIO).replace("__BPM__", str(bpm)).replace("__ENDING__", repr(ending))
    )
    # stderr to a file: a dead server's client library can say a lot
    errors = stack.tmp_path / "stderr.txt"
    with errors.open("wb") as sink:
        proc = subprocess.Popen(
            [*stack.prefix, sys.executable, str(script)],
            env=env,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=sink,
            text=True,
        )
    result, exit_took = None, None
    try:
        for line in scenario_lines(proc, 120):
            word = (line.split() or [""])[0]
            if word == "PLAYING":
                stack.lose()
            elif word == "RESTORE":
                stack.restore()
            elif word == "RESULT":
                result = json.loads(line.split(" ", 1)[1])
                continue
            elif word == "EXITING":
                start = time.monotonic()
                proc.wait(timeout=30)
                exit_took = time.monotonic() - start
                break
            else:
                continue
            proc.stdin.write("go\n")
            proc.stdin.flush()
        proc.wait(timeout=60)
    finally:
        proc.kill()
        proc.communicate()
    err = errors.read_text(errors="replace")
    assert proc.returncode == 0, err
    ours = [line for line in err.splitlines() if line.startswith("PortAudio error")]
    return result, exit_took, ours


@pytest.fixture(params=list(STACKS))
def stack(request, tmp_path):
    made = STACKS[request.param](tmp_path)
    yield made
    made.close()


def check_clicks_after_loss(stack, result):
    if stack.stops:
        assert result["quiet"], result
    else:  # an output that stayed: it kept clicking (50 a second)
        assert result["more"] > 10, result


def test_loss_then_every_method_and_recovery(stack):
    result, exit_took, lines = run_loss(stack, "methods")
    check_clicks_after_loss(stack, result)
    times = dict(result["times"])
    # a new session scans every host again, a dead JACK server's too: within
    # initialisation's own bound, not a method's on a stream
    assert times.pop("initializeAudio", 0) < 5.0, result["times"]
    assert max(times.values()) < 2.0, result["times"]
    assert exit_took < 5.0
    expected = [LOST, START_LOST] if stack.reports else []
    if not stack.recovers:
        # the same process cannot open that stack again: the usual lines
        assert lines[len(expected)].startswith("PortAudio error opening stream: ")
        expected += [
            lines[len(expected)],
            "PortAudio error starting stream: Invalid stream pointer",
        ]
    assert [line.split(" (")[0] for line in lines] == expected, (lines, result)
    assert result["recovered"] == stack.recovers
    if stack.recovers:
        # the same callable, the settings made while the output was lost
        assert result["after"] == [[1, 3], [2, 2], [1, 3], [2, 2]]
        out = stack.recording()
        starts = np.flatnonzero(out >= 100)
        assert len(starts) >= 4
        assert np.diff(starts)[-3:].tolist() == [4801] * 3  # 600 bpm
        assert np.rint(out[starts[-4:]] - 100).astype(int).tolist() in ([3, 2, 3, 2], [2, 3, 2, 3])


@pytest.mark.parametrize("ending", ["initialize", "drop", "exit"])
def test_loss_then_a_new_stream_a_drop_or_exit(stack, ending):
    result, exit_took, lines = run_loss(stack, ending)
    check_clicks_after_loss(stack, result)
    assert max(result.get("times", {"": 0}).values()) < 2.0
    assert exit_took < 5.0
    said = [line.split(" (")[0] for line in lines]
    if ending == "initialize" and stack.reports:
        # nothing to open yet: the usual opening line after the loss's own
        assert said[1:] and all(
            line.startswith("PortAudio error opening stream: ") for line in said[1:]
        ), said
        said = said[:1]
    assert said == ([LOST] if stack.reports else [])


def test_loss_through_the_test_double(scenario):
    # The device goes away on its own (the double's thread ends and the stream
    # turns inactive); no real-time stack, so this also runs under sanitizers.
    proc = scenario.run(
        """
from fakepa_helper import counters, report
from taktomat_pa import TaktomatPA
import time
e = TaktomatPA(); e.initializeAudio(False)
e.setBPM(65535); e.setDivision(255)
beats = [0]
def beat(p, w):
    beats[0] += 1
e.setCallback(beat)
e.startMetronome()
time.sleep(0.2)
n = beats[0]; time.sleep(0.1)
quiet = beats[0] == n
e.stopMetronome(); e.startMetronome(); e.stopMetronome()
after_loss = counters()
e.initializeAudio(False); e.startMetronome(); time.sleep(0.1); e.stopMetronome()
e.destroyAudio(); e.destroyAudio()
report(dict(quiet=quiet, lost=after_loss, end=counters()))
""",
        env={"FAKEPA_AUTOPUMP": "1", "FAKEPA_LOSE_AFTER_BLOCKS": "50"},
    )
    from support.results import result_of

    result = result_of(proc)
    assert result["quiet"]
    assert result["lost"]["open"] == 0  # the lost stream was closed, not kept
    assert result["end"]["initialised"] == 0 and result["end"]["bad_handles"] == 0
    # the host's words for it, once per loss: the reopened stream is lost too
    assert proc.stderr.decode().splitlines() == [
        LOST + " (No such device)",
        START_LOST,
        LOST + " (No such device)",
    ]


def test_a_live_shared_jack_server_beside_a_stale_socket_is_not_lost(tmp_path):
    # What a killed per-user jackd of the same name leaves: a socket nobody
    # listens on. The live server is the shared one, which libjack uses.
    import socket

    stale = f"/dev/shm/jack_{JACK_LOSS_SERVER}_{os.geteuid()}_0"
    made = not os.path.exists(stale)  # a killed server of this name may have left it
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    if made:
        sock.bind(stale)
    elif sock.connect_ex(stale) == 0:
        pytest.fail(f"a per-user jackd named {JACK_LOSS_SERVER} is running")
    sock.close()
    stack = JackKilled(tmp_path, shared=True)
    try:
        stack.lose = stack.restore = lambda: None  # nothing goes away
        result, exit_took, lines = run_loss(stack, "methods")
    finally:
        stack.close()
        if made:
            os.unlink(stale)
    assert not result["quiet"] and result["more"] > 10, result
    assert lines == []
    assert result["recovered"] and result["after"] == [[1, 3], [2, 2], [1, 3], [2, 2]]
    assert max(result["times"].values()) < 2.0 and exit_took < 5.0


# A PortAudio call that never comes back (the double's knob set past any
# wait), the methods run around it, the program's end after them, and what is
# said.
NO_ANSWER = LOST + " (PortAudio did not return from it within 1000 ms)"
NO_TERMINATE = "PortAudio error: PortAudio did not return from ending its session within 1000 ms"
HANGS = {
    "stop": (
        {"FAKEPA_STOP_USEC": "60000000"},
        "e.initializeAudio(False); e.startMetronome(); time.sleep(0.1)",
        ["e.stopMetronome()", "e.startMetronome()", "e.stopMetronome()", "e.destroyAudio()"],
        [NO_ANSWER, START_LOST],
    ),
    "terminate": (
        {"FAKEPA_TERMINATE_USEC": "60000000"},
        "e.initializeAudio(False); e.startMetronome(); time.sleep(0.1)",
        ["e.destroyAudio()", "e.initializeAudio(False)", "e.destroyAudio()"],
        [
            NO_TERMINATE,
            "PortAudio error: PortAudio never returned from ending its session; open the audio "
            "in a new process",
        ],
    ),
    "terminate at exit": (
        {"FAKEPA_TERMINATE_USEC": "60000000"},
        "e.initializeAudio(False); e.startMetronome(); time.sleep(0.1)",
        ["e.stopMetronome()"],
        [NO_TERMINATE],
    ),
    "initialise": (
        # The interpreter too: another thread runs once the bound is out.
        {"FAKEPA_INIT_USEC": "60000000"},
        "import threading\n"
        "ticks = []\n"
        "threading.Thread(target=lambda: [ticks.append(time.sleep(0.01)) for _ in range(700)],"
        " daemon=True).start()",
        [
            "e.initializeAudio(False)",
            "len(ticks) > 0 or 1 / 0",
            "e.initializeAudio(True)",
            "e.startMetronome()",
            "e.destroyAudio()",
        ],
        [
            "PortAudio error: PortAudio did not return from its initialisation within 5000 ms "
            "(is the sound server stopped?)",
            "PortAudio error: PortAudio never returned from starting its session; open the "
            "audio in a new process",
            "PortAudio error starting stream: Invalid stream pointer",
        ],
    ),
    "open": (
        {"FAKEPA_OPEN_USEC": "60000000"},
        "",
        [
            "e.initializeAudio(False)",
            "e.startMetronome()",
            "e.destroyAudio()",
            "e.initializeAudio(False)",
            "TaktomatPA().initializeAudio(False)",
        ],
        [
            "PortAudio error opening stream: PortAudio did not return from it within 2000 ms",
            "PortAudio error starting stream: Invalid stream pointer",
        ]
        # and no second open beside the first, from this engine or another
        + [
            "PortAudio error: PortAudio never returned from opening a stream; open the audio "
            "in a new process"
        ]
        * 2,
    ),
    "exit beside a method": (
        # Another thread's initialisation holds the engine past the exit
        # hook's wait: the hook leaves it.
        {"FAKEPA_INIT_USEC": "60000000"},
        "import threading\n"
        "threading.Thread(target=e.initializeAudio, args=(True,), daemon=True).start()\n"
        "time.sleep(0.2)",
        [],
        None,
    ),
}


@pytest.mark.parametrize("case", list(HANGS))
def test_a_portaudio_call_that_never_returns_holds_up_no_method(scenario, case):
    env, before, calls, lines = HANGS[case]
    began = time.monotonic()
    proc = scenario.run(
        f"""
from fakepa_helper import report
from taktomat_pa import TaktomatPA
import time
e = TaktomatPA()
{before}
took = []
for call in {calls!r}:
    began = time.monotonic()
    eval(call)
    took.append(time.monotonic() - began)
report(took)
""",
        env={"FAKEPA_AUTOPUMP": "1", **env},
        timeout=30,
    )
    ended = time.monotonic() - began
    from support.results import result_of

    took = result_of(proc)
    # every method within 2 s; an initialisation within its own bound
    bounds = [6.0 if "initialize" in call else 2.0 for call in calls]
    assert all(t < b for t, b in zip(took, bounds, strict=True)), dict(
        zip(calls, took, strict=True)
    )
    # the exit hook too: its wait for each engine is bounded
    assert ended < 15, ended
    if lines is not None:
        assert proc.stderr.decode().splitlines() == lines


def test_a_jack_socket_whose_metadata_changes_leaves_its_stream_with_the_server(scenario, tmp_path):
    # Nothing of the server changes but its socket's inode times (a chmod to
    # the mode it has): the stream is stopped and closed as on any live
    # server, its port goes, and the engine dropped after it is not rendered
    # into (the address sanitizer runs this too).
    stack = JackKilled(tmp_path)
    socket_path = f"/dev/shm/jack_{JACK_LOSS_SERVER}_{os.geteuid()}_0"
    try:
        proc = scenario.run(
            f"""
import gc, os, subprocess, time
from taktomat_pa import TaktomatPA
e = TaktomatPA(); e.initializeAudio(False); e.setBPM(6000)
beats = []
e.setCallback(lambda p, w: beats.append(p))
e.startMetronome(); time.sleep(0.3)
path = {socket_path!r}
os.chmod(path, os.stat(path).st_mode & 0o7777)
e.destroyAudio()
ports = subprocess.run(["jack_lsp"], capture_output=True, text=True, timeout=10).stdout
n = len(beats)
del e; gc.collect(); time.sleep(0.3)
print("RESULT", repr(dict(played=n > 5, ports=[p for p in ports.split() if "PortAudio" in p])))
""",
            fake=False,
            env=stack.env,
            timeout=60,
        )
    finally:
        stack.close()
    result = proc.stdout.decode().splitlines()[-1]
    assert result == "RESULT {'played': True, 'ports': []}", (result, proc.stderr.decode())
    assert [
        line for line in proc.stderr.decode().splitlines() if line.startswith("PortAudio")
    ] == []


SOCKET_RESTART = """
import sys, time
from taktomat_pa import TaktomatPA

def timed(call):
    t = time.monotonic(); call(); return round(time.monotonic() - t, 3)

def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.01)
    return predicate()

e = TaktomatPA(); e.initializeAudio(False); e.setBPM(6000)
beats = []
e.setCallback(lambda p, w: beats.append(p))
e.startMetronome()
played = wait_for(lambda: len(beats) > 5, 10)
if __STOPPED__:
    e.stopMetronome()
print("RESTART", flush=True); sys.stdin.readline()
times = [timed(e.startMetronome), timed(e.stopMetronome), timed(e.destroyAudio)]
times.append(timed(lambda: e.initializeAudio(False)))
times.append(timed(e.destroyAudio))
print("RESULT", played, max(times), flush=True)
"""


@pytest.mark.parametrize("stopped", [True, False], ids=["stopped", "playing"])
def test_a_socket_activated_pipewire_restart_through_pw_jack(tmp_path, stopped):
    # The server starts again on the socket it had (systemd's pipewire.socket
    # does this): PortAudio's JACK client is gone with the old server though
    # the socket is the same. Said once; nothing aborts or waits.
    missing = missing_tools()
    if missing:
        pytest.fail(f"{missing} missing: run the tests through ./dev test")
    pw = PipeWireStack(tmp_path, socket_activated=True).start()
    config = tmp_path / "no-alsa.conf"
    config.write_text(NO_DEVICE)
    env = {**os.environ, "JACK_DEFAULT_SERVER": NO_JACK, "ALSA_CONFIG_PATH": str(config)}
    env.update({k: pw.env[k] for k in ("XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS")})
    env.pop("PYTHONPATH", None)
    if MODULE_DIR:
        env["PYTHONPATH"] = MODULE_DIR
    script = tmp_path / "scenario.py"
    script.write_text(SOCKET_RESTART.replace("__STOPPED__", str(stopped)))
    errors = tmp_path / "stderr.txt"
    result = None
    try:
        with errors.open("wb") as sink:
            proc = subprocess.Popen(
                ["pw-jack", sys.executable, str(script)],
                env=env,
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                stderr=sink,
                text=True,
            )
        try:
            for line in scenario_lines(proc, 90):
                if line.startswith("RESTART"):
                    pw.kill_server(signal.SIGTERM)
                    pw.start()
                    proc.stdin.write("go\n")
                    proc.stdin.flush()
                elif line.startswith("RESULT"):
                    result = line.split()[1:]
            proc.wait(timeout=30)
        finally:
            proc.kill()
            proc.communicate()
    finally:
        pw.stop()
    err = errors.read_text(errors="replace")
    assert proc.returncode == 0, err
    assert result is not None and result[0] == "True", (result, err)
    assert float(result[1]) < 2.0, result
    ours = [line.split(" (")[0] for line in err.splitlines() if line.startswith("PortAudio error")]
    assert ours[: 2 if stopped else 1] == [LOST, START_LOST][: 2 if stopped else 1], ours
    assert ours.count(LOST) == 1, ours


SERVER_STOPPED = """
import sys, time
from taktomat_pa import TaktomatPA

def timed(name, call):
    t = time.monotonic(); call(); took[name] = round(time.monotonic() - t, 3)

def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.01)
    return predicate()

took = {}
beats = []
a = TaktomatPA(); a.initializeAudio(False); a.setBPM(6000)
a.setCallback(lambda p, w: beats.append(p))
b = TaktomatPA(); b.initializeAudio(False)
a.startMetronome()
played = wait_for(lambda: len(beats) > 5, 10)
print("STOP", flush=True); sys.stdin.readline()
# more calls than a stopped server's queue of connections takes
for i in range(150):
    timed("b stop %d" % i, b.stopMetronome)
for name, engine in (("a", a), ("b", b)):
    timed(name + " start", engine.startMetronome)
    timed(name + " stop", engine.stopMetronome)
    timed(name + " start again", engine.startMetronome)
for name, engine in (("a", a), ("b", b)):
    timed(name + " destroy", engine.destroyAudio)
print("CONT", flush=True); sys.stdin.readline()
timed("initialise", lambda: a.initializeAudio(False))
beats.clear(); a.startMetronome()
again = wait_for(lambda: len(beats) > 5, 5)
timed("destroy after", a.destroyAudio)
print("RESULT", played, again, repr(took), flush=True)
"""


def test_a_stopped_jack_server_holds_no_method_past_its_bound(tmp_path):
    # jackd stopped (SIGSTOP) under two engines, one playing, one not: every
    # method returns within its bound; once it runs again the engines play or
    # say they were lost.
    stack = JackKilled(tmp_path)
    env = {**os.environ, **stack.env}
    env.pop("PYTHONPATH", None)
    if MODULE_DIR:
        env["PYTHONPATH"] = MODULE_DIR
    script = tmp_path / "scenario.py"
    script.write_text(SERVER_STOPPED)
    errors = tmp_path / "stderr.txt"
    result = None
    try:
        with errors.open("wb") as sink:
            proc = subprocess.Popen(
                [sys.executable, str(script)],
                env=env,
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                stderr=sink,
                text=True,
            )
        try:
            for line in scenario_lines(proc, 120):
                if line.startswith(("STOP", "CONT")):
                    stack.jackd.send_signal(
                        signal.SIGSTOP if line.startswith("STOP") else signal.SIGCONT
                    )
                    proc.stdin.write("go\n")
                    proc.stdin.flush()
                elif line.startswith("RESULT"):
                    result = line.split(" ", 3)[1:]
            proc.wait(timeout=30)
        finally:
            proc.kill()
            proc.communicate()
            stack.jackd.send_signal(signal.SIGCONT)
    finally:
        stack.close()
    err = errors.read_text(errors="replace")
    assert proc.returncode == 0, err
    assert result is not None and result[0] == "True", (result, err)
    took = eval(result[2])  # noqa: S307 (the scenario's own repr of a dict of floats)
    bounds = {name: 6.0 if name == "initialise" else 2.0 for name in took}
    assert all(took[n] < bounds[n] for n in took), took
    ours = [line for line in err.splitlines() if line.startswith("PortAudio error")]
    # playing again, or said lost
    assert result[1] == "True" or ours, (result, err)


# The longest each method may take on one thread, as the README states them:
# the sums of its calls' bounds.
METHOD_BOUNDS = {
    "startMetronome": 5.0,
    "stopMetronome": 5.0,
    "destroyAudio": 7.0,
    "initializeAudio": 15.5,
}


def test_each_method_is_within_the_sum_of_its_calls_bounds(scenario):
    # Every call the double has a knob for comes back just inside its own
    # bound; a playing engine goes through every method.
    proc = scenario.run(
        """
import time
from fakepa_helper import report
from taktomat_pa import TaktomatPA
took = {}
def timed(name, call):
    t = time.monotonic(); call(); took[name] = max(took.get(name, 0), time.monotonic() - t)
e = TaktomatPA()
timed("initializeAudio", lambda: e.initializeAudio(False))
e.startMetronome(); time.sleep(0.1)
timed("initializeAudio", lambda: e.initializeAudio(False))   # replaces a playing stream
timed("startMetronome", e.startMetronome); time.sleep(0.1)
timed("stopMetronome", e.stopMetronome)
e.startMetronome(); time.sleep(0.1)
timed("destroyAudio", e.destroyAudio)
report(took)
""",
        env={
            "FAKEPA_AUTOPUMP": "1",
            "FAKEPA_STOP_USEC": "900000",
            "FAKEPA_TERMINATE_USEC": "900000",
            "FAKEPA_INIT_USEC": "4900000",
            "FAKEPA_OPEN_USEC": "1900000",
        },
        timeout=90,
    )
    from support.results import result_of

    took = result_of(proc)
    assert set(took) == set(METHOD_BOUNDS)
    assert all(took[m] < METHOD_BOUNDS[m] for m in took), took
    # nothing came back late, so nothing is said
    assert proc.stderr == b"", proc.stderr
