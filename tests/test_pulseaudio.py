"""PulseAudio, still the sound server of many desktops, through its ALSA plugin
(ALSA's default where it runs), started by the test with a null sink and
recorded from its monitor. Its loss and recovery are among the stacks of
test_output_loss.py, the first click of each start in test_first_click.py."""

import numpy as np
import pytest
from conftest import MODULE_DIR
from test_pipewire import PLAY


@pytest.mark.realtime
def test_clicks_exactly_one_period_apart_through_pulseaudio(pulseaudio, tmp_path):
    proc, out = pulseaudio.play_recorded(tmp_path, PLAY, module_dir=MODULE_DIR)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    assert "PORTAUDIO używa backendu audio: ALSA\n".encode() in proc.stdout
    starts = np.flatnonzero(out > 0.5)
    assert len(starts) >= 25, f"{len(starts)} clicks in {len(out)} frames"
    assert set(np.diff(starts).tolist()) == {4801}


TIMED = """
import time
from taktomat_pa import TaktomatPA
def timed(call):
    t = time.monotonic(); call(); return time.monotonic() - t
e = TaktomatPA()
times = [timed(lambda: e.initializeAudio(False))]
beats = []
e.setCallback(lambda p, w: beats.append(p))
times.append(timed(e.startMetronome))
time.sleep(3)
for name in ("stopMetronome", "startMetronome", "stopMetronome", "destroyAudio"):
    times.append(timed(getattr(e, name)))
print("RESULT", max(times), len(beats))
"""


@pytest.mark.realtime
def test_a_server_buffer_below_a_period_is_said_once_and_waits_for_nothing(pulseaudio, tmp_path):
    # PULSE_LATENCY_MSEC at 10 or below: the server's buffer is smaller than
    # the plugin's period, the plugin never asks for a block. Not one click
    # comes; the watcher tries once more, then says so. No method waits.
    proc, _ = pulseaudio.play_recorded(
        tmp_path, TIMED, env={"PULSE_LATENCY_MSEC": "5"}, module_dir=MODULE_DIR
    )
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    longest, beats = proc.stdout.decode().split("RESULT ")[1].split()
    assert float(longest) < 2.0
    ours = [line for line in proc.stderr.decode().splitlines() if line.startswith("PortAudio")]
    assert ours == [
        "PortAudio error: the audio output was lost (it takes no samples)",
        "PortAudio error starting stream: the audio output was lost; "
        "initializeAudio opens it again",
    ]
    assert beats == "0"
