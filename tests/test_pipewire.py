"""PipeWire, the default audio stack of current desktops, started by the test
without hardware: through its ALSA plugin (ALSA's default once pipewire-alsa
is installed) and through its JACK layer (pw-jack). The null sink's clock
keeps real time; the recording must show clicks exactly one period apart."""

from pathlib import Path

import numpy as np
import pytest
from conftest import MODULE_DIR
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
    [
        ("alsa", "ALSA"),
        ("pw-jack", "JACK Audio Connection Kit"),
        ("pw-jack, ALSA's other devices", "JACK Audio Connection Kit"),
    ],
)
def test_clicks_exactly_one_period_apart_through_pipewire(pipewire, tmp_path, layer, host):
    prefix, env, asoundrc = [], {}, ""
    if layer == "pw-jack":
        config = tmp_path / "no-alsa.conf"
        config.write_text(NO_DEVICE)  # no ALSA device at all: PortAudio's default host is JACK
        env["ALSA_CONFIG_PATH"] = str(config)
        prefix = ["pw-jack"]
    elif layer.startswith("pw-jack,"):
        # ALSA's default unusable, its other devices there: the ALSA plugins'
        # "jack" PCM (libasound2-plugins) and PipeWire's "pipewire" PCM, either
        # of which PortAudio would otherwise take for its default output.
        plugins = Path("/usr/share/alsa/alsa.conf.d/50-jack.conf")
        assert plugins.exists(), "libasound2-plugins missing: run the tests through ./dev test"
        asoundrc = NO_DEVICE
        prefix = ["pw-jack"]
    proc, out = pipewire.play_recorded(tmp_path, PLAY, prefix, env, MODULE_DIR, asoundrc=asoundrc)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    assert f"PORTAUDIO używa backendu audio: {host}\n".encode() in proc.stdout
    starts = np.flatnonzero(out > 0.5)
    assert len(starts) >= 25, f"{len(starts)} clicks in {len(out)} frames"
    assert set(np.diff(starts).tolist()) == {4801}
