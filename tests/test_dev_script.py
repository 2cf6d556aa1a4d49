"""./dev as a new user meets it: packages missing, no root, an interpreter
without headers or not 3.11, a tree that is not a git checkout. Every failure
says why."""

import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
VENV = Path(sys.executable).parent.parent


# What ./dev runs besides the interpreter, for a PATH that holds nothing else.
SYSTEM_TOOLS = [
    "bash",
    "sh",
    "env",
    "awk",
    "sed",
    "cat",
    "mktemp",
    "rm",
    "mkdir",
    "sort",
    "tail",
    "dirname",
    "printf",
    "grep",
    "find",
    "xargs",
    "sha256sum",
    "cut",
    "timeout",
]


def python_as(version):
    """An interpreter stand-in that answers every question as `version`."""
    return f"#!/bin/sh\necho {version}\n"


def real_python(pythonpath=None):
    """This test's interpreter behind another name (and its own modules first)."""
    env = f"PYTHONPATH={pythonpath} " if pythonpath else ""
    return f'#!/bin/sh\n{env}exec {sys.executable} "$@"\n'


def fake_tools(
    bin_dir, *, uid=1000, installed=(), python=None, offered=None, bare=False, extra=None
):
    """A PATH head: dpkg-query knowing only `installed` ("*": every package),
    id answering `uid`, apt-get that must not be reached, apt-cache whose
    policy offers only `offered` (when given), optionally a python3 stand-in and other programs
    (`extra`). `bare`: the PATH is this folder alone (no interpreter of this
    machine's on it), with the system's own tools linked in."""
    bin_dir.mkdir(exist_ok=True)
    known = "*" if installed == "*" else "|".join(f'" {p} "' for p in installed) or '" "'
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
        "apt-get": (
            f'#!/bin/sh\necho "$@" >>{bin_dir}/apt-get.log\necho "apt-get was run" >&2\nexit 99\n'
        ),
        # Not Debian's interpreter, whatever the machine says.
        "dpkg": "#!/bin/sh\nexit 1\n",
        **(extra or {}),
    }
    if offered is not None:
        tools["apt-cache"] = textwrap.dedent(
            f"""\
            #!/bin/sh
            [ "$1" = policy ] || exec {shutil.which("apt-cache") or "false"} "$@"
            case " {" ".join(offered)} " in
              *" $2 "*) printf '%s:\\n  Installed: (none)\\n  Candidate: 1.0\\n' "$2" ;;
            esac
            """
        )
    if python is not None:
        tools["python3"] = python
    for name, text in tools.items():
        path = bin_dir / name
        path.write_text(text)
        path.chmod(0o755)
    if not bare:
        return f"{bin_dir}:{os.environ['PATH']}"
    for name in SYSTEM_TOOLS:
        if not (bin_dir / name).exists():
            (bin_dir / name).symlink_to(shutil.which(name))
    return str(bin_dir)


def run_dev(*args, path, cwd=ROOT, env=None):
    full = {**os.environ, "PATH": path, "TAKTOMAT_VENV": str(VENV)}
    for name in ("PYTHON", "PYENV_ROOT", "UV_PYTHON_INSTALL_DIR", "XDG_DATA_HOME"):
        full.pop(name, None)
    full.update(env or {})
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
    # A venv of its own: the shared one's record of a finished demo set-up
    # (left by any earlier `./dev demo`) would skip the checks altogether.
    venv = tmp_path / "venv"
    result = run_dev(command, path=fake_tools(tmp_path / "bin"), env={"TAKTOMAT_VENV": str(venv)})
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
    assert not venv.exists()  # stopped before anything was made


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


