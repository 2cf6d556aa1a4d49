"""In real time: JACK's dummy driver is a 48 kHz clock without hardware. The
recording must show clicks exactly framesPerClick frames apart."""

import wave

import numpy as np
import pytest
from conftest import JACK_ENV
from support.results import result_of
from test_audio_output import COMMON


def read_wav(path):
    with wave.open(str(path)) as w:
        assert (w.getnchannels(), w.getsampwidth(), w.getframerate()) == (1, 4, 48000)
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i4")
    return data.astype(np.float64) / 2**31


# An engine at 600 bpm whose clicks start above LEVEL, each on one frame.
CLICKS = """
e = TaktomatPA()
e.initializeAudio(True)
click = np.zeros(2048, np.float32); click[0] = 0.9; click[1:64] = 0.05
e.assignFloatAudio(1, click.tolist()); e.assignFloatAudio(2, (click * 0.9).tolist())
e.setBPM(600)
"""
LEVEL = 0.5 * 0.9 * 0.9

SCRIPT = (
    COMMON
    + """
import os, subprocess
tools = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
"""
    + CLICKS
    + """
beats = []
e.setCallback(lambda p, w: beats.append(p))
e.startMetronome()
rec = subprocess.run(["jack_rec", "-f", WAV, "-b", "32", "-d", "4", "PortAudio:out_0"],
                     capture_output=True, timeout=60, env=tools)
e.stopMetronome(); e.destroyAudio()
report(len(beats))
"""
)

# jackd's words for a lost cycle: its dummy driver's own timer late, or a
# client (ours, or the recorder) not finished in time.
LATE = b"XRun"


def click_starts(out, level):
    """The first frame of each click: onsets above `level`, 64 frames apart at least."""
    starts = np.flatnonzero(out > level)
    return starts[np.insert(np.diff(starts) > 64, 0, True)]


def record_until_clean(jackd_log, tmp_path, run_once, level, period=4801, passes=None):
    """Runs run_once(wav) and finds the clicks (onsets above `level`) in what
    it recorded. A shared machine can stall any process past a 2.7 ms
    deadline, jackd's own clock included: a run is repeated, up to five
    times, only when jackd itself reports a lost cycle during it; a wrong
    interval without that report counts at once. `passes(proc, starts)`, if
    given, says whether a run passed (by default: every interval exact).
    Returns the process, the onsets and whether jackd reported a late cycle."""
    for attempt in range(5):
        wav = tmp_path / f"out{attempt}.wav"
        log_start = jackd_log.stat().st_size
        proc = run_once(wav)
        out = read_wav(wav)
        starts = click_starts(out, level)
        late = LATE in jackd_log.read_bytes()[log_start:]
        good = passes(proc, starts) if passes else set(np.diff(starts).tolist()) == {period}
        if good or not late:
            break
        print(f"attempt {attempt + 1}: jackd reported a late cycle")
    return proc, starts, late


# Real-time deadlines mean nothing under a sanitizer's slowdown: ./dev leaves
# this test out of those runs.
@pytest.mark.jack
def test_clicks_exactly_one_period_apart_in_real_time(jack_server, scenario, no_alsa, tmp_path):
    def run_once(wav):
        proc = scenario.run(
            SCRIPT.replace("WAV", repr(str(wav))),
            fake=False,
            env={"ALSA_CONFIG_PATH": str(no_alsa), **JACK_ENV},
            timeout=120,
        )
        assert b"PORTAUDIO u\xc5\xbcywa backendu audio: JACK Audio Connection Kit" in proc.stdout
        return proc

    proc, starts, late = record_until_clean(jack_server, tmp_path, run_once, LEVEL)
    intervals = set(np.diff(starts).tolist())
    assert len(starts) >= 30, f"only {len(starts)} clicks"
    assert intervals == {4801}, f"late cycles reported by jackd: {late}"
    assert result_of(proc) >= len(starts)
