"""Tempos between whole bpm (taktomat_practice.fine_tempo), played on ALSA's
file device and checked sample for sample against the rule, reckoned here on
its own: a tempo whose product with its note value is whole plays one period,
the engine's for the whole (bpm, note) of that product nearest its note value; any other alternates
the periods of the two neighbouring products so that every click is within
half their difference of its exact frame, and the mean period is exact."""

import math
import re
from fractions import Fraction

import numpy as np
import pytest
from support.results import result_of
from test_practice import PLAY, alsa, frames, recorded_clicks  # noqa: F401

CLICKS = 64


def exact_period(bpm, note):
    return Fraction(240 * 48000) / (Fraction(bpm) * note)


def period_of_product(product, note):
    """The engine's period for the whole setting of that product whose note
    value is nearest the bar's (by ratio; the smaller on a tie): float32
    rounds 60/bpm differently for each."""
    notes = [m for m in range(1, 256) if product % m == 0 and product // m <= 65535]
    m = min(notes, key=lambda m: (abs(math.log(m / note)), m))
    return frames(product // m, m)


def check_walked(onsets, bpm, note, start=0):
    """Each interval one of the two neighbouring products' periods, each
    click within half their step of its exact frame from `start`."""
    period = exact_period(bpm, note)
    low = math.floor(Fraction(bpm) * note)
    longer, shorter = period_of_product(low, note), period_of_product(low + 1, note)
    assert shorter < period < longer
    base = onsets[start]
    assert set(np.diff(onsets[start:]).tolist()) == {longer, shorter}
    worst = max(abs(at - base - k * period) for k, at in enumerate(onsets[start:]))
    assert worst <= Fraction(longer - shorter, 2), float(worst)


PROGRAM = "bars = [Bar({bpm}, {note}, (2, 1, 1, 1))] * {bars}"


@pytest.mark.parametrize(
    "bpm, note",
    [("92.5", 4), ("120.5", 4), ("92.37", 4), ("133.33", 8), ("61.25", 2)],
)
def test_a_tempo_between_whole_bpm_plays_on_the_frames_of_the_rule(alsa, bpm, note):  # noqa: F811
    code = PLAY.replace("PROGRAM", PROGRAM.format(bpm=bpm, note=note, bars=CLICKS // 4 + 1))
    result = result_of(alsa(code))
    assert result["done"] and result["deferred"] == []
    _, got = recorded_clicks(alsa.raw)
    onsets = [at for at, _ in got][:CLICKS]
    assert [w for _, w in got][:8] == [2, 1, 1, 1] * 2
    assert len(onsets) == CLICKS
    product = Fraction(bpm) * note
    if product.denominator == 1:
        period = period_of_product(int(product), note)
        assert set(np.diff(onsets).tolist()) == {period}
    else:
        check_walked(onsets, bpm, note)


def test_a_trainer_in_half_bpm_steps_changes_on_each_downbeat(alsa):  # noqa: F811
    code = PLAY.replace("PROGRAM", "bars = pr.tempo_trainer(100, 0.5, 2, 101.5)")
    result = result_of(alsa(code))
    assert result["done"]
    tempos = ["100", "100.5", "101", "101.5"]
    assert [b[0] for b in result["bars"]] == [float(t) for t in tempos for _ in range(2)]
    _, got = recorded_clicks(alsa.raw)
    onsets = [at for at, _ in got]
    assert len(onsets) == 32
    # half steps in quarters are whole products: one period per tempo, from
    # its first click to the next tempo's
    for n, bpm in enumerate(tempos):
        period = period_of_product(int(Fraction(bpm) * 4), 4)
        intervals = np.diff(onsets[8 * n : 8 * n + 9]).tolist()
        assert intervals == [period] * len(intervals), bpm


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((0.5,), ValueError, "tempo 0.5: must be 1-65535 bpm"),
        ((float("nan"),), ValueError, "tempo nan: must be 1-65535 bpm"),
        ((65535.5,), ValueError, "tempo 65535.5: must be 1-65535 bpm"),
        ((92.5, 4.0), TypeError, "note value 4.0: must be an int"),
    ],
)
def test_a_tempo_the_engine_cannot_play_is_refused(args, error, message):
    from taktomat_practice import practice

    with pytest.raises(error, match=re.escape(message)):
        practice.Bar(*args)


def test_a_walked_tempo_keeps_its_mean_over_many_bars():
    from taktomat_practice import fine_tempo

    # 92.37 bpm for an hour, without the device: the walk's own frames
    walk = fine_tempo.Walk(92.37, 4)
    clicks = 92 * 60
    at = sum(fine_tempo.click_frames(*walk.next()) for _ in range(clicks))
    longer, shorter = period_of_product(369, 4), period_of_product(370, 4)
    assert abs(at - clicks * exact_period("92.37", 4)) <= Fraction(longer - shorter, 2)


def periods_near(products, note):
    """The engine's period of each product's setting (as period_of_product,
    over arrays): the note value nearest `note` among its divisors."""
    m = np.arange(1, 256)
    k = products[:, None]
    usable = (k % m == 0) & (k // m <= 65535)
    cost = np.where(usable, np.abs(np.log(m / note)), np.inf)
    best = m[np.argmin(cost, axis=1)]  # the first, so the smaller on a tie
    bpm = products // best
    seconds = (np.float32(60) / bpm.astype(np.float32)).astype(np.float64)
    return np.ceil(seconds / (best * 0.25) * 48000).astype(np.int64)


@pytest.mark.parametrize("note", range(1, 33))
def test_every_tenth_of_a_bpm_the_engine_brackets_is_walked_near_its_frames(note):
    from taktomat_practice import fine_tempo

    # every product within 64 of the exact one: past that a period is frames
    # away at the highest product here, 400 bpm in 1/32 notes
    window = np.arange(-64, 65)
    for tenth in range(200, 4001):
        if tenth * note % 10 == 0:
            continue  # a whole product: one setting
        bpm = tenth / 10
        products = tenth * note // 10 + window
        periods = periods_near(products[products >= 1], note)
        # period >= exact period, in whole numbers: p * bpm * note >= 240 * 48000
        above = periods * tenth * note >= 240 * 48000 * 10
        if not above.any() or above.all():
            with pytest.raises(ValueError, match="no setting of the engine is near it"):
                fine_tempo.Walk(bpm, note)
            continue
        longer, shorter = periods[above].min(), periods[~above].max()
        walk = fine_tempo.Walk(bpm, note)
        exact = exact_period(Fraction(tenth, 10), note)
        at = 0
        for k in range(1, 13):
            step = fine_tempo.click_frames(*walk.next())
            assert step in (longer, shorter), (bpm, step, longer, shorter)
            at += step
            assert abs(at - k * exact) <= Fraction(int(longer - shorter), 2), (bpm, k)


def test_the_demo_plays_92_5_bpm_on_its_frames(tmp_path):
    from test_examples import run_demo, slot_sounds

    proc, raw = run_demo(tmp_path, ["--bpm", "92.5", "--bars", str(CLICKS // 4)])
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[0] == (
        "taktomat: 92.5 bpm, 1/4 notes, pattern 2,1,1,1, for 16 bar(s)"
    )
    period = period_of_product(370, 4)
    assert slot_sounds(raw, [period] * CLICKS) == ["A", "n", "n", "n"] * (CLICKS // 4)
    # each click's first sample, exactly one period after the one before
    out = np.fromfile(raw, dtype=np.float32)
    sound = np.flatnonzero(np.abs(out) > 1e-6)
    starts = sound[np.insert(np.diff(sound) > 1024, 0, True)]
    assert np.diff(starts).tolist()[: CLICKS - 1] == [period] * (CLICKS - 1)


@pytest.mark.parametrize(
    "text, tempos",
    [
        ("92.5 4 2,1,1,1 2\n120 4 2,1,1 1\n", [92.5, 92.5, 120]),
        ("133.33 8 2,1 1  # a comment\n", [133.33]),
    ],
)
def test_sections_take_tempos_between_whole_bpm(text, tempos):
    from taktomat_practice import practice

    bars = practice.sections(practice.read_sections(text))
    assert [b.bpm for b in bars] == tempos
    assert all(type(b.bpm) is type(t) for b, t in zip(bars, tempos, strict=True))
