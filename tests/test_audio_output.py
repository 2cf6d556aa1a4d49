"""The stream through real PortAudio: ALSA's file device records every sample,
a missing card gives the error paths. Each scenario runs in its own interpreter."""

import numpy as np
import pytest
from support.results import result_of

FILE_DEVICE = """
pcm.!default {{
    type file
    slave.pcm "null"
    file "{path}"
    format "raw"
}}
"""
NO_DEVICE = """
pcm.!default { type hw card 7 }
ctl.!default { type hw card 7 }
"""

COMMON = """
import sys, threading, time
import numpy as np
from taktomat_pa import TaktomatPA

def report(value):
    import json
    print("\\nRESULT " + json.dumps(value), flush=True)

def marked(k):
    w = np.full(2048, k / 1000, dtype=np.float32); w[0] = 100 + k
    return w.tolist()

def wait_for(predicate, seconds=20.0):
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            raise SystemExit("timed out")
        time.sleep(0.001)
"""


@pytest.fixture
def alsa(scenario, tmp_path):
    raw = tmp_path / "out.raw"

    def run(code, **kw):
        return scenario.run(COMMON + code, fake=False, asoundrc=FILE_DEVICE.format(path=raw), **kw)

    run.raw = raw
    return run


@pytest.fixture
def no_device(scenario):
    return lambda code, **kw: scenario.run(COMMON + code, fake=False, asoundrc=NO_DEVICE, **kw)


def test_debug_initialisation_names_the_host_api(alsa):
    proc = alsa("e = TaktomatPA(); e.initializeAudio(True)\n")
    assert proc.stdout == "PORTAUDIO używa backendu audio: ALSA\n".encode()
    assert b"PortAudio error" not in proc.stderr


def test_quiet_initialisation_hides_chatter_and_restores_stderr(alsa):
    proc = alsa(
        "import os\n"
        "e = TaktomatPA(); e.initializeAudio(False)\n"
        "os.write(2, b'fd two still works\\n')\n"
        "print('sys.stderr too', file=sys.stderr)\n"
    )
    assert proc.stdout == b""
    assert proc.stderr == b"fd two still works\nsys.stderr too\n"


def test_quiet_initialisation_keeps_a_file_redirection(alsa, tmp_path):
    log = tmp_path / "err.log"
    alsa(
        f"import os\nfd = os.open({str(log)!r}, os.O_WRONLY | os.O_CREAT)\nos.dup2(fd, 2)\n"
        "e = TaktomatPA(); e.initializeAudio(False)\n"
        "os.write(2, b'after\\n')\n"
    )
    assert log.read_bytes() == b"after\n"


def test_lifecycle_lines(alsa):
    proc = alsa(
        """
        e = TaktomatPA()
        e.destroyAudio()                 # never initialised: nothing to say yet
        e.initializeAudio(True)
        e.stopMetronome()                # open but never started: silent
        e.setBPM(100)
        e.startMetronome()
        e.startMetronome()
        e.stopMetronome()
        e.stopMetronome()                # already stopped: silent
        e.destroyAudio()
        e.destroyAudio()                 # twice: only the line again
        """.replace("\n        ", "\n")
    )
    assert proc.stdout.decode().splitlines() == [
        "PORTAUDIO używa backendu audio: ALSA",
        "calculating new frames28801",
        "Metronome started with BPM: 100",
        "Metronome already started",
        "Metronome stopped",
        "PORTAUDIO backend destroyed",
        "PORTAUDIO backend destroyed",
    ]
    assert b"PortAudio error" not in proc.stderr


@pytest.mark.parametrize(
    "flag, debug", [("None", False), ("0", False), ("1", True), ("True", True)]
)
def test_initialize_bool_rule(alsa, flag, debug):
    proc = alsa(
        f"e = TaktomatPA(); e.initializeAudio({flag}); e.startMetronome(); e.stopMetronome()\n"
    )
    assert (b"Metronome started" in proc.stdout) == debug


@pytest.mark.parametrize("arg", ["'yes'", "[]", ""])
def test_initialize_refuses_non_bools(alsa, arg):
    proc = alsa(
        "e = TaktomatPA()\n"
        f"try:\n    e.initializeAudio({arg})\nexcept TypeError:\n    print('refused')\n"
        "e.startMetronome()\n"
    )
    assert proc.stdout == b"refused\n"
    # nothing was opened: starting says so
    assert proc.stderr == b"PortAudio error starting stream: Invalid stream pointer\n"


