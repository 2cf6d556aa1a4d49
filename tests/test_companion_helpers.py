"""The companion's helper processes (jackd, jack_rec, jack_lsp): every wait for
them bounded, none of them outliving the program however it ends, and a
recording that says which blocks it lost."""

import contextlib
import os
import shutil
import signal
import subprocess
import sys
import time
import wave

import pytest
from support.processes import children, leftovers, marked
from test_audio_output import FILE_DEVICE, NO_DEVICE
from test_examples import (
    DEMO,
    WINDOW,
    Window,
    display,  # noqa: F401 (a fixture)
    env_with,
    needs_plain_helpers,
)

from taktomat_practice.demo import finish_wav
from taktomat_practice.recording import lost_blocks, lost_in, whole_wav


@pytest.mark.parametrize(
    "intervals, lost",
    [
        ([4801] * 6, 0),
        ([4801, 4801, 4673, 4801, 4801], 1),  # a block gone
        ([4801, 4801, 4545, 4801], 2),  # two in one interval
        ([4801, 4673, 4801, 4801, 4673, 4801, 4801], 2),  # twice, apart
        ([3200, 1600] * 4, 0),  # swing, short by a multiple of 128 by chance
        ([4801, 4801, 4801, 4673, 4673, 4673], 0),  # a faster tempo from here on
        ([4801, 4801, 4700, 4801, 4801], 0),  # short, but not by whole blocks
        ([4673, 4801], 0),  # too few to tell
    ],
)
def test_lost_blocks_are_counted_from_the_click_intervals(intervals, lost):
    assert lost_in(intervals) == lost


def write_clicks(path, intervals, lead=300):
    frames = bytearray(4 * (lead + sum(intervals) + 2048))
    at = lead
    for step in [*intervals, 0]:
        for i in range(1, 200):  # a click's first sample may be 0: it starts with a sine
            frames[4 * (at + i) : 4 * (at + i) + 4] = (1 << 24).to_bytes(4, "little")
        at += step
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(4)
        w.setframerate(48000)
        w.writeframes(bytes(frames))


def test_lost_blocks_are_found_in_a_recording(tmp_path):
    wav = tmp_path / "clicks.wav"
    write_clicks(wav, [4801, 4801, 4673, 4801, 4801, 4801])
    assert lost_blocks(str(wav)) == 1
    (tmp_path / "empty.wav").write_bytes(b"")
    assert lost_blocks(str(tmp_path / "empty.wav")) == 0  # not a recording: nothing to tell


def as_left_by_jack_rec(data):
    """A WAV's bytes with the header's sizes at 0, as jack_rec leaves them."""
    at = data.find(b"data", 12)
    return data[:4] + bytes(4) + data[8 : at + 4] + bytes(4) + data[at + 8 :]


@pytest.mark.parametrize(
    "change, whole",
    [
        (lambda data: data, True),
        (as_left_by_jack_rec, False),  # the recorder cut short while finishing
        (lambda data: data[:-100], False),  # sizes of more than is there
        (lambda data: b"", False),
    ],
    ids=["finished", "unfinished", "cut", "empty"],
)
def test_a_whole_wav_is_told_from_one_cut_short(tmp_path, change, whole):
    wav = tmp_path / "clicks.wav"
    write_clicks(wav, [4801] * 4)
    wav.write_bytes(change(wav.read_bytes()))
    assert whole_wav(str(wav)) == whole
    if whole:  # what the demo fills in leaves a whole one as it was
        before = wav.read_bytes()
        finish_wav(str(wav))
        assert wav.read_bytes() == before
    elif change is as_left_by_jack_rec:
        finish_wav(str(wav))
        assert whole_wav(str(wav))


