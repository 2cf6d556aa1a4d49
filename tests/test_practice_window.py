"""The window while a program plays, on a virtual screen: what it says of
the program, the fields the program overrides, and its field checks."""

import json
import re
import subprocess
import time

import numpy as np
import pytest
from test_audio_output import FILE_DEVICE, NO_DEVICE
from test_examples import display, needs_plain_helpers, window  # noqa: F401  (fixtures)

from taktomat_practice import sounds

SONG = "# two parts\n120 4 2,1,1,1 1\n150 4 2,1,1 2\n"


@needs_plain_helpers  # paced by the virtual output's JACK server
def test_window_shows_the_part_the_next_change_and_the_time(tmp_path, window):  # noqa: F811
    song = tmp_path / "song.txt"
    song.write_text(SONG)
    w = window(NO_DEVICE, "--sections", str(song), "--minutes", "0.2")
    w.key("space")
    said = w.wait_for("program", lambda r: any("part 2 of 2, bar 2" in x["program"] for x in r))
    w.screenshot()
    w.wait_for("status", lambda r: "end" in r[-1]["status"])
    w.quit()
    texts = [r["program"] for r in said]
    time = r" · \d:\d\d played · \d:\d\d left"
    assert re.fullmatch(r"part 1 of 2, bar 1 of 1 · next 150 bpm at bar 2" + time, texts[0])
    assert any(re.fullmatch(r"part 2 of 2, bar 1 of 2" + time, t) for t in texts), texts
    # the time left counts down from the 12 s set
    clocks = [re.search(r"(\d+):(\d\d) left$", t).groups() for t in texts]
    left = [int(m) * 60 + int(s) for m, s in clocks]
    assert left[0] in (11, 12) and left == sorted(left, reverse=True)
    # the tempo and note fields greyed while it plays, showing what plays, the user's after
    assert [r["fields held"] for r in w.records("fields held")] == [True, False]
    assert [r["fields show"] for r in w.records("fields show")] == [[120, "1/4"], [150, "1/4"]]
    assert w.records("counts")[-1]["counts"] == "bar – · 100 bpm · 1/4"


@pytest.mark.parametrize(
    "args, change, said",
    [
        # the file is read at each start: one spoilt since is refused then
        (["--sections", "SONG"], "song", "Not started: sections file SONG: line 1: '120 4 2,1,11"),
        (["--note", "8", "--swing", "2:1"], "note", "Not started: swing swings eighth notes"),
    ],
)
def test_window_refuses_fields_in_the_words_of_the_options(tmp_path, window, args, change, said):  # noqa: F811
    song = tmp_path / "song.txt"
    song.write_text(SONG)
    args = [str(song) if a == "SONG" else a for a in args]
    w = window(FILE_DEVICE.format(path=tmp_path / "out.raw"), *args)
    if change == "song":
        song.write_text("120 4 2,1,11 4\n")
    else:
        w.click_field("note", "text")
        for key in ["End", *["BackSpace"] * 4, "1", "2", "Escape"]:
            w.key(key)
    w.key("space")
    status = w.wait_for("status", lambda r: "Not started" in r[-1]["status"], seconds=10)
    w.quit()
    assert status[-1]["status"].startswith(said.replace("SONG", str(song)))
    assert not w.records("position")  # nothing played


@pytest.mark.parametrize(
    "args, field, text, said",
    [
        ([], "tempo", "abc", "Not started: tempo 'abc' is not a number (for example 120 or 92.5)"),
        ([], "tempo", "70000", "Not started: tempo 70000 is out of range: it must be 1 to 65535"),
        ([], "count-in", "--1", "Not started: count-in bars '--1' is not a whole number"),
        (
            ["--gap", "2:1"],
            "gap",
            "0",
            "Not started: gap HEARD bars 0 is out of range: it must be 1 or more",
        ),
        (
            ["--trainer", "140:5:4:150"],
            "trainer",
            "0",
            "Not started: trainer STEP 0 is out of range: it must be 0.01 to 65535",
        ),
    ],
)
def test_window_refuses_what_is_typed_in_its_fields(tmp_path, window, args, field, text, said):  # noqa: F811
    w = window(FILE_DEVICE.format(path=tmp_path / "out.raw"), *args)
    w.click_field(field, "text")
    for key in ["End", *["BackSpace"] * 6, *text, "Escape"]:
        w.key({"-": "minus"}.get(key, key))
    w.key("space")
    status = w.wait_for("status", lambda r: "Not started" in r[-1]["status"], seconds=10)
    w.quit()
    assert status[-1]["status"].startswith(said)
    assert not w.records("position")  # nothing played


def orange_box(w):
    """Width and height of the accent light (its colour, lit or its ring) on the screen."""
    w.screenshot()
    text = w.colours("1024x400+0+0")
    points = [
        tuple(map(int, m.groups())) for m in re.finditer(r"^(\d+),(\d+):.*#FF9F1C", text, re.M)
    ]
    xs, ys = [p[0] for p in points], [p[1] for p in points]
    return max(xs) - min(xs) + 1, max(ys) - min(ys) + 1