def test_no_device(no_device):
    proc = no_device(
        """
        e = TaktomatPA()
        e.initializeAudio(False)
        e.setBPM(90); e.setClicks([1, 2]); e.assignFloatAudio(1, [0.5])
        e.startMetronome()
        e.startMetronome()   # still not started: not "already started"
        e.stopMetronome()
        e.destroyAudio()
        print("alive")
        """.replace("\n        ", "\n")
    )
    assert proc.stdout == b"alive\n"
    lines = proc.stderr.decode().splitlines()
    assert lines[0].startswith("PortAudio error opening stream: ")
    assert lines[1:] == ["PortAudio error starting stream: Invalid stream pointer"] * 2


def test_recording_matches_the_renderer_sample_for_sample(alsa):
    proc = alsa(
        """
        e = TaktomatPA()
        e.initializeAudio(False)
        for k in (1, 2, 3):
            e.assignFloatAudio(k, marked(k))
        e.setClicks([2, 1, 3])
        e.setBPM(2000)                        # 1440 frames: clicks cut each other's tail
        events = []
        e.setCallback(lambda p, w: events.append((p, w)))
        e.startMetronome()
        wait_for(lambda: len(events) >= 200)
        before_stop = len(events)
        e.stopMetronome()
        e.destroyAudio()
        report(before_stop)
        """.replace("\n        ", "\n")
    )
    before_stop = result_of(proc)
    out = np.fromfile(alsa.raw, dtype=np.float32)
    starts = np.flatnonzero(out >= 100)
    ids = np.rint(out[starts] - 100).astype(int)
    assert len(starts) >= 200
    assert set(np.diff(starts)) == {1440}
    assert list(ids) == ([2, 1, 3] * len(ids))[: len(ids)]
    assert not out[: starts[0]].any()  # only the device's priming silence before
    waves = {k: np.full(2048, k / 1000, np.float32) for k in (1, 2, 3)}
    for k in waves:
        waves[k][0] = 100 + k
    # Every click whole but one: the one the stop silenced, from a block on.
    # The stream renders on until it halts, on this unpaced device for as many
    # clicks as the stop takes (a dozen at an emulator's speed); the file may
    # end inside the last one.
    silenced = []
    for n, (s, k) in enumerate(zip(starts, ids, strict=True)):
        got = out[s : s + 1440]
        want = waves[k][: len(got)]
        if not np.array_equal(got, want):
            cut = np.flatnonzero(got != want)[0]
            assert not got[cut:].any(), f"click {n} of {len(starts)}: wrong samples"
            # silenced from a whole block on (the first click begins one)
            assert (s + cut - starts[0]) % 128 == 0, f"click {n} cut off a block, at {cut}"
            silenced.append(n)
    assert len(silenced) <= 1 and all(n >= before_stop - 1 for n in silenced), silenced


def test_start_after_stop_begins_at_position_one(alsa):
    proc = alsa(
        """
        e = TaktomatPA(); e.initializeAudio(False)
        e.setBPM(6000)
        events = []
        e.setCallback(lambda p, w: events.append(p))
        e.startMetronome(); wait_for(lambda: len(events) >= 6); e.stopMetronome()
        first = list(events); events.clear()
        e.startMetronome(); wait_for(lambda: len(events) >= 3); e.stopMetronome()
        report([first[:3], events[:3]])
        """.replace("\n        ", "\n")
    )
    assert result_of(proc) == [[1, 2, 3], [1, 2, 3]]


def test_no_notification_after_destroy_and_restart_after_destroy_while_playing(alsa):
    proc = alsa(
        """
        e = TaktomatPA(); e.initializeAudio(False)
        e.setBPM(65535); e.setDivision(255)
        events = []
        e.setCallback(lambda p, w: events.append(p))
        e.startMetronome(); wait_for(lambda: len(events) > 100)
        e.destroyAudio()                   # while playing
        n = len(events); time.sleep(0.2)
        after_destroy = len(events) - n
        e.initializeAudio(False)
        e.setCallback(lambda p, w: events.append(p))
        e.startMetronome(); wait_for(lambda: len(events) > n + 100)
        e.stopMetronome(); e.destroyAudio()
        report(after_destroy)
        """.replace("\n        ", "\n")
    )
    assert result_of(proc) == 0