def stub_jack_lsp(tmp_path, hangs_on):
    """A jack_lsp first on PATH that never answers the questions `hangs_on`
    matches (a case pattern) and passes the others to the real one."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    real = shutil.which("jack_lsp")
    stub = bin_dir / "jack_lsp"
    stub.write_text(
        f'#!/bin/sh\ncase "$*" in {hangs_on}) exec sleep 120;; esac\nexec {real} "$@"\n'
    )
    stub.chmod(0o755)
    return f"{bin_dir}:{os.environ['PATH']}"


@needs_plain_helpers
@pytest.mark.parametrize(
    "hangs_on, status, said",
    [
        # the server never answers: given up after its ten seconds
        ("*", 1, "The virtual output did not start (jackd)."),
        # the recorder's connection never confirmed: played after five
        ("-c*", 0, "Recorded to {wav}"),
    ],
    ids=["server", "recorder"],
)
def test_demo_finishes_when_jack_lsp_never_answers(tmp_path, hangs_on, status, said):
    wav = tmp_path / "x.wav"
    env = dict(env_with(tmp_path, NO_DEVICE), PATH=stub_jack_lsp(tmp_path, hangs_on))
    started = time.monotonic()
    proc = subprocess.run(
        [sys.executable, *DEMO, "--bpm", "600", "--bars", "1", "--record", str(wav)],
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
        stdin=subprocess.DEVNULL,
    )
    took = time.monotonic() - started
    assert proc.returncode == status, proc.stderr
    assert proc.stderr.splitlines()[-1] == said.format(wav=wav)
    assert took < 30, took
    assert leftovers(tmp_path) == []


@needs_plain_helpers
def test_window_finishes_when_jack_lsp_never_answers(tmp_path, display):  # noqa: F811
    path = stub_jack_lsp(tmp_path, "*")
    w = Window(tmp_path, display, NO_DEVICE, [], path=path)
    status = w.wait_for("status", len, seconds=30)[0]["status"]
    w.quit()
    assert status == (
        "No sound device could be opened (Device unavailable)."
        " The virtual output did not start (jackd)."
    )
    assert leftovers(tmp_path) == []


# The window started by a process that keeps what it orphans (as a service
# manager does): a helper left behind stays, for `leftovers` to find.
KEEPS_ORPHANS = """
import ctypes, subprocess, sys, time
ctypes.CDLL(None).prctl(36, 1)  # PR_SET_CHILD_SUBREAPER
subprocess.call(sys.argv[1:])
time.sleep(10)  # while the test looks
"""


def test_a_pactl_that_never_answers_ends_with_the_window(tmp_path, display):  # noqa: F811
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "pactl").write_text("#!/bin/sh\nexec sleep 120\n")
    (bin_dir / "pactl").chmod(0o755)
    env = dict(env_with(tmp_path, FILE_DEVICE.format(path=tmp_path / "out.raw")), DISPLAY=display)
    env["PATH"] = f"{bin_dir}:{os.environ['PATH']}"
    keeper = subprocess.Popen(
        [sys.executable, "-c", KEEPS_ORPHANS, sys.executable, *WINDOW],
        env=env,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    try:
        deadline = time.monotonic() + 30
        while not (window := children(keeper.pid)) or not any(
            p.endswith("sleep 120") for p in marked(tmp_path)
        ):
            assert time.monotonic() < deadline, "pactl was never asked"
            time.sleep(0.02)
        os.kill(window[0], signal.SIGKILL)  # while it waits for pactl
        left = leftovers(tmp_path, seconds=3)
    finally:
        for pid in [*children(keeper.pid), keeper.pid]:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        keeper.wait(timeout=30)
    assert [p for p in left if p.endswith("sleep 120")] == []


def copy_of(pid, seconds=30):
    """The copy a program started to play into its virtual output."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for kid in children(pid):
            try:
                with open(f"/proc/{kid}/environ", "rb") as f:
                    if b"TAKTOMAT_DEMO_RECORD=" in f.read():
                        return kid
            except OSError:
                pass
        time.sleep(0.05)
    raise AssertionError("no copy playing into the virtual output")


