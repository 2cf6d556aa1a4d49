"""A terminal metronome on taktomat_pa.

    taktomat --bpm 100 --note 4 --pattern 2,1,1,1 --bars 8 --count-in 1
    taktomat --trainer 100:5:4:140 --gap 3:1 --count-in 1 --minutes 10
    taktomat --note 8 --pattern 2,1,1,1,1,1,1,1 --swing 2:1
    taktomat --sections song.txt     # lines of BPM NOTE PATTERN BARS
    taktomat --bpm 80 --subdivide 3 --sound sub=hihat:40 --sound accent=woodblock-high
    taktomat --poly 5:4 --bpm 60 --bars 8
    taktomat --bpm 90 --drop 0.25 --seed 7
    taktomat --trainer 80:4:2:120 --down

While it plays, T taps the tempo (from the second tap on, the program starts
again at the tapped tempo; a trainer, sections or a set list keep their own).

What it plays is a practice program (practice.py), walked by the beat
callable on the audio thread, which only puts the beat on a queue; this (main)
thread draws the terminal. Ctrl-C stops cleanly.

Without a sound device (a container, a build server) it plays into a private
virtual output instead: a JACK server of its own on the dummy driver, a clock
without hardware, recorded to a WAV file. --record FILE does that anywhere.
"""

import argparse
import datetime
import itertools
import os
import queue
import random
import signal
import subprocess
import sys
import tempfile
import time
from collections.abc import Iterable, Iterator

import taktomat_pa

