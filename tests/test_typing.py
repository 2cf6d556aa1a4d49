"""What users copy, checked against the stubs with mypy --strict: every example,
the README's Quickstart (taken from the README, so the two cannot drift), and
calls the stubs must refuse. The Quickstart also runs, on the PortAudio double."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = sorted((ROOT / "examples").glob("*.py"))
WRONG = Path(__file__).resolve().parent / "typing" / "wrong_calls.py"


def quickstart():
    text = (ROOT / "README.md").read_text()
    section = text.split("## Quickstart", 1)[1]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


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
        env={**os.environ, "MYPYPATH": f"{stubs}:{ROOT / 'examples'}"},
        capture_output=True,
        text=True,
        timeout=300,
    )


def test_examples_and_quickstart_pass_mypy_strict(tmp_path):
    readme = tmp_path / "quickstart.py"
    readme.write_text(quickstart())
    proc = mypy([*EXAMPLES, readme], tmp_path)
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
