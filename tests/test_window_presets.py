"""The window's presets and set lists, on a virtual screen: kept in the
demo's file and read back by the demo's code, recalled into the fields, a set
list played part by part; a file that cannot be used said and kept. And the
window's start-up options, read by the demo's checks in its words."""

import fcntl
import json
import os
import re
import signal
import struct
import termios
import threading
import time

import numpy as np
import pytest
from test_audio_output import FILE_DEVICE, NO_DEVICE
from test_examples import display, needs_plain_helpers, window  # noqa: F401  (fixtures)

from taktomat_practice import demo, fine_tempo, practice, presets, sounds
from taktomat_practice import window as window_app
from taktomat_practice.practice import ACCENT, NORMAL, SILENT


def presets_file(tmp_path):
    return tmp_path / "config" / "taktomat" / "presets.json"  # the Window's XDG_CONFIG_HOME


def keep(tmp_path, data):
    path = presets_file(tmp_path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(data))
    return path


def type_into(w, field, text):
    """The field emptied, `text` typed, the keys given back (Escape)."""
    w.click_field(field, "text")
    names = {"-": "minus", ".": "period", ":": "colon"}
    for key in ["End", *["BackSpace"] * 12, *text]:
        w.key(names.get(key, key))


def press(w, button):
    x, y, width, height = w.wait_for("fields", len)[0]["fields"][button]
    w.click(x + width // 2, y + height // 2)


def test_a_preset_saved_in_the_window_is_read_back_by_the_demo(tmp_path, window):  # noqa: F811
    args = ["--bpm", "132", "--note", "12", "--pattern", "2,1,0", "--gap", "3:1"]
    args += ["--sound", "beat=rim:50", "--sound", "count-in=clave", "--volume", "80"]
    w = window(FILE_DEVICE.format(path=tmp_path / "out.raw"), *args, "--count-in", "1")
    type_into(w, "tempo", "144.5")  # the field as it is now, not as it started
    w.key("Escape")
    type_into(w, "preset", "fast")
    press(w, "save preset")
    w.wait_for("saved", len)
    w.quit()
    path = presets_file(tmp_path)
    assert w.records("status")[-1]["status"] == f"Saved preset fast in {path}"
    store = presets.read(path)
    played = demo.read_options(presets.argv(presets.preset(store, "fast")))
    assert (played.bpm, played.note, played.ids) == (144.5, 12, [ACCENT, NORMAL, SILENT])
    assert (played.gap, played.count_in, played.volume) == ((3, 1), 1, 80)
    # the layers with fields and the one without, both kept
    assert played.voices["beat"] == sounds.Voice("rim", 50)
    assert played.voices["count-in"] == sounds.Voice("clave", 100)
    assert played.voices["sub"] == sounds.DEFAULT_VOICES["sub"]


@needs_plain_helpers  # paced by the virtual output's JACK server
def test_a_trainer_saved_while_it_plays_is_the_users_not_the_tempo_reached(tmp_path, window):  # noqa: F811
    w = window(NO_DEVICE, "--trainer", "200:100:1:600", "--down", "--pattern", "2,1")
    w.key("space")
    w.wait_for("fields show", lambda r: r and r[-1]["fields show"][0] >= 400)
    type_into(w, "preset", "climb")
    press(w, "save preset")
    w.wait_for("saved", len)
    w.quit()
    played = demo.read_options(
        presets.argv(presets.preset(presets.read(presets_file(tmp_path)), "climb"))
    )
    assert (played.trainer, played.down, played.note) == ((200, 100, 1, 600), True, 4)


def test_a_preset_recalled_sets_the_fields_and_plays_them(tmp_path, window):  # noqa: F811
    slow = {"bpm": "90", "note": "8", "pattern": "2,1,1", "subdivide": "2"}
    slow.update(sound=["sub=hihat:40"], volume="70")
    keep(tmp_path, {"format": 2, "presets": {"slow": slow, "other": {"bpm": "60"}}})
    raw = tmp_path / "out.raw"
    data = tmp_path / "data"
    args = ["--bpm", "240", "--gap", "1:1"]
    w = window(FILE_DEVICE.format(path=raw), *args, env={"XDG_DATA_HOME": str(data)})
    type_into(w, "preset", "slow")
    w.key("Return")
    recalled = w.wait_for("recalled", len)
    w.key("space")
    played = w.wait_for("position", lambda r: len(r) >= 12)
    counts = w.wait_for("counts", lambda r: "90 bpm" in r[-1]["counts"], seconds=5)
    w.screenshot()
    w.key("space")
    w.wait_for("logged", len)
    w.quit()
    logged = json.loads((data / "taktomat" / "practice-log.jsonl").read_text())
    assert logged["program"] == "preset slow"  # as the demo logs --preset slow
    setting = recalled[0]["setting"]
    # as the preset says, and the gap of the start-up options gone with the rest
    assert {k: v for k, v in setting.items() if k != "sound"} == {
        k: v for k, v in slow.items() if k != "sound"
    }, setting
    assert "sub=hihat:40" in setting["sound"]
    assert counts[-1]["counts"].endswith("90 bpm · 1/16")  # eighths, two clicks each
    assert [r["position"] for r in played[:12]] == [i % 6 + 1 for i in range(12)]
    out = np.fromfile(raw, dtype=np.float32)
    lead = int(np.flatnonzero(sounds.samples("tone-high"))[0])  # the accent's first sounding
    at = int(np.flatnonzero(out)[0]) - lead
    period = practice.click_frames(90, 16)
    for k, name, volume in [(0, "tone-high", 100), (1, "hihat", 40), (2, "tone", 100)]:
        expected = np.float32(np.array(sounds.samples(name)) * (volume / 100 * 0.7))
        got = out[at + k * period : at + k * period + len(expected)]
        assert np.array_equal(got, expected), name


@pytest.mark.parametrize(
    "name, said",
    [
        ("nosuch", "Not recalled: no preset called 'nosuch' (there are: bad, good)"),
        (
            "bad",
            "Not recalled: preset 'bad': argument --bpm: tempo 0 is out of range: "
            "it must be 1 to 65535",
        ),
        (
            "good",  # its options together are what the demo refuses
            "Not recalled: preset 'good': --seed goes with --drop (it picks the clicks left out)",
        ),
    ],
)
def test_a_preset_that_does_not_play_changes_nothing(tmp_path, window, name, said):  # noqa: F811
    store = {"bad": {"bpm": "0"}, "good": {"bpm": "60", "seed": "3"}}
    keep(tmp_path, {"format": 2, "presets": store})
    w = window(FILE_DEVICE.format(path=tmp_path / "out.raw"), "--bpm", "240")
    type_into(w, "preset", name)
    w.key("Return")
    status = w.wait_for("status", lambda r: "Not recalled" in r[-1]["status"], seconds=10)
    w.key("space")
    w.wait_for("position", lambda r: len(r) >= 8)
    w.quit()
    assert status[-1]["status"] == said
    # the tempo and note the window started with (the file device plays unpaced: bars fly)
    played = [r["counts"] for r in w.records("counts") if not r["counts"].startswith("bar –")]
    assert played and all(c.endswith(" · 240 bpm · 1/4") for c in played), played
    assert [r["position"] for r in w.records("position")[:8]] == [1, 2, 3, 4] * 2
    assert not w.records("recalled")


SETLIST = {
    "format": 2,
    "presets": {"groove": {"bpm": "240", "pattern": "2,1"}},
    "setlists": {
        "gig": {
            "between": {"count_in": 1},
            "parts": [
                {"name": "intro", "preset": "groove", "bars": 1},
                {"name": "verse", "options": {"bpm": "120", "pattern": "2,1,1"}, "bars": 2},
            ],
        }
    },
}


@needs_plain_helpers  # paced by the virtual output's JACK server
def test_a_set_list_played_in_the_window_shows_its_parts(tmp_path, window):  # noqa: F811
    keep(tmp_path, SETLIST)
    data = tmp_path / "data"
    w = window(NO_DEVICE, "--setlist", "gig", env={"XDG_DATA_HOME": str(data)})
    press(w, "play set list")
    w.wait_for("program", lambda r: r and r[-1]["program"].startswith("gig: verse 2/2"))
    w.screenshot()
    w.wait_for("status", lambda r: "end" in r[-1]["status"])
    w.wait_for("logged", len)
    w.quit()
    parts = []
    for r in w.records("program"):
        part = r["program"].split(" · ")[0]
        if not parts or parts[-1] != part:
            parts.append(part)
    assert parts == ["gig: intro 1/1", "gig: count-in 1", "gig: verse 1/2", "gig: verse 2/2"]
    # the count-in at the next part's tempo, one click a beat of its pattern
    shown = [(r["bar"], r["bpm"]) for r in w.records("position")]
    assert shown == [(1, 240)] * 2 + [(b, 120) for b in (2, 3, 4) for _ in range(3)]
    assert w.records("status")[-1] == {"status": "The program has played to its end: 4 bars."}
    logged = json.loads((data / "taktomat" / "practice-log.jsonl").read_text())
    assert (logged["program"], logged["tempo_min"], logged["tempo_max"]) == (
        "setlist gig",
        120,
        240,
    )


@pytest.mark.parametrize(
    "name, said, left",
    [
        ("old", "Deleted preset old", {"groove"}),
        (
            "groove",
            "Not deleted: preset 'groove' is played by set list 'gig': it is kept",
            {"groove", "old"},
        ),
    ],
)
def test_a_preset_deleted_in_the_window(tmp_path, window, name, said, left):  # noqa: F811
    keep(tmp_path, {**SETLIST, "presets": {**SETLIST["presets"], "old": {"bpm": "70"}}})
    w = window(FILE_DEVICE.format(path=tmp_path / "out.raw"))
    type_into(w, "preset", name)
    press(w, "delete preset")
    status = w.wait_for("status", lambda r: "eleted" in r[-1]["status"], seconds=10)
    w.quit()
    assert status[-1]["status"] == said
    assert set(presets.read(presets_file(tmp_path)).presets) == left


@pytest.mark.parametrize(
    "content, said",
    [
        (b'{"format": 2, "presets": {', "is not JSON"),
        (b'{"format": 9, "presets": {}}', "it is format 9, written by a newer taktomat"),
        (b'{"format": 2, "presets": {"a": {"bpm": [1]}}}', "option 'bpm' has a value"),
        (b"\xff\xfe{}", "could not be read"),
    ],
)
def test_an_unreadable_presets_file_is_said_and_kept(tmp_path, window, content, said):  # noqa: F811
    path = presets_file(tmp_path)
    path.parent.mkdir(parents=True)
    path.write_bytes(content)
    w = window(FILE_DEVICE.format(path=tmp_path / "out.raw"))
    opened = w.wait_for("status", lambda r: "kept" in r[-1]["status"], seconds=10)[-1]["status"]
    type_into(w, "preset", "new")
    press(w, "save preset")
    saved = w.wait_for("status", lambda r: "Not saved" in r[-1]["status"], seconds=10)
    press(w, "delete preset")
    deleted = w.wait_for("status", lambda r: "Not deleted" in r[-1]["status"], seconds=10)
    press(w, "play set list")
    played = w.wait_for("status", lambda r: len(r) > len(deleted), seconds=10)
    w.quit()
    assert opened.startswith("Ready. Space starts. ") and said in opened, opened
    for status in (opened, saved[-1]["status"], deleted[-1]["status"], played[-1]["status"]):
        assert f"{path}" in status and "it is kept as it is" in status, status
    assert path.read_bytes() == content
    assert not w.records("position")  # nothing played


# The window's start-up options and the demo's: refused by the same check in
# the same words, a window-only range gone.
@pytest.mark.parametrize(
    "argv, said",
    [
        (["--bpm", "0"], "argument --bpm: tempo 0 is out of range: it must be 1 to 65535"),
        (["--bpm", "x"], "argument --bpm: tempo 'x' is not a number (for example 120 or 92.5)"),
        (["--note", "256"], "argument --note: note value 256 is out of range: it must be 1 to 255"),
        (["--pattern", "2,3"], "argument --pattern: pattern entry '3' is not a click"),
        (["--trainer", "100:5:4"], "argument --trainer: '100:5:4' is not START:STEP:EVERY:CEILING"),
        (["--trainer", "140:5:4:100"], "argument --trainer: trainer CEILING 100 is below"),
        (["--gap", "0:1"], "argument --gap: gap HEARD bars 0 is out of range"),
        (["--swing", "2"], "argument --swing: '2' is not LONG:SHORT"),
        (["--poly", "3:0"], "argument --poly: polyrhythm B 0 is out of range: it must be 1 to 64"),
        (["--count-in", "-1"], "argument --count-in: count-in bars -1 is out of range"),
        (["--minutes", "0"], "argument --minutes: minutes 0 is out of range"),
        (["--subdivide", "10"], "argument --subdivide: subdivision 10 is out of range"),
        (["--drop", "1.5"], "argument --drop: share of clicks dropped 1.5 is out of range"),
        (["--sound", "beat=nope"], "argument --sound: beat sound 'nope' is not a sound of the kit"),
        (["--volume", "101"], "argument --volume: master volume 101 is out of range"),
        (["--poly", "3:2", "--pattern", "2,1"], "--pattern cannot be used with --poly"),
        (["--seed", "3"], "--seed goes with --drop"),
        (["--down"], "--down goes with --trainer"),
        (["--bpm", "90", "--trainer", "90:1:1:99"], "--bpm cannot be used with --trainer"),
        (["--subdivide", "2", "--swing", "2:1"], "--subdivide cannot be used with --swing"),
        (["--preset", "none"], "--preset: no preset called 'none' (there are: groove)"),
        (["--setlist", "none"], "--setlist: no set list called 'none' (there are: gig)"),
        (["--setlist", "gig", "--bpm", "90"], "--bpm cannot be used with --setlist"),
        (["--note", "12", "--swing", "2:1"], "--swing swings eighth notes: use it with --note 8"),
        (["--sections", "SONG"], "--sections SONG: line 1: '120 4 2,1,11 4': "),
        (["--sections", "NONE"], "--sections: [Errno 2] No such file or directory: 'NONE'"),
    ],
)
def test_window_options_are_refused_as_the_demos_are(tmp_path, monkeypatch, capsys, argv, said):
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "config"))
    keep(tmp_path, SETLIST)
    (tmp_path / "song.txt").write_text("120 4 2,1,11 4\n")
    paths = {"SONG": str(tmp_path / "song.txt"), "NONE": str(tmp_path / "none.txt")}
    argv = [paths.get(a, a) for a in argv]
    for name, path in paths.items():
        said = said.replace(name, path)
    refusals = []
    for program in (demo, window_app):
        with pytest.raises(SystemExit) as exited:
            program.parse_args(argv)
        assert exited.value.code == 2
        refusals.append(capsys.readouterr().err.splitlines()[-1].split(": error: ", 1)[1])
    assert refusals[0] == refusals[1] and refusals[0].startswith(said), refusals