def test_window_lights_grow_with_the_window(tmp_path, window):  # noqa: F811
    w = window(FILE_DEVICE.format(path=tmp_path / "out.raw"), "--pattern", "2,1,1")
    small = orange_box(w)
    subprocess.run(
        ["xdotool", "search", "--name", "^taktomat$", "windowsize", "1000", "1000"],
        env=w.tools,
        check=True,
        timeout=10,
    )
    time.sleep(1.0)
    large = orange_box(w)
    w.quit()
    assert 38 <= small[0] <= 44 and abs(small[0] - small[1]) <= 2, small
    # three lights across 1000 px, and the canvas taller: larger, still round
    assert large[0] > 2 * small[0] and abs(large[0] - large[1]) <= 2, large


@needs_plain_helpers  # paced by the virtual output's JACK server
def test_full_screen_flash_shows_each_click_and_escape_leaves_it(tmp_path, window):  # noqa: F811
    w = window(NO_DEVICE, "--bpm", "60", "--pattern", "2")
    w.key("space")
    w.key("f")
    w.wait_for("flash", len)
    colours = []
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and "#FF9F1C" not in colours:
        w.screenshot()
        # a corner and the middle of the screen, both the flash's colour
        colours = [
            re.search(r"#[0-9A-F]{6}", w.colours(f"1x1+{x}+{y}")).group()
            for x, y in [(5, 5), (512, 384)]
        ]
    assert colours == ["#FF9F1C", "#FF9F1C"], colours  # the accent's colour, lit
    w.key("Escape")  # leaves the flash, not the window
    assert [r["flash"] for r in w.wait_for("flash", lambda r: len(r) >= 2)] == [True, False]
    time.sleep(0.5)
    assert w.app.poll() is None
    assert len(w.records("position")) >= 1
    w.quit()


@pytest.mark.parametrize(
    "args, clicks, counts",
    [
        (["--bpm", "240", "--pattern", "2,1", "--subdivide", "3"], 6, "240 bpm · 1/12"),
        (["--bpm", "240", "--poly", "3:2"], 6, "240 bpm · 1/8"),
        (["--bpm", "240", "--drop", "0.5", "--seed", "3"], 4, "240 bpm · 1/4"),
    ],
)
def test_window_plays_every_program_of_the_demo(tmp_path, window, args, clicks, counts):  # noqa: F811
    w = window(FILE_DEVICE.format(path=tmp_path / "out.raw"), *args)
    w.key("space")
    played = w.wait_for("position", lambda r: len(r) >= 3 * clicks)
    shown = w.wait_for("counts", lambda r: counts in r[-1]["counts"], seconds=5)
    w.quit()
    # a bar of `clicks` positions, the bars counted
    assert [r["position"] for r in played] == [i % clicks + 1 for i in range(len(played))]
    assert counts in shown[-1]["counts"]


@needs_plain_helpers  # paced by the virtual output's JACK server
def test_window_trainer_comes_back_down_and_ends(tmp_path, window):  # noqa: F811
    w = window(NO_DEVICE, "--trainer", "240:60:1:300", "--down", "--pattern", "2,1")
    w.key("space")
    w.wait_for("status", lambda r: "end" in r[-1]["status"])
    w.quit()
    shown = [(r["bar"], r["bpm"]) for r in w.records("position")]
    assert shown == [(bar, bpm) for bar, bpm in enumerate([240, 300, 240], 1) for _ in (1, 2)]
    assert w.records("status")[-1] == {"status": "The program has played to its end: 3 bars."}


def test_window_plays_the_sounds_and_volumes_chosen(tmp_path, window):  # noqa: F811
    raw = tmp_path / "out.raw"
    args = ["--bpm", "240", "--pattern", "2,1", "--sound", "accent=cowbell:50", "--volume", "80"]
    args += ["--sound", "beat=clave-high"]
    w = window(FILE_DEVICE.format(path=raw), *args)
    w.key("space")
    w.wait_for("position", lambda r: len(r) >= 4)
    w.quit()
    out = np.fromfile(raw, dtype=np.float32)
    at = int(np.flatnonzero(out)[0]) - 1  # the kit's sounds start from 0
    period = 12000  # 240 bpm
    for k, (name, volume) in enumerate([("cowbell", 50), ("clave-high", 100)]):
        expected = np.float32(np.array(sounds.samples(name)) * (volume / 100 * 0.8))
        got = out[at + k * period : at + k * period + len(expected)]
        assert np.array_equal(got, expected), name


def test_window_logs_its_session_and_shows_the_log(tmp_path, window):  # noqa: F811
    data = tmp_path / "data"
    w = window(
        FILE_DEVICE.format(path=tmp_path / "out.raw"),
        "--bpm",
        "240",
        "--pattern",
        "2,1",
        env={"XDG_DATA_HOME": str(data)},
    )
    w.key("space")
    w.wait_for("position", lambda r: len(r) >= 8)
    w.key("space")  # stopped: the session logged
    w.wait_for("logged", len)
    w.key("l")
    shown = w.wait_for("log shown", len)
    time.sleep(0.5)
    w.screenshot()
    w.key("Escape")  # the log's window
    w.quit()
    lines = (data / "taktomat" / "practice-log.jsonl").read_text().splitlines()
    assert len(lines) == 1
    record = json.loads(lines[0])
    assert (record["program"], record["tempo_min"], record["tempo_max"]) == ("metronome", 240, 240)
    # the minutes: at least the clicks the window showed, 0.25 s each
    assert record["minutes"] >= len(w.records("position")) * 0.25 / 60 - 0.001
    assert shown[0]["log shown"] == str(data / "taktomat" / "log.png")
    assert "metronome" in shown[0]["table"].splitlines()[1]