# Where a newcomer's 3.11 may be, relative to the test's folder ("home" is
# $HOME); the one ./dev must use, or None when it must find none.
UV_311 = "home/.local/share/uv/python/cpython-3.11.9-linux-x86_64-gnu"
SHIM_WITHOUT_VERSION = "#!/bin/sh\necho 'pyenv: python3.11: command not found' >&2\nexit 127\n"
INTERPRETER_CASES = {
    "python3.11 on PATH": ({"bin/python3.11": real_python()}, {}, "bin/python3.11"),
    "PYTHON named": (
        {"elsewhere/python": real_python(), "bin/python3.11": real_python()},
        {"PYTHON": "elsewhere/python"},
        "elsewhere/python",
    ),
    "pyenv's newest 3.11": (
        {
            f"home/.pyenv/versions/{v}/bin/python3.11": real_python()
            for v in ("3.11.1", "3.11.10", "3.11.9")
        }
        | {"home/.pyenv/versions/3.12.1/bin/python3.12": python_as("3.12")},
        {},
        "home/.pyenv/versions/3.11.10/bin/python3.11",
    ),
    "PYENV_ROOT": (
        {"tools/pyenv/versions/3.11.9/bin/python3.11": real_python()},
        {"PYENV_ROOT": "tools/pyenv"},
        "tools/pyenv/versions/3.11.9/bin/python3.11",
    ),
    "pyenv's shim with no 3.11 selected": (
        {
            "bin/python3.11": SHIM_WITHOUT_VERSION,
            "home/.pyenv/versions/3.11.7/bin/python3.11": real_python(),
        },
        {},
        "home/.pyenv/versions/3.11.7/bin/python3.11",
    ),
    "uv's": (
        {f"{UV_311}/bin/python3.11": real_python()},
        {},
        f"{UV_311}/bin/python3.11",
    ),
    "uv's under XDG_DATA_HOME": (
        {"data/uv/python/cpython-3.11.9-linux-x86_64-gnu/bin/python3.11": real_python()},
        {"XDG_DATA_HOME": "data"},
        "data/uv/python/cpython-3.11.9-linux-x86_64-gnu/bin/python3.11",
    ),
    "UV_PYTHON_INSTALL_DIR first": (
        {
            "uvpy/cpython-3.11.4-linux-x86_64-gnu/bin/python3.11": real_python(),
            "data/uv/python/cpython-3.11.9-linux-x86_64-gnu/bin/python3.11": real_python(),
        },
        {"UV_PYTHON_INSTALL_DIR": "uvpy", "XDG_DATA_HOME": "data"},
        "uvpy/cpython-3.11.4-linux-x86_64-gnu/bin/python3.11",
    ),
    "none": ({"home/.pyenv/versions/3.12.1/bin/python3.12": python_as("3.12")}, {}, None),
}


@pytest.mark.parametrize("files, env, chosen", INTERPRETER_CASES.values(), ids=INTERPRETER_CASES)
@pytest.mark.parametrize("uid", [1000, 0])
def test_a_3_11_is_found_when_python3_is_another(tmp_path, files, env, chosen, uid):
    # python3 is 3.13, as on Debian 13: the 3.11 is chosen (and said) before any
    # package is looked at; with none, one line on how to get one, nothing run.
    for name, text in files.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        path.chmod(0o755)
    (tmp_path / "home").mkdir(exist_ok=True)
    env = {k: str(tmp_path / v) for k, v in env.items()} | {"HOME": str(tmp_path / "home")}
    path = fake_tools(tmp_path / "bin", uid=uid, python=python_as("3.13"), bare=True)
    result = run_dev("demo", path=path, env=env)
    lines = result.stderr.strip().splitlines()
    assert result.returncode == 1
    if chosen is None:
        assert not (tmp_path / "bin" / "apt-get.log").exists()
        assert len(lines) == 1, result.stderr
        assert lines[0].startswith("==> taktomat_pa needs CPython 3.11 and python3 here is 3.13")
        # Commands a bare Debian 13 or Ubuntu 24.04 has: uv by pipx, pyenv by apt.
        assert (
            "`apt-get install pipx` (as root) then `pipx run uv python install 3.11`" in (lines[0])
        )
        assert "`apt-get install pyenv` (Debian 13) then `pyenv install 3.11`" in lines[0]
        assert "PYTHON=/path/to/python3.11" in lines[0]
        return
    where = tmp_path / chosen
    said = (
        f"==> using Python 3.11 from PYTHON: {where}"
        if "PYTHON" in env
        else f"==> python3 is 3.13; using Python 3.11 at {where}"
    )
    assert lines[0] == said
    if uid == 1000:  # then the packages that 3.11 needs, as before
        assert len(lines) == 2, result.stderr
        assert lines[1].startswith("==> missing Debian packages; as root run: ")
    else:  # root: apt is reached only after the choice (here it fails)
        assert lines[-1].startswith('==> failed in step "system packages"')


