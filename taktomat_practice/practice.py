"""Practice programs on taktomat_pa: tempo trainer, gap trainer, count-in,
sections, swing, polyrhythm, timer.

A program is a sequence of bars (`Bar`: tempo, note value, pattern of wave
ids, heard or not). `Practice` is the callable given to `setCallback`: it
walks the program click by click and makes each change at the click where it
takes effect, so every change lands on its downbeat's frame:

- tempo and note value in the callable of the click that starts the new bar
  (the engine reads the period after a click once that click's callable has
  returned, so the old bar's last beat keeps its length);
- the pattern ahead of time: the engine's pattern is a ring of 32 slots, and
  the callable of a click rewrites the slot that click used with the wave of
  the click 32 later (`setClicks` applies from the next click). The engine
  goes on counting positions across a pattern change (after a bar of 3 a new
  pattern of 4 would start at its 4th), so a pattern per bar would not do; a
  ring of a fixed length keeps every click's slot known, lets a bar be longer
  than 32 clicks, and a beat delivered late still finds its waves in place.

A silent bar plays wave `SILENT` (0) at every click: a wave id the engine has
no sound for plays silence and keeps time. Never give wave 0 a sound.

When another thread holds the interpreter lock the engine delivers the beat
later, from its delivery thread; a tempo or note value set then lands in
the interval under way at that moment, not the intended one. The program counts
clicks, not time, so it never skips or repeats a bar; `Practice.late` lists
every change made on the delivery thread and `Practice.deferred` the runs of
late beats. When the engine starts a stalled output again (its position back
to 1), the program goes on from the click it was at (`Practice.restarts`).

    session = Practice(engine, count_in(tempo_trainer(100, 5, 4, 140), 1))
    session.start()
    session.wait(600)
    engine.stopMetronome()
"""

from __future__ import annotations

import functools
import itertools
import math
import os
import random
import threading
import time
import warnings
from collections import deque
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import dataclass
from fractions import Fraction
from typing import NamedTuple

from taktomat_pa import TaktomatPA

from . import fine_tempo
from .fine_tempo import click_frames

SAMPLE_RATE = 48000
SILENT = 0  # never given a sound: plays silence, keeps time
NORMAL = 1
ACCENT = 2
COUNT_IN = 3  # the count-in's own sound
SECOND = 4  # a polyrhythm's second layer
SUBDIVISION = 5  # the clicks between the beats
RING = 32  # the engine's pattern length

Timing = tuple[int, int]  # what the engine is set to for one click: (bpm, note value)


@dataclass(frozen=True)
class Bar:
    """One bar: `pattern` is one wave id per click; `timing`, when given, the
    engine's (bpm, note) per click, taken in turn (swing), else every click is
    (`bpm`, `note`). `bpm` may be a float (92.5): see fine_tempo. An unheard
    bar plays `SILENT` at every click."""

    bpm: float
    note: int = 4
    pattern: tuple[int, ...] = (ACCENT, NORMAL, NORMAL, NORMAL)
    heard: bool = True
    timing: tuple[Timing, ...] = ()

    def __post_init__(self) -> None:
        check_tempo(self.bpm, self.note)
        if not isinstance(self.pattern, tuple) or not self.pattern:
            raise ValueError("a bar's pattern is a tuple of at least one wave id")
        for wave in self.pattern:
            _check_int("wave id", wave)
            if not 0 <= wave <= 255:
                raise ValueError(f"wave id {wave}: must be 0-255")
        if not isinstance(self.heard, bool):
            raise TypeError(f"heard {self.heard!r}: must be True or False")
        for setting in self.timing:
            bpm, note = setting
            check_timing(bpm, note)

    def wave(self, i: int) -> int:
        """The wave click i (0-based) plays."""
        return self.pattern[i] if self.heard else SILENT

    @property
    def waves(self) -> tuple[int, ...]:
        """What the bar plays, click by click."""
        return self.pattern if self.heard else (SILENT,) * len(self.pattern)

    def setting(self, i: int) -> Timing:
        """The engine's (bpm, note) for click i (0-based). A tempo that no
        whole setting plays alternates two settings, chosen by the clicks
        before (`fine_tempo.Walk`, as `Practice` plays it, never this): this
        is the longer of the two, a bar's bound on its clicks' periods."""
        if self.timing:
            return self.timing[i % len(self.timing)]
        whole = fine_tempo.whole_setting(self.bpm, self.note)
        return whole or fine_tempo.neighbours(self.bpm, self.note)[0]

    def frames(self) -> float:
        """How long the bar lasts, in frames (exact for a walked tempo)."""
        if self.timing or fine_tempo.whole_setting(self.bpm, self.note):
            return sum(click_frames(*self.setting(k)) for k in range(len(self.pattern)))
        return float(fine_tempo.ideal_frames(self.bpm, self.note) * len(self.pattern))


