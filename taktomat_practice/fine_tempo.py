"""Tempos between whole bpm on an engine that takes whole bpm and a note value.

The engine's period is ceil(float32(60 / bpm) / (note / 4) * 48000): it
depends on the product bpm * note alone (up to the float32 rounding), so a
tempo whose product with its note value is whole plays with one setting, as
exactly as a whole tempo, on the engine's period rounded up to a frame:
120.5 bpm in quarters is 241 bpm in halves.

Any other tempo lies between two neighbouring products. Its clicks take the
longer or the shorter of their periods, click by click, whichever brings the
click nearer its ideal frame (the tempo's exact period times the clicks since
it began): the mean period is exact and no click is more than half a step of
that grid (about 0.5 ms at 120 bpm in quarters) from its ideal frame. The
choice for a click is made when the click before it is walked, which is
where the Practice callable sets the engine's tempo.
"""

from __future__ import annotations

import math
import struct
from fractions import Fraction
from functools import lru_cache

SAMPLE_RATE = 48000
MAX_BPM = 65535
MAX_NOTE = 255
# frames per click times bpm times note: 60 s * 4 quarters per whole * rate
_SCALE = 240 * SAMPLE_RATE

Timing = tuple[int, int]


def click_frames(bpm: int, note: int) -> int:
    """The engine's frames per click for a whole tempo and note value."""
    if bpm == 0 or note == 0:
        return 2**32 - 1
    seconds = struct.unpack("f", struct.pack("f", 60.0 / bpm))[0]
    return min(math.ceil(seconds / (note * 0.25) * SAMPLE_RATE), 2**32 - 1)


def frames_per_click(bpm: float, note: int) -> int:
    """About how long a click at (bpm, note) lasts: the engine's own period
    for a whole tempo, the exact period's nearest frame (the walk's mean)
    for one between."""
    if float(bpm).is_integer():
        return click_frames(int(bpm), note)
    return round(ideal_frames(bpm, note))


def exact(bpm: float) -> Fraction:
    """The tempo as the user wrote it: 92.37 is 9237/100, not the binary
    float nearest it."""
    return Fraction(str(bpm)) if isinstance(bpm, float) else Fraction(bpm)


def ideal_frames(bpm: float, note: int) -> Fraction:
    """The exact period of a click at `bpm` in `note`s, in frames."""
    return _SCALE / (exact(bpm) * note)


@lru_cache(maxsize=1024)
def product_setting(product: int, note: int) -> Timing | None:
    """A whole (bpm, note) of that product, the note value nearest `note`
    (the smaller on a tie); None when the engine has none."""
    best: tuple[float, int, Timing] | None = None
    for m in range(1, min(MAX_NOTE, product) + 1):
        if product % m or product // m > MAX_BPM:
            continue
        key = (abs(math.log(m / note)), m, (product // m, m))
        if best is None or key < best:
            best = key
    return None if best is None else best[2]


def whole_setting(bpm: float, note: int) -> Timing | None:
    """The one setting that plays `bpm` in `note`s, if its product is whole."""
    product = exact(bpm) * note
    if product.denominator != 1:
        return None
    return product_setting(int(product), note)


def neighbours(bpm: float, note: int) -> tuple[Timing, Timing]:
    """The settings whose periods are the nearest at or above and below the
    tempo's exact period: (longer, shorter)."""
    period = ideal_frames(bpm, note)
    centre = math.floor(exact(bpm) * note)
    # several products can share one period (the rounding up), and float32
    # can move one past the exact period: walk outward from the exact product
    # until each side has a period, and on past it while a product's period
    # (within a frame of _SCALE / product) could still be nearer
    longer = _nearest(period, note, range(centre + 1, 0, -1), above=True)
    shorter = _nearest(period, note, range(centre, MAX_BPM * MAX_NOTE + 1), above=False)
    if longer is None or shorter is None:
        raise ValueError(f"tempo {bpm:g} in 1/{note} notes: no setting of the engine is near it")
    return longer[1], shorter[1]


def _nearest(
    period: Fraction, note: int, products: range, above: bool
) -> tuple[int, Timing] | None:
    """The setting among `products` (in the order the periods move away
    from `period`) whose period is nearest `period`, at or above it or below."""
    best: tuple[int, Timing] | None = None
    for k in products:
        if best is not None and abs(Fraction(_SCALE, k) - best[0]) > 2:
            break
        setting = product_setting(k, note)
        if setting is None:
            continue
        frames = click_frames(*setting)
        if (frames >= period) != above:
            continue
        if best is None or abs(frames - period) < abs(best[0] - period):
            best = (frames, setting)
    return best


class Walk:
    """The settings of the clicks of one tempo, in turn: `next()` is the
    setting of the interval after the next click."""

    def __init__(self, bpm: float, note: int) -> None:
        self.bpm, self.note = bpm, note
        self._whole = whole_setting(bpm, note)
        if self._whole is None:
            self._long, self._short = neighbours(bpm, note)
            period = ideal_frames(bpm, note)
            # the exact period as numerator / denominator, whole numbers only
            self._num, self._den = period.numerator, period.denominator
            self._frames = (click_frames(*self._long), click_frames(*self._short))
        self._clicks = 0  # intervals chosen so far
        self._at = 0  # their frames

    def next(self) -> Timing:
        if self._whole is not None:
            return self._whole
        self._clicks += 1
        target = self._clicks * self._num  # in 1/den frames
        long_, short = self._frames
        if abs((self._at + long_) * self._den - target) <= abs(
            (self._at + short) * self._den - target
        ):
            self._at += long_
            return self._long
        self._at += short
        return self._short