@pytest.mark.parametrize(
    "argv, bpm, note",
    [
        (["--bpm", "1000"], 1000, 4),  # past the slider's old 400
        (["--bpm", "92.5", "--note", "12"], 92.5, 12),
        (["--bpm", "1"], 1, 4),
        (["--trainer", "65000:5:1:65535"], 65000, 4),
        (["--preset", "groove", "--bpm", "250"], 250, 4),  # the options after it override it
    ],
)
def test_window_takes_the_engines_tempos(tmp_path, monkeypatch, argv, bpm, note):
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "config"))
    keep(tmp_path, SETLIST)
    args = window_app.parse_args(argv)
    assert (args.bpm, args.note) == (bpm, note)


@pytest.mark.parametrize(
    "typed, counts, period",
    [
        ("1000", "1000 bpm · 1/4", 2880),
        ("92.5", "92.5 bpm · 1/4", None),  # between the engine's settings: a program plays it
    ],
)
def test_window_tempo_field_takes_the_engines_range(tmp_path, window, typed, counts, period):  # noqa: F811
    raw = tmp_path / "out.raw"
    w = window(FILE_DEVICE.format(path=raw), "--pattern", "2,1")
    type_into(w, "tempo", typed)
    w.key("Escape")
    w.key("space")
    shown = w.wait_for("counts", lambda r: counts in r[-1]["counts"], seconds=10)
    w.wait_for("position", lambda r: len(r) >= 6)
    w.quit()
    assert counts in shown[-1]["counts"], shown[-3:]
    out = np.fromfile(raw, dtype=np.float32)
    # each click's first sample (the kit's sounds start from 0, then rise)
    onsets = [i for i in np.flatnonzero(out) if out[i - 1] == 0 and out[i - 2] == 0]
    gaps = np.diff(onsets[:6])
    if period is not None:
        assert list(gaps) == [period] * 5
    else:  # 92.5 bpm: 31135.1 frames a click, the nearest whole ones in turn
        assert set(gaps) <= {31135, 31136} and abs(np.mean(gaps) - 31135.14) < 1, gaps


