"""A terminal metronome on taktomat_pa.

    python examples/metronome.py --bpm 100 --note 4 --pattern 2,1,1,1 --bars 8 --count-in 1

The beat callable runs on the audio thread: it only puts the beat on a queue;
this (main) thread draws the terminal. Ctrl-C stops cleanly.

Without a sound device (a container, a build server) it plays into a private
virtual output instead: a JACK server of its own on the dummy driver, a clock
without hardware, recorded to a WAV file. --record FILE does that anywhere.
"""

import argparse
import os
import queue
import signal
import subprocess
import sys
import tempfile
import time

from clicks import ACCENT, NORMAL, SILENT, load_clicks, parse_pattern
from virtual_output import (
    TOOLS_MISSING,
    ServerFailed,
    end,
    helper,
    open_output,
    poll,
    tools_missing,
    virtual_server,
)

import taktomat_pa

# Set for the copy of this program that plays into the virtual output.
RECORD_TO = "TAKTOMAT_DEMO_RECORD"
SYMBOLS = {ACCENT: "A", NORMAL: "n", SILENT: "-"}


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    p = argparse.ArgumentParser(description="A terminal metronome.")
    p.add_argument("--bpm", type=int, default=100, help="tempo in beats per minute (1-65535)")
    p.add_argument(
        "--note",
        type=int,
        default=4,
        choices=[1, 2, 4, 8, 16, 32],
        help="note value of one click: 4 = quarter, 8 = eighth (default 4)",
    )
    p.add_argument(
        "--pattern",
        default="2,1,1,1",
        help="comma-separated: 2 accent, 1 normal, 0 silent (default 2,1,1,1)",
    )
    p.add_argument(
        "--bars", type=int, default=0, help="stop after this many bars (0: run until Ctrl-C)"
    )
    p.add_argument(
        "--count-in",
        type=int,
        default=0,
        metavar="BARS",
        help="bars of plain clicks before the pattern starts",
    )
    p.add_argument("--debug", action="store_true", help="show the engine's debug lines")
    p.add_argument(
        "--record",
        metavar="FILE",
        help="play into a private virtual output and record it to this WAV file",
    )
    args = p.parse_args(argv)
    if not 1 <= args.bpm <= 65535:
        p.error("--bpm must be between 1 and 65535")
    try:
        args.ids = parse_pattern(args.pattern)
    except ValueError as exc:
        p.error(str(exc))
    return args


class Beats:
    """What the audio thread hands over; the swap to the real pattern after the
    count-in happens here, at click time, so it lands on the right beat."""

    def __init__(self, engine: taktomat_pa.TaktomatPA, pattern: list[int], count_in_beats: int):
        self.engine = engine
        self.pattern = pattern
        self.count_in_beats = count_in_beats
        self.heard = 0
        self.queue: queue.SimpleQueue[tuple[int, int, int]] = queue.SimpleQueue()

    def __call__(self, position: int, wave: int) -> None:
        self.heard += 1
        if self.heard == self.count_in_beats:
            self.engine.setClicks(self.pattern)  # takes effect at the next click
        self.queue.put((self.heard, position, wave))


def render(position: int, pattern: list[int], tty: bool) -> str:
    cells = []
    for i in range(1, len(pattern) + 1):
        symbol = SYMBOLS.get(pattern[i - 1], "?")
        if i == position:
            cells.append(f"\x1b[7m[{symbol}]\x1b[0m" if tty else f"[{symbol}]")
        else:
            cells.append(f" {symbol} ")
    return "".join(cells)


def finish_wav(path: str) -> None:
    """jack_rec leaves the header's sizes at 0 when it is stopped: fill them in."""
    with open(path, "r+b") as f:
        data = f.read()
        at = data.find(b"data", 12)
        if data[:4] != b"RIFF" or at < 0:
            return
        f.seek(4)
        f.write((len(data) - 8).to_bytes(4, "little"))
        f.seek(at + 4)
        f.write((len(data) - at - 8).to_bytes(4, "little"))


