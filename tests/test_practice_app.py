"""The practice app's sounds, subdivisions and programs from the demo's
options: recordings on ALSA's file device compared sample for sample with
what the options should play, reckoned here from the engine's period rule;
and the checks every front end shares."""

import math
import os
import pty
import random
import select
import shlex
import signal
import subprocess
import sys
import termios
import time

import numpy as np
import pytest
from test_audio_output import FILE_DEVICE, NO_DEVICE
from test_examples import DEMO, click_intervals, env_with, needs_plain_helpers, run_demo

from taktomat_practice import checks, sounds, subdivision
from taktomat_practice.practice import (
    ACCENT,
    NORMAL,
    SECOND,
    SILENT,
    Bar,
    read_sections,
)


def period(bpm, note):
    """60/bpm in single precision, over note/4, at 48 kHz, rounded up."""
    return math.ceil(float(np.float32(60) / np.float32(bpm)) / (note / 4) * 48000)


def wave(name, volume=100, master=100):
    return np.array(sounds.samples(name), dtype=np.float64) * (volume / 100 * master / 100)


def reckon(clicks):
    """What the engine renders for clicks of (period, samples or None): each
    click's sound from its first frame, cut by the next click."""
    out = []
    for frames, samples in clicks:
        block = np.zeros(frames, dtype=np.float32)
        if samples is not None:
            n = min(frames, len(samples))
            block[:n] = np.asarray(samples[:n], dtype=np.float32)
        out.append(block)
    return np.concatenate(out)


def recorded(raw, expected):
    """The recording from its first click, as long as `expected`, and what
    follows it (silence once the program has ended)."""
    out = np.fromfile(raw, dtype=np.float32)
    lead = int(np.flatnonzero(expected)[0])
    at = int(np.flatnonzero(out)[0]) - lead
    assert at >= 0
    return out[at : at + len(expected)], out[at + len(expected) :]


def check_recording(raw, expected):
    got, after = recorded(raw, expected)
    assert len(got) == len(expected)
    wrong = np.flatnonzero(got != expected)
    assert wrong.size == 0, f"first wrong sample at frame {wrong[0]} of {len(expected)}"
    assert not np.any(after), "sound after the program's end"


DEFAULTS = {ACCENT: wave("tone-high"), NORMAL: wave("tone"), SECOND: wave("tone-mid")}


def test_a_bar_of_triplets_in_their_own_sound_and_volume(tmp_path):
    args = ["--bpm", "120", "--subdivide", "3", "--bars", "1", "--volume", "80"]
    args += ["--sound", "sub=clave-low:40", "--sound", "accent=woodblock-high"]
    proc, raw = run_demo(tmp_path, args)
    assert proc.returncode == 0, proc.stderr
    accent, beat = wave("woodblock-high", 100, 80), wave("tone", 100, 80)
    sub = wave("clave-low", 40, 80)
    # a triplet eighth: 120 bpm at note value 12, 8000 frames
    clicks = [(period(120, 12), s) for b in (accent, beat, beat, beat) for s in (b, sub, sub)]
    check_recording(raw, reckon(clicks))
    assert proc.stdout.splitlines()[0].endswith("3 clicks a beat, for 1 bar(s)")


def test_a_5_against_4_polyrhythm_from_the_option(tmp_path):
    proc, raw = run_demo(tmp_path, ["--poly", "5:4", "--bpm", "60", "--bars", "1"])
    assert proc.returncode == 0, proc.stderr
    clicks = []
    # the bar of five quarters at 60 bpm, 5 s, on a grid of 20 sixteenths
    assert 20 * period(60, 16) == 5 * 48000
    for i in range(20):
        first, second = i % 4 == 0, i % 5 == 0
        kind = ACCENT if first and second else NORMAL if first else SECOND if second else None
        clicks.append((period(60, 16), DEFAULTS.get(kind)))
    check_recording(raw, reckon(clicks))