@needs_plain_helpers
@pytest.mark.parametrize(
    "whom, sig, clean, again",
    [
        ("group", signal.SIGINT, True, None),  # Ctrl-C
        # Ctrl-C pressed twice: the second while the recording is finished
        ("group", signal.SIGINT, True, 0.0),
        ("group", signal.SIGINT, True, 0.2),
        ("group", signal.SIGINT, True, 0.6),
        ("group", signal.SIGHUP, True, None),  # the terminal closed
        ("program", signal.SIGTERM, True, None),
        ("program", signal.SIGHUP, True, None),
        ("program", signal.SIGKILL, False, None),
        ("copy", signal.SIGTERM, True, None),
        ("copy", signal.SIGKILL, False, None),
    ],
)
def test_demo_leaves_no_process_however_it_ends(tmp_path, whom, sig, clean, again):
    wav = tmp_path / "x.wav"
    proc = subprocess.Popen(
        [sys.executable, *DEMO, "--bpm", "600", "--record", str(wav)],
        env=env_with(tmp_path, NO_DEVICE),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        stdin=subprocess.DEVNULL,
        start_new_session=True,  # a terminal's job
    )
    try:
        copy = copy_of(proc.pid)
        # playing: the recorder is there and the clicks come
        assert proc.stdout.readline().startswith("taktomat: 600 bpm")
        proc.stdout.readline()
        assert any("jack_rec" in p for p in marked(tmp_path))
        if whom == "group":
            os.killpg(proc.pid, sig)
            if again is not None:
                time.sleep(again)
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(proc.pid, sig)
        else:
            os.kill(proc.pid if whom == "program" else copy, sig)
        _, err = proc.communicate(timeout=40)
    finally:
        proc.kill()
        proc.communicate()
    assert leftovers(tmp_path) == []
    assert "Traceback" not in err
    if clean:
        assert proc.returncode == 0, err
        assert err.splitlines()[-1] == f"Recorded to {wav}"
        assert whole_wav(str(wav))


@needs_plain_helpers
@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL])
def test_demo_leaves_no_process_when_ended_while_its_virtual_output_starts(tmp_path, sig):
    proc = subprocess.Popen(
        [sys.executable, *DEMO, "--bpm", "600", "--record", str(tmp_path / "x.wav")],
        env=env_with(tmp_path, NO_DEVICE),
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
        stdin=subprocess.DEVNULL,
        start_new_session=True,
    )
    try:
        deadline = time.monotonic() + 30
        while not any("jackd" in p for p in marked(tmp_path)):
            assert time.monotonic() < deadline, "no jackd started"
            time.sleep(0.02)
        os.kill(proc.pid, sig)
        _, err = proc.communicate(timeout=40)
    finally:
        proc.kill()
        proc.communicate()
    assert leftovers(tmp_path) == []
    assert "Traceback" not in err


@needs_plain_helpers
@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP, signal.SIGKILL])
def test_window_leaves_no_process_however_it_ends(tmp_path, display, sig):  # noqa: F811
    w = Window(tmp_path, display, NO_DEVICE, [])
    w.wait_for("status", len)
    assert any("jackd" in p for p in marked(tmp_path))
    os.kill(w.app.pid, sig)
    w.app.communicate(timeout=40)
    assert leftovers(tmp_path) == []


def test_window_without_a_display_says_so_and_starts_nothing(tmp_path):
    env = env_with(tmp_path, NO_DEVICE)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    proc = subprocess.run(
        [sys.executable, *WINDOW],
        env=env,
        capture_output=True,
        text=True,
        timeout=30,
        stdin=subprocess.DEVNULL,
    )
    assert proc.returncode == 1
    assert proc.stderr.splitlines() == [
        "taktomat-window needs a display (no display name and no $DISPLAY environment"
        " variable); the terminal metronome is taktomat."
    ]
    assert leftovers(tmp_path, seconds=0) == []
