"""The Tk, Qt and asyncio examples, run as a user would, without a screen of
their own (Tk on a virtual screen, Qt offscreen): each shows every beat on its
own thread, in order, and ends."""

import subprocess
import sys
from pathlib import Path

import pytest
from test_audio_output import FILE_DEVICE, NO_DEVICE
from test_examples import display, env_with  # noqa: F401 (a fixture)

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


@pytest.fixture
def screen(request):
    """What the toolkit shows on: Tk a virtual X screen, Qt its offscreen platform."""
    if request.param == "tk":
        return {"DISPLAY": request.getfixturevalue("display")}
    return {"QT_QPA_PLATFORM": "offscreen"} if request.param == "qt" else {}


TOOLKITS = pytest.mark.parametrize(
    "example, screen",
    [("tk_beats.py", "tk"), ("qt_beats.py", "qt"), ("asyncio_beats.py", "none")],
    indirect=["screen"],
)


def run_example(example, env):
    return subprocess.run(
        [sys.executable, "-P", str(EXAMPLES / example), "8"],
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
        stdin=subprocess.DEVNULL,
    )


@TOOLKITS
def test_toolkit_example_shows_each_beat_and_ends(tmp_path, example, screen):
    env = {**env_with(tmp_path, FILE_DEVICE.format(path=tmp_path / "out.raw")), **screen}
    proc = run_example(example, env)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [f"beat {p}" for p in (1, 2, 3, 4, 1, 2, 3, 4)]


@TOOLKITS
def test_toolkit_example_without_a_device_ends_saying_why(tmp_path, example, screen):
    proc = run_example(example, {**env_with(tmp_path, NO_DEVICE), **screen})
    assert proc.returncode == 1, proc.stderr
    assert proc.stdout == ""
    assert proc.stderr.splitlines()[-1] == "no beat for 5 s: the sound device plays nothing"