def test_python_not_3_11_is_refused(tmp_path):
    python = tmp_path / "python3.13"
    python.write_text(python_as("3.13"))
    python.chmod(0o755)
    path = fake_tools(tmp_path / "bin", uid=0, bare=True)
    result = run_dev("demo", path=path, env={"PYTHON": str(python), "HOME": str(tmp_path)})
    assert result.returncode == 1
    assert result.stderr.strip().splitlines() == [
        f"==> PYTHON={python} is Python 3.13, not a Python 3.11 that runs; "
        "taktomat_pa needs CPython 3.11"
    ]


def test_a_venv_of_another_interpreter_is_made_anew(tmp_path):
    # A .venv made with python3 (3.13) before a 3.11 was given: made again with
    # the 3.11, never used as it is.
    old = tmp_path / "venv"
    (old / "bin").mkdir(parents=True)
    (old / "bin" / "python").write_text(
        "#!/bin/sh\n"
        '[ "$1" = -m ] && [ "$2" = pip ] && exit 0\n'  # pip is there
        "echo /usr/bin/python3.13\n"  # the interpreter it was made with
    )
    (old / "bin" / "python").chmod(0o755)
    python = tmp_path / "python3.11"
    python.write_text(
        f'#!/bin/sh\n[ "$1" = -m ] && [ "$2" = venv ] && echo "venv $3" && exit 3\n'
        f'exec {sys.executable} "$@"\n'
    )
    python.chmod(0o755)
    # a tree of its own: the builds made with the old venv go with it
    tree = tmp_path / "tree"
    tree.mkdir()
    shutil.copy2(ROOT / "dev", tree / "dev")
    builds = [tree / "build" / name / "CMakeCache.txt" for name in ("test-support", "asan", "tsan")]
    for stale in builds:
        stale.parent.mkdir(parents=True)
        stale.write_text("pybind11_DIR=/old/venv\n")
    result = run_dev(
        "demo",
        path=fake_tools(tmp_path / "bin", uid=0, installed="*"),
        cwd=tree,
        env={"PYTHON": str(python), "TAKTOMAT_VENV": str(old)},
    )
    assert result.returncode == 3
    assert not any(stale.parent.exists() for stale in builds)
    real = os.path.realpath(getattr(sys, "_base_executable", sys.executable))
    assert f"==> {old} was made with /usr/bin/python3.13, not {real}: making it anew" in (
        result.stderr
    )
    assert not old.exists()  # removed, then `python3.11 -m venv` was asked for it
    assert f"venv {old}" in result.stdout


def os_release():
    try:
        text = Path("/etc/os-release").read_text()
    except OSError:
        return {}
    return dict(line.split("=", 1) for line in text.replace('"', "").splitlines() if "=" in line)


DEBIAN_BEFORE_13 = (
    os_release().get("ID") == "debian"
    and os_release().get("VERSION_ID", "99").isdigit()
    and int(os_release()["VERSION_ID"]) < 13
)


@pytest.mark.parametrize(
    "offered, named, not_named",
    [
        (["jack-example-tools", "jack-tools"], "jack-example-tools", "jack-tools"),  # Debian 13
        (["jack-tools"], "jack-tools", "jack-example-tools"),  # Debian 12
        # no lists and no root to fetch them: the release's own name
        pytest.param(
            [],
            "jack-tools",
            "jack-example-tools",
            marks=pytest.mark.skipif(not DEBIAN_BEFORE_13, reason="the host's release decides"),
        ),
    ],
)
def test_jack_tools_have_the_name_apt_offers(tmp_path, offered, named, not_named):
    result = run_dev("setup", path=fake_tools(tmp_path / "bin", offered=offered))
    assert result.returncode == 1
    line = result.stderr.strip().splitlines()[-1]
    assert line.startswith("==> missing Debian packages; as root run: apt-get install -y ")
    packages = line.split("-y ", 1)[1].split()
    assert named in packages and not_named not in packages and "JACK_TOOLS" not in packages


