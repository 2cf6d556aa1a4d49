"""The practice log: a session appended per run of the demo, and `taktomat
log`'s table and picture, the picture read back with ImageMagick and its
bars and dots measured against the sessions."""

import datetime as dt
import json
import math
import shutil
import struct
import subprocess
import sys
import zlib

import numpy as np
import pytest
from test_examples import DEMO, FILE_DEVICE, env_with

from taktomat_practice import practice_log


def run(tmp_path, args):
    raw = tmp_path / "out.raw"
    env = env_with(tmp_path, FILE_DEVICE.format(path=raw))
    env["XDG_DATA_HOME"] = str(tmp_path / "data")
    return subprocess.run(
        [sys.executable, *DEMO, *args],
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
        stdin=subprocess.DEVNULL,
    )


def test_each_run_appends_its_session(tmp_path):
    runs = [
        (["--trainer", "500:100:1:700", "--down", "--pattern", "2,1"], "trainer", 500, 700),
        (
            ["--bpm", "600", "--pattern", "2,1", "--bars", "2", "--count-in", "1"],
            "metronome",
            600,
            600,
        ),
    ]
    # the time played, count-in included, in the engine's periods
    played = [[500, 600, 700, 600, 500] * 2, [600] * 6]
    for args, *_ in runs:
        proc = run(tmp_path, args)
        assert proc.returncode == 0, proc.stderr
    lines = (tmp_path / "data" / "taktomat" / "practice-log.jsonl").read_text().splitlines()
    assert len(lines) == len(runs)  # appended, the first kept
    for line, (_, program, low, high), tempos in zip(lines, runs, played, strict=True):
        record = json.loads(line)
        assert (record["program"], record["tempo_min"], record["tempo_max"]) == (program, low, high)
        assert record["date"] == dt.date.today().isoformat()
        frames = sum(math.ceil(float(np.float32(60) / np.float32(t)) * 48000) for t in tempos)
        assert record["minutes"] == round(frames / 48000 / 60, 3)


TODAY = dt.date.today()
SESSIONS = [  # days ago, minutes, program, top tempo
    (9, 10.0, "trainer", 100),
    (5, 25.0, "trainer", 120),
    (5, 5.0, "metronome", 90),
    (1, 40.0, "trainer", 140),
]


@pytest.mark.skipif(shutil.which("convert") is None, reason="needs ImageMagick's convert")
def test_the_log_table_and_its_picture_follow_the_sessions(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "data"))
    for ago, minutes, program, tempo in SESSIONS:
        started = dt.datetime.combine(TODAY - dt.timedelta(days=ago), dt.time(9, 30))
        practice_log.append(practice_log.Session(started, minutes, program, tempo - 20, tempo))
    with open(practice_log.log_file(), "a") as f:
        f.write("not a session\n")
    picture = tmp_path / "log.png"
    proc = run(tmp_path, ["log", "--weeks", "2", "--program", "trainer", "--plot", str(picture)])
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout.splitlines()
    day = lambda ago: (TODAY - dt.timedelta(days=ago)).isoformat()  # noqa: E731
    assert out[1:5] == [
        f"{day(9):<12}    10.0      100  trainer",
        f"{day(5):<12}    30.0      120  metronome, trainer",
        f"{day(1):<12}    40.0      140  trainer",
        f"{'total':<12}    80.0",
    ]
    assert "1 line(s)" in out[5] and "kept" in out[5]
    assert out[6] == f"Minutes and tempo per day drawn in {picture}"

    size = subprocess.run(
        ["identify", "-format", "%w %h", str(picture)], capture_output=True, text=True, check=True
    ).stdout.split()
    width, height = int(size[0]), int(size[1])
    rgb = subprocess.run(["convert", str(picture), "rgb:-"], capture_output=True, check=True)
    image = np.frombuffer(rgb.stdout, dtype=np.uint8).reshape(height, width, 3)

    def marks(colour):
        """(left x, top y, bottom y) of each run of columns in `colour`."""
        hit = np.all(image == colour, axis=2)
        columns = np.flatnonzero(hit.any(axis=0))
        runs = np.split(columns, np.flatnonzero(np.diff(columns) > 1) + 1)
        found = []
        for run_ in runs:
            rows = np.flatnonzero(hit[:, run_[0]])
            found.append((int(run_[0]), int(rows[0]), int(rows[-1])))
        return found

    bars = marks(practice_log.MINUTES)
    dots = marks(practice_log.TEMPO)
    # one bar a day with practice, one dot a day with the trainer, in date order
    assert len(bars) == 3 and len(dots) == 3
    # 14 days across: the days 9, 5 and 1 ago are 4 days apart
    gaps = [bars[1][0] - bars[0][0], bars[2][0] - bars[1][0]]
    assert gaps[0] == gaps[1] > 0
    assert [d[0] for d in dots] == [b[0] for b in bars]
    # the bars stand on one axis, their heights as the minutes (10, 30, 40)
    assert len({b[2] for b in bars}) == 1
    heights = [b[2] - b[1] + 1 for b in bars]
    assert heights[2] > heights[1] > heights[0]
    for h, minutes in zip(heights, [10, 30, 40], strict=True):
        assert abs(h / heights[2] - minutes / 40) < 0.02
    # the dots' heights above their axis as the tempos (100, 120, 140) on a scale to 200
    centres = [(d[1] + d[2]) / 2 for d in dots]
    rises = [centres[0] - c for c in centres]
    assert rises[1] > 0 and abs(rises[2] / rises[1] - 2) < 0.1


