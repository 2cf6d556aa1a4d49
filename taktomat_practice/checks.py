"""Reading what a user typed: the demo's options, a sections file's lines and
the window's fields all go through these, so each value is refused with the
same plain words wherever it was typed. Each raises ValueError with a message
that names the value and what it may be, never Python's own wording."""

from __future__ import annotations

import math
import re

from .practice import ACCENT, NORMAL, SILENT

MAX_BPM = 65535  # the engine's
MAX_NOTE = 255  # the engine's
MAX_PATTERN = 32  # the engine's ring
MAX_SUBDIVISION = 9

_WHOLE = re.compile(r"[0-9]+")  # not str.isdigit(): that takes "²", which int() refuses
_SIGNED_WHOLE = re.compile(r"-?[0-9]+")
# Digits past this are no setting anyone means, and int() refuses a few
# thousand of them in its own words.
MAX_DIGITS = 20
_PATTERN_NAMES = {
    "a": ACCENT,
    "accent": ACCENT,
    "n": NORMAL,
    "normal": NORMAL,
    "-": SILENT,
    "s": SILENT,
    "2": ACCENT,
    "1": NORMAL,
    "0": SILENT,
}


def whole(what: str, text: str | int, low: int, high: int | None = None) -> int:
    """A whole number from `low` to `high` (no upper bound when None)."""
    if isinstance(text, bool):
        raise ValueError(f"{what} {text!r} is not a whole number")
    if isinstance(text, int):
        value = text
    else:
        cleaned = text.strip()
        if not _SIGNED_WHOLE.fullmatch(cleaned):
            raise ValueError(f"{what} {text!r} is not a whole number")
        if len(cleaned.lstrip("-")) > MAX_DIGITS:
            raise ValueError(f"{what} {cleaned[:12]}... is too long: at most {MAX_DIGITS} digits")
        value = int(cleaned)
    if value < low or (high is not None and value > high):
        limit = f"{low} to {high}" if high is not None else f"{low} or more"
        raise ValueError(f"{what} {value} is out of range: it must be {limit}")
    return value


def number(what: str, text: str | float, low: float, high: float) -> float:
    """A decimal number from `low` to `high`."""
    if isinstance(text, str):
        try:
            value = float(text.strip())
        except ValueError:
            raise ValueError(f"{what} {text!r} is not a number") from None
    else:
        value = float(text)
    if not math.isfinite(value) or not low <= value <= high:
        raise ValueError(f"{what} {text} is out of range: it must be {low:g} to {high:g}")
    return value


_DECIMAL = re.compile(r"[0-9]+\.[0-9]+")


def tempo(text: str | float, what: str = "tempo", low: float = 1) -> int | float:
    """Beats per minute, `low` to 65535: whole ones as ints, others (92.5)
    as floats, which the practice programs play between the engine's whole
    settings."""
    if isinstance(text, str):
        cleaned = text.strip()
        if not (_WHOLE.fullmatch(cleaned) or _DECIMAL.fullmatch(cleaned)):
            raise ValueError(f"{what} {text!r} is not a number (for example 120 or 92.5)")
        text = float(cleaned)
    value = float(text)
    if not math.isfinite(value) or not low <= value <= MAX_BPM or value <= 0:
        raise ValueError(f"{what} {text:g} is out of range: it must be {low:g} to {MAX_BPM}")
    return int(value) if value.is_integer() else value


def whole_tempo(text: str | int, what: str = "tempo") -> int:
    """Beats per minute as the engine takes them: a whole number."""
    return whole(what, text, 1, MAX_BPM)


def note_value(text: str | int) -> int:
    """A note value as the engine takes it: 4 a quarter, 8 an eighth, 12 a
    triplet eighth; '1/8' is read as 8."""
    if isinstance(text, str) and text.strip().startswith("1/"):
        text = text.strip()[2:]
    return whole("note value", text, 1, MAX_NOTE)


def pattern(text: str) -> list[int]:
    """'2,1,1,1' or 'a,n,n,-': one click per entry, 1 to 32 of them."""
    ids = []
    for entry in text.split(","):
        key = entry.strip().lower()
        if key not in _PATTERN_NAMES:
            raise ValueError(
                f"pattern entry {entry.strip()!r} is not a click: use 2 (accent), "
                "1 (normal) or 0 (silent)"
            )
        ids.append(_PATTERN_NAMES[key])
    if len(ids) > MAX_PATTERN:
        raise ValueError(f"a pattern has at most {MAX_PATTERN} clicks, not {len(ids)}")
    return ids


def fields(text: str, names: tuple[str, ...], example: str) -> list[str]:
    """`text` split at colons into as many fields as `names`."""
    parts = [p.strip() for p in text.split(":")]
    if len(parts) != len(names):
        raise ValueError(f"{text!r} is not {':'.join(names)} (for example {example})")
    return parts


def trainer(text: str) -> tuple[float, float, int, float]:
    """START:STEP:EVERY:CEILING of a tempo trainer."""
    names = ("START", "STEP", "EVERY", "CEILING")
    start, step, every, ceiling = fields(text, names, "100:5:4:140")
    values = (
        tempo(start, "trainer START"),
        tempo(step, "trainer STEP", 0.01),
        whole("trainer EVERY", every, 1),
        tempo(ceiling, "trainer CEILING"),
    )
    if values[3] < values[0]:
        raise ValueError(
            f"trainer CEILING {values[3]} is below its START {values[0]}: "
            "it must be as high or higher"
        )
    return values


def gap(text: str) -> tuple[int, int]:
    """HEARD:SILENT bars of a gap trainer."""
    heard, silent = fields(text, ("HEARD", "SILENT"), "3:1")
    return whole("gap HEARD bars", heard, 1), whole("gap SILENT bars", silent, 0)


def ratio(what: str, text: str, names: tuple[str, str], example: str) -> tuple[int, int]:
    """A:B of two whole numbers, each 1 to 64."""
    a, b = fields(text, names, example)
    return whole(f"{what} {names[0]}", a, 1, 64), whole(f"{what} {names[1]}", b, 1, 64)


def share(text: str | float) -> float:
    """The part of the clicks left out, 0 to 1 (0.25 a quarter of them)."""
    return number("share of clicks dropped", text, 0.0, 1.0)


def subdivision(text: str | int) -> int:
    """Clicks per beat: 1 (none) to 9; 3 triplets, 5 quintuplets."""
    return whole("subdivision", text, 1, MAX_SUBDIVISION)


def minutes(text: str | float) -> float:
    """A practice time in minutes, more than 0."""
    value = number("minutes", text, 0.0, 1e6)
    if value == 0:
        raise ValueError("minutes 0 is out of range: it must be more than 0")
    return value


def volume(text: str | int, what: str = "volume") -> int:
    """A volume in per cent, 0 to 100."""
    return whole(what, text, 0, 100)
