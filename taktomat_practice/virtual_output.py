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
from typing import IO, Any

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


# Looked up before any fork: the child between fork and exec does as little as it can.
_prctl = ctypes.CDLL(None, use_errno=True).prctl
PR_SET_PDEATHSIG = 1
# Each call of a helper command gets at most this long: a wedged JACK leaves
# new clients waiting for ever.
HELPER_CALL_SECONDS = 2.0


def die_with_parent(sig: int = signal.SIGTERM) -> Callable[[], None]:
    """For a helper process, before its exec: `sig` when the program ends,
    however it ends. A parent gone before the call is caught right after it."""
    parent = os.getpid()

    def arm() -> None:
        _prctl(PR_SET_PDEATHSIG, sig)
        if os.getppid() != parent:
            os.kill(os.getpid(), sig)

    return arm


def start_helper(
    cmd: list[str],
    env: dict[str, str] | None = None,
    death: int = signal.SIGTERM,
    stderr: int | IO[bytes] = subprocess.DEVNULL,
) -> subprocess.Popen[bytes]:
    # Its own session: Ctrl-C in the terminal reaches the program, which then
    # stops the stream before the server goes.
    return subprocess.Popen(
        cmd,
        env=env,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=stderr,
        start_new_session=True,
        preexec_fn=die_with_parent(death),
    )


def end_helper(proc: subprocess.Popen[bytes], grace: float = 5.0) -> None:
    proc.terminate()
    try:
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        with contextlib.suppress(subprocess.TimeoutExpired):
            proc.wait(timeout=grace)  # else a process the kernel cannot end yet


def ask_helper(cmd: list[str], seconds: float) -> str | None:
    """The output of a helper command that succeeded within `seconds`, else None."""
    try:
        proc = subprocess.Popen(
            cmd,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            preexec_fn=die_with_parent(signal.SIGKILL),
        )
    except OSError:
        return None
    try:
        out, _ = proc.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        with contextlib.suppress(subprocess.TimeoutExpired):
            proc.communicate(timeout=1.0)
        return None
    return out.decode(errors="replace") if proc.returncode == 0 else None


def wait_until(
    cmd: list[str],
    done: Callable[[str], bool],
    seconds: float,
    alive: Callable[[], bool] = lambda: True,
) -> bool:
    """Runs `cmd` until its output is `done`, for at most `seconds` in all,
    and no longer than what it asks about is `alive`."""
    deadline = time.monotonic() + seconds
    while (left := deadline - time.monotonic()) > 0 and alive():
        out = ask_helper(cmd, min(left, HELPER_CALL_SECONDS))
        if out is not None and done(out):
            return True
        time.sleep(0.05)
    return False


# What ends the program besides Ctrl-C: kill's default, the terminal closed.
ENDING_SIGNALS = (signal.SIGTERM, signal.SIGHUP)
# How long a copy told to end gets before it is killed.
COPY_GRACE_SECONDS = 15.0


def end_like_ctrl_c() -> None:
    """SIGTERM and SIGHUP end this program as Ctrl-C does, so that it lets its
    helpers go. Only the first: another one while it does would cut that short."""

    def ending(signum: int, frame: object) -> None:
        for sig in ENDING_SIGNALS:
            signal.signal(sig, signal.SIG_IGN)
        raise KeyboardInterrupt

    for sig in ENDING_SIGNALS:
        signal.signal(sig, ending)


@contextmanager
def ending_noted() -> Iterator[None]:
    """A step that must run whole once the program ends (a recording's file
    finished): a Ctrl-C, SIGTERM or SIGHUP meanwhile is only noted, as the
    program is ending already. Its own waits are bounded."""
    saved: dict[signal.Signals, Any] = {}
    try:
        for sig in (signal.SIGINT, *ENDING_SIGNALS):
            saved[sig] = signal.signal(sig, lambda signum, frame: None)
        yield
    finally:
        for sig, handler in saved.items():
            signal.signal(sig, handler)


def run_copy(cmd: list[str], env: dict[str, str]) -> int:
    """Runs the copy of this program that plays into the virtual output, to its
    end: its exit status. Ctrl-C reaches it from the terminal, while this one
    ignores it; a SIGTERM or SIGHUP to this one is passed on to it, and a copy
    that then does not end is killed. It ends too if this one is killed."""
    told: list[float] = []

    def pass_on(signum: int, frame: object) -> None:
        if not told:
            told.append(time.monotonic())
            child.send_signal(signum)

    # The copy starts with SIGINT held back, until it can take it (a press
    # while it imports would be a traceback).
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    saved: dict[signal.Signals, Any] = {}
    try:
        child = subprocess.Popen(cmd, env=env, preexec_fn=die_with_parent())
        for sig in ENDING_SIGNALS:
            saved[sig] = signal.signal(sig, pass_on)
        saved[signal.SIGINT] = signal.signal(signal.SIGINT, signal.SIG_IGN)
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
    try:
        while True:
            try:
                return child.wait(timeout=0.25)
            except subprocess.TimeoutExpired:
                if told and time.monotonic() - told[0] > COPY_GRACE_SECONDS:
                    child.kill()
                    return child.wait(timeout=COPY_GRACE_SECONDS)
    finally:
        for sig, handler in saved.items():
            signal.signal(sig, handler)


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


class VirtualServer:
    def __init__(self, env: dict[str, str], log: str) -> None:
        self.env = env  # in which PortAudio's default output is the server
        self.log = log  # what jackd says, for one who looks into a failure


@contextmanager
def virtual_server(server: str) -> Iterator[VirtualServer]:
    """A JACK server named `server` on the dummy driver, for as long as the
    block runs."""
    with tempfile.TemporaryDirectory(prefix="taktomat-virtual-") as tmp:
        alsa = os.path.join(tmp, "asound.conf")
        with open(alsa, "w") as f:
            f.write(NO_ALSA_DEVICES)
        env = {**os.environ, "JACK_DEFAULT_SERVER": server, "ALSA_CONFIG_PATH": alsa}
        log = os.path.join(tmp, "jackd.log")
        with open(log, "wb") as sink:
            jackd = start_helper(
                ["jackd", "-n", server, "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "128"],
                env,
                stderr=sink,
            )
        alive = lambda: jackd.poll() is None  # noqa: E731
        try:
            # no waiting for a jackd that has already failed
            if not wait_until(["jack_lsp", "-s", server], lambda out: True, 10.0, alive):
                raise ServerFailed(SERVER_FAILED)
            yield VirtualServer(env, log)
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