GOOD = {"started": "2026-12-20T09:30:00", "program": "trainer", "tempo_min": 90, "tempo_max": 100}


@pytest.mark.parametrize(
    "line",
    [
        '{"started": "2026-12-20T09:30:00", "minutes": NaN, "program": "m", '
        '"tempo_min": 90, "tempo_max": 100}',
        '{"started": "2026-12-20T09:30:00", "minutes": Infinity, "program": "m", '
        '"tempo_min": 90, "tempo_max": 100}',
        '{"started": "2026-12-20T09:30:00", "minutes": 1e400, "program": "m", '
        '"tempo_min": 90, "tempo_max": 100}',
        json.dumps(dict(GOOD, minutes=-5)),
        json.dumps(dict(GOOD, minutes=5, tempo_max="nan")),
        json.dumps(dict(GOOD, minutes="many")),
    ],
)
def test_a_line_of_no_real_minutes_or_tempo_is_unreadable_and_kept(tmp_path, line):
    log = tmp_path / "log.jsonl"
    log.write_text(json.dumps(dict(GOOD, minutes=12.5)) + "\n" + line + "\n")
    sessions, bad = practice_log.read(log)
    assert [s.minutes for s in sessions] == [12.5] and bad == 1
    assert log.read_text().splitlines()[1] == line


def log_cmd(tmp_path, *args):
    return run(tmp_path, ["log", *args])


def with_a_session(tmp_path):
    log = tmp_path / "data" / "taktomat" / "practice-log.jsonl"
    log.parent.mkdir(parents=True, exist_ok=True)
    log.write_text(json.dumps(dict(GOOD, started=f"{TODAY}T09:00:00", minutes=10)) + "\n")


@pytest.mark.parametrize(
    "where, said",
    [
        ("TMP/dir", "Is a directory"),
        ("TMP/file/x.png", "File exists: TMP/file"),
        ("/dev/full", "No space left on device"),
    ],
)
def test_a_picture_that_cannot_be_written_is_one_clear_line(tmp_path, where, said):
    with_a_session(tmp_path)
    (tmp_path / "dir").mkdir()
    (tmp_path / "file").write_text("a file, not a folder")
    plot = where.replace("TMP", str(tmp_path))
    proc = log_cmd(tmp_path, "--plot", plot)
    assert proc.returncode == 1, proc.stdout
    assert proc.stderr == (
        f"taktomat log: the picture could not be written to {plot}: "
        f"{said.replace('TMP', str(tmp_path))}\n"
    )


def test_with_no_sessions_the_log_says_so_and_writes_nothing(tmp_path):
    proc = log_cmd(tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("No practice sessions logged yet")
    assert not (tmp_path / "data" / "taktomat").exists()


@pytest.mark.parametrize(
    "weeks, said",
    [
        ("0", "--weeks 0 is out of range: it must be 1 to 80"),
        ("81", "--weeks 81 is out of range: it must be 1 to 80"),
        ("x", "--weeks 'x' is not a whole number"),
    ],
)
def test_weeks_the_picture_cannot_draw_are_refused(tmp_path, weeks, said):
    with_a_session(tmp_path)
    proc = log_cmd(tmp_path, "--weeks", weeks)
    assert proc.returncode == 2
    assert proc.stderr.splitlines()[-1].endswith(said), proc.stderr


def minutes_columns(png):
    """The columns of the minutes' colour in a row just above the days' axis,
    read from the picture's one IDAT chunk (filter 0 on every row)."""
    at = png.index(b"IDAT")
    (n,) = struct.unpack(">I", png[at - 4 : at])
    raw = zlib.decompress(png[at + 4 : at + 4 + n])
    stride = 3 * practice_log.WIDTH + 1
    y = 2 * practice_log.MARGIN + 2 * practice_log.PANEL - 1
    row = raw[y * stride + 1 : (y + 1) * stride]
    colour = bytes(practice_log.MINUTES)
    return [x for x in range(practice_log.WIDTH) if row[3 * x : 3 * x + 3] == colour]


def test_the_most_weeks_drawn_give_the_first_and_last_day_their_own_columns(tmp_path):
    weeks = practice_log.MAX_WEEKS
    first = TODAY - dt.timedelta(days=7 * weeks - 1)
    sessions = [
        practice_log.Session(dt.datetime.combine(d, dt.time(9)), 30, "m", 100, 120)
        for d in (first, TODAY)
    ]
    png = practice_log.plot(practice_log.days(sessions, weeks, TODAY), tmp_path / "x.png")
    columns = minutes_columns(png.read_bytes())
    assert columns and columns[-1] - columns[0] > practice_log.WIDTH // 2, columns