def play(args: argparse.Namespace, record: str | None = None) -> int | str:
    """Plays until done or Ctrl-C: the exit status, or why no output could be
    started."""
    length = len(args.ids)
    count_in_beats = args.count_in * length
    engine = taktomat_pa.TaktomatPA()
    reason = open_output(engine, args.debug)
    if reason is not None:
        engine.destroyAudio()
        return reason
    load_clicks(engine)
    engine.setDivision(args.note)
    engine.setBPM(args.bpm)
    count_in_pattern = [ACCENT] + [NORMAL] * (length - 1)
    engine.setClicks(count_in_pattern if count_in_beats else args.ids)
    beats = Beats(engine, args.ids, count_in_beats)
    engine.setCallback(beats)
    total = count_in_beats + args.bars * length if args.bars else None
    tty = sys.stdout.isatty()
    period = 60.0 / args.bpm * 4 / args.note

    recorder = None
    if record is not None:
        # Recording from the first frame on: connected before the start.
        recorder = helper(["jack_rec", "-f", record, "-b", "32", "-d", "86400", "PortAudio:out_0"])
        # jack_lsp -c lists the port, then each connection indented below it
        poll(["jack_lsp", "-c", "PortAudio:out_0"], lambda out: len(out.splitlines()) > 1, 5.0)
    try:
        engine.startMetronome()
        try:
            # The first click comes with the first block; without a device none comes.
            first = beats.queue.get(timeout=0.75)
        except queue.Empty:
            engine.destroyAudio()
            return "the device played nothing"
        except KeyboardInterrupt:
            engine.stopMetronome()
            engine.destroyAudio()
            return 0
        print(
            f"taktomat: {args.bpm} bpm, 1/{args.note} notes, pattern {args.pattern}"
            + (f", {args.count_in} bar(s) count-in" if args.count_in else "")
            + ("" if total else " (Ctrl-C stops)"),
            flush=True,
        )
        beat = first
        try:
            while True:
                n, position, wave = beat
                counting_in = n <= count_in_beats
                bar = (n - 1) // length + 1 - (args.count_in if not counting_in else 0)
                label = f"count-in {bar}" if counting_in else f"bar {bar:>3}"
                shown = count_in_pattern if counting_in else args.ids
                line = f"{label:<12}{render(position, shown, tty)}"
                print(("\r" + line) if tty else line, end="" if tty else "\n", flush=True)
                if total and n >= total:
                    time.sleep(min(period, 0.5))  # let the last click ring
                    break
                beat = beats.queue.get(timeout=max(10.0, 3 * period))
        except KeyboardInterrupt:
            pass
        finally:
            engine.stopMetronome()
            engine.destroyAudio()
            if tty:
                print()
        return 0
    finally:
        if recorder is not None:
            end(recorder)
            finish_wav(record or "")


def play_virtual(argv: list[str], record: str) -> int:
    """A private JACK server on the dummy driver, this program played through
    it in a copy of itself whose ALSA offers no device, so that PortAudio's
    default output is that server."""
    if tools_missing("jack_rec"):
        print(TOOLS_MISSING, file=sys.stderr)
        return 1
    try:
        with virtual_server(f"taktomat-demo-{os.getpid()}") as env:
            # Ctrl-C reaches the copy too; it stops cleanly, then so do we. The
            # copy starts with it held back, until it can take it (a press while
            # it imports would be a traceback); we ignore it from here on.
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
            try:
                child = subprocess.Popen(
                    [sys.executable, os.path.abspath(__file__), *argv],
                    env={**env, RECORD_TO: record},
                )
                ignored = signal.signal(signal.SIGINT, signal.SIG_IGN)
            finally:
                signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
            try:
                child.wait()
            finally:
                signal.signal(signal.SIGINT, ignored)
    except ServerFailed as exc:
        print(exc, file=sys.stderr)
        return 1
    print(f"Recorded to {record}", file=sys.stderr)
    return child.returncode


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    args = parse_args(argv)
    try:
        if os.environ.get(RECORD_TO):
            # The copy playing into the virtual output: a Ctrl-C held back
            # since it started comes now.
            signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
            status = play(args, record=os.environ[RECORD_TO])
            if isinstance(status, str):
                print(f"The virtual output did not play: {status}", file=sys.stderr)
                return 1
            return status
        record = args.record
        if record is None:
            status = play(args)
            if not isinstance(status, str):
                return status
            fd, record = tempfile.mkstemp(prefix="taktomat-", suffix=".wav")
            os.close(fd)
            print(
                f"No sound device could be opened ({status}): playing into a private virtual "
                f"output instead (JACK's dummy driver, in real time), recorded to {record}",
                file=sys.stderr,
                flush=True,
            )
        return play_virtual(argv, os.path.abspath(record))
    except KeyboardInterrupt:
        return 0  # Ctrl-C before the first click: every engine and helper is already let go


if __name__ == "__main__":
    sys.exit(main())