def _check_int(what: str, value: object) -> None:
    # The engine takes whole numbers only: a float tempo fails in the callable.
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError(f"{what} {value!r}: must be an int")


def check_tempo(bpm: float, note: int) -> None:
    """A bar's tempo: a whole number or a float, 1-65535 bpm."""
    if not isinstance(bpm, int | float) or isinstance(bpm, bool):
        raise TypeError(f"tempo {bpm!r}: must be a number")
    _check_int("note value", note)
    if not 1 <= bpm <= 65535:  # NaN fails too
        raise ValueError(f"tempo {bpm}: must be 1-65535 bpm")
    if not 1 <= note <= 255:
        raise ValueError(f"note value {note}: must be 1-255")
    if fine_tempo.whole_setting(bpm, note) is None:
        fine_tempo.neighbours(bpm, note)  # raises where the engine has none


def check_timing(bpm: int, note: int) -> None:
    _check_int("tempo", bpm)
    _check_int("note value", note)
    if not 1 <= bpm <= 65535:
        raise ValueError(f"tempo {bpm}: must be 1-65535 bpm")
    if not 1 <= note <= 255:
        raise ValueError(f"note value {note}: must be 1-255")


class Beat(NamedTuple):
    """What the user's callable gets at every click of the program."""

    click: int  # 1-based, over the whole program
    bar: int  # 1-based bar number
    position: int  # 1-based within the bar
    wave: int  # the wave the engine played (as it told the callable)
    bpm: float  # the bar's tempo
    note: int  # the bar's note value
    late: bool  # delivered by the delivery thread, after the click was rendered
    waves: tuple[int, ...]  # what the whole bar plays, click by click


@dataclass
class LateChange:
    """A tempo or note value set on the delivery thread: meant for the
    interval after click `click`, it landed at some click from there up to
    `by` (the next beat delivered on time; 0 while none has come)."""

    click: int
    bar: int
    bpm: int
    note: int
    by: int = 0


class _Click(NamedTuple):
    bar: int
    position: int
    wave: int
    setting: Timing
    of: Bar | None  # None: past the end of the program


def _clicks(program: Iterable[Bar]) -> Iterator[_Click]:
    number = 0
    walk: fine_tempo.Walk | None = None
    for number, bar in enumerate(program, 1):
        # a tempo between settings walks on across its bars, anew at a change
        if bar.timing:
            walk = None
        elif walk is None or (walk.bpm, walk.note) != (bar.bpm, bar.note):
            walk = fine_tempo.Walk(bar.bpm, bar.note)
        for i in range(len(bar.pattern)):
            setting = walk.next() if walk is not None else bar.setting(i)
            yield _Click(number, i + 1, bar.wave(i), setting, bar)
    while True:  # silence after the end, at the last tempo
        yield _Click(number + 1, 1, SILENT, (0, 0), None)


def _tasks() -> set[int]:
    try:
        return {int(t) for t in os.listdir("/proc/self/task")}
    except OSError:  # no /proc: late beats go unmarked
        return set()


_delivery_thread: int | None = None  # native id of the engine's delivery thread
_searched = False  # looked for it in this process
_search_lock = threading.Lock()


def _after_fork_in_child() -> None:
    # The delivery thread stayed with the parent; the child's next
    # setCallback starts its own.
    global _delivery_thread, _searched
    _delivery_thread, _searched = None, False


os.register_at_fork(after_in_child=_after_fork_in_child)


