"""Servers the tests start themselves, and ending only those, by their ids."""

import os
import queue
import signal
import subprocess
import threading
import time


def tool_env():
    """The environment for helper programs (jackd, jack_rec): no sanitizer runtime."""
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def end(proc, sig=signal.SIGTERM):
    """Sends sig to a process we started, then makes sure it is gone."""
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(sig)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=10)


def start_jackd(server, log, env=None):
    """jackd on the dummy driver (a 48 kHz clock without hardware) under the
    name `server`, its output appended to `log`; returns once it answers.
    `env` adds to its environment (JACK_PROMISCUOUS_SERVER, say)."""
    env = {**tool_env(), "JACK_DEFAULT_SERVER": server, **(env or {})}
    with log.open("ab") as sink:
        proc = subprocess.Popen(
            ["jackd", "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "128"],
            env=env,
            stdin=subprocess.DEVNULL,
            stdout=sink,
            stderr=subprocess.STDOUT,
        )
    deadline = time.monotonic() + 20
    while subprocess.run(["jack_lsp"], capture_output=True, env=env).returncode != 0:
        if proc.poll() is not None or time.monotonic() > deadline:
            end(proc, signal.SIGKILL)
            raise RuntimeError(f"jackd {server} did not come up; see {log}")
        time.sleep(0.1)
    if proc.poll() is not None:
        raise RuntimeError(f"another jackd named {server} is running")
    return proc


def run_recorded(recorder, argv, env, timeout, settle=0.0):
    """Runs argv while `recorder` (a started recording process) listens: it
    gets half a second to connect before the first click, `settle` seconds
    after the program for the last block to come through, then SIGINT."""
    time.sleep(0.5)
    try:
        proc = subprocess.run(
            argv, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout
        )
        time.sleep(settle)
    finally:
        recorder.send_signal(signal.SIGINT)
        recorder.wait(timeout=10)
    return proc


def scenario_lines(proc, seconds):
    """The lines of a scenario's stdout (a text pipe) until it closes, failing
    the test once `seconds` have passed: a scenario that hangs fails its test,
    not the suite. The caller ends the process."""
    lines = queue.Queue()

    def read():
        try:
            for line in proc.stdout:
                lines.put(line)
        except (OSError, ValueError):
            pass  # closed by the caller once it is done
        lines.put(None)

    threading.Thread(target=read, daemon=True).start()
    deadline = time.monotonic() + seconds
    while True:
        try:
            line = lines.get(timeout=max(0.0, deadline - time.monotonic()))
        except queue.Empty:
            raise AssertionError(f"the scenario said nothing more within {seconds} s") from None
        if line is None:
            return
        yield line


# In the environment of every program a test starts and so of all it starts
# in turn: what is left of it is found by this, whatever its name.
MARK = "TAKTOMAT_TEST_MARK"


def marked(mark):
    """Processes whose environment holds MARK=mark, as 'pid command line'."""
    want = f"{MARK}={mark}".encode()
    found = []
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        try:
            with open(f"/proc/{entry.name}/environ", "rb") as f:
                if want not in f.read().split(b"\0"):
                    continue
            with open(f"/proc/{entry.name}/cmdline", "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue  # gone meanwhile, or not ours to read
        found.append(f"{entry.name} {cmd}")
    return found


def children(pid):
    """The pids whose parent is pid."""
    kids = []
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        try:
            with open(f"/proc/{entry.name}/stat") as f:
                # the command in parentheses may hold spaces: the fields after it
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            kids.append(int(entry.name))
    return kids


def leftovers(mark, seconds=10.0):
    """Marked processes still there once `seconds` have passed (or none is):
    a helper told to end when its program did takes a moment."""
    deadline = time.monotonic() + seconds
    while (found := marked(mark)) and time.monotonic() < deadline:
        time.sleep(0.1)
    return found
