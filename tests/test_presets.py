"""Presets and set lists in the user's configuration directory: saved, read
back, an older format read, a file that cannot be used reported and kept."""

import fcntl
import json
import os
import subprocess
import sys

import pytest
from test_examples import DEMO, FILE_DEVICE, env_with
from test_practice_app import DEFAULTS, check_recording, period, reckon, wave

from taktomat_practice import presets
from taktomat_practice.demo import COUNT_IN, parse_args
from taktomat_practice.practice import ACCENT, NORMAL


@pytest.fixture
def config(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "config"))
    return tmp_path / "config" / "taktomat" / "presets.json"


def demo(tmp_path, args):
    raw = tmp_path / "out.raw"
    env = env_with(tmp_path, FILE_DEVICE.format(path=raw))
    proc = subprocess.run(
        [sys.executable, *DEMO, *args],
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
        stdin=subprocess.DEVNULL,
    )
    return proc, raw


def test_a_preset_saved_by_the_demo_is_played_back(tmp_path, config):
    options = ["--bpm", "600", "--pattern", "2,1", "--sound", "beat=rim:50", "--bars", "2"]
    proc, raw = demo(tmp_path, [*options, "--debug", "--save-preset", "fast"])
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == f"Saved preset fast in {config}\n"
    assert not raw.exists()  # saved, not played
    saved = json.loads(config.read_text())
    assert saved["format"] == presets.FORMAT
    # what plays is kept, how this run was started is not
    assert saved["presets"]["fast"] == {
        "bpm": "600",
        "pattern": "2,1",
        "sound": ["beat=rim:50"],
        "bars": "2",
    }
    proc, raw = demo(tmp_path, ["--preset", "fast"])
    assert proc.returncode == 0, proc.stderr
    check_recording(
        raw, reckon([(period(600, 4), w) for w in [DEFAULTS[ACCENT], wave("rim", 50)] * 2])
    )


FORMAT_1 = {"format": 1, "presets": {"slow": {"bpm": 60, "note": 8, "pattern": "2,1,1"}}}


def test_a_file_of_the_older_format_is_read(config):
    config.parent.mkdir(parents=True)
    config.write_text(json.dumps(FORMAT_1))
    store = presets.read()
    assert store.presets == {"slow": {"bpm": "60", "note": "8", "pattern": "2,1,1"}}
    assert presets.argv(store.presets["slow"]) == [
        "--bpm",
        "60",
        "--note",
        "8",
        "--pattern",
        "2,1,1",
    ]
    # saving another writes the current format, the old preset kept
    presets.save_preset("quick", {"bpm": "200"})
    again = json.loads(config.read_text())
    assert again["format"] == presets.FORMAT
    assert set(again["presets"]) == {"slow", "quick"}


@pytest.mark.parametrize(
    "text, message",
    [
        ("{not json", "is not JSON"),
        ('{"presets": {}}', "it has no format number"),
        ('{"format": 99, "presets": {}}', "it is format 99, written by a newer taktomat"),
        ('{"format": 2, "presets": {"a": {"bpm": {"x": 1}}}}', "option 'bpm' has a value of the"),
        ('{"format": 2, "setlists": {"s": {"parts": []}}}', "set list 's' has no parts"),
        ('{"format": 2, "setlists": {"s": {"parts": [{"name": "a", "bars": 0}]}}}', "bars is a"),
        (
            '{"format": 2, "setlists": {"s": {"parts": [{"name": "a", "preset": [], "bars": 1}]}}}',
            "part 1 \\(a\\): 'preset' is a preset's name",
        ),
        (b"\xff\xfe", "could not be read"),
    ],
)
def test_an_unreadable_file_is_reported_and_kept(tmp_path, config, text, message):
    config.parent.mkdir(parents=True)
    data = text if isinstance(text, bytes) else text.encode()
    config.write_bytes(data)
    with pytest.raises(presets.PresetsUnreadable, match=message) as caught:
        presets.save_preset("new", {"bpm": "90"})
    assert str(config) in str(caught.value) and "kept as it is" in str(caught.value)
    assert config.read_bytes() == data
    # the demo says so in one line and neither plays nor writes
    proc, raw = demo(tmp_path, ["--bpm", "90", "--save-preset", "new"])
    assert proc.returncode == 2
    assert "--save-preset: " in proc.stderr.splitlines()[-1]
    assert config.read_bytes() == data and not raw.exists()
    # no temporary file left either
    assert sorted(os.listdir(config.parent)) == [".presets.json.lock", "presets.json"]


SETLIST = {
    "format": 2,
    "presets": {"groove": {"bpm": "600", "pattern": "2,1"}},
    "setlists": {
        "gig": {
            "between": {"count_in": 1},
            "parts": [
                {"name": "intro", "preset": "groove", "bars": 2},
                {"name": "verse", "options": {"bpm": "500", "pattern": "2,1,1"}, "bars": 1},
            ],
        }
    },
}


def test_a_set_list_of_two_named_parts_with_a_count_in_between(tmp_path, config):
    config.parent.mkdir(parents=True)
    config.write_text(json.dumps(SETLIST))
    proc, raw = demo(tmp_path, ["--setlist", "gig"])
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == "taktomat: set list gig: intro (2 bars), verse (1 bars)"
    assert [line[:12].strip() for line in lines[1:]] == (
        ["intro 1/2"] * 2 + ["intro 2/2"] * 2 + ["count-in 1"] * 3 + ["verse 1/1"] * 3
    )
    a, n, c = DEFAULTS[ACCENT], DEFAULTS[NORMAL], wave("tone-higher")
    clicks = [(period(600, 4), w) for w in (a, n, a, n)]
    clicks += [(period(500, 4), w) for w in (c, c, c, a, n, n)]  # counted in at the verse's tempo
    check_recording(raw, reckon(clicks))


