"""The practice options the terminal demo and the window both take: one
definition, so that an option is read by the same check and refused in the
same words in either (each check is one of checks.py's)."""

from __future__ import annotations

import argparse
from collections.abc import Callable
from typing import NoReturn, TypeVar

from . import checks, sounds

T = TypeVar("T")


def checked(check: Callable[[str], T]) -> Callable[[str], T]:
    """An option's type from a check of checks.py: its words, argparse's
    "argument --x:" before them."""

    def parse(text: str) -> T:
        try:
            return check(text)
        except ValueError as exc:
            raise argparse.ArgumentTypeError(str(exc)) from None

    parse.__name__ = check.__name__  # argparse names a type it could not apply by it
    return parse


class OptionsError(Exception):
    """Options that cannot be played, in the words the user is shown."""


class Parser(argparse.ArgumentParser):
    # a preset's or a set list part's options are read by the same parser:
    # its refusal comes back here to be said with where they came from
    def error(self, message: str) -> NoReturn:
        raise OptionsError(message)


def add_program_options(p: argparse.ArgumentParser) -> None:
    """What plays and how it sounds."""
    p.add_argument(
        "--bpm",
        type=checked(checks.tempo),
        help="tempo in beats per minute, e.g. 92.5 (1-65535, default 100)",
    )
    p.add_argument(
        "--note",
        type=checked(checks.note_value),
        help="note value of one click, 1-255: 4 quarter, 8 eighth, 12 triplet eighth (default 4)",
    )
    p.add_argument(
        "--pattern",
        type=checked(checks.pattern),
        help="comma-separated: 2 accent, 1 normal, 0 silent (default 2,1,1,1)",
    )
    p.add_argument(
        "--count-in",
        type=checked(lambda t: checks.whole("count-in bars", t, 0)),
        default=0,
        metavar="BARS",
        help="bars of a count-in sound of its own before the program starts",
    )
    tempo = p.add_mutually_exclusive_group()
    tempo.add_argument(
        "--trainer",
        type=checked(checks.trainer),
        metavar="START:STEP:EVERY:CEILING",
        help="tempo trainer: START bpm, STEP more every EVERY bars, up to CEILING, then held",
    )
    tempo.add_argument(
        "--sections", metavar="FILE", help="play the parts in FILE one after another"
    )
    tempo.add_argument(
        "--poly",
        type=checked(lambda t: checks.ratio("polyrhythm", t, ("A", "B"), "3:2")),
        metavar="A:B",
        help="polyrhythm: A beats (--bpm, --note) against B in the same bar, B in its own sound",
    )
    p.add_argument(
        "--down",
        action="store_true",
        help="with --trainer: after CEILING, back down by STEP to START, then stop",
    )
    p.add_argument(
        "--gap",
        type=checked(checks.gap),
        metavar="HEARD:SILENT",
        help="gap trainer: HEARD bars played, then SILENT bars of silence, in turn",
    )
    p.add_argument(
        "--drop",
        type=checked(checks.share),
        metavar="SHARE",
        help="leave out this share of the clicks at random, 0-1 (0.25: one in four)",
    )
    p.add_argument(
        "--seed",
        type=checked(lambda t: checks.whole("seed", t, 0)),
        help="with --drop: the same seed leaves out the same clicks (default: a new one, shown)",
    )
    p.add_argument(
        "--subdivide",
        type=checked(checks.subdivision),
        metavar="N",
        help="each beat as N clicks (2-9: 3 triplets), the others in the sub sound",
    )
    p.add_argument(
        "--swing",
        type=checked(lambda t: checks.ratio("swing", t, ("LONG", "SHORT"), "2:1")),
        metavar="LONG:SHORT",
        help="swing the eighth notes LONG:SHORT, e.g. 2:1 (needs --note 8 or eighths in FILE)",
    )
    p.add_argument(
        "--minutes",
        type=checked(checks.minutes),
        metavar="M",
        help="stop after the bar under way when M minutes are up",
    )
    p.add_argument(
        "--sound",
        type=checked(sounds.layer_voice),
        action="append",
        default=[],
        metavar="LAYER=SOUND[:VOLUME]",
        help=f"a layer's sound and volume in per cent, e.g. sub=hihat:40; layers "
        f"{', '.join(sounds.LAYERS)}; may be given for each layer",
    )
    p.add_argument(
        "--volume",
        type=checked(lambda t: checks.volume(t, "master volume")),
        default=100,
        metavar="PERCENT",
        help="master volume, 0-100 (default 100)",
    )


def check_together(args: argparse.Namespace, p: argparse.ArgumentParser) -> None:
    """Options that cannot be played together, refused by `p.error`."""
    # A FILE's parts have their own tempo, note value and pattern, a
    # trainer its own tempo: an option it would not play is refused.
    if args.sections is not None:
        given = [f"--{n}" for n in ("bpm", "note", "pattern") if getattr(args, n) is not None]
        if given:
            p.error(f"{', '.join(given)} cannot be used with --sections (the parts in FILE say it)")
    if args.trainer is not None and args.bpm is not None:
        p.error("--bpm cannot be used with --trainer (START is its first tempo)")
    if args.poly is not None:
        given = [f"--{n}" for n in ("pattern", "subdivide", "swing") if getattr(args, n)]
        if given:
            p.error(f"{', '.join(given)} cannot be used with --poly (it makes its own pattern)")
    if args.down and args.trainer is None:
        p.error("--down goes with --trainer (it brings the trainer back down)")
    if args.seed is not None and args.drop is None:
        p.error("--seed goes with --drop (it picks the clicks left out)")
    if args.subdivide and args.swing is not None:
        p.error("--subdivide cannot be used with --swing (a swung eighth has no subdivision)")
