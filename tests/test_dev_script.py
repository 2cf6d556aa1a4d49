"""./dev as a new user meets it: packages missing, no root, an interpreter
without headers, a tree that is not a git checkout. Every failure says why."""

import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
VENV = Path(sys.executable).parent.parent


def fake_tools(bin_dir, *, uid=1000, installed=(), python=None):
    """A PATH head: dpkg-query knowing only `installed` ("*": every package),
    id answering `uid`, apt-get that must not be reached, and optionally a
    python3 stand-in."""
    bin_dir.mkdir(exist_ok=True)
    known = "*" if installed == "*" else f'*" {" ".join(installed)} "*'
    tools = {
        # Unknown packages: an error on stderr and exit 1, as dpkg-query does.
        "dpkg-query": textwrap.dedent(
            f"""\
            #!/bin/sh
            status=0
            for p in "$@"; do
              case " $p " in
                {known}) echo "$p installed" ;;
                *) case $p in -*|'${{'*) ;; *) echo "dpkg-query: no packages found matching $p" >&2
                   status=1 ;; esac ;;
              esac
            done
            exit $status
            """
        ),
        "id": f"#!/bin/sh\necho {uid}\n",
        "apt-get": "#!/bin/sh\necho 'apt-get was run' >&2\nexit 99\n",
        # Not Debian's interpreter, whatever the machine says.
        "dpkg": "#!/bin/sh\nexit 1\n",
    }
    if python is not None:
        tools["python3"] = python
    for name, text in tools.items():
        path = bin_dir / name
        path.write_text(text)
        path.chmod(0o755)
    return f"{bin_dir}:{os.environ['PATH']}"


def run_dev(*args, path, cwd=ROOT, env=None):
    full = {**os.environ, "PATH": path, "TAKTOMAT_VENV": str(VENV), **(env or {})}
    full.pop("PYTHON", None)
    return subprocess.run(
        [str(cwd / "dev"), *args],
        cwd=cwd,
        env=full,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=300,
    )


@pytest.mark.parametrize(
    "command, expected",
    [
        ("setup", ["build-essential", "portaudio19-dev", "xvfb", "pipewire", "git"]),
        ("demo", ["build-essential", "portaudio19-dev", "libportaudio2"]),
    ],
)
def test_missing_packages_without_root_name_the_command_to_run(tmp_path, command, expected):
    result = run_dev(command, path=fake_tools(tmp_path / "bin"))
    assert result.returncode == 1
    lines = result.stderr.strip().splitlines()
    assert len(lines) == 1, result.stderr
    (line,) = lines
    assert line.startswith("==> missing Debian packages; as root run: apt-get install -y ")
    named = line.split("apt-get install -y ", 1)[1].split()
    assert set(expected) <= set(named)
    if command == "demo":
        # The demo needs neither the X nor the PipeWire test stack.
        assert not {"xvfb", "imagemagick", "pipewire", "wireplumber"} & set(named)
    assert "apt-get was run" not in result.stderr


def test_an_interpreter_without_headers_is_named(tmp_path):
    # Another interpreter (not Debian's) that lacks Python.h: one line, no apt-get.
    no_headers = tmp_path / "include"
    no_headers.mkdir()
    shim = tmp_path / "no_headers.py"
    shim.write_text(
        textwrap.dedent(
            f"""\
            import sys, sysconfig
            real = sysconfig.get_paths
            sysconfig.get_paths = lambda *a, **k: {{**real(*a, **k), "include": "{no_headers}"}}
            assert sys.argv[1] == "-c"
            sys.argv = sys.argv[1:]
            exec(compile(sys.argv[1], "-c", "exec"))
            """
        )
    )
    python = f'#!/bin/sh\nexec {sys.executable} {shim} "$@"\n'
    result = run_dev("demo", path=fake_tools(tmp_path / "bin", uid=0, installed="*", python=python))
    assert result.returncode == 1
    assert result.stderr.strip().splitlines() == [
        f"==> {tmp_path / 'bin' / 'python3'} lacks its headers (Python.h); "
        "install them for that interpreter"
    ]


def test_a_failing_step_names_itself(tmp_path):
    # Every package there, a pip that cannot install: the step and the command.
    venv = tmp_path / "venv"
    shutil.copytree(VENV / "bin", venv / "bin", symlinks=True)
    (venv / "bin" / "python").unlink()
    (venv / "bin" / "python").write_text(
        f'#!/bin/sh\n[ "$2" = pip ] && [ "$3" = install ] && exit 7\nexec {sys.executable} "$@"\n'
    )
    (venv / "bin" / "python").chmod(0o755)
    result = run_dev(
        "check",
        path=fake_tools(tmp_path / "bin", uid=0, installed="*"),
        env={"TAKTOMAT_VENV": str(venv)},
    )
    assert result.returncode != 0
    last = result.stderr.strip().splitlines()[-1]
    assert last.startswith('==> failed in step "Python packages": ')
    assert "exit status 7" in last


def test_lint_outside_a_git_checkout_checks_the_files(tmp_path):
    # An exported tree (as an sdist or a tarball): no .git, the same files.
    export = tmp_path / "tree"
    export.mkdir()
    archive = subprocess.run(
        ["git", "archive", "HEAD"], cwd=ROOT, capture_output=True, check=True
    ).stdout
    subprocess.run(["tar", "-x", "-C", str(export)], input=archive, check=True)
    shutil.copy2(ROOT / "dev", export / "dev")  # the working copy's, under test
    ok = run_dev("lint", path=os.environ["PATH"], cwd=export)
    assert ok.returncode == 0, ok.stderr

    # A badly formatted file in it is found, so the files really were read.
    (export / "engine" / "settings.cpp").write_text(
        (export / "engine" / "settings.cpp").read_text().replace("    ", "\t", 3)
    )
    bad = run_dev("lint", path=os.environ["PATH"], cwd=export)
    assert bad.returncode != 0
    assert "settings.cpp" in bad.stderr + bad.stdout

    # Nothing to check is a failure, not a pass.
    empty = tmp_path / "empty"
    empty.mkdir()
    shutil.copy2(ROOT / "dev", empty / "dev")
    none = run_dev("lint", path=os.environ["PATH"], cwd=empty)
    assert none.returncode == 1
    assert "no C++ or Python files found" in none.stderr