from . import (
    checks,
    fine_tempo,
    link_demo,
    options,
    practice,
    practice_log,
    presets,
    sounds,
    subdivision,
)
from .options import OptionsError
from .options import Parser as _Parser
from .practice import ACCENT, COUNT_IN, NORMAL, SECOND, SILENT, SUBDIVISION, Bar, Beat, Practice
from .recording import lost_blocks, whole_wav
from .tap import Keys, Tapper
from .virtual_output import (
    TOOLS_MISSING,
    ServerFailed,
    copy_command,
    end_helper,
    end_like_ctrl_c,
    ending_noted,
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
SYMBOLS = {ACCENT: "A", NORMAL: "n", SILENT: "-", COUNT_IN: "c", SECOND: "b", SUBDIVISION: "."}


# options that say what plays, which a set list's parts say instead
PROGRAM_OPTIONS = (
    "bpm note pattern bars trainer sections poly down gap drop seed subdivide swing minutes"
).split()
# the options a preset keeps: what plays and how it sounds
KEPT_OPTIONS = [*PROGRAM_OPTIONS, "count_in", "sound", "volume"]


def make_parser() -> _Parser:
    p = _Parser(
        prog="taktomat",  # however it was started: python -m would say __main__.py
        description="A terminal metronome.",
        epilog="A sections FILE has one part per line: BPM NOTE PATTERN BARS, for example "
        "'120 4 2,1,1,1 8' (pattern: 2 accent, 1 normal, 0 silent); # starts a "
        "comment. Options combine: the count-in comes first, then the program (trainer, "
        "sections, polyrhythm or --bpm) with its gaps, dropped beats, subdivision and swing, "
        "for --bars bars or --minutes minutes. "
        "--bpm, --note and --pattern are a FILE's own; a trainer takes --note and --pattern. "
        f"Sounds: {', '.join(sounds.SOUNDS)}.",
    )
    p.add_argument(
        "--bars",
        type=options.checked(lambda t: checks.whole("bars", t, 0)),
        default=0,
        help="stop after this many bars (0: run until Ctrl-C)",
    )
    options.add_program_options(p)
    p.add_argument("--debug", action="store_true", help="show the engine's debug lines")
    p.add_argument(
        "--record",
        metavar="FILE",
        help="play into a private virtual output and record it to this WAV file",
    )
    saved = p.add_mutually_exclusive_group()
    saved.add_argument(
        "--preset", metavar="NAME", help="play the options saved as NAME (others given override)"
    )
    saved.add_argument(
        "--save-preset", metavar="NAME", help="save the options given as preset NAME, then exit"
    )
    saved.add_argument("--setlist", metavar="NAME", help="play the set list NAME, part by part")
    link_demo.add_options(p)
    return p


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    """The options, a preset's or a set list's too; a refusal exits with
    status 2 and says why."""
    argv = sys.argv[1:] if argv is None else argv
    try:
        return expand(argv)
    except OptionsError as exc:
        argparse.ArgumentParser.error(make_parser(), str(exc))


def expand(argv: list[str]) -> argparse.Namespace:
    args = read_options(argv)
    if args.preset is not None:
        try:
            words = presets.argv(presets.preset(presets.read(), args.preset))
        except (ValueError, presets.PresetsUnreadable) as exc:
            raise OptionsError(f"--preset: {exc}") from None
        try:
            args = read_options(words + argv)
        except OptionsError as exc:
            raise OptionsError(f"preset {args.preset!r}: {exc}") from None
    if args.save_preset is not None:
        try:
            args.saved = presets.save_preset(args.save_preset, kept_options(argv))
        except (ValueError, OSError, presets.PresetsUnreadable) as exc:
            raise OptionsError(f"--save-preset: {exc}") from None
    if args.setlist is not None:
        setlist_program(args, argv)
    return args


def kept_options(argv: list[str]) -> presets.Options:
    """The options of `argv` a preset keeps, as they were typed (checked
    already)."""
    p = make_parser()
    actions = {o: a for a in p._actions for o in a.option_strings}
    kept: presets.Options = {}
    words = iter(argv)
    for word in words:
        flag, eq, value = word.partition("=")
        action = actions.get(flag)
        if action is None or action.dest not in KEPT_OPTIONS:
            if action is not None and action.nargs != 0 and not eq:
                next(words, None)
            continue
        key = action.dest.replace("_", "-")
        if action.nargs == 0:
            kept[key] = True
            continue
        value = value if eq else next(words, "")
        if isinstance(action, argparse._AppendAction):
            previous = kept.get(key)
            kept[key] = [*(previous if isinstance(previous, list) else []), value]
        else:
            kept[key] = value
    return kept


def options_in(argv: list[str], dests: Iterable[str] = PROGRAM_OPTIONS) -> list[str]:
    """The options of `dests` among `argv`, however typed: --bpm 90,
    --bpm=90 or argparse's shortened --bp 90."""
    dests = set(dests)
    flags = {o for a in make_parser()._actions if a.dest in dests for o in a.option_strings}
    every = [o for a in make_parser()._actions for o in a.option_strings]
    found = []
    for word in argv:
        typed = word.partition("=")[0]
        if not typed.startswith("--"):
            continue
        matches = [o for o in every if o == typed] or [o for o in every if o.startswith(typed)]
        if len(matches) == 1 and matches[0] in flags:
            found.append(matches[0])
    return found


def setlist_program(args: argparse.Namespace, argv: list[str]) -> None:
    """The set list's parts one after another, each from its own options,
    a count-in or a pause between them; `args.labels` names every bar."""
    given = sorted(set(options_in(argv)))
    if given:
        raise OptionsError(f"{', '.join(given)} cannot be used with --setlist (its parts say it)")
    try:
        setlist = presets.setlist(presets.read(), args.setlist)
    except (ValueError, presets.PresetsUnreadable) as exc:
        raise OptionsError(f"--setlist: {exc}") from None
    bars: list[Bar] = []
    kits: list[tuple[dict[str, sounds.Voice], int]] = []
    labels = [f"count-in {k}" for k in range(1, args.count_in + 1)]
    for number, part in enumerate(setlist.parts, 1):
        words = presets.argv(part.options)
        try:
            part_args = read_options([*words, "--bars", str(part.bars)])
            unwanted = [w for w in words if w.lstrip("-") in ("setlist", "preset", "save-preset")]
            if unwanted:
                raise OptionsError(f"{unwanted[0]} cannot be used in a set list's part")

        except OptionsError as exc:
            where = f"set list {setlist.name!r}, part {number} ({part.name})"
            raise OptionsError(f"{where}: {exc}") from None
        kits.append((dict(part_args.sound), part_args.volume))
        played = list(part_args.program)
        if number > 1 and (setlist.count_in or setlist.pause):
            first = played[0]
            between = setlist.count_in or setlist.pause
            if setlist.count_in:
                # the part's beats counted in, not its subdivision's clicks
                beat = next(
                    iter(
                        program(
                            argparse.Namespace(
                                **dict(
                                    vars(part_args),
                                    subdivide=None,
                                    bars=1,
                                    minutes=None,
                                    count_in=0,
                                )
                            )
                        )
                    )
                )
                bars += [Bar(beat.bpm, beat.note, (COUNT_IN,) * len(beat.pattern))] * between
            else:
                bars += [Bar(first.bpm, first.note, first.pattern, heard=False)] * between
            word = "count-in" if setlist.count_in else "pause"
            labels += [f"{word} {k}" for k in range(1, between + 1)]
        bars += played
        labels += [f"{part.name} {k}/{len(played)}" for k in range(1, len(played) + 1)]
    # The engine holds one kit a run: the parts' own, when they agree, unless
    # the command line gives one.
    if not options_in(argv, ("sound", "volume")):
        differ = [k for k, kit in enumerate(kits[1:], 2) if kit != kits[0]]
        if differ:
            first, other = setlist.parts[0].name, setlist.parts[differ[0] - 1].name
            raise OptionsError(
                f"set list {setlist.name!r}: part {differ[0]} ({other}) has another sound or "
                f"volume than part 1 ({first}); one kit plays a whole set list: give every "
                "part the same --sound and --volume, or give them with --setlist"
            )
        args.voices, args.volume = kits[0]
    args.setlist_parts = setlist.parts
    args.parts = None
    args.labels = labels
    args.program = list(practice.count_in(bars, args.count_in, COUNT_IN)) if args.count_in else bars


def read_options(argv: list[str]) -> argparse.Namespace:
    """The options of `argv`, checked, with the program they make."""
    p = make_parser()
    args = p.parse_args(argv)
    link_demo.check(args, p, args.bpm is not None)
    args.labels = None
    options.check_together(args, p)
    args.bpm = 100 if args.bpm is None else args.bpm
    args.note = 4 if args.note is None else args.note
    args.ids = [ACCENT, NORMAL, NORMAL, NORMAL] if args.pattern is None else args.pattern
    args.pattern = ",".join(str(w) for w in args.ids)
    args.voices = dict(args.sound)
    if args.drop is not None and args.seed is None:
        args.seed = random.randrange(10000)
    args.parts = None
    if args.setlist is not None:
        return args  # its parts make the program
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
        ramp = practice.tempo_trainer(
            start, step, every, ceiling, note=args.note, pattern=args.ids, down=args.down
        )
        # up and held; or up, down and done
        bars = ramp if args.down else itertools.chain(ramp, itertools.repeat(ramp[-1]))
        eighths = args.note == 8
    elif args.poly is not None:
        a, b = args.poly
        try:
            bar = practice.polyrhythm(a, b, args.bpm, bars=1, note=args.note)[0]
        except ValueError as exc:
            raise ValueError(f"--poly {a}:{b}: {exc}") from None
        bars = itertools.repeat(bar)
        eighths = False
    else:
        bars = itertools.repeat(Bar(args.bpm, args.note, tuple(args.ids)))
        eighths = args.note == 8
    if args.gap is not None:
        heard, silent = args.gap
        bars = practice.gap(bars, heard, silent)
    if args.drop is not None:
        bars = practice.drop_beats(bars, args.drop, args.seed)
    if args.subdivide and args.subdivide > 1:
        # refused here, not in the callable: the fastest bars are checked
        if args.parts is not None:
            fastest = [(part.bpm, part.note) for part in args.parts]
        else:
            fastest = [((args.trainer or [0, 0, 0, args.bpm])[3], args.note)]
        for bpm, note in fastest:
            subdivision.finer(bpm, note, args.subdivide)
        bars = subdivision.subdivide(bars, args.subdivide)
    if args.swing is not None:
        long, short = args.swing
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
    if args.setlist is not None:
        names = ", ".join(f"{p.name} ({p.bars} bars)" for p in args.setlist_parts)
        return f"set list {args.setlist}: {names}"
    if args.parts is not None:
        what = f"{len(args.parts)} part(s) from {args.sections}"
    elif args.trainer is not None:
        start, step, every, ceiling = args.trainer
        what = f"trainer {start:g} to {ceiling:g} bpm, {step:g} more every {every} bar(s)"
        if args.down:
            what += " and back down"
        what += f", 1/{args.note} notes, pattern {args.pattern}"
    elif args.poly is not None:
        what = f"polyrhythm {args.poly[0]}:{args.poly[1]} at {args.bpm} bpm, 1/{args.note} notes"
    else:
        what = f"{args.bpm:g} bpm, 1/{args.note} notes, pattern {args.pattern}"
    if args.gap is not None:
        what += f", gap {args.gap[0]} heard {args.gap[1]} silent"
    if args.drop is not None:
        what += f", {args.drop:g} of the clicks dropped (seed {args.seed})"
    if args.subdivide and args.subdivide > 1:
        what += f", {args.subdivide} clicks a beat"
    if args.swing is not None:
        long, short = args.swing
        eighths = [part.bpm for part in args.parts or [] if part.note == 8]
        bpm = eighths[0] if eighths else (args.trainer or [args.bpm])[0]
        (lb, ln), (sb, sn) = practice.swing_timing(bpm, long, short)
        what += (
            f", swing {long:g}:{short:g} (at {bpm:g} bpm: {practice.click_frames(lb, ln)}"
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


def end_recording(recorder: subprocess.Popen[bytes] | None, path: str) -> None:
    """The recorder ended and its file finished, as one step a second Ctrl-C
    does not cut short."""
    if recorder is None:
        return
    with ending_noted():
        end_helper(recorder)
        finish_wav(path)


def play(args: argparse.Namespace, record: str | None = None) -> int | str:
    """Plays until done or Ctrl-C: the exit status, or why no output could be
    started."""
    engine = taktomat_pa.TaktomatPA()
    reason = open_output(engine, args.debug)
    if reason is not None:
        engine.destroyAudio()
        return reason
    if args.link:
        return link_demo.play(args, engine, record)
    sounds.load_sounds(engine, args.voices, args.volume)
    # The audio thread only hands the beat over; this thread draws it.
    beats: queue.SimpleQueue[Beat] = queue.SimpleQueue()
    session = Practice(engine, args.program, beats.put)
    shows_tempo = args.trainer is not None or args.parts is not None or args.labels is not None
    endless = not (
        args.parts is not None or args.labels is not None or args.bars or args.minutes is not None
    )
    tty = sys.stdout.isatty()

    recorder = None
    if record is not None:
        # Recording from the first frame on: connected before the start.
        recorder = start_helper(
            ["jack_rec", "-f", record, "-b", "32", "-d", "86400", "PortAudio:out_0"],
            death=signal.SIGKILL,  # an orphaned jack_rec shrugs off SIGTERM
        )
    try:
        if recorder is not None:
            # jack_lsp -c lists the port, then each connection indented below it
            wait_until(
                ["jack_lsp", "-c", "PortAudio:out_0"], lambda out: len(out.splitlines()) > 1, 5.0
            )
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
        started = datetime.datetime.now()
        tempos: set[float] = set()
        frames = 0  # played: the time practised, on a device's clock as on a file's
        tapper = Tapper()
        try:
            with Keys() as keys:
                while beat is not None:
                    frames += fine_tempo.frames_per_click(beat.bpm, beat.note)
                    if COUNT_IN not in beat.waves and beat.waves.count(SILENT) < len(beat.waves):
                        tempos.add(beat.bpm)
                    counting_in = beat.bar <= args.count_in
                    bar = beat.bar if counting_in else beat.bar - args.count_in
                    label = f"count-in {bar}" if counting_in else f"bar {bar:>3}"
                    if args.labels is not None:
                        label = args.labels[min(beat.bar, len(args.labels)) - 1]
                    line = f"{label:<12}{render(beat.position, beat.waves, tty)}"
                    if shows_tempo:
                        line += f"  {beat.bpm:g} bpm"
                    print(("\r" + line) if tty else line, end="" if tty else "\n", flush=True)
                    for at, key in keys.take():
                        if key in "tT" and tappable(args):
                            bpm = tapper.tap(at)
                            if bpm is not None and bpm != args.bpm:
                                # the new tempo from the click under way on
                                args.bpm, args.count_in = bpm, 0
                                session = Practice(engine, program(args), beats.put)
                                session.start()
                                shows_tempo = True
                                print(("\r" if tty else "") + f"tapped: {bpm} bpm", flush=True)
                    beat = next_beat(beats, session, keys)
        except KeyboardInterrupt:
            pass
        finally:
            engine.stopMetronome()
            engine.destroyAudio()
            if tty:
                print()
            minutes = frames / practice.SAMPLE_RATE / 60
            keep_session(practice_log.Session(started, minutes, program_name(args), *span(tempos)))
        return 0
    finally:
        end_recording(recorder, record or "")


def span(tempos: set[float]) -> tuple[float, float]:
    return (min(tempos), max(tempos)) if tempos else (0, 0)


def program_name(args: argparse.Namespace) -> str:
    """The program a session is logged under: what `taktomat log --program` takes."""
    if args.setlist is not None:
        return f"setlist {args.setlist}"
    if args.preset is not None:
        return f"preset {args.preset}"
    if args.sections is not None:
        return f"sections {os.path.basename(args.sections)}"
    if args.trainer is not None:
        return "trainer"
    if args.poly is not None:
        return f"poly {args.poly[0]}:{args.poly[1]}"
    return "metronome"


def keep_session(session: practice_log.Session) -> None:
    try:
        practice_log.append(session)
    except OSError as exc:
        print(f"taktomat: the session was not logged: {exc}", file=sys.stderr)


def next_beat(beats: queue.SimpleQueue[Beat], session: Practice, keys: Keys) -> Beat | None:
    """The next beat; None once the program has played to its end (a click
    after its last one, which has rung by then), or the clicks stopped. Keys
    pressed meanwhile are kept in `keys`, each with its time."""
    longest = 60.0 * 4 / max(session.bpm * session.note, 1)
    deadline = time.monotonic() + max(10.0, 3 * longest)
    while time.monotonic() < deadline:
        keys.poll(0.0)  # read as they come, however many beats are waiting
        try:
            return beats.get_nowait()
        except queue.Empty:
            if session.finished.is_set() and beats.empty():
                return None
        keys.poll(0.005)
    return None


def tappable(args: argparse.Namespace) -> bool:
    """Whether the tempo is the user's to tap: not a program's own."""
    return args.trainer is None and args.parts is None and args.labels is None


def play_virtual(argv: list[str], record: str) -> int:
    """A private JACK server on the dummy driver, this program played through
    it in a copy of itself whose ALSA offers no device, so that PortAudio's
    default output is that server."""
    if tools_missing("jack_rec"):
        print(TOOLS_MISSING, file=sys.stderr)
        return 1
    previous = signal.getsignal(signal.SIGINT)
    try:
        with virtual_server(f"taktomat-demo-{os.getpid()}") as server:
            env = {**server.env, RECORD_TO: record}
            # From the copy on a Ctrl-C is the copy's: this one's ending (the
            # server, the file's account) runs whole after it.
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            status = run_copy(copy_command(__spec__.name, argv), env)
        if not whole_wav(record):
            empty = not os.path.exists(record) or os.path.getsize(record) == 0
            said = "nothing was recorded" if empty else "it is not a whole WAV file"
            print(f"{record}: {said} (ended before the recorder was)", file=sys.stderr)
            return status
        lost = lost_blocks(record)
        if lost:
            print(LOST_BLOCKS.format(lost=lost), file=sys.stderr)
        print(f"Recorded to {record}", file=sys.stderr)
        return status
    except ServerFailed as exc:
        print(exc, file=sys.stderr)
        return 1
    finally:
        signal.signal(signal.SIGINT, previous)


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["log"]:
        return practice_log.main(argv[1:])
    args = parse_args(argv)
    if args.link:
        from .link import LinkMissing, binding

        try:
            binding()
        except LinkMissing as exc:
            print(f"taktomat: {exc}", file=sys.stderr)
            return 1
    if args.save_preset is not None:
        print(f"Saved preset {args.save_preset} in {args.saved}")
        return 0
    end_like_ctrl_c()
    try:
        if os.environ.get(RECORD_TO):
            # The copy playing into the virtual output: it takes Ctrl-C (the
            # first one ignores it), and one held back since it started comes now.
            signal.signal(signal.SIGINT, signal.default_int_handler)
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
                f"output instead (JACK's dummy driver, paced by the clock), recorded to {record}",
                file=sys.stderr,
                flush=True,
            )
        return play_virtual(argv, os.path.abspath(record))
    except KeyboardInterrupt:
        return 0  # Ctrl-C before the first click: every engine and helper is already let go


if __name__ == "__main__":
    sys.exit(main())