# apt-get as root that installs only what it is given here, and fails the rest.
def apt_installing(bin_dir, *able):
    return textwrap.dedent(
        f"""\
        #!/bin/sh
        echo "$@" >>{bin_dir}/apt-get.log
        [ "$1" = install ] || exit 0
        # install -y -qq -o DPkg::Lock::Timeout=... PACKAGE
        case " {" ".join(able)} " in *" $6 "*) exit 0 ;; esac
        echo "E: Package '$6' has no installation candidate" >&2
        exit 100
        """
    )


@pytest.mark.parametrize(
    "installable, lost",
    [
        ((), "jackd2 jack-example-tools"),
        (("jackd2",), "jack-example-tools"),  # jackd2 lands all the same
    ],
)
def test_the_demo_goes_on_when_its_own_packages_cannot_be_installed(tmp_path, installable, lost):
    # As root, apt failing for the virtual output's packages: a note, then the
    # set-up goes on (here to a pip that fails, which shows it went on); the
    # next run does not ask apt again for what it could not install.
    venv = tmp_path / "venv"
    shutil.copytree(VENV / "bin", venv / "bin", symlinks=True)
    (venv / "bin" / "python").unlink()
    (venv / "bin" / "python").write_text(
        f'#!/bin/sh\n[ "$2" = pip ] && [ "$3" = install ] && exit 7\nexec {sys.executable} "$@"\n'
    )
    (venv / "bin" / "python").chmod(0o755)
    bin_dir = tmp_path / "bin"
    path = fake_tools(
        bin_dir,
        uid=0,
        installed=("build-essential", "portaudio19-dev", "libportaudio2"),
        offered=("jackd2", "jack-example-tools"),
        extra={"apt-get": apt_installing(bin_dir, *installable)},
    )
    for run in ("first", "again"):
        result = run_dev("demo", path=path, env={"TAKTOMAT_VENV": str(venv)})
        assert (
            f"==> note: the virtual output (no sound device) needs {lost}, "
            "which apt could not install; going on without it"
        ) in result.stderr.splitlines(), run
        assert (
            result.stderr.strip()
            .splitlines()[-1]
            .startswith('==> failed in step "Python packages": ')
        )
        installs = [
            line.split()[5:]  # install -y -qq -o DPkg::Lock::Timeout=...
            for line in (bin_dir / "apt-get.log").read_text().splitlines()
            if line.startswith("install")
        ]
        # each asked for alone, once; jackd2 again only where the fake dpkg
        # still does not know it
        assert installs == [["jackd2"], ["jack-example-tools"]] + (
            [["jackd2"]] if run == "again" and installable else []
        ), run


def test_missing_tk_libraries_are_named_as_debian_packages(tmp_path):
    # pyenv's 3.11 built with _tkinter on a machine without Tk's libraries:
    # the libraries' packages, not "install tkinter for that interpreter".
    hidden = tmp_path / "modules" / "tkinter"
    hidden.mkdir(parents=True)
    (hidden / "__init__.py").write_text(
        "raise ImportError('libtk8.6.so: cannot open shared object file')\n"
    )
    ldd = textwrap.dedent(
        """\
        #!/bin/sh
        case $1 in
          */_tkinter*.so) printf '\\tlibtk8.6.so => not found\\n\\tlibtcl8.6.so => not found\\n'
                          printf '\\tlibc.so.6 => /lib/x86_64-linux-gnu/libc.so.6 (0x0)\\n' ;;
          *) exit 1 ;;
        esac
        """
    )
    path = fake_tools(
        tmp_path / "bin",
        python=real_python(tmp_path / "modules"),
        offered=("libtk8.6", "libtcl8.6"),
        extra={"ldd": ldd},
    )
    result = run_dev("window", path=path)
    assert result.returncode == 1
    assert result.stderr.strip().splitlines() == [
        "==> missing Debian packages; as root run: apt-get install -y "
        "build-essential portaudio19-dev libportaudio2 libtk8.6 libtcl8.6"
    ]


