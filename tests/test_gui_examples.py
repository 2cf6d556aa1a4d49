"""The Tk, Qt and asyncio examples, run as a user would, without a screen of
their own (Tk on a virtual screen, Qt offscreen): each shows every beat on its
own thread, in order, and ends."""

import subprocess
import sys
from pathlib import Path

import pytest
from test_audio_output import FILE_DEVICE
from test_examples import display, env_with  # noqa: F401 (a fixture)

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


@pytest.fixture
def screen(request):
    """What the toolkit shows on: Tk a virtual X screen, Qt its offscreen platform."""
    if request.param == "tk":
        return {"DISPLAY": request.getfixturevalue("display")}
    return {"QT_QPA_PLATFORM": "offscreen"} if request.param == "qt" else {}


@pytest.mark.parametrize(
    "example, screen",
    [("tk_beats.py", "tk"), ("qt_beats.py", "qt"), ("asyncio_beats.py", "none")],
    indirect=["screen"],
)
def test_toolkit_example_shows_each_beat_and_ends(tmp_path, example, screen):
    env = {**env_with(tmp_path, FILE_DEVICE.format(path=tmp_path / "out.raw")), **screen}
    proc = subprocess.run(
        [sys.executable, "-P", str(EXAMPLES / example), "8"],
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
        stdin=subprocess.DEVNULL,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [f"beat {p}" for p in (1, 2, 3, 4, 1, 2, 3, 4)]
