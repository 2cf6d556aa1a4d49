"""Subdivisions and tuplets: a beat of N clicks, the first the beat's own
sound, the others the subdivision's. The engine has one period for every
click, so a bar of beats at note value `note` becomes a bar of N times the
clicks at note value `note * N` (triplet eighths over quarters: 12; over
eighths: 24), each click the engine's own period for that note value, exact
to the frame. Where `note * N` would pass the engine's 255, the tempo is
multiplied instead: a period within a frame of the beat's Nth, not always
the same frame count (150 bpm at 64 is 1201 frames, 30 bpm at 320 would be
1200), which is why the note value is multiplied whenever it can be."""

from __future__ import annotations

from collections.abc import Iterable, Iterator

from . import checks
from .practice import SILENT, SUBDIVISION, Bar


def finer(bpm: float, note: int, n: int) -> tuple[float, int]:
    """The engine's (bpm, note) for a beat of `n` clicks at (bpm, note)."""
    if note * n <= checks.MAX_NOTE:
        return bpm, note * n
    if bpm * n <= checks.MAX_BPM:
        return bpm * n, note
    raise ValueError(
        f"{n} clicks a beat at {bpm} bpm, note value {note}, is faster than the engine plays"
    )


def subdivide_bar(bar: Bar, n: int, wave: int = SUBDIVISION) -> Bar:
    """`bar` with each beat played as `n` clicks: the beat's wave, then `wave`
    n-1 times. A silent beat stays silent all through."""
    checks.subdivision(n)
    if n == 1:
        return bar
    if bar.timing:
        raise ValueError(
            "a swung bar cannot be subdivided: swing and subdivision exclude each other"
        )
    bpm, note = finer(bar.bpm, bar.note, n)
    pattern: list[int] = []
    for beat in bar.pattern:
        pattern += [beat] + [SILENT if beat == SILENT else wave] * (n - 1)
    return Bar(bpm, note, tuple(pattern), bar.heard)


def subdivide(program: Iterable[Bar], n: int, wave: int = SUBDIVISION) -> Iterator[Bar]:
    """Every bar of `program` with its beats subdivided in `n` (2..9)."""
    checks.subdivision(n)
    return (subdivide_bar(bar, n, wave) for bar in program)
