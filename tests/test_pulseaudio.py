"""PulseAudio, still the sound server of many desktops, through its ALSA plugin
(ALSA's default where it runs), started by the test with a null sink and
recorded from its monitor. Its loss and recovery are among the stacks of
test_output_loss.py, the first click of each start in test_first_click.py."""

import numpy as np
import pytest
from conftest import MODULE_DIR, PULSEAUDIO_DIR
from support.pulseaudio_stack import PulseAudioStack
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
time.sleep(6.5)   # two starts' first fills, each given the time a server may take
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


FIRST_START = """
import time
from taktomat_pa import TaktomatPA
e = TaktomatPA(); e.initializeAudio(True)
e.setBPM(600); e.setClicks([2, 1, 1])
beats = []
e.setCallback(lambda p, w: beats.append(p))
e.startMetronome()
deadline = time.monotonic() + 8
while len(beats) < 30 and time.monotonic() < deadline:
    time.sleep(0.01)
e.stopMetronome(); e.destroyAudio()
print("POSITIONS", *beats)
"""


@pytest.mark.realtime
def test_a_first_start_the_server_takes_late_is_left_to_play(tmp_path):
    # The null sink with rewinds, PulseAudio's default: a new stream renders
    # its first fill, then the server may take nothing for up to 2 s. That is
    # no stall: no restart, and the pattern runs on from its start.
    stack = PulseAudioStack(tmp_path, PULSEAUDIO_DIR, rewinds=True).start()
    try:
        proc, _ = stack.play_recorded(tmp_path, FIRST_START, module_dir=MODULE_DIR)
    finally:
        stack.stop()
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    out = proc.stdout.decode()
    assert "restarted" not in out, out
    positions = [int(p) for p in out.split("POSITIONS")[1].split()]
    assert len(positions) >= 30 and positions == [1, 2, 3] * 10 + positions[30:], positions
    assert not [line for line in proc.stderr.decode().splitlines() if "PortAudio" in line]