def _find_delivery_thread(engine: TaktomatPA, callable: Callable[[int, int], None]) -> None:
    """Sets the callable. The engine starts its one delivery thread at the
    first setCallback in the process: the one thread that appears then, not
    a Python thread, is it. Looked for once per process; where it is not
    found (a callable was set before, or no /proc), late beats go unmarked
    and a warning says so, once."""
    global _delivery_thread, _searched
    with _search_lock:
        if _searched:
            engine.setCallback(callable)
            return
        _searched = True
        before = _tasks()
        engine.setCallback(callable)
        new = _tasks() - before - {t.native_id for t in threading.enumerate()}
        if before and len(new) == 1:
            _delivery_thread = new.pop()
            return
    warnings.warn(
        "practice: the engine's delivery thread was not found (a callable was set "
        "before the first Practice started, another thread started at that moment, "
        "or there is no /proc): late beats and changes go unreported",
        RuntimeWarning,
        stacklevel=3,
    )


class Practice:
    """The callable that plays `program` on `engine` (initialised, not
    playing). `on_beat(beat)` runs at every click of the program, on the
    thread the engine calls from: keep it short (a queue). The state may be
    read from any thread: `now` (a `Beat`, None before the first click),
    `bar`, `bpm`, `note`, `clicks`, `late`, `deferred`, `restarts`, `error`.

    The first 32 clicks are taken from the program when it is made (an
    invalid bar among them raises here). An exception from the program's
    iterator later, or from `on_beat`, ends the program: the engine plays
    silence from the next click, `error` holds the exception, it is raised
    once from that click's callable (the engine reports it as any
    callable's) and `finished` is set."""

    def __init__(
        self,
        engine: TaktomatPA,
        program: Iterable[Bar],
        on_beat: Callable[[Beat], object] | None = None,
    ) -> None:
        self.engine = engine
        self.on_beat = on_beat
        self.now: Beat | None = None
        self.clicks = 0
        self.late: list[LateChange] = []
        # (first late click, first click on time after it; 0 while late)
        self.deferred: list[tuple[int, int]] = []
        # clicks at which the engine started its stream again after a stall
        self.restarts: list[int] = []
        self.error: BaseException | None = None
        self.finished = threading.Event()  # set at the first click past the end
        self._source = _clicks(program)
        self._ahead: deque[_Click] = deque(itertools.islice(self._source, RING))
        self._ring = [c.wave for c in self._ahead]
        self._setting: Timing = (0, 0)
        self._started = False
        self._base = 0  # click k (1-based) plays the engine's slot (k - 1 - base) % 32
        self._last = 0.0  # time of the last call

    @property
    def bar(self) -> int:
        return self.now.bar if self.now else 0

    @property
    def bpm(self) -> float:
        return self.now.bpm if self.now else 0

    @property
    def note(self) -> int:
        return self.now.note if self.now else 0

    def coming(self) -> list[tuple[int, float, int]]:
        """(bar, bpm, note) of the clicks taken from the program and not yet
        played, the next first: the 32 clicks ahead, fewer near the end."""
        return [(c.bar, c.of.bpm, c.of.note) for c in list(self._ahead) if c.of is not None]

    def start(self) -> None:
        """Sets the first click up and starts the metronome. On an engine
        still playing (another Practice's program, say, which this one then
        replaces and which never finishes) the program takes over at the
        click under way instead of position 1; that first click plays the
        wave the engine's slot held."""
        if self._started:
            raise RuntimeError("a Practice plays once; make a new one")
        self._started = True
        first = self._ahead[0]
        self._set_timing(first.setting if first.of is not None else (120, 4))
        self.engine.setClicks(self._ring)
        _find_delivery_thread(self.engine, self)
        self._last = time.monotonic()
        self.engine.startMetronome()

    def wait(self, timeout: float | None = None) -> bool:
        """Until the program has played to its end (or ended on an error,
        see `error`); False on timeout."""
        return self.finished.wait(timeout)

    def __call__(self, position: int, wave: int) -> None:
        if self.finished.is_set():
            return
        late = _delivery_thread is not None and threading.get_native_id() == _delivery_thread
        now = time.monotonic()
        since, self._last = now - self._last, now
        try:
            self._walk(position, wave, late, since)
        except BaseException as exc:
            self.error = exc
            self._ring = [SILENT] * RING
            self.engine.setClicks(self._ring)
            self.finished.set()
            raise

    def _walk(self, position: int, wave: int, late: bool, since: float) -> None:
        expected = (self.clicks - self._base) % RING + 1
        behind = (position - expected) % RING
        if behind and self.clicks == 0:
            # The engine was playing already: its start did not go back to
            # position 1. The program starts at this click.
            click = self._step_at(position, late)
        elif behind and position == 1 and not self._dropped(late, since):
            # The engine started its stream again (a stall): it plays from
            # position 1 again. Go on from this click.
            click = self._step_at(1, late)
            self.restarts.append(self.clicks)
        else:
            # Beats the engine dropped (its queue of late beats overflowed):
            # their clicks played from the ring, the walk catches up.
            for _ in range(behind):
                self._step(late)
            click = self._step(late)
        if click.of is None:
            self.finished.set()
            return
        b = click.of
        self.now = Beat(self.clicks, click.bar, click.position, wave, b.bpm, b.note, late, b.waves)
        if self.on_beat is not None:
            self.on_beat(self.now)

    def _step_at(self, position: int, late: bool) -> _Click:
        """The next click of the program played at the engine's `position`:
        the ring turned so that every click after it finds its wave."""
        self._base = (self.clicks - position + 1) % RING
        click = self._step(late)
        for k, coming in enumerate(self._ahead, self.clicks + 1):
            self._ring[(k - 1 - self._base) % RING] = coming.wave
        self.engine.setClicks(self._ring)
        return click

    def _dropped(self, late: bool, since: float) -> bool:
        """Whether a jump in position can be beats the engine dropped: only a
        late beat follows a drop, and only once its queue of 256 has filled,
        which takes at least that many clicks' time since the last beat."""
        return late and since >= 256 * click_frames(*self._setting) / SAMPLE_RATE * 0.9

    def _step(self, late: bool) -> _Click:
        click = self._ahead.popleft()
        self.clicks += 1
        if late:
            if not self.deferred or self.deferred[-1][1]:
                self.deferred.append((self.clicks, 0))
        elif self.deferred and not self.deferred[-1][1]:
            self.deferred[-1] = (self.deferred[-1][0], self.clicks)
            for change in reversed(self.late):
                if change.by:
                    break
                change.by = self.clicks
        if click.of is not None:
            if click.setting != self._setting:
                self._set_timing(click.setting)
                if late:
                    self.late.append(LateChange(self.clicks, click.bar, *click.setting))
        # The slot this click used comes round again 32 clicks on.
        coming = next(self._source)
        self._ahead.append(coming)
        slot = (self.clicks - 1 - self._base) % RING
        if self._ring[slot] != coming.wave:
            self._ring[slot] = coming.wave
            self.engine.setClicks(self._ring)
        return click

    def _set_timing(self, setting: Timing) -> None:
        bpm, note = setting
        old_bpm, old_note = self._setting
        # Two calls: on the delivery thread the renderer may see the period
        # between them; take the order whose passing period is the longer.
        if not old_note:
            # The first setting, maybe over clicks the engine plays at one this
            # program never saw: through note value 1, every period passed is
            # at least the old one or the new one, never a shorter one that
            # would click early (74/5 to 187/2 passed 187/5's 12321 frames).
            self.engine.setDivision(1)
            self.engine.setBPM(bpm)
            if note != 1:
                self.engine.setDivision(note)
        elif click_frames(bpm, old_note) < click_frames(old_bpm or bpm, note):
            self._apply_note(note)
            self._apply_bpm(bpm)
        else:
            self._apply_bpm(bpm)
            self._apply_note(note)
        self._setting = setting

    def _apply_bpm(self, bpm: int) -> None:
        if bpm != self._setting[0]:
            self.engine.setBPM(bpm)

    def _apply_note(self, note: int) -> None:
        if note != self._setting[1]:
            self.engine.setDivision(note)


