"""The Link session's model of when a frame is heard (RenderClock): fitted to
the callables' times against their clicks' exact frames, it must not follow
one late callable, and must take a block the output lost, or a stall that
lasts, within a few clicks."""

import pytest

PERIOD = 23320  # frames between clicks, about 123 bpm
BLOCK_US = 128 / 48000 * 1e6


def callables(clicks, shift=lambda k: 0.0):
    """(frame, Link micros) of each click's callable: at its block's start,
    plus `shift(k)` microseconds for click k."""
    out = []
    for k in range(clicks):
        frame = k * PERIOD
        block = frame - frame % 128
        out.append((frame, 5e9 + block / 48000 * 1e6 + shift(k)))
    return out


CASES = {
    # one callable 3 ms late (scheduling): the next clicks stay where they were
    "one-late-callable": (lambda k: 3000.0 if k == 20 else 0.0, 21, 0.0),
    # a block lost at click 20: every later click a block's time later, taken
    # by the second click after
    "lost-block": (lambda k: BLOCK_US if k >= 20 else 0.0, 22, BLOCK_US),
    # a stall of one callable 30 ms: left out
    "one-stall": (lambda k: 30000.0 if k == 20 else 0.0, 21, 0.0),
    # the output 50 ms later from click 20 on: taken after three clicks
    "lasting-stall": (lambda k: 50000.0 if k >= 20 else 0.0, 23, 50000.0),
}


@pytest.mark.parametrize("name", list(CASES))
def test_the_heard_time_follows_the_output_not_one_callable(name):
    from taktomat_practice.link import RenderClock

    shift, after, moved = CASES[name]
    clock = RenderClock(latency=0.004)
    points = callables(after, shift)
    for frame, micros in points:
        clock.observe(frame, micros)
    frame = after * PERIOD  # the click the last callable plans
    truth = 5e9 + frame / 48000 * 1e6 + moved + 4000
    assert clock.heard(frame) == pytest.approx(truth, abs=150.0)
    # and the frame heard at a time is its inverse
    assert clock.frame_heard_at(truth) == pytest.approx(frame, abs=8)
