import os
import shutil
import signal
import stat
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from support.pipewire_stack import PipeWireStack, missing_tools
from support.processes import end, start_jackd
from support.pulseaudio_stack import PulseAudioStack
from support.pulseaudio_stack import missing as pulseaudio_missing

import taktomat_pa

# A CI may start the run with SIGINT ignored, and an ignored signal survives
# exec: every program a test starts would then shrug off its Ctrl-C. Taken
# back here (as Python takes it by default), SIGINT is at its default in each
# child, whoever starts it.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

HERE = Path(__file__).resolve().parent
SUPPORT_DIR = Path(os.environ.get("TAKTOMAT_SUPPORT_DIR", HERE.parent / "build" / "test-support"))
SCENARIO_TIMEOUT = float(os.environ.get("TAKTOMAT_SCENARIO_TIMEOUT", "120"))
# PulseAudio's server, unpacked there by ./dev (not installable beside pipewire-alsa).
PULSEAUDIO_DIR = Path(
    os.environ.get("TAKTOMAT_PULSEAUDIO_DIR", HERE.parent / "build" / "pulseaudio")
)
# A sanitizer build of the module, put first on the path by ./dev.
MODULE_DIR = os.environ.get("TAKTOMAT_MODULE_DIR")
# Set by the arm64 run under qemu-user: there every step takes about ten
# times as long, and a process's memory is the emulator's.
EMULATED = os.environ.get("TAKTOMAT_EMULATED")


def _place(source, directory):
    # A link where it can be: a sanitizer build of the module is 50 MB, and
    # hundreds of scenarios each take one. "$ORIGIN" is the link's directory.
    try:
        os.link(source, directory / source.name)
    except OSError:
        shutil.copy2(source, directory)


# Recordings from the unpaced file device grow by up to gigabytes a test, and
# the sanitizer runs and fresh roots share the disk beside the suite: what a
# test recorded goes when it ends, passed or failed; small files stay.
BIG_FILE = 32 * 1024 * 1024


def _remove_big_files(directory):
    # os.walk passes over a folder that goes while it looks
    for folder, _, names in os.walk(directory):
        for name in names:
            path = os.path.join(folder, name)
            try:
                info = os.lstat(path)
                if stat.S_ISREG(info.st_mode) and info.st_size > BIG_FILE:
                    os.unlink(path)
            except OSError:
                pass  # gone already


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_teardown(item):
    tmp_path = getattr(item, "funcargs", {}).get("tmp_path")
    yield  # the test's own fixtures end its processes first
    if tmp_path is not None:
        _remove_big_files(tmp_path)


def _support_file(relative):
    path = SUPPORT_DIR / relative
    if not path.exists():
        pytest.fail(f"{path} is missing: run the tests through ./dev test")
    return path


@pytest.fixture(scope="session")
def probe():
    sys.path.insert(0, str(_support_file("probe")))
    import taktomat_probe

    return taktomat_probe


class Scenario:
    """Runs Python code in its own interpreter, with a bounded wait."""

    def __init__(self, tmp_path):
        self.tmp_path = tmp_path

    def _fake_dir(self):
        target = self.tmp_path / "fakepa"
        if not target.exists():
            target.mkdir()
            for source in (
                taktomat_pa.__file__,
                _support_file("fakepa/libportaudio.so.2"),
                HERE / "support" / "fakepa_helper.py",
            ):
                _place(Path(source), target)
        return target

    def run(self, code, *, fake=True, env=None, timeout=None, asoundrc=None, check=True, args=()):
        full_env = dict(os.environ)
        full_env.pop("PYTHONPATH", None)
        cwd = self.tmp_path
        if fake:
            cwd = self._fake_dir()
            full_env["PYTHONPATH"] = str(cwd)
        elif MODULE_DIR:
            full_env["PYTHONPATH"] = MODULE_DIR
        if asoundrc is not None:
            home = self.tmp_path / "home"
            home.mkdir(exist_ok=True)
            (home / ".asoundrc").write_text(asoundrc)
            full_env["HOME"] = str(home)
        full_env.update(env or {})
        script = self.tmp_path / "scenario.py"
        script.write_text(textwrap.dedent(code))
        proc = subprocess.run(
            [sys.executable, str(script), *args],
            cwd=cwd,
            env=full_env,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=timeout or SCENARIO_TIMEOUT,
        )
        if check and proc.returncode != 0:
            raise AssertionError(
                f"scenario exited with {proc.returncode}\n--- stdout\n"
                f"{proc.stdout.decode(errors='replace')}\n--- stderr\n"
                f"{proc.stderr.decode(errors='replace')}"
            )
        return proc


@pytest.fixture
def scenario(tmp_path):
    return Scenario(tmp_path)


# One fixed name for the tests' JACK server: a killed jackd leaves its slot in
# JACK's registry until a server of the same name starts again, and clients
# that do not name it never find it.
JACK_SERVER = "taktomat-test"
JACK_ENV = {"JACK_DEFAULT_SERVER": JACK_SERVER}


@pytest.fixture(scope="session")
def jack_server(tmp_path_factory):
    """jackd's log, which names every client that missed its deadline. Only
    scenarios given JACK_ENV see this server."""
    if shutil.which("jackd") is None:
        pytest.fail("jackd is missing: run the tests through ./dev test")
    log = tmp_path_factory.mktemp("jackd") / "jackd.log"
    proc = start_jackd(JACK_SERVER, log)
    yield log
    end(proc)


@pytest.fixture
def pipewire(tmp_path):
    """A private PipeWire with a null sink, started for one test."""
    if missing_tools():
        pytest.fail(f"{missing_tools()} missing: run the tests through ./dev test")
    stack = PipeWireStack(tmp_path).start()
    yield stack
    stack.stop()


@pytest.fixture
def pulseaudio(tmp_path):
    """A private PulseAudio with a null sink, started for one test."""
    lacking = pulseaudio_missing(PULSEAUDIO_DIR)
    if lacking:
        pytest.fail(f"{', '.join(lacking)} missing: run the tests through ./dev test")
    stack = PulseAudioStack(tmp_path, PULSEAUDIO_DIR).start()
    yield stack
    stack.stop()


@pytest.fixture
def no_alsa(tmp_path):
    """An ALSA configuration of nothing but an unusable default: PortAudio's
    default host API is then JACK, whatever ALSA plugins the machine has."""
    path = tmp_path / "asound.conf"
    path.write_text("pcm.!default { type hw card 7 }\nctl.!default { type hw card 7 }\n")
    return path
