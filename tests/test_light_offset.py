"""The window's light offset: the calibration's arithmetic and the settings
file it is kept in, per output device."""

import json
import os

import pytest

from taktomat_practice import light_offset
from taktomat_practice.light_offset import (
    MAX_OFFSET,
    calibrate,
    load_offsets,
    save_offset,
    settings_file,
)

BEATS = [10.0 + k for k in range(12)]  # a second apart, as the window calibrates


def answers(beats, delay, jitter=()):
    """A tap `delay` after each beat, give or take the jitter, in turn."""
    return [b + delay + (jitter[i % len(jitter)] if jitter else 0.0) for i, b in enumerate(beats)]


@pytest.mark.parametrize(
    "heard_taps, seen_taps, offset",
    [
        # ear 0.25 s output latency + 0.05 s tapping; eye 0.05 s tapping
        (answers(BEATS, 0.30), answers(BEATS, 0.05), 0.25),
        # a tapper ahead of the beat: tapping -0.04 s on both runs
        (answers(BEATS, 0.02), answers(BEATS, -0.04), 0.06),
        # Bluetooth: the click heard more than half a period after the call
        (answers(BEATS, 0.65), answers(BEATS, 0.05), 0.60),
        # uneven tapping, and a stray tap between two beats
        (
            answers(BEATS, 0.12, (0.02, -0.01, 0.0, 0.015, -0.02))[:-1] + [BEATS[-1] + 0.5],
            answers(BEATS, 0.04, (-0.01, 0.0, 0.01)),
            0.0875,  # medians: a mean would give 0.114
        ),
        # a light slower than the sound: it cannot come before its callable
        (answers(BEATS, 0.05), answers(BEATS, 0.09), 0.0),
        # taps before the first beat answer none of them
        ([BEATS[0] - 0.6, *answers(BEATS, 0.2)], [BEATS[0] - 0.5, *answers(BEATS, 0.1)], 0.1),
    ],
    ids=[
        "plain",
        "tapper-early",
        "longer-than-half-a-period",
        "jitter-stray",
        "light-later",
        "early-taps",
    ],
)
def test_calibration_takes_the_difference_of_the_two_runs(heard_taps, seen_taps, offset):
    # the lights were shown 0.3 s after their calls (the offset then set): the
    # taps by eye count from the lights, not from the calls
    flashes = [b + 0.3 for b in BEATS]
    result = calibrate(heard_taps, BEATS, [t + 0.3 for t in seen_taps], flashes, 1.0)
    assert result.offset == pytest.approx(offset, abs=1e-6)


def test_calibration_reports_both_delays_and_the_spread():
    jitter = (0.01, -0.01)
    result = calibrate(answers(BEATS, 0.3, jitter), BEATS, answers(BEATS, 0.1), BEATS, 1.0)
    assert result.heard == pytest.approx(0.3, abs=0.011)
    assert result.seen == pytest.approx(0.1)
    assert result.spread == pytest.approx(0.01)


def test_calibration_is_capped_on_a_slow_beat():
    beats = [4.0 * k for k in range(8)]
    result = calibrate(answers(beats, 2.5), beats, answers(beats, 0.05), beats, 4.0)
    assert result.offset == MAX_OFFSET


@pytest.mark.parametrize(
    "heard, seen, run",
    [
        (answers(BEATS, 0.3)[:3], answers(BEATS, 0.05), "click"),
        (answers(BEATS, 0.3), [], "flash"),
        # taps long after the beats (the user went on after the clicks stopped)
        (answers(BEATS, 0.3), [BEATS[-1] + 2 + k for k in range(8)], "flash"),
    ],
    ids=["three-taps-by-ear", "none-by-eye", "after-the-beats"],
)
def test_calibration_refuses_too_few_taps(heard, seen, run):
    with pytest.raises(ValueError, match=f"too few taps on a {run}"):
        calibrate(heard, BEATS, seen, BEATS, 1.0)


