"""A program that does other work in Python while the metronome plays: a
thread computing, the collector over a large heap, a C call that keeps the
interpreter lock. In real time (JACK's dummy driver, PipeWire's null sink),
every click must land on its frame and every beat reach the callable once,
in order. Each scenario in its own interpreter."""

import numpy as np
import pytest
from conftest import JACK_ENV, MODULE_DIR, SUPPORT_DIR
from support.results import result_of
from test_audio_output import COMMON
from test_realtime_jack import CLICKS, LEVEL, click_starts, record_until_clean

LOADS = {
    "idle": """
def load():
    stop.wait()
""",
    # the default switch interval: the lock changes hands every 5 ms at best
    "spinning-thread": """
def load():
    x = 0
    while not stop.is_set():
        x += 1
""",
    # 2 million tracked objects: each collection keeps the lock 0.1-0.3 s
    "collector": """
heap = [[i] for i in range(2_000_000)]
def load():
    while not stop.is_set():
        gc.collect()
""",
    "c-call-1s": """
hold = ctypes.PyDLL(None).usleep  # keeps the lock for the whole call
hold.argtypes = [ctypes.c_uint]
def load():
    while not stop.is_set():
        hold(1_000_000)
        stop.wait(0.5)
""",
}

PLAY = (
    COMMON
    + f"""
import ctypes, gc, os, subprocess
sys.path.insert(0, {str(SUPPORT_DIR / "probe")!r})
import taktomat_probe
stop = threading.Event()
LOAD
"""
    + CLICKS
    + """
beats = []
e.setCallback(lambda p, w: beats.append(p))
worker = threading.Thread(target=load)
worker.start()
e.startMetronome()
RECORD
stop.set(); worker.join(10)
e.stopMetronome()
n = len(beats); time.sleep(0.5)   # any beat still on its way has arrived
dropped = taktomat_probe.state(e)["droppedBeats"]
e.destroyAudio()
report(dict(beats=beats, settled=len(beats) == n, dropped=dropped))
"""
)

JACK_RECORD = """
tools = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
subprocess.run(["jack_rec", "-f", WAV, "-b", "32", "-d", "6", "PortAudio:out_0"],
               capture_output=True, timeout=60, env=tools)
"""


def check_beats(result, heard):
    beats = result["beats"]
    assert result["dropped"] == 0 and result["settled"]
    # each once, in order: the pattern's positions one after the other
    assert beats[:1] == [1]
    assert all((b - a) % 4 == 1 for a, b in zip(beats, beats[1:], strict=False)), beats
    assert len(beats) >= heard


@pytest.mark.jack
@pytest.mark.parametrize("load", list(LOADS))
def test_every_click_on_its_frame_through_jack_however_busy(
    jack_server, scenario, no_alsa, tmp_path, load
):
    def run_once(wav):
        code = PLAY.replace("LOAD", LOADS[load]).replace("RECORD", JACK_RECORD)
        return scenario.run(
            code.replace("WAV", repr(str(wav))),
            fake=False,
            env={"ALSA_CONFIG_PATH": str(no_alsa), **JACK_ENV},
            timeout=120,
        )

    proc, starts, late = record_until_clean(jack_server, tmp_path, run_once, LEVEL)
    intervals = set(np.diff(starts).tolist())
    assert len(starts) >= 50, f"only {len(starts)} clicks"
    assert intervals == {4801}, f"late cycles reported by jackd: {late}"
    check_beats(result_of(proc), len(starts))


@pytest.mark.realtime
def test_every_click_on_its_frame_through_pipewire_while_collecting(pipewire, tmp_path):
    code = PLAY.replace("LOAD", LOADS["collector"]).replace("RECORD", "time.sleep(8)")
    proc, out = pipewire.play_recorded(tmp_path, code, module_dir=MODULE_DIR, timeout=120)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    starts = click_starts(out, LEVEL)
    assert len(starts) >= 70, f"{len(starts)} clicks"
    assert set(np.diff(starts).tolist()) == {4801}
    check_beats(result_of(proc), len(starts))
