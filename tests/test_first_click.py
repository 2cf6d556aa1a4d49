"""The first click of every start, on every stack the suite has: after each of
three starts the first click recorded is position 1 (the accent), whole, and
the clicks after it are exactly one period apart. Each start has a tempo of
its own, so the recording shows where each begins."""

import wave

import numpy as np
import pytest
from conftest import JACK_ENV, MODULE_DIR
from support.results import result_of
from test_audio_output import COMMON, FILE_DEVICE, NO_DEVICE

TEMPOS = (600, 500, 400)
CLICK = 200  # frames of each sound
# The accent (position 1 plays sound 2 in the default pattern) and the others.
ACCENT = np.linspace(0.6, 0.8, CLICK, dtype=np.float32)
OTHER = np.linspace(0.3, 0.5, CLICK, dtype=np.float32)

PLAY = (
    COMMON
    + f"""
import os, subprocess
e = TaktomatPA()
e.initializeAudio(True)
def sound(ramp):
    wave = np.zeros(2048, np.float32); wave[:{CLICK}] = ramp
    return wave.tolist()
e.assignFloatAudio(1, sound(np.linspace(0.3, 0.5, {CLICK})))
e.assignFloatAudio(2, sound(np.linspace(0.6, 0.8, {CLICK})))
beats = []
e.setCallback(lambda p, w: beats.append(p))
recorder = None
if os.environ.get("JACK_WAV"):   # JACK's port lives while the stream is open
    tools = {{k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}}
    recorder = subprocess.Popen(
        ["jack_rec", "-f", os.environ["JACK_WAV"], "-b", "32", "-d", "5", "PortAudio:out_0"],
        env=tools, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
starts = []
for bpm in {TEMPOS!r}:
    e.setBPM(bpm)
    n = len(beats)
    if recorder:   # a stop disconnects every connection of the stream's port
        subprocess.run(["jack_connect", "PortAudio:out_0", "jackrec:input1"], env=tools,
                       capture_output=True)
    e.startMetronome()
    wait_for(lambda: len(beats) >= n + 6)
    e.stopMetronome()
    starts.append(beats[n])
    time.sleep(0.3)
if recorder:
    recorder.wait(timeout=30)
e.destroyAudio()
report(starts)
"""
)


def period(bpm):
    # the engine's own arithmetic: seconds per beat in single precision
    return int(np.ceil(float(np.float32(60.0) / np.float32(bpm)) * 48000))


def first_clicks(out):
    """Per start, in order: (its first click's samples, clicks at its tempo)."""
    loud = out > 0.2
    onsets = np.flatnonzero(loud[1:] & ~loud[:-1]) + 1
    if loud.size and loud[0]:
        onsets = np.insert(onsets, 0, 0)
    found, i = [], 0
    for bpm in TEMPOS:
        if i >= len(onsets):
            break
        j = i
        while j + 1 < len(onsets) and onsets[j + 1] - onsets[j] == period(bpm):
            j += 1
        at = onsets[i]
        found.append((out[max(at - 1, 0) : at + CLICK], j - i + 1, at))
        i = j + 1
    return found


def check(out, callable_starts):
    assert callable_starts == [1, 1, 1]  # the callable saw position 1 first, each time
    out = np.concatenate([np.zeros(1, np.float32), out])  # a click at frame 0 has silence before it
    found = first_clicks(out)
    assert len(found) == len(TEMPOS), f"{len(found)} starts found in {len(out)} frames"
    for (samples, clicks, at), bpm in zip(found, TEMPOS, strict=True):
        # whole: silence before it, then every sample of the accent
        assert abs(samples[0]) < 1e-4, f"{bpm} bpm: no silence before frame {at}"
        assert np.allclose(samples[1:], ACCENT, atol=1e-3), f"{bpm} bpm: first click at {at}"
        assert clicks >= 4, f"{bpm} bpm: {clicks} clicks one period apart"


