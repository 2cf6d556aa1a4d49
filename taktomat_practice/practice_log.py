"""The practice log: one line of JSON per session, appended to
$XDG_DATA_HOME/taktomat/practice-log.jsonl (~/.local/share by default):

    {"format": 1, "date": "2026-12-26", "started": "2026-12-26T09:30:00",
     "minutes": 12.5, "program": "trainer", "tempo_min": 100, "tempo_max": 140}

`taktomat log` shows the last weeks as a table, and draws minutes per day
and the highest tempo reached per day (of one program, or all) as a PNG,
made here with no plotting library."""

from __future__ import annotations

import datetime as dt
import json
import math
import os
import struct
import sys
import zlib
from collections.abc import Iterable
from dataclasses import dataclass
from pathlib import Path

FORMAT = 1


def data_dir() -> Path:
    default = os.path.join(os.path.expanduser("~"), ".local", "share")
    return Path(os.environ.get("XDG_DATA_HOME") or default) / "taktomat"


def log_file() -> Path:
    return data_dir() / "practice-log.jsonl"


@dataclass(frozen=True)
class Session:
    started: dt.datetime
    minutes: float
    program: str
    tempo_min: float  # whole tempos as ints, 92.5 as itself
    tempo_max: float

    @property
    def date(self) -> dt.date:
        return self.started.date()


def append(session: Session, path: Path | None = None) -> Path:
    """One line added at the end; the lines before are never rewritten."""
    path = log_file() if path is None else path
    path.parent.mkdir(parents=True, exist_ok=True)
    record = {
        "format": FORMAT,
        "date": session.date.isoformat(),
        "started": session.started.isoformat(timespec="seconds"),
        "minutes": round(session.minutes, 3),
        "program": session.program,
        "tempo_min": session.tempo_min,
        "tempo_max": session.tempo_max,
    }
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(record) + "\n")
    return path


def read(path: Path | None = None) -> tuple[list[Session], int]:
    """The sessions, and how many lines could not be read (kept, skipped)."""
    path = log_file() if path is None else path
    try:
        lines = path.read_text(encoding="utf-8", errors="replace").splitlines()
    except FileNotFoundError:
        return [], 0
    sessions, bad = [], 0
    for line in lines:
        if not line.strip():
            continue
        try:
            r = json.loads(line)
            minutes = float(r["minutes"])
            if not math.isfinite(minutes) or minutes < 0:  # JSON's NaN, Infinity, 1e400
                raise ValueError(f"not minutes: {minutes}")
            sessions.append(
                Session(
                    dt.datetime.fromisoformat(r["started"]),
                    minutes,
                    str(r["program"]),
                    _tempo(r["tempo_min"]),
                    _tempo(r["tempo_max"]),
                )
            )
        except (ValueError, KeyError, TypeError):
            bad += 1
    return sessions, bad


def _tempo(value: object) -> float:
    if not isinstance(value, (int, float, str)) or isinstance(value, bool):
        raise TypeError(f"not a tempo: {value!r}")
    number = float(value)
    if not math.isfinite(number) or number < 0:
        raise ValueError(f"not a tempo: {value!r}")
    return int(number) if number.is_integer() else number


@dataclass(frozen=True)
class Day:
    date: dt.date
    minutes: float
    tempo: float  # the highest reached, 0 on a day without the program
    programs: tuple[str, ...]


def days(
    sessions: Iterable[Session], weeks: int, today: dt.date, program: str | None = None
) -> list[Day]:
    """Every day of the last `weeks` weeks up to `today`, oldest first."""
    first = today - dt.timedelta(days=7 * weeks - 1)
    out = []
    chosen = [s for s in sessions if first <= s.date <= today]
    for k in range(7 * weeks):
        date = first + dt.timedelta(days=k)
        that = [s for s in chosen if s.date == date]
        tempos = [s.tempo_max for s in that if program is None or s.program == program]
        out.append(
            Day(
                date,
                sum(s.minutes for s in that),
                max(tempos, default=0),
                tuple(sorted({s.program for s in that})),
            )
        )
    return out


def table(rows: list[Day]) -> str:
    lines = [f"{'date':<12}{'minutes':>8}{'top bpm':>9}  programs"]
    for d in rows:
        if d.minutes:
            tempo = f"{d.tempo:g}" if d.tempo else "-"
            lines.append(
                f"{d.date.isoformat():<12}{d.minutes:>8.1f}{tempo:>9}  {', '.join(d.programs)}"
            )
    total = sum(d.minutes for d in rows)
    lines.append(f"{'total':<12}{total:>8.1f}")
    return "\n".join(lines)