KITS = {
    "presets": {**SETLIST["presets"], "hihat": {"sound": ["beat=hihat"]}},
    "setlists": {
        **SETLIST["setlists"],
        "kit": {
            "parts": [
                {"name": "x", "preset": "hihat", "bars": 1},
                {"name": "y", "options": {"bpm": "90"}, "bars": 1},
            ]
        },
        "loud": {
            "parts": [
                {"name": "x", "options": {"volume": "50"}, "bars": 1},
                {"name": "y", "options": {"volume": "50"}, "bars": 1},
            ]
        },
        "same": {
            "parts": [
                {"name": "x", "preset": "hihat", "options": {"volume": "50"}, "bars": 1},
                {"name": "y", "options": {"sound": ["beat=hihat"], "volume": "50"}, "bars": 1},
            ]
        },
    },
}
KITS["setlists"]["loud"]["parts"][1]["options"]["volume"] = "60"


@pytest.mark.parametrize(
    "args, voices, volume",
    [
        (["--setlist", "same"], {"beat": "hihat"}, 50),  # the parts' own, agreed
        (["--setlist", "kit", "--sound", "beat=rim"], {"beat": "rim"}, 100),  # the command line's
        (["--setlist", "loud", "--volume=70"], {}, 70),
    ],
)
def test_a_set_list_plays_its_parts_kit_or_the_command_line_s(config, args, voices, volume):
    config.parent.mkdir(parents=True)
    config.write_text(json.dumps(dict(SETLIST, **KITS)))
    parsed = parse_args(args)
    assert {layer: v.sound for layer, v in parsed.voices.items()} == voices
    assert parsed.volume == volume


@pytest.mark.parametrize(
    "args, message",
    [
        (["--setlist", "none"], "no set list called 'none' (there are: bad, gig, kit, loud, same)"),
        (["--setlist", "gig", "--bpm", "90"], "--bpm cannot be used with --setlist"),
        (["--setlist", "gig", "--bpm=90"], "--bpm cannot be used with --setlist"),
        (["--setlist", "gig", "--bp", "90", "--subdiv=2"], "--bpm, --subdivide cannot be used"),
        (["--setlist", "kit"], "set list 'kit': part 2 (y) has another sound or volume than"),
        (["--setlist", "loud"], "set list 'loud': part 2 (y) has another sound or volume than"),
        (["--preset", "nothing"], "--preset: no preset called 'nothing' (there are: groove,"),
        (["--setlist", "bad"], "set list 'bad', part 1 (x): argument --bpm: tempo 'fast' is not"),
    ],
)
def test_set_list_and_preset_errors(tmp_path, config, args, message):
    config.parent.mkdir(parents=True)
    data = dict(SETLIST, **KITS)
    data["setlists"] = dict(data["setlists"])
    data["setlists"]["bad"] = {"parts": [{"name": "x", "options": {"bpm": "fast"}, "bars": 1}]}
    config.write_text(json.dumps(data))
    proc, raw = demo(tmp_path, args)
    assert proc.returncode == 2
    assert message in proc.stderr.splitlines()[-1], proc.stderr
    assert not raw.exists()


@pytest.mark.parametrize("subdivide, beats", [(None, 3), ("2", 3), ("3", 3), ("4", 3)])
def test_a_set_list_counts_in_the_part_s_beats_not_its_subdivision(config, subdivide, beats):
    config.parent.mkdir(parents=True)
    verse = {"bpm": "80", "pattern": "2,1,1"} | ({"subdivide": subdivide} if subdivide else {})
    data = dict(SETLIST, setlists={"gig": dict(SETLIST["setlists"]["gig"])})
    data["setlists"]["gig"]["parts"] = [
        SETLIST["setlists"]["gig"]["parts"][0],
        {"name": "verse", "options": verse, "bars": 1},
    ]
    config.write_text(json.dumps(data))
    args = parse_args(["--setlist", "gig"])
    bars = zip(args.program, args.labels, strict=True)
    counted = [b for b, label in bars if label.startswith("count-in")]
    assert len(counted) == 1
    assert counted[0].pattern == (COUNT_IN,) * beats
    assert (counted[0].bpm, counted[0].note) == (80, 4)


SAVER = """
import sys
from pathlib import Path
from taktomat_practice import presets
for i in range(40):
    presets.save_preset(f"{sys.argv[2]}{i}", {"bpm": str(60 + i)}, Path(sys.argv[1]))
"""


def test_programs_saving_presets_at_once_keep_every_one(config):
    savers = [
        subprocess.Popen([sys.executable, "-c", SAVER, str(config), who], env=os.environ.copy())
        for who in "abc"
    ]
    for saver in savers:
        assert saver.wait(timeout=120) == 0
    kept = presets.read(config).presets
    assert sorted(kept) == sorted(f"{who}{i}" for who in "abc" for i in range(40))


def test_a_save_waits_for_another_a_bounded_time_then_says_so(config, monkeypatch):
    presets.save_preset("old", {"bpm": "90"})
    before = config.read_bytes()
    monkeypatch.setattr(presets, "LOCK_SECONDS", 0.2)
    with open(config.with_name(".presets.json.lock"), "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        with pytest.raises(OSError, match="is being saved by another program .* nothing saved"):
            presets.save_preset("new", {"bpm": "100"})
    assert config.read_bytes() == before
    presets.save_preset("new", {"bpm": "100"})  # the lock let go, it saves
    assert sorted(presets.read(config).presets) == ["new", "old"]