def test_control_never_waits_on_the_interpreter_lock(alsa):
    # One-frame period: the audio thread wants the lock at every frame while
    # the control thread stops and closes the stream and another thread spins.
    proc = alsa(
        """
        # Every notification waits for the spinner to hand over the lock; a
        # short switch interval keeps the run short, the contention stays.
        sys.setswitchinterval(0.0002)
        e = TaktomatPA()
        e.setBPM(65535); e.setDivision(255)
        beats = [0]
        def beat(p, w):
            beats[0] += 1
        stop = False
        def spin():
            x = 0
            while not stop:
                x += 1
        spinner = threading.Thread(target=spin); spinner.start()
        cycles = 0
        for i in range(300):
            if i % 25 == 0:
                e.initializeAudio(False)
            e.setCallback(beat)
            e.startMetronome()
            if i % 3 == 0:
                time.sleep(0.002)
            e.stopMetronome()
            if i % 25 == 24:
                e.destroyAudio()
            cycles += 1
        stop = True; spinner.join()
        report([cycles, beats[0] > 0])
        """.replace("\n        ", "\n"),
        timeout=240,
    )
    assert result_of(proc) == [300, True]


@pytest.mark.parametrize(
    "ending",
    [
        "pass  # end of script",
        "sys.exit(0)",
        "del e; import gc; gc.collect(); time.sleep(0.1)  # dropped while playing",
        "threading.Thread(target=lambda: None).start()",
    ],
    ids=["end", "sys.exit", "dropped", "thread"],
)
def test_exit_while_playing(alsa, ending):
    proc = alsa(
        f"""
        e = TaktomatPA(); e.initializeAudio(False)
        e.setBPM(65535); e.setDivision(255)
        count = [0]
        e.setCallback(lambda p, w: count.__setitem__(0, count[0] + 1))
        e.startMetronome(); wait_for(lambda: count[0] > 1000)
        {ending}
        """.replace("\n        ", "\n"),
        timeout=60,
    )
    assert proc.returncode == 0 and proc.stderr == b""


def test_exit_with_uncaught_exception_while_playing(alsa):
    proc = alsa(
        """
        e = TaktomatPA(); e.initializeAudio(False)
        e.setBPM(65535); e.setDivision(255)
        e.setCallback(lambda p, w: None)
        e.startMetronome(); time.sleep(0.1)
        raise RuntimeError("uncaught")
        """.replace("\n        ", "\n"),
        check=False,
        timeout=60,
    )
    assert proc.returncode == 1
    assert proc.stderr.decode().strip().endswith("RuntimeError: uncaught")


def test_engine_started_from_another_thread_then_exit(alsa):
    proc = alsa(
        """
        holder = []
        def play():
            e = TaktomatPA(); e.initializeAudio(False)
            e.setBPM(65535); e.setDivision(255)
            e.setCallback(lambda p, w: None)
            e.startMetronome()
            holder.append(e)
        t = threading.Thread(target=play); t.start(); t.join()
        time.sleep(0.1)
        """.replace("\n        ", "\n"),
        timeout=60,
    )
    assert proc.returncode == 0 and proc.stderr == b""


def test_audio_methods_refused_inside_the_callable(alsa):
    proc = alsa(
        """
        e = TaktomatPA(); e.initializeAudio(False)
        e.setBPM(6000)
        seen = []
        sys.unraisablehook = lambda u: seen.append(str(u.exc_value))
        def beat(p, w):
            if p == 2:
                e.stopMetronome()
        e.setCallback(beat)
        e.startMetronome(); wait_for(lambda: len(seen) >= 2)
        e.stopMetronome(); e.destroyAudio()
        report(seen[0])
        """.replace("\n        ", "\n"),
        timeout=60,
    )
    assert result_of(proc).startswith("stopMetronome() cannot be called from the beat callback")


def test_engine_dropped_by_its_own_callable(alsa):
    proc = alsa(
        """
        import gc, weakref
        class Owner:
            def __init__(self):
                self.engine = TaktomatPA()
                self.engine.initializeAudio(False)
                self.engine.setBPM(30)
                self.engine.setCallback(self.beat)
                self.beats = 0
                self.armed = False
            def beat(self, p, w):
                # startMetronome lets go of the interpreter lock while it holds
                # the engine, and the file device plays unpaced: beats count
                # only once it has returned, however long the start took
                if not self.armed:
                    return
                self.beats += 1
                if self.beats == 3:
                    self.engine = None   # the last reference, on the audio thread
        o = Owner()
        ref = weakref.ref(o.engine)
        o.engine.startMetronome()
        o.engine.setBPM(6000)
        o.armed = True
        wait_for(lambda: ref() is None)
        time.sleep(0.3)
        report(o.beats)
        """.replace("\n        ", "\n"),
        timeout=60,
    )
    assert result_of(proc) == 3
    assert proc.stderr == b""
