"""Tap tempo: the tempo of the last taps, and the terminal's keys read while
the demo plays (each with the time it was read, a few milliseconds after the
press), the terminal given back as it was however the demo ends."""

from __future__ import annotations

import os
import select
import sys
import termios
import time
import tty
from types import TracebackType
from typing import Any

from . import checks

TAPS_KEPT = 3.0  # seconds: a pause longer than this starts a new count


class Tapper:
    def __init__(self) -> None:
        self.taps: list[float] = []

    def tap(self, at: float) -> int | None:
        """The tempo of the taps so far, from the second on; None before."""
        self.taps = [t for t in self.taps if at - t < TAPS_KEPT] + [at]
        if len(self.taps) < 2:
            return None
        mean = (self.taps[-1] - self.taps[0]) / (len(self.taps) - 1)
        if mean <= 0:
            return None
        return checks.whole_tempo(max(1, min(checks.MAX_BPM, round(60.0 / mean))))


def owned_terminal() -> int:
    """stdin's descriptor when it is a terminal this process may set: one
    whose foreground it is, or one it is not controlled by. A background job
    (`taktomat &`) that changed the terminal's settings would be stopped at
    once (SIGTTOU), so it gets -1."""
    if sys.stdin is None or not sys.stdin.isatty():
        return -1
    fd = sys.stdin.fileno()
    try:
        foreground = os.tcgetpgrp(fd)
    except OSError:
        return fd  # not its controlling terminal: no job control can stop it there
    return fd if foreground == os.getpgrp() else -1


class Keys:
    """The keys pressed, unbuffered and unechoed, while it is entered; on a
    stdin that is no terminal of its own, none. Ctrl-C still interrupts."""

    def __init__(self) -> None:
        self.fd = owned_terminal()
        self.saved: list[Any] | None = None  # the terminal's settings, as they were
        self.pressed: list[tuple[float, str]] = []

    def __enter__(self) -> Keys:
        if self.fd >= 0:
            self.saved = termios.tcgetattr(self.fd)
            tty.setcbreak(self.fd)
        return self

    def __exit__(
        self,
        kind: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        if self.saved is not None:
            termios.tcsetattr(self.fd, termios.TCSADRAIN, self.saved)
            self.saved = None

    def poll(self, timeout: float) -> None:
        """Waits up to `timeout` for a key; those pressed are kept in `pressed`."""
        if self.fd < 0:
            time.sleep(timeout)
            return
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if ready:
            at = time.monotonic()
            for ch in os.read(self.fd, 64).decode(errors="replace"):
                self.pressed.append((at, ch))

    def take(self) -> list[tuple[float, str]]:
        pressed, self.pressed = self.pressed, []
        return pressed
