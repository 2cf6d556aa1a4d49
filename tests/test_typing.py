"""What users copy, checked against the stubs with mypy --strict: the companion
package, every example,
the README's Quickstart and the practice programs' page (taken from them, so
they cannot drift), and
calls the stubs must refuse. The Quickstart also runs, on the PortAudio double."""

import itertools
import math
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parent.parent
# what users copy and what they install
EXAMPLES = sorted((ROOT / "examples").glob("*.py"))
PACKAGE = ROOT / "taktomat_practice"
WRONG = Path(__file__).resolve().parent / "typing" / "wrong_calls.py"


def quickstart():
    text = (ROOT / "README.md").read_text()
    section = text.split("## Quickstart", 1)[1]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def practice_programs():
    """Every example of the practice programs' page, in order, as one script."""
    text = (ROOT / "docs" / "practice.md").read_text()
    return "".join(re.findall(r"```python\n(.*?)```", text, re.S))


def mypy(paths, tmp_path):
    # The stubs as shipped, from the source tree: what is checked is what users get.
    stubs = tmp_path / "stubs"
    stubs.mkdir(exist_ok=True)
    (stubs / "taktomat_pa.pyi").write_text((ROOT / "module" / "taktomat_pa.pyi").read_text())
    return subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--no-incremental",
            "--config-file",
            str(ROOT / "pyproject.toml"),
            *map(str, paths),
        ],
        cwd=tmp_path,
        env={**os.environ, "MYPYPATH": str(stubs)},
        capture_output=True,
        text=True,
        timeout=300,
    )


def test_package_examples_and_quickstart_pass_mypy_strict(tmp_path):
    readme = tmp_path / "quickstart.py"
    readme.write_text(quickstart())
    programs = tmp_path / "practice_programs.py"
    programs.write_text(practice_programs())
    proc = mypy([PACKAGE, *EXAMPLES, readme, programs], tmp_path)
    assert proc.returncode == 0, proc.stdout


def test_mypy_refuses_the_wrong_calls(tmp_path):
    proc = mypy([WRONG], tmp_path)
    flagged = {int(m) for m in re.findall(r"wrong_calls\.py:(\d+): error", proc.stdout)}
    marked = {
        n
        for n, line in enumerate(WRONG.read_text().splitlines(), 1)
        if re.search(r"# wrong\b", line)
    }
    assert flagged == marked, proc.stdout


@pytest.mark.parametrize("code", [quickstart()], ids=["quickstart"])
def test_the_quickstart_runs(scenario, code):
    proc = scenario.run(code, env={"FAKEPA_AUTOPUMP": "1", "FAKEPA_PUMP_USEC": "100"})
    # the accent wave is slot 0 of the pattern: beats come at positions 1 to 4, twice
    assert proc.stdout.decode().splitlines() == [f"beat {p}" for p in [1, 2, 3, 4] * 2]
    assert proc.stderr == b""


def frames(bpm, note):
    return math.ceil(float(np.float32(60) / np.float32(bpm)) / (note * 0.25) * 48000)


def bars_within(tempos, seconds):
    """Bars of four quarter notes, the tempos in turn, that start within `seconds`."""
    at, n = 0, 0
    for bpm in itertools.cycle(tempos):
        if at >= seconds * 48000:
            return n
        at += 4 * frames(bpm, 4)
        n += 1


def test_the_practice_programs_run(scenario):
    # unpaced on the test double: minutes of music in a moment
    code = practice_programs()
    proc = scenario.run(code, env={"FAKEPA_AUTOPUMP": "1", "FAKEPA_PUMP_USEC": "1"})
    assert proc.stderr == b""
    lines = proc.stdout.decode().splitlines()
    played = [int(line.split()[0]) for line in lines if line.endswith("changes late")]
    trainer = list(range(80, 121, 4)) + list(range(116, 79, -4))
    # trainer up and down, gap, dropped beats, count-in, sections, swing, 3:2
    # swing, polyrhythm, timers
    assert played == [
        68,
        16,
        8,
        9,
        18,
        4,
        4,
        8,
        bars_within([t for t in trainer for _ in (1, 2)], 300),
        12,
    ]
    assert "14400 9600" in lines
    tempos = [200] * 4 + [220] * 4 + [240] * 4
    assert lines[-12:] == [
        f"bar {i // 4 + 1} beat {i % 4 + 1}: {t} bpm" for i, t in enumerate(tempos)
    ]