def test_deleting_a_preset(tmp_path):
    path = keep(tmp_path, SETLIST)
    with_single = json.loads(path.read_text())
    with_single["presets"]["solo"] = {"bpm": "70"}
    path.write_text(json.dumps(with_single))
    presets.delete_preset("solo", path)
    assert set(presets.read(path).presets) == {"groove"}
    before = path.read_bytes()
    with pytest.raises(ValueError, match=re.escape("preset 'groove' is played by set list 'gig'")):
        presets.delete_preset("groove", path)
    with pytest.raises(ValueError, match=re.escape("no preset called 'solo' (there are: groove)")):
        presets.delete_preset("solo", path)
    assert path.read_bytes() == before


def log_lines(data):
    path = data / "taktomat" / "practice-log.jsonl"
    return path.read_text().splitlines() if path.exists() else []


def verse_bar(records):
    found = records and re.search(r"verse (\d+)/", records[-1]["program"])
    return int(found.group(1)) if found else 0


# Under a sanitizer, beside CI's other steps, the unpaced output has left the
# window without a beat shown for 20 s. What is checked here is the window's
# own Python, which the sanitizer does not look into; the plain run holds it.
plain_run_only = pytest.mark.skipif(
    "san" in os.environ.get("LD_PRELOAD", ""), reason="beats keep pace without a sanitizer only"
)