# Builders: lists of bars. Transforms: take any iterable of bars (an endless
# one too) and give an iterator.


def tempo_trainer(
    start: float,
    step: float,
    every: int,
    ceiling: float,
    *,
    note: int = 4,
    pattern: Sequence[int] = (ACCENT, NORMAL, NORMAL, NORMAL),
    down: bool = False,
) -> list[Bar]:
    """`start` bpm, `step` more every `every` bars, up to `ceiling` (held
    `every` bars); with `down`, back again to `start`. Tempos may be floats
    (a step of 0.5 bpm)."""
    if not step > 0 or every < 1:
        raise ValueError("step is more than 0 and every at least 1")
    if ceiling < start:
        raise ValueError(f"ceiling {ceiling} is below the start {start}")
    # each tempo reckoned from the start, not summed: no drift of the floats
    first, by = fine_tempo.exact(start), fine_tempo.exact(step)
    steps = math.ceil((fine_tempo.exact(ceiling) - first) / by)
    tempos = [_plain(first + i * by) for i in range(steps)] + [ceiling]
    if down:
        tempos += tempos[-2::-1]
    return [Bar(t, note, tuple(pattern)) for t in tempos for _ in range(every)]


def _plain(tempo: Fraction) -> float:
    # a whole tempo stays an int
    return int(tempo) if tempo.denominator == 1 else float(tempo)


