"""PipeWire, the default audio stack of current desktops, started by the test
without hardware: through its ALSA plugin (ALSA's default once pipewire-alsa
is installed) and through its JACK layer (pw-jack). The null sink's clock
keeps real time; the recording must show clicks exactly one period apart."""

import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest
from conftest import MODULE_DIR
from support.pipewire_stack import read_float_wav
from test_audio_output import NO_DEVICE

PLAY = """
import time
from taktomat_pa import TaktomatPA
e = TaktomatPA()
e.initializeAudio(True)
click = [0.0] * 2048; click[0] = 0.9; click[1:64] = [0.05] * 63
e.assignFloatAudio(1, click); e.assignFloatAudio(2, click)
e.setBPM(600)
beats = []
e.setCallback(lambda p, w: beats.append(p))
e.startMetronome(); time.sleep(3); e.stopMetronome(); e.destroyAudio()
print("beats", len(beats))
"""


@pytest.mark.realtime
@pytest.mark.parametrize(
    "layer, host",
    [("alsa", "ALSA"), ("pw-jack", "JACK Audio Connection Kit")],
)
def test_clicks_exactly_one_period_apart_through_pipewire(pipewire, tmp_path, layer, host):
    home = tmp_path / "home"
    home.mkdir()
    (home / ".asoundrc").write_text("")  # the system's default: PipeWire
    env = {**os.environ, "HOME": str(home), "JACK_DEFAULT_SERVER": "taktomat-no-server"}
    env.update({k: pipewire.env[k] for k in ("XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS")})
    env.pop("PYTHONPATH", None)
    if MODULE_DIR:
        env["PYTHONPATH"] = MODULE_DIR
    prefix = []
    if layer == "pw-jack":
        config = tmp_path / "no-alsa.conf"
        config.write_text(NO_DEVICE)  # PortAudio's default host is then JACK
        env["ALSA_CONFIG_PATH"] = str(config)
        prefix = ["pw-jack"]
    script = tmp_path / "play.py"
    script.write_text(PLAY)
    wav = tmp_path / "out.wav"
    recorder = pipewire.record(wav)
    time.sleep(0.5)  # connected before the first click
    try:
        proc = subprocess.run(
            [*prefix, sys.executable, str(script)],
            env=env,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=60,
        )
    finally:
        recorder.send_signal(signal.SIGINT)
        recorder.wait(timeout=10)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    assert f"PORTAUDIO używa backendu audio: {host}\n".encode() in proc.stdout
    out = read_float_wav(wav)
    starts = np.flatnonzero(out > 0.5)
    assert len(starts) >= 25, f"{len(starts)} clicks in {len(out)} frames"
    assert set(np.diff(starts).tolist()) == {4801}