@plain_run_only
@pytest.mark.parametrize("how", ["Escape", "SIGTERM", "SIGHUP", "SIGINT", "stopped first"])
def test_a_window_closed_while_a_set_list_plays_logs_it_once(tmp_path, window, how):  # noqa: F811
    long = json.loads(json.dumps(SETLIST))
    long["setlists"]["gig"]["parts"][1]["bars"] = 10**6
    keep(tmp_path, long)
    data = tmp_path / "data"
    w = window(
        FILE_DEVICE.format(path=tmp_path / "out.raw"),
        "--setlist",
        "gig",
        env={"XDG_DATA_HOME": str(data)},
    )
    press(w, "play set list")
    # the latest bar shown: past the first of the verse (faster than frames,
    # the window skips bars it cannot draw in time)
    program = w.wait_for("program", lambda r: verse_bar(r) >= 2, seconds=60)
    assert verse_bar(program) >= 2, program[-1:]
    if how == "stopped first":  # logged by Space; closing then logs nothing more
        w.key("space")
        w.wait_for("logged", len)
        w.key("Escape")
    elif how == "Escape":
        w.key("Escape")
    else:
        w.app.send_signal(getattr(signal, how))
    _, err = w.app.communicate(timeout=30)
    assert w.app.returncode == 0 and "Traceback" not in err, err
    lines = log_lines(data)
    assert len(lines) == 1, (lines, w.records("status")[-3:])
    assert json.loads(lines[0])["program"] == "setlist gig"