def gap(program: Iterable[Bar], heard: int, silent: int) -> Iterator[Bar]:
    """`heard` bars played, then `silent` bars of silence, in turn."""
    if heard < 1 or silent < 0:
        raise ValueError("heard is at least 1, silent at least 0")
    return _gap(program, heard, silent)


def _gap(program: Iterable[Bar], heard: int, silent: int) -> Iterator[Bar]:
    for i, bar in enumerate(program):
        if i % (heard + silent) >= heard:
            yield Bar(bar.bpm, bar.note, bar.pattern, False, bar.timing)
        else:
            yield bar


def drop_beats(program: Iterable[Bar], share: float, seed: int) -> Iterator[Bar]:
    """Each click muted with probability `share`, drawn from `seed`."""
    if not 0.0 <= share <= 1.0:
        raise ValueError(f"share {share}: must be 0-1")
    return _drop_beats(program, share, random.Random(seed))


def _drop_beats(program: Iterable[Bar], share: float, rng: random.Random) -> Iterator[Bar]:
    for bar in program:
        pattern = tuple(SILENT if rng.random() < share else w for w in bar.pattern)
        yield Bar(bar.bpm, bar.note, pattern, bar.heard, bar.timing)


def count_in(program: Iterable[Bar], bars: int = 1, wave: int = COUNT_IN) -> Iterator[Bar]:
    """`bars` bars of the first bar's tempo and length in `wave` alone: every
    click of the first bar counted in, its subdivision heard too (a bar of
    sixteenths, sixteen count-in clicks)."""
    if bars < 0 or not 0 <= wave <= 255:
        raise ValueError("a count-in of 0 bars or more, in a wave id 0-255")
    return _count_in(iter(program), bars, wave)


def _count_in(it: Iterator[Bar], bars: int, wave: int) -> Iterator[Bar]:
    first = next(it, None)
    if first is None:
        return
    for _ in range(bars):
        yield Bar(first.bpm, first.note, (wave,) * len(first.pattern))
    yield first
    yield from it


class Section(NamedTuple):
    """One part of a song."""

    bpm: float
    note: int
    pattern: tuple[int, ...]
    bars: int


def sections(parts: Iterable[Section]) -> list[Bar]:
    """The parts one after another; a set list is the songs' parts in turn."""
    out: list[Bar] = []
    for part in parts:
        if part.bars < 1:
            raise ValueError(f"a part of {part.bars} bars")
        out += [Bar(part.bpm, part.note, tuple(part.pattern))] * part.bars
    return out


