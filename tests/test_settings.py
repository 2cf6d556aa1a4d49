"""Settings: argument conversion, effects on the engine, debug lines."""

import array
import decimal
import fractions
import math

import numpy as np
import pytest

from taktomat_pa import TaktomatBase, TaktomatPA


# Named by their class, not their address: one test id in every process.
class Index:
    def __index__(self):
        return 7

    def __repr__(self):
        return "Index()"


class IntOnly:
    def __int__(self):
        return 9

    def __repr__(self):
        return "IntOnly()"


class Seq:
    def __len__(self):
        return 2

    def __getitem__(self, i):
        if i >= 2:
            raise IndexError(i)
        return (3, 4)[i]


# value given to setBPM -> bpm stored, or None when refused
BPM_CASES = [
    (0, 0),
    (1, 1),
    (65535, 65535),
    (True, 1),
    (np.int16(90), 90),
    (np.float32(91.9), 91),
    (decimal.Decimal("92.7"), 92),
    (fractions.Fraction(187, 2), 93),
    (Index(), 7),
    (IntOnly(), 9),
    (70000, None),
    (65536, None),
    (-1, None),
    (120.0, None),
    ("120", None),
    (None, None),
    ([120], None),
]


@pytest.mark.parametrize("value, stored", BPM_CASES, ids=[repr(c[0]) for c in BPM_CASES])
def test_bpm_conversion(probe, value, stored):
    engine = TaktomatPA()
    engine.setBPM(100)
    if stored is None:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            engine.setBPM(value)
        assert (probe.state(engine)["bpm"], probe.state(engine)["framesPerClick"]) == (100, 28801)
    else:
        engine.setBPM(value)
        assert probe.state(engine)["bpm"] == stored


@pytest.mark.parametrize(
    "value, stored",
    [(255, 255), (0, 0), (np.uint8(8), 8), (256, None), (300, None), (-1, None), (4.0, None)],
)
def test_division_conversion(probe, value, stored):
    engine = TaktomatPA()
    if stored is None:
        with pytest.raises(TypeError):
            engine.setDivision(value)
        assert probe.state(engine)["division"] == 4
    else:
        engine.setDivision(value)
        assert probe.state(engine)["division"] == stored


CLICKS_CASES = [
    ((2, 1), [2, 1]),
    (bytearray([2, 1]), [2, 1]),
    (range(3, 6), [3, 4, 5]),
    (array.array("B", [9, 8]), [9, 8]),
    (np.array([5, 6], dtype=np.int64), [5, 6]),
    (Seq(), [3, 4]),
    ([True, 0], [1, 0]),
    ("abc", None),
    (b"\x02\x01", None),
    ([1, 300], None),
    ([1, -1], None),
    ([1.0], None),
    ({1, 2}, None),
    ({1: 2}, None),
    (iter([1, 2]), None),
]


@pytest.mark.parametrize("value, ids", CLICKS_CASES, ids=[repr(c[0])[:20] for c in CLICKS_CASES])
def test_clicks_conversion(probe, value, ids):
    engine = TaktomatPA()
    if ids is None:
        with pytest.raises(TypeError):
            engine.setClicks(value)
        state = probe.state(engine)
        assert (state["clickCount"], state["clicks"][:4]) == (4, [2, 1, 1, 1])
    else:
        engine.setClicks(value)
        state = probe.state(engine)
        assert state["clicks"][: len(ids)] == ids and state["clickCount"] == len(ids)


def test_sequence_errors_reach_the_caller_unchanged(probe):
    class Broken:
        def __len__(self):
            raise ZeroDivisionError("len")

        def __getitem__(self, i):
            return 1

    class BadItem(Seq):
        def __getitem__(self, i):
            raise KeyError("item")

    engine = TaktomatPA()
    with pytest.raises(ZeroDivisionError):
        engine.setClicks(Broken())
    with pytest.raises(KeyError):
        engine.assignFloatAudio(1, BadItem())
    assert probe.state(engine)["waves"] == {}


SAMPLE_CASES = [
    ([1, 0, -1], [1.0, 0.0, -1.0]),
    (
        [True, np.float64(0.5), decimal.Decimal("0.25"), fractions.Fraction(1, 8)],
        [1, 0.5, 0.25, 0.125],
    ),
    ([1e39, -1e39], [math.inf, -math.inf]),
    ([0.1], [np.float32(0.1).item()]),
    (np.linspace(0, 1, 5, dtype=np.float32), [0, 0.25, 0.5, 0.75, 1]),
]


@pytest.mark.parametrize("samples, stored", SAMPLE_CASES, ids=range(len(SAMPLE_CASES)))
def test_sample_conversion(probe, samples, stored):
    engine = TaktomatPA()
    engine.assignFloatAudio(1, samples)
    assert probe.state(engine)["waves"][1][: len(stored)] == stored


def test_nan_sample_passes(probe):
    engine = TaktomatPA()
    engine.assignFloatAudio(1, [math.nan])
    assert math.isnan(probe.state(engine)["waves"][1][0])


@pytest.mark.parametrize(
    "wave_id, samples",
    [(1, [0.5, "x"]), (1, "0.5"), (1, [2**1100]), (256, [0.0]), (-1, [0.0]), (1.0, [0.0])],
)
def test_refused_samples_create_no_entry(probe, wave_id, samples):
    engine = TaktomatPA()
    with pytest.raises(TypeError):
        engine.assignFloatAudio(wave_id, samples)
    assert probe.state(engine)["waves"] == {}