@plain_run_only
@pytest.mark.parametrize("how", ["SIGTERM", "SIGHUP", "SIGINT"])
def test_a_signal_that_breaks_into_a_write_still_closes_the_window(tmp_path, window, how):  # noqa: F811
    # The report is a pipe nobody reads: the window, playing, blocks in a
    # write to it, and the signal comes in the middle of that write.
    report = tmp_path / "window.jsonl"
    os.mkfifo(report)
    fd = os.open(report, os.O_RDONLY | os.O_NONBLOCK)
    try:
        data = tmp_path / "data"
        w = window(FILE_DEVICE.format(path="/dev/null"), env={"XDG_DATA_HOME": str(data)})
        w.key("space")
        deadline, before = time.monotonic() + 20, -1
        while (unread(fd) < 32_000 or unread(fd) != before) and time.monotonic() < deadline:
            before = unread(fd)
            time.sleep(0.5)
        assert unread(fd) >= 32_000 and unread(fd) == before, "the window never filled its report"
        w.app.send_signal(getattr(signal, how))
        time.sleep(0.5)
        os.set_blocking(fd, True)
        drain = threading.Thread(target=read_to_the_end, args=(fd,))
        drain.start()
        _, err = w.app.communicate(timeout=30)
        drain.join(timeout=10)
    finally:
        os.close(fd)
    assert w.app.returncode == 0 and "Traceback" not in err, err
    assert len(log_lines(data)) == 1


