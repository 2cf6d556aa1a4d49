"""Where the demo and the window play: the default output, found out quietly, or else a
private virtual output (a JACK server of their own on the dummy driver, a
clock without hardware) that a copy of the program plays into."""

import contextlib
import ctypes
import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager

import taktomat_pa

# An ALSA that offers no device, so that PortAudio's default output is the server.
NO_ALSA_DEVICES = "pcm.!default { type hw card 7 }\nctl.!default { type hw card 7 }\n"
TOOLS_MISSING = (
    "No virtual output either: install jackd2 and jack-tools"
    " (jack-example-tools on Debian 13 and later)."
)
SERVER_FAILED = "The virtual output did not start (jackd)."


def copy_command(module: str, argv: list[str]) -> list[str]:
    """The command that runs this program again, from the installed package:
    -P keeps a folder of the same name in the current directory out of it."""
    return [sys.executable, "-P", "-m", module, *argv]


def die_with_parent() -> None:
    """In a helper process: end when the program ends, however it ends."""
    ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def start_helper(cmd: list[str], env: dict[str, str] | None = None) -> subprocess.Popen[bytes]:
    # Its own session: Ctrl-C in the terminal reaches the program, which then
    # stops the stream before the server goes.
    return subprocess.Popen(
        cmd,
        env=env,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        start_new_session=True,
        preexec_fn=die_with_parent,
    )


def end_helper(proc: subprocess.Popen[bytes], grace: float = 5.0) -> None:
    proc.terminate()
    try:
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def wait_until(
    cmd: list[str],
    done: Callable[[str], bool],
    seconds: float,
    alive: Callable[[], bool] = lambda: True,
) -> bool:
    """Runs `cmd` until its output is `done`, for at most `seconds`, and no
    longer than what it asks about is `alive`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and alive():
        out = subprocess.run(cmd, capture_output=True, text=True)
        if out.returncode == 0 and done(out.stdout):
            return True
        time.sleep(0.05)
    return False


def open_output(engine: taktomat_pa.TaktomatPA, debug: bool) -> str | None:
    """initializeAudio, its error lines held back: None when the output
    opened, else PortAudio's reason (the lines are the engine's to say, but a
    program that then plays elsewhere says it once, in its own words)."""
    if debug:
        engine.initializeAudio(True)
        return None
    with tempfile.TemporaryFile() as caught:
        sys.stderr.flush()
        saved = os.dup(2)
        os.dup2(caught.fileno(), 2)
        try:
            engine.initializeAudio(False)
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        caught.seek(0)
        lines = caught.read().decode(errors="replace").splitlines()
    errors = [line for line in lines if line.startswith("PortAudio error")]
    for line in lines:
        if line not in errors:
            print(line, file=sys.stderr)
    if not errors:
        return None
    return errors[-1].split(": ", 1)[-1]


def tools_missing(*extra: str) -> bool:
    return any(shutil.which(tool) is None for tool in ("jackd", *extra))


class ServerFailed(Exception):
    pass


@contextmanager
def virtual_server(server: str) -> Iterator[dict[str, str]]:
    """A JACK server named `server` on the dummy driver, for as long as the
    block runs: the environment in which PortAudio's default output is it."""
    with tempfile.TemporaryDirectory(prefix="taktomat-virtual-") as tmp:
        alsa = os.path.join(tmp, "asound.conf")
        with open(alsa, "w") as f:
            f.write(NO_ALSA_DEVICES)
        env = {**os.environ, "JACK_DEFAULT_SERVER": server, "ALSA_CONFIG_PATH": alsa}
        jackd = start_helper(
            ["jackd", "-n", server, "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "128"],
            env,
        )
        alive = lambda: jackd.poll() is None  # noqa: E731
        try:
            # no waiting for a jackd that has already failed
            if not wait_until(["jack_lsp", "-s", server], lambda out: True, 10.0, alive):
                raise ServerFailed(SERVER_FAILED)
            yield env
        finally:
            end_server(jackd, server)


def end_server(jackd: subprocess.Popen[bytes], server: str) -> None:
    """jackd ended, and nothing of it left in /dev/shm. A client that died
    uncleanly (killed, its display gone) is still being taken away for a
    moment: a SIGTERM then keeps jackd for seconds or leaves that client's
    files behind, so it waits for the client to go first."""
    alive = lambda: jackd.poll() is None  # noqa: E731
    wait_until(["jack_lsp", "-s", server], lambda out: "PortAudio" not in out, 1.0, alive)
    end_helper(jackd, grace=1.0)
    name = glob.escape(server)
    for left in glob.glob(f"/dev/shm/jack_sem.*_{name}_*") + glob.glob(f"/dev/shm/jack_{name}_*"):
        with contextlib.suppress(OSError):
            os.unlink(left)