def test_id_refused_before_list_is_read():
    class Exploding(Seq):
        def __len__(self):
            raise AssertionError("read")

    with pytest.raises(TypeError):
        TaktomatPA().assignFloatAudio(256, Exploding())


@pytest.mark.parametrize(
    "bpm, division, frames",
    [
        (120, 4, 24000),
        (90, 4, 32001),
        (100, 4, 28801),
        (180, 4, 16001),
        (140, 4, 20572),
        (120, 8, 12000),
        (120, 1, 96000),
        (20, 4, 144000),
        (19, 4, 151579),
        (0, 4, 4294967295),
        (120, 0, 4294967295),
        (0, 0, 4294967295),
        (65535, 255, 1),
    ],
)
@pytest.mark.parametrize("order", ["bpm-last", "division-last"])
def test_click_period(probe, bpm, division, frames, order):
    engine = TaktomatPA()
    if order == "bpm-last":
        engine.setDivision(division)
        engine.setBPM(bpm)
    else:
        engine.setBPM(bpm)
        engine.setDivision(division)
    assert probe.state(engine)["framesPerClick"] == frames


def test_defaults(probe):
    state = probe.state(TaktomatPA())
    assert state == {
        **state,
        "framesPerClick": 24000,
        "framePosition": 0,
        "running": False,
        "forceClick": True,
        "debugEnabled": False,
        "division": 4,
        "bpm": 120,
        "clickCount": 4,
        "clicks": [2, 1, 1, 1] + [0] * 28,
        "clickIndex": 1,
        "currentWave": 1,
        "waves": {},
        "visualCallback": None,
        "hasStream": False,
    }


def test_pattern_cut_and_untouched_slots(probe):
    engine = TaktomatPA()
    engine.setClicks(list(range(1, 41)))
    state = probe.state(engine)
    assert (state["clickCount"], state["clicks"]) == (32, list(range(1, 33)))
    engine.setClicks([9, 9])
    state = probe.state(engine)
    assert (state["clickCount"], state["clicks"]) == (2, [9, 9] + list(range(3, 33)))
    engine.setClicks([])
    state = probe.state(engine)
    assert (state["clickCount"], state["clicks"][:3]) == (0, [9, 9, 3])


def test_waves_zero_filled_and_tail_kept(probe):
    engine = TaktomatPA()
    engine.assignFloatAudio(3, [0.5] * 100)
    assert probe.state(engine)["waves"][3] == [0.5] * 100 + [0.0] * 1948
    engine.assignFloatAudio(3, [0.25] * 10)
    assert probe.state(engine)["waves"][3] == [0.25] * 10 + [0.5] * 90 + [0.0] * 1948
    engine.assignFloatAudio(4, [])
    assert probe.state(engine)["waves"][4] == [0.0] * 2048
    assert sorted(probe.state(engine)["waves"]) == [3, 4]


@pytest.mark.parametrize("length, warned", [(2048, False), (2049, True), (5000, True)])
def test_long_wave_cut_with_warning(probe, capfd, length, warned):
    engine = TaktomatPA()
    probe.set_debug(engine, True)
    engine.assignFloatAudio(0, [float(i) for i in range(length)])
    out = capfd.readouterr().out
    expected = f"Wave file too long, have {length} but max size is 2048, truncating\n"
    assert out == (expected if warned else "")
    assert probe.state(engine)["waves"][0] == [float(i) for i in range(2048)]


def test_debug_lines_byte_exact(probe, capfdbinary):
    engine = TaktomatPA()
    probe.set_debug(engine, True)
    engine.setBPM(120)
    engine.setDivision(4)
    engine.setBPM(0)
    engine.setClicks([1, 2])
    engine.setCallback(print)
    assert capfdbinary.readouterr().out == (
        b"calculating new frames24000\n"
        b"new division4\n"
        b"calculating new frames24000\n"
        b"calculating new frames4294967295\n"
    )


def test_silent_without_debug(capfdbinary):
    engine = TaktomatPA()
    engine.setBPM(120)
    engine.setDivision(4)
    engine.setClicks([1] * 40)
    engine.assignFloatAudio(1, [0.0] * 3000)
    engine.setCallback(print)
    assert capfdbinary.readouterr() == (b"", b"")


def test_callback_accepts_callables_and_keeps_one_reference(probe):
    import sys

    class Callable:
        def __call__(self, *a):
            pass

    def function(p, w):
        pass

    engine = TaktomatPA()
    for target in (function, Callable(), Callable, engine.setBPM, lambda p, w: None):
        before = sys.getrefcount(target)
        engine.setCallback(target)
        assert probe.state(engine)["visualCallback"] is target
        assert sys.getrefcount(target) == before + 1
        engine.setCallback(target)  # the same object again: nothing changes
        assert sys.getrefcount(target) == before + 1
    held = probe.state(engine)["visualCallback"]
    for refused in (None, 1, "print"):
        with pytest.raises(TypeError):
            engine.setCallback(refused)
        assert probe.state(engine)["visualCallback"] is held


@pytest.mark.parametrize("receiver", [None, 1, object(), TaktomatBase])
def test_methods_refuse_non_instances(receiver):
    for call in (
        lambda: TaktomatBase.setBPM(receiver, 1),
        lambda: TaktomatBase.setClicks(receiver, []),
        lambda: TaktomatPA.startMetronome(receiver),
    ):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            call()