def test_dropped_beats_with_a_seed_are_the_same_twice(tmp_path):
    args = ["--bpm", "600", "--pattern", "2,1,1,1", "--bars", "6", "--drop", "0.4"]
    runs = []
    for n in range(2):
        (tmp_path / str(n)).mkdir()
        proc, raw = run_demo(tmp_path / str(n), [*args, "--seed", "11"])
        assert proc.returncode == 0, proc.stderr
        assert "0.4 of the clicks dropped (seed 11)" in proc.stdout.splitlines()[0]
        runs.append(np.fromfile(raw, dtype=np.float32))
    rng = random.Random(11)
    kinds = [SILENT if rng.random() < 0.4 else w for _ in range(6) for w in (2, 1, 1, 1)]
    assert SILENT in kinds and kinds.count(SILENT) < len(kinds) - 1  # the seed mutes some, not all
    if kinds[0] == SILENT:
        pytest.fail("seed 11 mutes the first click: the recording has no start to align by")
    expected = reckon([(period(600, 4), DEFAULTS.get(k)) for k in kinds])
    for raw_run in runs:
        at = int(np.flatnonzero(raw_run)[0]) - int(np.flatnonzero(expected)[0])
        got = raw_run[at : at + len(expected)]
        assert np.array_equal(got, expected)


@pytest.mark.parametrize(
    "bar, n, expected",
    [
        (Bar(120, 4, (2, 1, 0, 1)), 3, Bar(120, 12, (2, 5, 5, 1, 5, 5, 0, 0, 0, 1, 5, 5))),
        (Bar(90, 8, (2, 1)), 3, Bar(90, 24, (2, 5, 5, 1, 5, 5))),
        (Bar(90, 4, (2, 1), heard=False), 2, Bar(90, 8, (2, 5, 1, 5), heard=False)),
        (Bar(60, 64, (2,)), 5, Bar(300, 64, (2, 5, 5, 5, 5))),  # 320 past 255: the tempo instead
        (Bar(60, 4, (2, 1)), 1, Bar(60, 4, (2, 1))),
    ],
)
def test_subdivided_bars(bar, n, expected):
    got = subdivision.subdivide_bar(bar, n)
    assert got == expected
    # a beat of n clicks is n periods of the finer value, each rounded up
    # by at most a frame
    beat = period(bar.bpm, bar.note)
    assert 0 <= n * period(got.bpm, got.note) - beat <= n


@pytest.mark.parametrize(
    "bar, n, message",
    [
        (Bar(60000, 200, (2,)), 3, "faster than the engine plays"),
        (Bar(100, 4, (2,)), 10, "subdivision 10 is out of range: it must be 1 to 9"),
        (Bar(100, 8, (2, 1), timing=((300, 2), (300, 4))), 2, "swing and subdivision"),
    ],
)
def test_subdivisions_refused(bar, n, message):
    with pytest.raises(ValueError, match=message):
        subdivision.subdivide_bar(bar, n)


def test_every_kit_sound_fits_the_engine_and_is_its_own():
    kit = {name: sounds.samples(name) for name in sounds.SOUNDS}
    for name, samples in kit.items():
        assert 0 < len(samples) <= 2048, name
        assert 0.3 < max(map(abs, samples)) <= 0.9 + 1e-12, name
        assert samples[0] == 0.0, name  # no step at the click's first frame
    # high and low variants differ from their sound and from each other
    assert len({tuple(s) for s in kit.values()}) == len(kit)
    for base in ("click", "woodblock", "clave", "cowbell", "rim", "hihat", "beep"):
        assert {base, f"{base}-high", f"{base}-low"} <= set(kit)


def test_volumes_scale_the_samples_given_to_the_engine():
    full = sounds.samples("cowbell")
    half = sounds.scaled(sounds.Voice("cowbell", 50), master=50)
    assert half == [s * 0.25 for s in full]
    assert sounds.scaled(sounds.Voice("rim", 0)) == [0.0] * len(sounds.samples("rim"))


