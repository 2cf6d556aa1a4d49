"""A terminal metronome on taktomat_pa.

    taktomat --bpm 100 --note 4 --pattern 2,1,1,1 --bars 8 --count-in 1
    taktomat --trainer 100:5:4:140 --gap 3:1 --count-in 1 --minutes 10
    taktomat --note 8 --pattern 2,1,1,1,1,1,1,1 --swing 2:1
    taktomat --sections song.txt     # lines of BPM NOTE PATTERN BARS

What it plays is a practice program (practice.py), walked by the beat
callable on the audio thread, which only puts the beat on a queue; this (main)
thread draws the terminal. Ctrl-C stops cleanly.

Without a sound device (a container, a build server) it plays into a private
virtual output instead: a JACK server of its own on the dummy driver, a clock
without hardware, recorded to a WAV file. --record FILE does that anywhere.
"""

import argparse
import itertools
import os
import queue
import re
import signal
import sys
import tempfile
import time
from collections.abc import Callable, Iterable, Iterator

import taktomat_pa

from . import practice
from .clicks import load_clicks, parse_pattern
from .practice import ACCENT, COUNT_IN, NORMAL, SECOND, SILENT, Bar, Beat, Practice
from .recording import lost_blocks
from .virtual_output import (
    TOOLS_MISSING,
    ServerFailed,
    copy_command,
    end_helper,
    end_like_ctrl_c,
    open_output,
    run_copy,
    start_helper,
    tools_missing,
    virtual_server,
    wait_until,
)

# Set for the copy of this program that plays into the virtual output.
RECORD_TO = "TAKTOMAT_DEMO_RECORD"
LOST_BLOCKS = (
    "The recording lost {lost} block(s) of 128 frames: the virtual output runs without"
    " real-time scheduling, and this machine was too busy for it."
)
SYMBOLS = {ACCENT: "A", NORMAL: "n", SILENT: "-", COUNT_IN: "c", SECOND: "b"}


def colon_type(name: str, example: str) -> Callable[[str], list[int]]:
    """NAME:NAME... of whole numbers."""
    count = name.count(":") + 1

    def parse(text: str) -> list[int]:
        parts = text.split(":")
        # isdigit() takes "²" too, which int() refuses
        if len(parts) != count or not all(re.fullmatch(r"[0-9]+", p.strip()) for p in parts):
            raise argparse.ArgumentTypeError(
                f"{text!r} is not {name} in whole numbers (for example {example})"
            )
        return [int(p) for p in parts]

    return parse


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    p = argparse.ArgumentParser(
        prog="taktomat",  # however it was started: python -m would say __main__.py
        description="A terminal metronome.",
        epilog="A sections FILE has one part per line: BPM NOTE PATTERN BARS, for example "
        "'120 4 2,1,1,1 8' (pattern: wave ids, 2 accent, 1 normal, 0 silent); # starts a "
        "comment. Options combine: the count-in comes first, then the program (trainer, "
        "sections, or --bpm) with its gaps and swing, for --bars bars or --minutes minutes. "
        "--bpm, --note and --pattern are a FILE's own; a trainer takes --note and --pattern.",
    )
    p.add_argument("--bpm", type=int, help="tempo in beats per minute (1-65535, default 100)")
    p.add_argument(
        "--note",
        type=int,
        choices=[1, 2, 4, 8, 16, 32],
        help="note value of one click: 4 = quarter, 8 = eighth (default 4)",
    )
    p.add_argument(
        "--pattern",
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
        help="bars of a count-in sound of its own before the program starts",
    )
    tempo = p.add_mutually_exclusive_group()
    tempo.add_argument(
        "--trainer",
        type=colon_type("START:STEP:EVERY:CEILING", "100:5:4:140"),
        metavar="START:STEP:EVERY:CEILING",
        help="tempo trainer: START bpm, STEP more every EVERY bars, up to CEILING, then held",
    )
    tempo.add_argument(
        "--sections", metavar="FILE", help="play the parts in FILE one after another"
    )
    p.add_argument(
        "--gap",
        type=colon_type("HEARD:SILENT", "3:1"),
        metavar="HEARD:SILENT",
        help="gap trainer: HEARD bars played, then SILENT bars of silence, in turn",
    )
    p.add_argument(
        "--swing",
        type=colon_type("LONG:SHORT", "2:1"),
        metavar="LONG:SHORT",
        help="swing the eighth notes LONG:SHORT, e.g. 2:1 (needs --note 8 or eighths in FILE)",
    )
    p.add_argument(
        "--minutes",
        type=float,
        metavar="M",
        help="stop after the bar under way when M minutes are up",
    )
    p.add_argument("--debug", action="store_true", help="show the engine's debug lines")
    p.add_argument(
        "--record",
        metavar="FILE",
        help="play into a private virtual output and record it to this WAV file",
    )
    args = p.parse_args(argv)
    # A FILE's parts have their own tempo, note value and pattern, a
    # trainer its own tempo: an option it would not play is refused.
    if args.sections is not None:
        given = [f"--{n}" for n in ("bpm", "note", "pattern") if getattr(args, n) is not None]
        if given:
            p.error(f"{', '.join(given)} cannot be used with --sections (the parts in FILE say it)")
    if args.trainer is not None and args.bpm is not None:
        p.error("--bpm cannot be used with --trainer (START is its first tempo)")
    args.bpm = 100 if args.bpm is None else args.bpm
    args.note = 4 if args.note is None else args.note
    args.pattern = "2,1,1,1" if args.pattern is None else args.pattern
    if not 1 <= args.bpm <= 65535:
        p.error("--bpm must be between 1 and 65535")
    if args.bars < 0 or args.count_in < 0:
        p.error("--bars and --count-in must be 0 or more")
    if args.minutes is not None and not 0 < args.minutes < 1e6:
        p.error("--minutes must be more than 0")
    try:
        args.ids = parse_pattern(args.pattern)
    except ValueError as exc:
        p.error(str(exc))
    args.parts = None
    if args.sections is not None:
        try:
            with open(args.sections) as f:
                args.parts = practice.read_sections(f.read())
        except (OSError, UnicodeDecodeError) as exc:
            p.error(f"--sections: {exc}")
        except ValueError as exc:
            p.error(f"--sections {args.sections}: {exc}")
    try:
        args.program = program(args)
    except ValueError as exc:
        p.error(str(exc))
    return args


