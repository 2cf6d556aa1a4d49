"""What the package carries: the licence in the sdist and in the wheel, the
companion package with its type marker and commands, which run from a fresh
venv that has nothing but the wheel."""

import configparser
import os
import subprocess
import sys
import tarfile
import venv
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
PACKAGE = ROOT / "taktomat_practice"


@pytest.fixture(scope="module")
def dist(tmp_path_factory):
    out = tmp_path_factory.mktemp("dist")
    subprocess.run(
        [sys.executable, "-m", "build", "--no-isolation", "--outdir", str(out), str(ROOT)],
        check=True,
        capture_output=True,
        timeout=600,
    )
    return out


@pytest.fixture(scope="module")
def installed(dist, tmp_path_factory):
    """A new venv with the wheel alone installed in it: its bin folder."""
    target = tmp_path_factory.mktemp("venv")
    venv.create(target, with_pip=True)
    (wheel,) = dist.glob("*.whl")
    subprocess.run(
        [
            target / "bin" / "python",
            "-m",
            "pip",
            "install",
            "-q",
            "--no-index",
            "--no-deps",
            str(wheel),
        ],
        check=True,
        capture_output=True,
        timeout=300,
    )
    return target / "bin"


def test_the_licence_ships_in_sdist_and_wheel(dist):
    licence = (ROOT / "LICENSE").read_text()
    (sdist,) = dist.glob("*.tar.gz")
    with tarfile.open(sdist) as tar:
        (member,) = [
            m for m in tar.getmembers() if m.name.count("/") == 1 and m.name.endswith("/LICENSE")
        ]
        assert tar.extractfile(member).read().decode() == licence
        pkg_info = tar.extractfile(
            next(m for m in tar.getmembers() if m.name.endswith("/PKG-INFO"))
        )
        metadata = pkg_info.read().decode()
    (wheel,) = dist.glob("*.whl")
    with zipfile.ZipFile(wheel) as whl:
        (name,) = [n for n in whl.namelist() if n.endswith(".dist-info/licenses/LICENSE")]
        assert whl.read(name).decode() == licence
        wheel_metadata = whl.read(
            next(n for n in whl.namelist() if n.endswith("METADATA"))
        ).decode()
    for text in (metadata, wheel_metadata):
        assert "License-Expression: MIT" in text
        assert "License-File: LICENSE" in text


def test_the_wheel_holds_the_companion_package_and_its_commands(dist):
    (wheel,) = dist.glob("*.whl")
    with zipfile.ZipFile(wheel) as whl:
        names = whl.namelist()
        shipped = {n for n in names if n.startswith("taktomat_practice/")}
        entry_points = configparser.ConfigParser()
        entry_points.read_string(
            whl.read(next(n for n in names if n.endswith(".dist-info/entry_points.txt"))).decode()
        )
    # every file of the package, its type marker among them, and nothing else
    source = {
        f"taktomat_practice/{p.name}" for p in PACKAGE.iterdir() if p.suffix in (".py", ".typed")
    }
    assert "taktomat_practice/py.typed" in source
    assert shipped == source
    # the extension module beside it, at the top
    assert [n for n in names if n.startswith("taktomat_pa.") and n.endswith(".so")]
    assert dict(entry_points["console_scripts"]) == {
        "taktomat": "taktomat_practice.demo:main",
        "taktomat-window": "taktomat_practice.window:main",
    }


@pytest.mark.parametrize(
    "command, usage",
    [
        (["taktomat", "--help"], "usage: taktomat "),
        (["taktomat-window", "--help"], "usage: taktomat-window "),
        (["python", "-m", "taktomat_practice", "--help"], "usage: taktomat "),
        (["python", "-m", "taktomat_practice.window", "--help"], "usage: taktomat-window "),
    ],
)
def test_the_commands_run_from_a_fresh_venv(installed, tmp_path, command, usage):
    # from an empty folder and without the tests' module path: what the venv has alone
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    proc = subprocess.run(
        [str(installed / command[0]), *command[1:]],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith(usage), proc.stdout
    assert proc.stderr == ""