def read_to_the_end(fd):
    while os.read(fd, 1 << 16):
        pass


def unread(fd):
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]


@pytest.mark.parametrize(
    "button, said", [("save preset", "Not saved"), ("delete preset", "Not deleted")]
)
def test_presets_held_by_another_program_are_said_at_once(tmp_path, window, button, said):  # noqa: F811
    path = keep(tmp_path, {"format": 2, "presets": {"x": {"bpm": "90"}}})
    before = path.read_bytes()
    fd = os.open(path.with_name(".presets.json.lock"), os.O_RDWR | os.O_CREAT)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)  # another taktomat saving
        w = window(FILE_DEVICE.format(path=tmp_path / "out.raw"))
        type_into(w, "preset", "x")
        press(w, button)
        # well within the demo's 10 s wait: the window does not freeze for it
        status = w.wait_for("status", lambda r: said in r[-1]["status"], seconds=5)[-1]["status"]
        w.key("space")
        w.wait_for("position", lambda r: len(r) >= 4)  # and it answers
    finally:
        os.close(fd)
    w.quit()
    assert "is being saved by another program" in status and "try again" in status, status
    assert path.read_bytes() == before


def test_a_demo_preset_with_bars_plays_them_and_keeps_them(tmp_path, window):  # noqa: F811
    keep(
        tmp_path, {"format": 2, "presets": {"short": {"bpm": "240", "pattern": "2,1", "bars": "2"}}}
    )
    w = window(FILE_DEVICE.format(path=tmp_path / "out.raw"))
    type_into(w, "preset", "short")
    w.key("Return")
    recalled = w.wait_for("recalled", len)[0]
    told = w.records("status")[-1]["status"]
    w.key("space")
    ended = w.wait_for("status", lambda r: "end" in r[-1]["status"], seconds=10)[-1]["status"]
    played = [r["position"] for r in w.records("position")]
    type_into(w, "preset", "short")
    press(w, "save preset")
    w.wait_for("saved", len)
    w.quit()
    assert recalled["setting"]["bars"] == "2"
    assert told == "Recalled preset short (it plays 2 bars, then stops); Space starts it."
    assert ended == "The program has played to its end: 2 bars." and played == [1, 2, 1, 2]
    again = presets.read(presets_file(tmp_path)).presets["short"]
    assert demo.read_options(presets.argv(again)).bars == 2


def onsets(raw):
    out = np.fromfile(raw, dtype=np.float32)
    return [i for i in np.flatnonzero(out) if out[i - 1] == 0 and out[i - 2] == 0]


def periods(bpm, note=4):
    """The engine's periods that play `bpm`: its own, or the two between which it walks."""
    whole = fine_tempo.whole_setting(bpm, note)
    return {
        practice.click_frames(*t) for t in ([whole] if whole else fine_tempo.neighbours(bpm, note))
    }