def program(args: argparse.Namespace) -> list[Bar] | Iterator[Bar]:
    """The bars the options ask for: checked here, so that a bad value
    plays nothing."""
    bars: Iterable[Bar]
    if args.parts is not None:
        bars = practice.sections(args.parts)
        eighths = any(part.note == 8 for part in args.parts)
    elif args.trainer is not None:
        start, step, every, ceiling = args.trainer
        if not 1 <= start <= 65535 or not 1 <= ceiling <= 65535:
            raise ValueError("--trainer: START and CEILING must be 1-65535 bpm")
        try:
            ramp = practice.tempo_trainer(
                start, step, every, ceiling, note=args.note, pattern=args.ids
            )
        except ValueError as exc:
            raise ValueError(f"--trainer: {exc}") from None
        bars = itertools.chain(ramp, itertools.repeat(ramp[-1]))
        eighths = args.note == 8
    else:
        bars = itertools.repeat(Bar(args.bpm, args.note, tuple(args.ids)))
        eighths = args.note == 8
    if args.gap is not None:
        heard, silent = args.gap
        if heard < 1:
            raise ValueError("--gap: HEARD must be 1 or more")
        bars = practice.gap(bars, heard, silent)
    if args.swing is not None:
        long, short = args.swing
        if long < 1 or short < 1:
            raise ValueError("--swing: LONG and SHORT must be 1 or more")
        if not eighths and args.parts is not None:
            raise ValueError(
                f"--swing swings eighth notes: no part in {args.sections} has note value 8"
            )
        if not eighths:
            raise ValueError("--swing swings eighth notes: use it with --note 8")
        bars = practice.swing(bars, long, short)
    if args.bars or args.minutes is not None:
        bars = practice.timer(bars, minutes=args.minutes, bars=args.bars or None)
    if args.count_in:
        bars = practice.count_in(bars, args.count_in, COUNT_IN)
    return bars if isinstance(bars, list) else iter(bars)