# The picture: two panels one above the other, one column per day, oldest at
# the left; the top panel the highest tempo of the day (a dot), the bottom
# the minutes (a bar); each panel's scale from 0 to its rounded-up top, which
# is written at its top left.
WIDTH, PANEL, MARGIN = 640, 200, 40
MAX_WEEKS = (WIDTH - 2 * MARGIN) // 7  # a column of at least a pixel a day
BACKGROUND = (255, 255, 255)
AXIS = (0, 0, 0)
TEMPO = (200, 40, 40)
MINUTES = (40, 90, 200)
# 3x5 digits, a row of three bits per line
_DIGITS = {
    "0": "111101101101111", "1": "010110010010111", "2": "111001111100111",
    "3": "111001111001111", "4": "101101111001001", "5": "111100111001111",
    "6": "111100111101111", "7": "111001001001001", "8": "111101111101111",
    "9": "111101111001111",
}  # fmt: skip


def top_of_scale(value: float) -> int:
    """The scale's top: 1, 2 or 5 times a power of ten, at least `value`."""
    if value <= 1:
        return 1
    power = 10 ** math.floor(math.log10(value))
    return next(int(k * power) for k in (1, 2, 5, 10) if k * power >= value)


def plot(rows: list[Day], path: Path) -> Path:
    """Writes the picture of `rows` as a PNG."""
    height = 2 * PANEL + 3 * MARGIN
    pixels = [[BACKGROUND] * WIDTH for _ in range(height)]

    def box(x0: int, y0: int, x1: int, y1: int, colour: tuple[int, int, int]) -> None:
        for y in range(max(0, y0), min(height, y1)):
            row = pixels[y]
            for x in range(max(0, x0), min(WIDTH, x1)):
                row[x] = colour

    def number(x: int, y: int, value: int) -> None:
        for i, ch in enumerate(str(value)):
            for r in range(5):
                for c in range(3):
                    if _DIGITS[ch][3 * r + c] == "1":
                        box(
                            x + 8 * i + 2 * c, y + 2 * r, x + 8 * i + 2 * c + 2, y + 2 * r + 2, AXIS
                        )

    step = (WIDTH - 2 * MARGIN) // max(len(rows), 1)
    panels: list[tuple[int, list[float], tuple[int, int, int], bool]] = [
        (MARGIN, [float(d.tempo) for d in rows], TEMPO, True),
        (2 * MARGIN + PANEL, [d.minutes for d in rows], MINUTES, False),
    ]
    for top, values, colour, dots in panels:
        scale = top_of_scale(max(values, default=0))
        bottom = top + PANEL
        box(MARGIN - 2, top, MARGIN, bottom + 2, AXIS)  # the value axis
        box(MARGIN - 2, bottom, WIDTH - MARGIN, bottom + 2, AXIS)  # the days
        number(2, top, scale)
        for k, value in enumerate(values):
            if not value:
                continue
            h = round(value / scale * PANEL)
            x = MARGIN + k * step + step // 4
            if dots:
                box(x, bottom - h - 2, x + max(step // 2, 2), bottom - h + 2, colour)
            else:
                box(x, bottom - h, x + max(step // 2, 2), bottom, colour)
    raw = b"".join(b"\x00" + bytes(v for p in row for v in p) for row in pixels)

    def chunk(kind: bytes, data: bytes) -> bytes:
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", WIDTH, height, 8, 2, 0, 0, 0)
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
    png += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(png)
    return path


def main(argv: list[str]) -> int:
    """`taktomat log`: the table, and the picture written to a file."""
    import argparse

    p = argparse.ArgumentParser(prog="taktomat log", description="What was practised.")
    p.add_argument(
        "--weeks", default="4", help=f"how many weeks back, 1 to {MAX_WEEKS} (default 4)"
    )
    p.add_argument("--program", help="the tempo of this program only (e.g. trainer)")
    p.add_argument(
        "--plot", metavar="FILE", help=f"the picture's file (default {data_dir() / 'log.png'})"
    )
    args = p.parse_args(argv)
    from . import checks

    try:
        weeks = checks.whole("--weeks", args.weeks, 1, MAX_WEEKS)
    except ValueError as exc:
        p.error(str(exc))
    sessions, bad = read()
    unreadable = f"({bad} line(s) of {log_file()} could not be read; they are kept)"
    if not sessions:
        print(f"No practice sessions logged yet (in {log_file()}): nothing to draw")
        if bad:
            print(unreadable)
        return 0
    rows = days(sessions, weeks, dt.date.today(), args.program)
    print(table(rows))
    if bad:
        print(unreadable)
    target = Path(args.plot) if args.plot else data_dir() / "log.png"
    try:
        picture = plot(rows, target)
    except OSError as exc:
        reason = exc.strerror or str(exc)
        if exc.filename is not None and str(exc.filename) != str(target):
            reason += f": {exc.filename}"  # a folder on the way
        print(
            f"taktomat log: the picture could not be written to {target}: {reason}", file=sys.stderr
        )
        return 1
    print(f"Minutes and tempo per day drawn in {picture}")
    return 0
