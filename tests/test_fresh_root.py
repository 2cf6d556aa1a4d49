"""The fresh-root runner's own failures: a suite that dies of the machine
(a full disk, a command that fails) is said in one line and the next suite
still runs; too little room is said before anything is written."""

import errno
import importlib.util
import os
import shutil
import subprocess
from pathlib import Path

import pytest

loader_of = importlib.util.spec_from_file_location(
    "fresh_root", Path(__file__).resolve().parent / "fresh_root.py"
)
fresh_root = importlib.util.module_from_spec(loader_of)
loader_of.loader.exec_module(fresh_root)


@pytest.fixture
def runner(monkeypatch, tmp_path):
    """main() as root, its cache in tmp_path holding both bases, the suites
    recorded instead of run."""
    monkeypatch.setattr(fresh_root.os, "geteuid", lambda: 0)
    monkeypatch.setattr(fresh_root, "CACHE", tmp_path / "cache")
    (tmp_path / "work").mkdir()
    monkeypatch.setattr(fresh_root, "WORK", str(tmp_path / "work"))
    monkeypatch.setattr(fresh_root, "mirror", lambda suite: "http://mirror")
    monkeypatch.setattr(fresh_root, "base_tarball", lambda suite, source: tmp_path / suite)
    ran = []

    def suite(name, fault):
        def run(tarball, work, log):
            ran.append(name)
            if fault:
                raise fault
            return "fine"

        return run

    def set_up(bookworm=None, trixie=None):
        monkeypatch.setattr(fresh_root, "debian_12", suite("bookworm", bookworm))
        monkeypatch.setattr(fresh_root, "debian_13", suite("trixie", trixie))
        return ran

    return set_up


@pytest.mark.parametrize(
    "fault, why",
    [
        (OSError(errno.ENOSPC, "No space left on device"), "No space left on device"),
        (
            subprocess.CalledProcessError(1, ["chroot", "/r", "useradd"]),
            "Command '['chroot', '/r', 'useradd']' returned non-zero exit status 1.",
        ),
        (fresh_root.Failed("tar -xf base.tar: Cannot write: No space left"), "Cannot write"),
    ],
    ids=["full disk", "a command failed", "tar failed"],
)
def test_a_suite_that_dies_is_said_and_the_next_runs(runner, capsys, monkeypatch, fault, why):
    monkeypatch.setattr(fresh_root, "too_little_space", lambda suite: None)
    ran = runner(bookworm=fault)
    assert fresh_root.main([]) == 1
    assert ran == ["bookworm", "trixie"]
    out = capsys.readouterr().out.splitlines()
    failed = [line for line in out if line.startswith("==> fresh root bookworm FAILED after ")]
    assert len(failed) == 1 and why in failed[0], out
    assert any(line.startswith("==> fresh root: trixie passed in ") for line in out), out
    # the failed suite's logs kept where the line says, the roots gone
    assert [p.name.endswith("-logs") for p in Path(fresh_root.WORK).iterdir()] == [True]


def test_too_little_room_is_said_before_a_suite_runs(runner, capsys, monkeypatch):
    ran = runner()
    fresh_root.CACHE.mkdir()
    (fresh_root.CACHE / "trixie_python3_git_ca_certificates_http_mirror.tar").touch()
    real = shutil.disk_usage
    monkeypatch.setattr(
        fresh_root.shutil, "disk_usage", lambda place: real(place)._replace(free=100 * 2**20)
    )
    assert fresh_root.main(["trixie"]) == 1
    assert ran == []
    need = fresh_root.NEEDS_MB["trixie"]  # its base is cached
    assert capsys.readouterr().out.splitlines() == [
        f"==> fresh root trixie FAILED: {fresh_root.WORK} has 100 MB free and the suite needs "
        f"about {need} MB there ({need} MB for its roots)"
    ]


def test_tar_fails_with_its_own_words(tmp_path):
    with pytest.raises(
        fresh_root.Failed, match=r"^tar -C .* -xf .*missing\.tar: tar: .*missing\.tar: Cannot open"
    ):
        fresh_root.tar("-C", str(tmp_path), "-xf", str(tmp_path / "missing.tar"))


def test_the_3_11_comes_into_the_root_as_pyenv_install_leaves_it(tmp_path, monkeypatch):
    # This machine's pyenv holds other versions and what pip put into the 3.11
    # since (cmake, ninja): none of it, nor their shims, comes along.
    pyenv = tmp_path / "pyenv"
    site = f"lib/python{fresh_root.sys.version_info[0]}.{fresh_root.sys.version_info[1]}"
    for name in [
        "libexec/pyenv",
        "versions/3.11.7/bin/python3.11",
        "versions/3.11.7/bin/python3.11-config",
        "versions/3.11.7/bin/pip3.11",
        "versions/3.11.7/bin/cmake",
        "versions/3.11.7/bin/ninja",
        f"versions/3.11.7/{site}/os.py",
        f"versions/3.11.7/{site}/site-packages/cmake/__init__.py",
        "versions/3.12.1/bin/python3.12",
        *(f"shims/{n}" for n in ("python3.11", "python3.11-config", "pip3.11", "cmake", "ninja")),
        "shims/python3.12",
    ]:
        (pyenv / name).parent.mkdir(parents=True, exist_ok=True)
        (pyenv / name).write_text(name)
    monkeypatch.setattr(fresh_root, "pyenv_python", lambda: (pyenv, "3.11.7"))
    root = tmp_path / "root"
    assert fresh_root.bring_pyenv(root) == pyenv / "shims"
    there = root / str(pyenv).lstrip("/")
    assert sorted(os.listdir(there / "versions")) == ["3.11.7"]
    assert sorted(os.listdir(there / "versions/3.11.7/bin")) == [
        "pip3.11",
        "python3.11",
        "python3.11-config",
    ]
    assert sorted(os.listdir(there / "shims")) == ["pip3.11", "python3.11", "python3.11-config"]
    assert (there / f"versions/3.11.7/{site}/os.py").exists()
    assert os.listdir(there / f"versions/3.11.7/{site}/site-packages") == []
    assert (there / "version").read_text() == "3.11.7\n"


@pytest.mark.parametrize(
    "args, status, fails",
    [
        ([], 0, False),
        ([], 5, True),  # the suite's own checks select nothing: renamed away
        (["-k", "window"], 5, False),  # narrowed to tests this suite does not run
        (["-k", "window"], 1, True),
    ],
)
def test_a_check_that_selects_nothing_fails_unless_narrowed(
    tmp_path, monkeypatch, capsys, args, status, fails
):
    log = tmp_path / "root.log"
    log.write_text("no tests ran\n")
    monkeypatch.setattr(fresh_root, "PYTEST_ARGS", args)
    monkeypatch.setattr(
        fresh_root, "in_root", lambda *a, **k: subprocess.CompletedProcess([], status)
    )
    monkeypatch.setattr(
        fresh_root.subprocess, "run", lambda *a, **k: subprocess.CompletedProcess([], 0, "")
    )
    if fails:
        with pytest.raises(fresh_root.Failed, match=f"^./dev check exited {status}$"):
            fresh_root.check_tests(tmp_path, "bookworm", log)
    else:
        fresh_root.check_tests(tmp_path, "bookworm", log)
    said = capsys.readouterr().out
    assert ("none of the chosen tests is among its checks" in said) == (status == 5 and not fails)