def read_jack_wav(path):
    with wave.open(str(path)) as w:
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i4")
    return (data.astype(np.float64) / 2**31).astype(np.float32)


@pytest.mark.realtime
@pytest.mark.parametrize("layer", ["alsa", "pw-jack"])
def test_first_click_whole_through_pipewire(pipewire, tmp_path, layer):
    prefix, env = [], {}
    if layer == "pw-jack":
        config = tmp_path / "no-alsa.conf"
        config.write_text(NO_DEVICE)
        env["ALSA_CONFIG_PATH"] = str(config)
        prefix = ["pw-jack"]
    proc, out = pipewire.play_recorded(tmp_path, PLAY, prefix, env, MODULE_DIR)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    check(out, result_of(proc))


@pytest.mark.realtime
def test_first_click_whole_through_pulseaudio(pulseaudio, tmp_path):
    proc, out = pulseaudio.play_recorded(tmp_path, PLAY, module_dir=MODULE_DIR)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    assert b"PORTAUDIO u\xc5\xbcywa backendu audio: ALSA" in proc.stdout
    check(out, result_of(proc))


@pytest.mark.jack
def test_first_click_whole_through_jack(jack_server, scenario, no_alsa, tmp_path):
    # jackd's own lost cycles (reported in its log) may shift a click: such a
    # run is repeated; a cut first click repeats every time.
    for attempt in range(3):
        wav = tmp_path / f"out{attempt}.wav"
        log_start = jack_server.stat().st_size
        proc = scenario.run(
            PLAY,
            fake=False,
            env={"ALSA_CONFIG_PATH": str(no_alsa), "JACK_WAV": str(wav), **JACK_ENV},
            timeout=120,
        )
        late = b"XRun" in jack_server.read_bytes()[log_start:]
        try:
            check(read_jack_wav(wav), result_of(proc))
            return
        except AssertionError:
            if not late or attempt == 2:
                raise


RESTARTED = b"Metronome restarted: its audio output had stalled"


def test_first_click_whole_on_the_file_device(scenario, tmp_path):
    # The file device takes samples as fast as they come: only this machine's
    # speed paces the audio thread. Where it leaves that thread without a
    # block for longer than the stream watcher allows (under emulation), the
    # watcher starts the stream again, at position 1, cutting the click in
    # progress, and the recording holds that restart too: such a run is
    # repeated, and said, not judged as a start.
    for attempt in range(3):
        raw = tmp_path / f"out{attempt}.raw"
        proc = scenario.run(PLAY, fake=False, asoundrc=FILE_DEVICE.format(path=raw))
        if RESTARTED in proc.stdout:
            continue
        try:
            check(np.fromfile(raw, dtype="<f4"), result_of(proc))
        except AssertionError as fault:
            said = proc.stdout.decode(errors="replace")
            raise AssertionError(f"{fault}\n--- the scenario said:\n{said}") from None
        return
    pytest.skip(
        "in each of 3 runs the stream watcher found the audio thread without a block"
        " for its bound and started the stream again: this machine renders too slowly"
        " for a recording of starts alone"
    )


def test_the_check_finds_a_cut_first_click(tmp_path):
    # The table above is only as good as its check: a start whose first
    # frames are missing, or whose first click is missing, fails it.
    def recording(cut):
        out = [np.zeros(3000, np.float32)]
        for bpm in TEMPOS:
            for k in range(6):
                click = np.zeros(period(bpm), np.float32)
                click[:CLICK] = ACCENT if k % 4 == 0 else OTHER
                out.append(click)
            out.append(np.zeros(20000, np.float32))
        whole = np.concatenate(out)
        start = 3000 + 6 * period(600) + 20000  # the second start's first click
        whole[start : start + cut] = 0.0
        return whole

    check(recording(0), [1, 1, 1])
    for cut in (1, 364, CLICK, period(500)):
        with pytest.raises(AssertionError):
            check(recording(cut), [1, 1, 1])
    with pytest.raises(AssertionError):
        check(recording(0), [1, 2, 1])