def test_calibration_refuses_taps_that_follow_no_beat():
    scattered = [
        b + d for b, d in zip(BEATS, [0.1, 0.6, 0.3, -0.2, 0.5, 0.0, 0.7, 0.2], strict=False)
    ]
    with pytest.raises(ValueError, match=r"too uneven \(±\d+ ms\)"):
        calibrate(scattered, BEATS, answers(BEATS, 0.05), BEATS, 1.0)
    with pytest.raises(ValueError, match="too uneven"):
        calibrate(answers(BEATS, 0.3), BEATS, scattered, BEATS, 1.0)


@pytest.fixture
def config(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "config"))
    return settings_file()


def test_settings_file_is_under_the_configuration_directory(tmp_path, monkeypatch, config):
    assert config == tmp_path / "config" / "taktomat_pa" / "window.json"
    monkeypatch.delenv("XDG_CONFIG_HOME")
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    assert settings_file() == tmp_path / "home" / ".config" / "taktomat_pa" / "window.json"


def test_offsets_round_trip_per_device(config):
    assert load_offsets(config) == {}
    bluetooth = "bluez_output.00_1B_66_A1_B2_C3.1"
    save_offset(config, bluetooth, 231.04)
    save_offset(config, "alsa_output.pci-0000_00_1f.3.analog-stereo", 42)
    save_offset(config, 'JACK "studio" ü', 3.5)
    save_offset(config, bluetooth, 248)  # calibrated again: that device alone changes
    assert load_offsets(config) == {
        bluetooth: 248.0,
        "alsa_output.pci-0000_00_1f.3.analog-stereo": 42.0,
        'JACK "studio" ü': 3.5,
    }
    assert [p.name for p in config.parent.iterdir()] == ["window.json"]  # no temporary left


@pytest.mark.parametrize(
    "text", ["{not json", "[1, 2]", '{"light offset ms": 5}', '{"light offset ms": {"a": "x"}}']
)
def test_a_damaged_settings_file_reads_as_none_and_is_written_anew(config, text):
    config.parent.mkdir(parents=True)
    config.write_text(text)
    assert load_offsets(config) == {}
    save_offset(config, "default", 12)
    assert json.loads(config.read_text()) == {"light offset ms": {"default": 12.0}}


def test_a_bad_entry_costs_only_itself(config):
    config.parent.mkdir(parents=True)
    config.write_text(
        '{"light offset ms": {"usb": 40, "bad": "x", "nan": NaN, "huge": 1e309, "far": 99999,'
        ' "below": -5, "yes": true, "hdmi": 12.5}, "theme": "dark"}'
    )
    # what cannot be an offset is left out, the rest held to the range the window allows
    assert load_offsets(config) == {
        "usb": 40.0,
        "far": MAX_OFFSET * 1000,
        "below": 0.0,
        "hdmi": 12.5,
    }
    save_offset(config, "phones", 250)
    assert json.loads(config.read_text()) == {
        "light offset ms": {
            "usb": 40.0,
            "far": 1000.0,
            "below": 0.0,
            "hdmi": 12.5,
            "phones": 250.0,
        },
        "theme": "dark",  # a key that is not ours stays
    }


def test_two_windows_saving_at_once_never_share_a_temporary(config, monkeypatch):
    # Each saver's temporary seen just before it is renamed: another saver's
    # write in between must not land in the same file.
    save_offset(config, "a", 1)
    temporaries = []
    rename = os.replace

    def replace_while_another_saves(src, dst):
        temporaries.append(str(src))
        if len(temporaries) == 1:
            save_offset(config, "b", 2)  # the second window, while the first renames
        rename(src, dst)

    monkeypatch.setattr(light_offset.os, "replace", replace_while_another_saves)
    save_offset(config, "c", 3)
    assert len(set(temporaries)) == 2, temporaries
    assert [p.name for p in config.parent.iterdir()] == ["window.json"]