def test_a_tkinter_never_built_says_to_build_the_interpreter_again(tmp_path):
    # A self-built 3.11 with no _tkinter at all: nothing to install into it, so
    # the line says how to build it again, not "install them".
    modules = tmp_path / "modules"
    modules.mkdir()
    (modules / "sitecustomize.py").write_text(
        textwrap.dedent(
            """\
            import sys
            class NoTk:
                def find_spec(self, name, path=None, target=None):
                    if name == "_tkinter":
                        raise ModuleNotFoundError("No module named '_tkinter'")
            sys.meta_path.insert(0, NoTk())
            """
        )
    )
    path = fake_tools(tmp_path / "bin", uid=0, installed="*", python=real_python(modules))
    result = run_dev("window", path=path)
    assert result.returncode == 1
    version = "%d.%d.%d" % sys.version_info[:3]
    assert result.stderr.strip().splitlines() == [
        f"==> {tmp_path / 'bin' / 'python3'} lacks tkinter (its _tkinter was never built); "
        "build it again with Tk's headers: as root `apt-get install tk-dev`, "
        f"then for pyenv's `pyenv install --force {version}`"
    ]
    assert not (tmp_path / "bin" / "apt-get.log").exists()


def edit_dev(text):
    """./dev with a line more, for the test's run."""
    dev = ROOT / "dev"
    dev.write_text(text + "# changed\n")


def add_bytecode(text):
    """What `python -m taktomat_practice` from the checkout leaves."""
    cache = ROOT / "taktomat_practice" / "__pycache__"
    cache.mkdir(exist_ok=True)
    (cache / "left_by_a_run.cpython-311.pyc").write_bytes(b"\0")


@pytest.mark.parametrize(
    "change, checked",
    [(None, False), (add_bytecode, False), (edit_dev, True)],
    ids=["nothing", "bytecode", "dev"],
)
def test_a_second_demo_runs_the_checks_only_after_a_change(tmp_path, change, checked):
    # Nothing changed since the last whole setup: no interpreter started for
    # the checks (each is most of a tenth of a second), the demo itself at once.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    calls = tmp_path / "python3.log"
    (bin_dir / "python3").write_text(
        f'#!/bin/sh\necho "$@" >>{calls}\nexec {shutil.which("python3") or sys.executable} "$@"\n'
    )
    (bin_dir / "python3").chmod(0o755)
    path = f"{bin_dir}:{os.environ['PATH']}"
    dev_text = (ROOT / "dev").read_text()
    module = VENV / ".taktomat" / "module"
    try:
        first = run_dev("demo", "--help", path=path)
        assert first.returncode == 0, first.stderr
        assert calls.read_text()  # the whole setup asked its interpreter
        built = module.read_text()
        calls.write_text("")
        if change is not None:
            change(dev_text)
        again = run_dev("demo", "--help", path=path)
    finally:
        (ROOT / "dev").write_text(dev_text)
        shutil.rmtree(ROOT / "taktomat_practice" / "__pycache__", ignore_errors=True)
    assert again.returncode == 0, again.stderr
    assert again.stdout == first.stdout and "--trainer" in again.stdout
    assert bool(calls.read_text()) == checked
    assert module.read_text() == built  # the module not built again
    assert "building" not in again.stderr


# It takes the module out of the venv every run shares, and CI runs the
# sanitizer steps side by side: in the plain suite alone, not there.
@pytest.mark.skipif(
    "san" in os.environ.get("LD_PRELOAD", ""), reason="changes the venv the other steps use"
)
def test_a_module_uninstalled_is_built_again():
    path = os.environ["PATH"]
    first = run_dev("demo", "--help", path=path)
    assert first.returncode == 0, first.stderr
    subprocess.run(
        [sys.executable, "-m", "pip", "uninstall", "-y", "-q", "taktomat_pa"],
        check=True,
        capture_output=True,
    )
    again = run_dev("demo", "--help", path=path)
    assert again.returncode == 0, again.stderr
    assert "building and installing taktomat_pa" in again.stderr
    assert "--trainer" in again.stdout
