"""In real time: JACK's dummy driver is a 48 kHz clock without hardware. The
recording must show clicks exactly framesPerClick frames apart."""

import shutil
import subprocess
import time
import wave

import numpy as np
import pytest
from conftest import tool_env
from support.results import result_of
from test_audio_output import COMMON, NO_DEVICE


@pytest.fixture(scope="module")
def jack_server():
    if shutil.which("jackd") is None:
        pytest.fail("jackd is missing: run the tests through ./dev test")
    proc = subprocess.Popen(
        ["jackd", "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "128"],
        env=tool_env(),
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        stdin=subprocess.DEVNULL,
    )
    deadline = time.monotonic() + 20
    while subprocess.run(["jack_lsp"], capture_output=True, env=tool_env()).returncode != 0:
        if proc.poll() is not None or time.monotonic() > deadline:
            proc.kill()
            pytest.fail("jackd did not come up")
        time.sleep(0.2)
    yield proc
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()


def read_wav(path):
    with wave.open(str(path)) as w:
        assert (w.getnchannels(), w.getsampwidth(), w.getframerate()) == (1, 4, 48000)
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i4")
    return data.astype(np.float64) / 2**31


# Real-time deadlines mean nothing under a sanitizer's slowdown: ./dev leaves
# this test out of those runs.
@pytest.mark.jack
def test_clicks_exactly_one_period_apart_in_real_time(jack_server, scenario, tmp_path):
    wav = tmp_path / "out.wav"
    # An ALSA configuration of nothing but an unusable default: PortAudio's
    # default host API is then JACK, whatever ALSA plugins the machine has.
    alsa_config = tmp_path / "asound.conf"
    alsa_config.write_text(NO_DEVICE)
    proc = scenario.run(
        COMMON
        + f"""
import os, subprocess
tools = {{k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}}
e = TaktomatPA()
e.initializeAudio(True)
click = np.zeros(2048, np.float32); click[0] = 0.9; click[1:64] = 0.05
e.assignFloatAudio(1, click.tolist()); e.assignFloatAudio(2, (click * 0.9).tolist())
e.setBPM(600)
beats = []
e.setCallback(lambda p, w: beats.append(p))
e.startMetronome()
rec = subprocess.run(["jack_rec", "-f", {str(wav)!r}, "-b", "32", "-d", "4", "PortAudio:out_0"],
                     capture_output=True, timeout=60, env=tools)
e.stopMetronome(); e.destroyAudio()
report(len(beats))
""",
        fake=False,
        env={"ALSA_CONFIG_PATH": str(alsa_config)},
        timeout=120,
    )
    assert b"PORTAUDIO u\xc5\xbcywa backendu audio: JACK Audio Connection Kit" in proc.stdout
    out = read_wav(wav)
    starts = np.flatnonzero(out > 0.5 * 0.9 * 0.9)
    starts = starts[np.insert(np.diff(starts) > 64, 0, True)]
    assert len(starts) >= 30, f"only {len(starts)} clicks in {len(out)} frames"
    assert set(np.diff(starts).tolist()) == {4801}
    assert result_of(proc) >= len(starts)