CHECKS = [
    (checks.tempo, "x", "tempo 'x' is not a number (for example 120 or 92.5)"),
    (checks.tempo, "70000", "tempo 70000 is out of range: it must be 1 to 65535"),
    (checks.tempo, "0.5", "tempo 0.5 is out of range: it must be 1 to 65535"),
    (checks.note_value, "0", "note value 0 is out of range: it must be 1 to 255"),
    (checks.note_value, "²", "note value '²' is not a whole number"),
    (checks.pattern, "2,1,11", "pattern entry '11' is not a click: use 2 (accent)"),
    (checks.pattern, ",".join(["1"] * 33), "a pattern has at most 32 clicks, not 33"),
    (checks.trainer, "100:5:4", "'100:5:4' is not START:STEP:EVERY:CEILING (for example"),
    (checks.trainer, "140:5:4:100", "trainer CEILING 100 is below its START 140"),
    (checks.trainer, "100:0:4:140", "trainer STEP 0 is out of range: it must be 0.01 to 65535"),
    (checks.gap, "0:1", "gap HEARD bars 0 is out of range: it must be 1 or more"),
    (checks.gap, "3:x", "gap SILENT bars 'x' is not a whole number"),
    (checks.share, "1.5", "share of clicks dropped 1.5 is out of range: it must be 0 to 1"),
    (checks.share, "nan", "share of clicks dropped nan is out of range"),
    (checks.minutes, "0", "minutes 0 is out of range: it must be more than 0"),
    (lambda t: checks.whole("count-in bars", t, 0), "--5", "count-in bars '--5' is not a whole"),
    (lambda t: checks.whole("count-in bars", t, 0), "-5", "count-in bars -5 is out of range"),
    (lambda t: checks.whole("seed", t, 0), "9" * 5000, "seed 999999999999... is too long: at"),
    (sounds.layer_voice, "sub=gong", "sub sound 'gong' is not a sound of the kit: click,"),
    (sounds.layer_voice, "beat=rim:120", "beat sound volume 120 is out of range: it must be 0"),
    (sounds.layer_voice, "bell=rim", "'bell=rim' is not LAYER=SOUND[:VOLUME]"),
]


@pytest.mark.parametrize("check, text, message", CHECKS)
def test_checks_say_what_was_wrong_in_plain_words(check, text, message):
    with pytest.raises(ValueError) as caught:
        check(text)
    assert str(caught.value).startswith(message)
    assert "invalid literal" not in str(caught.value)


@pytest.mark.parametrize(
    "line, message",
    [
        ("120 4 2,1,11 4", "line 1: '120 4 2,1,11 4': pattern entry '11' is not a click"),
        ("120 x 2,1 4", "line 1: '120 x 2,1 4': note value 'x' is not a whole number"),
        ("120 4 2,1 0", "line 1: '120 4 2,1 0': bars 0 is out of range: it must be 1 or more"),
    ],
)
def test_a_sections_file_is_checked_as_the_options_are(line, message):
    with pytest.raises(ValueError, match="^" + message.replace("(", r"\(")):
        read_sections(line)


def test_a_sections_file_takes_every_note_value_the_options_take():
    # note value 3: three to a whole note, as --note 3 takes it
    assert [p.note for p in read_sections("120 3 2,1,1 1\n90 12 2,1,1 1\n")] == [3, 12]


DEMO_REFUSED = [
    (["--bpm", "x"], "argument --bpm: tempo 'x' is not a number (for example 120 or 92.5)"),
    (["--poly", "5:4", "--pattern", "2,1"], "--pattern cannot be used with --poly"),
    (["--poly", "5"], "argument --poly: '5' is not A:B"),
    (["--down"], "--down goes with --trainer"),
    (["--seed", "3"], "--seed goes with --drop"),
    (["--drop", "2"], "argument --drop: share of clicks dropped 2 is out of range"),
    (["--subdivide", "3", "--note", "8", "--swing", "2:1"], "--subdivide cannot be used with"),
    (["--subdivide", "0"], "argument --subdivide: subdivision 0 is out of range"),
    (["--bpm", "60000", "--note", "200", "--subdivide", "3"], "faster than the engine plays"),
    (["--sound", "sub=gong"], "argument --sound: sub sound 'gong' is not a sound of the kit"),
    (["--volume", "101"], "argument --volume: master volume 101 is out of range"),
]


@pytest.mark.parametrize("args, message", DEMO_REFUSED)
def test_demo_refuses_bad_program_options_and_plays_nothing(tmp_path, args, message):
    proc, raw = run_demo(tmp_path, args)
    assert proc.returncode == 2
    assert proc.stdout == ""
    assert message in proc.stderr.splitlines()[-1], proc.stderr
    assert not raw.exists()


def test_the_trainer_comes_back_down_and_stops(tmp_path):
    args = ["--trainer", "500:100:1:700", "--down", "--pattern", "2,1"]
    proc, raw = run_demo(tmp_path, args)
    assert proc.returncode == 0, proc.stderr
    tempos = [500, 600, 700, 600, 500]
    assert [line.split()[-2] for line in proc.stdout.splitlines()[1::2]] == [str(t) for t in tempos]
    check_recording(
        raw, reckon([(period(t, 4), DEFAULTS[w]) for t in tempos for w in (ACCENT, NORMAL)])
    )