def describe(args: argparse.Namespace) -> str:
    if args.parts is not None:
        what = f"{len(args.parts)} part(s) from {args.sections}"
    elif args.trainer is not None:
        start, step, every, ceiling = args.trainer
        what = f"trainer {start} to {ceiling} bpm, {step} more every {every} bar(s)"
        what += f", 1/{args.note} notes, pattern {args.pattern}"
    else:
        what = f"{args.bpm} bpm, 1/{args.note} notes, pattern {args.pattern}"
    if args.gap is not None:
        what += f", gap {args.gap[0]} heard {args.gap[1]} silent"
    if args.swing is not None:
        long, short = args.swing
        eighths = [part.bpm for part in args.parts or [] if part.note == 8]
        bpm = eighths[0] if eighths else (args.trainer or [args.bpm])[0]
        (lb, ln), (sb, sn) = practice.swing_timing(bpm, long, short)
        what += (
            f", swing {long}:{short} (at {bpm} bpm: {practice.click_frames(lb, ln)}"
            f" + {practice.click_frames(sb, sn)} frames)"
        )
    if args.count_in:
        what += f", {args.count_in} bar(s) count-in"
    if args.bars:
        what += f", for {args.bars} bar(s)"
    if args.minutes is not None:
        what += f", {args.minutes:g} minute(s)"
    return what


def render(position: int, pattern: Iterable[int], tty: bool) -> str:
    cells = []
    for i, wave in enumerate(pattern, 1):
        symbol = SYMBOLS.get(wave, "?")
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
    engine = taktomat_pa.TaktomatPA()
    reason = open_output(engine, args.debug)
    if reason is not None:
        engine.destroyAudio()
        return reason
    load_clicks(engine)
    # The audio thread only hands the beat over; this thread draws it.
    beats: queue.SimpleQueue[Beat] = queue.SimpleQueue()
    session = Practice(engine, args.program, beats.put)
    shows_tempo = args.trainer is not None or args.parts is not None
    endless = not (args.parts is not None or args.bars or args.minutes is not None)
    tty = sys.stdout.isatty()

    recorder = None
    if record is not None:
        # Recording from the first frame on: connected before the start.
        recorder = start_helper(
            ["jack_rec", "-f", record, "-b", "32", "-d", "86400", "PortAudio:out_0"],
            death=signal.SIGKILL,  # an orphaned jack_rec shrugs off SIGTERM
        )
        # jack_lsp -c lists the port, then each connection indented below it
        wait_until(
            ["jack_lsp", "-c", "PortAudio:out_0"], lambda out: len(out.splitlines()) > 1, 5.0
        )
    try:
        session.start()
        try:
            # The first click comes with the first block; without a device none comes.
            beat: Beat | None = beats.get(timeout=0.75)
        except queue.Empty:
            engine.destroyAudio()
            return "the device played nothing"
        except KeyboardInterrupt:
            engine.stopMetronome()
            engine.destroyAudio()
            return 0
        print(f"taktomat: {describe(args)}" + (" (Ctrl-C stops)" if endless else ""), flush=True)
        try:
            while beat is not None:
                counting_in = beat.bar <= args.count_in
                bar = beat.bar if counting_in else beat.bar - args.count_in
                label = f"count-in {bar}" if counting_in else f"bar {bar:>3}"
                line = f"{label:<12}{render(beat.position, beat.waves, tty)}"
                if shows_tempo:
                    line += f"  {beat.bpm} bpm"
                print(("\r" + line) if tty else line, end="" if tty else "\n", flush=True)
                beat = next_beat(beats, session)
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
            end_helper(recorder)
            finish_wav(record or "")


def next_beat(beats: queue.SimpleQueue[Beat], session: Practice) -> Beat | None:
    """The next beat; None once the program has played to its end (a click
    after its last one, which has rung by then), or the clicks stopped."""
    longest = 60.0 * 4 / max(session.bpm * session.note, 1)
    deadline = time.monotonic() + max(10.0, 3 * longest)
    while time.monotonic() < deadline:
        try:
            return beats.get(timeout=0.05)
        except queue.Empty:
            if session.finished.is_set() and beats.empty():
                return None
    return None


def play_virtual(argv: list[str], record: str) -> int:
    """A private JACK server on the dummy driver, this program played through
    it in a copy of itself whose ALSA offers no device, so that PortAudio's
    default output is that server."""
    if tools_missing("jack_rec"):
        print(TOOLS_MISSING, file=sys.stderr)
        return 1
    try:
        with virtual_server(f"taktomat-demo-{os.getpid()}") as server:
            env = {**server.env, RECORD_TO: record}
            status = run_copy(copy_command(__spec__.name, argv), env)

    except ServerFailed as exc:
        print(exc, file=sys.stderr)
        return 1
    lost = lost_blocks(record)
    if lost:
        print(LOST_BLOCKS.format(lost=lost), file=sys.stderr)
    print(f"Recorded to {record}", file=sys.stderr)
    return status


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    args = parse_args(argv)
    end_like_ctrl_c()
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
