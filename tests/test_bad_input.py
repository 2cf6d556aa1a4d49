"""Random Python values at every method: each call converts by the binding's
rules or raises the expected exception, and the engine stays usable."""

import decimal
import fractions
import math
import warnings

import numpy as np
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from taktomat_pa import TaktomatPA


class Raising:
    """An object whose protocols raise."""

    def __init__(self, exc):
        self.exc = exc

    def __len__(self):
        raise self.exc

    def __getitem__(self, i):
        raise self.exc

    def __index__(self):
        raise self.exc

    def __bool__(self):
        raise self.exc

    def __float__(self):
        raise self.exc


class WithIndex:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class FakeSeq:
    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        if i >= len(self.items):
            raise IndexError(i)
        return self.items[i]


numbers = st.one_of(
    st.integers(min_value=-(2**70), max_value=2**70),
    st.floats(allow_nan=True, allow_infinity=True),
    st.booleans(),
    st.integers(-300, 70000).map(np.int32),
    st.integers(0, 255).map(np.uint8),
    st.floats(width=32, allow_nan=True).map(np.float32),
    st.decimals(allow_nan=False, allow_infinity=False, places=3),
    st.fractions(max_denominator=50),
    st.integers(-10, 70000).map(WithIndex),
)
scalars = st.one_of(
    numbers,
    st.none(),
    st.text(max_size=3),
    st.binary(max_size=3),
    st.sampled_from([Raising(ValueError("x")), Raising(ZeroDivisionError()), object(), print]),
)
sequences = st.one_of(
    st.lists(scalars, max_size=40),
    st.lists(numbers, max_size=40).map(tuple),
    st.lists(st.integers(0, 255), max_size=40).map(bytearray),
    st.lists(st.integers(0, 300), max_size=40).map(lambda v: np.array(v, dtype=np.int64)),
    st.lists(st.floats(width=32), max_size=3000).map(lambda v: np.array(v, dtype=np.float32)),
    st.lists(scalars, max_size=5).map(FakeSeq),
    st.just(range(50)),
    st.sets(st.integers(0, 5), max_size=3),
    st.dictionaries(st.integers(0, 3), st.integers(0, 3), max_size=2),
    st.sampled_from([Raising(KeyError("k")), Raising(TypeError("t"))]),
)
anything = st.one_of(scalars, sequences)


def int_in(value, low, high):
    """Whether the binding accepts value as an integer in [low, high], and as what."""
    if isinstance(value, (float, np.floating)) and not isinstance(value, np.float32):
        return None
    if isinstance(value, float):
        return None
    try:
        if isinstance(value, (bool, int, np.integer, WithIndex)):
            as_int = value.__index__() if isinstance(value, WithIndex) else int(value)
        elif isinstance(value, (np.float32, decimal.Decimal, fractions.Fraction)):
            if isinstance(value, np.float32) and not math.isfinite(value):
                return None
            as_int = int(value)
        elif isinstance(value, np.ndarray):
            # The binding takes what int() takes; of an array that is numpy's
            # to say: 1.24 (Debian 12's) takes one of one element, later
            # releases warn (an error in these tests), then refuse.
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                as_int = int(value)
        else:
            return None
    except Exception:  # noqa: BLE001 - a refused value
        return None
    return as_int if low <= as_int <= high else None


def check_usable(engine):
    engine.setBPM(120)
    engine.setClicks([1, 2])
    engine.setDivision(4)
    engine.assignFloatAudio(1, [0.5])
    engine.setCallback(lambda p, w: None)


COMMON = settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])


@COMMON
@given(value=anything)
def test_integer_setters(probe, value):
    engine = TaktomatPA()
    for method, field, high in (("setBPM", "bpm", 65535), ("setDivision", "division", 255)):
        before = probe.state(engine)
        expected = int_in(value, 0, high)
        try:
            getattr(engine, method)(value)
        except TypeError:
            assert expected is None, f"{method}({value!r}) refused"
            assert probe.state(engine) == before
        else:
            assert expected is not None, f"{method}({value!r}) accepted"
            assert probe.state(engine)[field] == expected
    check_usable(engine)


@COMMON
@given(value=anything, wave_id=scalars)
def test_sequence_setters(probe, value, wave_id):
    engine = TaktomatPA()
    before = probe.state(engine)
    for call in (lambda: engine.setClicks(value), lambda: engine.assignFloatAudio(wave_id, value)):
        try:
            call()
        except (TypeError, ValueError, ZeroDivisionError, KeyError, IndexError, OverflowError):
            pass
    after = probe.state(engine)
    if after["clickCount"] != before["clickCount"] or after["clicks"] != before["clicks"]:
        assert not isinstance(value, (str, bytes, set, dict))
        assert after["clickCount"] == min(len(value), 32)
    if after["waves"]:
        (stored_id,) = after["waves"]
        assert stored_id == int_in(wave_id, 0, 255)
        assert not isinstance(value, (str, bytes, set, dict))
    check_usable(engine)


@COMMON
@given(value=anything)
def test_callback(probe, value):
    engine = TaktomatPA()
    try:
        engine.setCallback(value)
    except TypeError:
        assert not callable(value)
    else:
        assert callable(value) and probe.state(engine)["visualCallback"] is value
    check_usable(engine)