def test_a_background_job_plays_on_and_leaves_the_terminal_alone(tmp_path):
    """`taktomat ... &` from an interactive shell: a job that set the terminal
    it does not hold would be stopped at once (SIGTTOU); it plays to its end."""
    done, out = tmp_path / "done", tmp_path / "out.txt"
    env = env_with(tmp_path, FILE_DEVICE.format(path=tmp_path / "out.raw"))
    demo = shlex.join([sys.executable, *DEMO, "--bpm", "600", "--bars", "2"])
    pid, leader = pty.fork()
    if pid == 0:
        os.execve("/bin/bash", ["bash", "--norc", "--noprofile", "-i"], {**env, "PS1": "$ "})
    try:
        os.write(leader, f"{{ {demo} > {out} 2>&1; echo $? > {done}; }} &\n".encode())
        deadline = time.monotonic() + 30
        while not done.exists() and time.monotonic() < deadline:
            if select.select([leader], [], [], 0.1)[0]:
                os.read(leader, 65536)
        assert done.exists(), f"still not ended (stopped?): {out.read_text()[-300:]!r}"
        assert done.read_text().strip() == "0", out.read_text()
        assert "bar   2" in out.read_text()
    finally:
        os.write(leader, b"kill -9 %1 2>/dev/null; exit\n")
        deadline = time.monotonic() + 10
        while os.waitpid(pid, os.WNOHANG) == (0, 0):
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                break
            time.sleep(0.05)
        os.close(leader)


@needs_plain_helpers
def test_tap_tempo_in_the_terminal_while_it_plays(tmp_path):
    """Two taps 0.5 s apart on the demo's terminal, played in real time into
    the virtual output: 120 bpm from the click under way, and the terminal as
    it was once the demo has ended."""
    wav = tmp_path / "tapped.wav"
    leader, follower = pty.openpty()
    before = termios.tcgetattr(follower)
    proc = subprocess.Popen(
        [sys.executable, *DEMO, "--bpm", "600", "--pattern", "2,1", "--record", str(wav)],
        env=env_with(tmp_path, NO_DEVICE),
        stdin=follower,
        stdout=follower,
        stderr=subprocess.PIPE,
        start_new_session=True,
    )
    out = b""

    def read_until(text, since=0, seconds=20):
        nonlocal out
        deadline = time.monotonic() + seconds
        while text not in out[since:] and time.monotonic() < deadline:
            if select.select([leader], [], [], 0.1)[0]:
                out += os.read(leader, 65536)
        return text in out[since:]

    try:
        assert read_until(b"bar   4"), out[-300:]
        for _ in range(2):
            os.write(leader, b"t")
            time.sleep(0.5)
        assert read_until(b"tapped: 120 bpm"), out[-300:]
        tapped = out.index(b"tapped: 120 bpm")
        assert read_until(b"bar   5", since=tapped)  # the program again, at the tapped tempo
        os.killpg(proc.pid, signal.SIGINT)  # Ctrl-C, as the terminal sends it
        proc.wait(timeout=30)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(timeout=30)
    err = proc.stderr.read().decode()
    proc.stderr.close()
    assert proc.returncode == 0, err
    assert termios.tcgetattr(follower) == before  # the console given back
    os.close(leader)
    os.close(follower)
    intervals = click_intervals(wav)
    fast, slow = period(600, 4), period(120, 4)
    # the click under way when the tap came is cut or lengthened, then 120 bpm
    change = next(i for i, n in enumerate(intervals) if n == slow) - 1
    assert change > 6, intervals  # bars at 600 first
    # the dummy clock may drop a cycle on a loaded machine: an interval short
    # by whole blocks
    lost = [n for n in intervals[:change] if n != fast]
    assert all((fast - n) % 128 == 0 and 0 < fast - n <= 512 for n in lost), intervals
    after = intervals[change + 1 : -1]
    assert len(after) >= 4
    assert all(n == slow or (slow - n) % 128 == 0 and 0 < slow - n <= 512 for n in after), after
    assert after.count(slow) >= len(after) / 2, after