def test_a_fine_tempo_typed_while_clicks_play_changes_at_the_next_click(tmp_path, window):  # noqa: F811
    raw = tmp_path / "out.raw"
    data = tmp_path / "data"
    w = window(
        FILE_DEVICE.format(path=raw),
        "--bpm",
        "100",
        "--pattern",
        "1",
        env={"XDG_DATA_HOME": str(data)},
    )
    w.key("space")
    w.wait_for("position", lambda r: len(r) >= 4)
    type_into(w, "tempo", "92.5")
    w.key("Return")
    w.wait_for("counts", lambda r: "92.5 bpm" in r[-1]["counts"], seconds=10)
    for _ in range(3):  # Return gave the keys back: Up nudges the tempo
        w.key("Up")
    w.wait_for("position", lambda r: [b["bpm"] for b in r[-3:]] == [95.5] * 3, seconds=10)
    w.key("space")
    w.wait_for("logged", len)
    w.quit()
    # each gap is one of a tempo's engine periods, none a mix of two
    gaps = set(np.diff(onsets(raw)).tolist())
    allowed = set().union(*(periods(bpm) for bpm in (100, 92.5, 93.5, 94.5, 95.5)))
    assert gaps <= allowed, sorted(gaps - allowed)
    assert periods(100) & gaps and periods(95.5) & gaps, sorted(gaps)
    assert len(log_lines(data)) == 1, log_lines(data)


@pytest.mark.parametrize("bpm", ["100.1234", "12345.67"])
def test_a_tempo_given_plays_and_shows_every_digit(tmp_path, window, bpm):  # noqa: F811
    w = window(FILE_DEVICE.format(path=tmp_path / "out.raw"), "--bpm", bpm)
    w.key("space")
    shown = w.wait_for("counts", lambda r: r and r[-1]["counts"].startswith("bar "), seconds=10)
    w.wait_for("position", lambda r: len(r) >= 2)
    w.quit()
    assert shown[-1]["counts"].endswith(f" · {window_app.exact(float(bpm))} bpm · 1/4")
    assert float(bpm) in {r["bpm"] for r in w.records("position")}


def test_fine_values_saved_from_the_window_keep_every_digit(tmp_path, window):  # noqa: F811
    given = {"bpm": "100.1234", "minutes": "1.234567", "drop": "0.1234567"}
    args = [word for k, v in given.items() for word in (f"--{k}", v)]
    w = window(FILE_DEVICE.format(path=tmp_path / "out.raw"), *args, "--seed", "1")
    type_into(w, "preset", "fine")
    press(w, "save preset")
    saved = w.wait_for("saved", len)[0]["setting"]
    w.quit()
    assert {k: saved[k] for k in given} == given


@pytest.mark.parametrize(
    "value, text",
    [
        (100.1234, "100.1234"),
        (92.5, "92.5"),
        (120, "120"),
        (120.0, "120"),
        (0.1234567, "0.1234567"),
    ],
)
def test_exact_keeps_every_digit_and_no_trailing_zero(value, text):
    assert window_app.exact(value) == text


@pytest.mark.parametrize("deleted, logged", [(False, "preset fine"), (True, "metronome")])
def test_the_log_names_the_preset_recalled_while_it_is_kept(tmp_path, window, deleted, logged):  # noqa: F811
    keep(tmp_path, {"format": 2, "presets": {"fine": {"bpm": "100.1234"}}})
    data = tmp_path / "data"
    w = window(FILE_DEVICE.format(path=tmp_path / "out.raw"), env={"XDG_DATA_HOME": str(data)})
    type_into(w, "preset", "fine")
    w.key("Return")
    w.wait_for("recalled", len)
    if deleted:
        press(w, "delete preset")
        w.wait_for("deleted", len)
    w.key("space")
    w.wait_for("position", lambda r: len(r) >= 4)
    w.key("space")
    w.wait_for("logged", len)
    w.quit()
    assert json.loads(log_lines(data)[0])["program"] == logged