def read_sections(text: str) -> list[Section]:
    """One part per line, `BPM NOTE PATTERN BARS` (pattern comma-separated:
    2 accent, 1 normal, 0 silent), e.g. `120 4 2,1,1,1 8`; `#` starts a
    comment. The values are checked as the demo's options are."""
    from . import checks  # the options' own checks; it imports this module's wave ids

    parts = []
    for n, line in enumerate(text.splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        fields = line.split()
        try:
            if len(fields) != 4:
                raise ValueError("expected BPM NOTE PATTERN BARS")
            part = Section(
                checks.tempo(fields[0]),
                checks.note_value(fields[1]),
                tuple(checks.pattern(fields[2])),
                checks.whole("bars", fields[3], 1),
            )
        except ValueError as exc:
            raise ValueError(f"line {n}: {line!r}: {exc}") from None
        parts.append(part)
    if not parts:
        raise ValueError("no parts")
    return parts


@functools.lru_cache(maxsize=256)  # a swung program asks at every bar, in the callable
def swing_timing(bpm: float, long: int, short: int) -> tuple[Timing, Timing]:
    """The engine settings of a swung pair of eighths at `bpm` (quarter
    notes), long:short. 2:1 is (3*bpm, 2), (3*bpm, 4); other ratios the
    settings nearest in frames."""
    if long < 1 or short < 1:
        raise ValueError("long and short are at least 1")
    if long == 2 * short and 3 * bpm <= 65535 and float(3 * bpm).is_integer():
        return (int(3 * bpm), 2), (int(3 * bpm), 4)
    quarter = 60.0 / bpm * SAMPLE_RATE
    return (
        _nearest(quarter * long / (long + short)),
        _nearest(quarter * short / (long + short)),
    )


def _nearest(frames: float) -> Timing:
    best: tuple[float, Timing] = (math.inf, (0, 0))
    for note in range(1, 256):
        exact = 240.0 * SAMPLE_RATE / (note * frames)
        for bpm in {math.floor(exact), math.ceil(exact)}:
            if 1 <= bpm <= 65535:
                best = min(best, (abs(click_frames(bpm, note) - frames), (bpm, note)))
    return best[1]


def swing(program: Iterable[Bar], long: int = 2, short: int = 1) -> Iterator[Bar]:
    """Eighth-note bars swung long:short (odd positions long); bars of other
    note values unchanged."""
    if long < 1 or short < 1:
        raise ValueError("long and short are at least 1")
    return _swing(program, long, short)


def _swing(program: Iterable[Bar], long: int, short: int) -> Iterator[Bar]:
    for bar in program:
        if bar.note == 8:
            yield Bar(bar.bpm, 8, bar.pattern, bar.heard, swing_timing(bar.bpm, long, short))
        else:
            yield bar


def polyrhythm(
    first: int,
    second: int,
    bpm: float,
    *,
    bars: int,
    note: int = 4,
    waves: tuple[int, int, int] = (NORMAL, SECOND, ACCENT),
) -> list[Bar]:
    """`first` against `second` in a bar of `first` beats of `note` at `bpm`,
    on their common grid; `waves`: first only, second only, both. Each Bar is
    the grid: its `note` (and `Beat.note`) the grid's note value; where that
    would pass 255, its `bpm` (and `Beat.bpm`) is the grid's tempo instead."""
    if first < 1 or second < 1:
        raise ValueError("both layers have at least one beat")
    grid = first * second // math.gcd(first, second)
    pattern = []
    for i in range(grid):
        a, b = i % (grid // first) == 0, i % (grid // second) == 0
        pattern.append(waves[2] if a and b else waves[0] if a else waves[1] if b else SILENT)
    scale = grid // first
    if note * scale <= 255:
        return [Bar(bpm, note * scale, tuple(pattern))] * bars
    return [Bar(bpm * scale, note, tuple(pattern))] * bars


def timer(
    program: Iterable[Bar], *, minutes: float | None = None, bars: int | None = None
) -> Iterator[Bar]:
    """The program's bars that start within `minutes`, at most `bars` of them."""
    if (minutes is not None and minutes < 0) or (bars is not None and bars < 0):
        raise ValueError("a timer of 0 minutes or bars or more")
    return _timer(program, math.inf if minutes is None else minutes * 60 * SAMPLE_RATE, bars)


def _timer(program: Iterable[Bar], limit: float, bars: int | None) -> Iterator[Bar]:
    at = 0.0
    for i, bar in enumerate(program):
        if (bars is not None and i >= bars) or at >= limit:
            return
        yield bar
        at += bar.frames()


__all__ = [
    "ACCENT",
    "COUNT_IN",
    "NORMAL",
    "SECOND",
    "SILENT",
    "SUBDIVISION",
    "Bar",
    "Beat",
    "LateChange",
    "Practice",
    "Section",
    "click_frames",
    "count_in",
    "drop_beats",
    "gap",
    "polyrhythm",
    "read_sections",
    "sections",
    "swing",
    "swing_timing",
    "tempo_trainer",
    "timer",
]
