"""A terminal metronome on taktomat_pa.

    python examples/metronome.py --bpm 100 --note 4 --pattern 2,1,1,1 --bars 8 --count-in 1

The beat callable runs on the audio thread: it only puts the beat on a queue;
this (main) thread draws the terminal. Ctrl-C stops cleanly.
"""

import argparse
import queue
import sys
import time

from clicks import ACCENT, NORMAL, SILENT, load_clicks, parse_pattern

import taktomat_pa

SYMBOLS = {ACCENT: "A", NORMAL: "n", SILENT: "-"}


def parse_args(argv):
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

    def __init__(self, engine, pattern, count_in_beats):
        self.engine = engine
        self.pattern = pattern
        self.count_in_beats = count_in_beats
        self.heard = 0
        self.queue = queue.SimpleQueue()

    def __call__(self, position, wave):
        self.heard += 1
        if self.heard == self.count_in_beats:
            self.engine.setClicks(self.pattern)  # takes effect at the next click
        self.queue.put((self.heard, position, wave))


def render(position, pattern, tty):
    cells = []
    for i in range(1, len(pattern) + 1):
        symbol = SYMBOLS.get(pattern[i - 1], "?")
        if i == position:
            cells.append(f"\x1b[7m[{symbol}]\x1b[0m" if tty else f"[{symbol}]")
        else:
            cells.append(f" {symbol} ")
    return "".join(cells)


def main(argv=None):
    args = parse_args(argv)
    length = len(args.ids)
    count_in_beats = args.count_in * length
    engine = taktomat_pa.TaktomatPA()
    engine.initializeAudio(args.debug)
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

    engine.startMetronome()
    try:
        # The first click comes with the first block; without a device none comes.
        first = beats.queue.get(timeout=3.0)
    except queue.Empty:
        engine.destroyAudio()
        print(
            "No audio output could be started: check that a sound device is free "
            "(aplay -L lists them) or start JACK or PipeWire.",
            file=sys.stderr,
        )
        return 1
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


if __name__ == "__main__":
    sys.exit(main())
