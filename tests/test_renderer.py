"""The stream callback driven by hand on a native thread, through the
PortAudio test double: every sample and every notification."""

import pytest
from support.results import result_of

PRELUDE = """
import sys
import numpy as np
from fakepa_helper import *
from taktomat_pa import TaktomatPA

e = TaktomatPA()
e.initializeAudio(False)
waves = {k: marked_wave(k) for k in range(1, 10)}
for k, w in waves.items():
    e.assignFloatAudio(k, w.tolist())
events = []
e.setCallback(lambda p, w: events.append((p, w)))

def finish(out):
    starts, ids = onsets(out)
    exact = bool((out == expected_output(len(out), starts, ids, waves)).all())
    report(dict(starts=starts[:12].tolist(), ids=ids[:12].tolist(), clicks=len(starts),
                events=events[:12], notified=len(events), exact=exact))
"""

# name -> (setup and pumping code, expected result subset)
CASES = {
    "default pattern, period 24000": (
        "out = pump(24000 * 4 // 128 + 1)",
        dict(
            starts=[0, 24000, 48000, 72000, 96000],
            ids=[2, 1, 1, 1, 2],
            events=[[1, 2], [2, 1], [3, 1], [4, 1], [1, 2]],
        ),
    ),
    "second click on slot 64 of block 188": (
        "out = pump(188)",
        dict(starts=[0, 187 * 128 + 64], clicks=2, notified=2),
    ),
    "one-frame period: 128 clicks per block, in order": (
        "e.setBPM(65535); e.setDivision(255); out = pump(2)",
        dict(
            starts=list(range(12)),
            clicks=256,
            notified=256,
            ids=[2, 1, 1, 1] * 3,
            events=[[1, 2], [2, 1], [3, 1], [4, 1]] * 3,
        ),
    ),
    "period shorter than a block": (
        "e.setBPM(65535); e.setDivision(8); out = pump(11)",  # 22 frames
        dict(starts=[22 * i for i in range(12)], clicks=64, notified=64),
    ),
    "zero division: one click, then silence": (
        "e.setBPM(65535); e.setDivision(255); e.setDivision(0); e.setBPM(65535)\nout = pump(1)",
        dict(clicks=1),  # division 0: the period saturates, one click only
    ),
    "empty pattern plays slot 0 as position 1": (
        "e.setClicks([5]); e.setClicks([]); e.setBPM(65535); e.setDivision(64); out = pump(1)",
        dict(ids=[5] * 12, events=[[1, 5]] * 12),
    ),
    "pattern of 32 after 40 ids": (
        "e.setClicks([1 + i % 9 for i in range(40)]); e.setBPM(65535); e.setDivision(255);"
        " out = pump(1)",
        dict(
            clicks=128,
            ids=[1 + i % 9 for i in range(12)],
            events=[[1 + i, 1 + i % 9] for i in range(12)],
        ),
    ),
    "lowering the period below the position clicks at the next frame": (
        "a = pump(10); e.setBPM(65535); e.setDivision(16); b = pump(1);"
        " out = np.concatenate([a, b])",
        dict(starts=[0, 1280, 1280 + 11, 1280 + 22], ids=[2, 1, 1, 1]),
    ),
    "tempo change inside the callable counts from that click": (
        "def cb(p, w):\n"
        "    events.append((p, w))\n"
        "    if len(events) == 2: e.setBPM(240)\n"
        "e.setCallback(cb); out = pump(300)",
        dict(starts=[0, 24000, 36000]),
    ),
    "pattern change inside the callable counts from the next click": (
        "def cb(p, w):\n"
        "    events.append((p, w))\n"
        "    if len(events) == 1: e.setClicks([3, 4])\n"
        "e.setCallback(cb); e.setBPM(65535); e.setDivision(255); out = pump(1)",
        dict(ids=[2, 4, 3, 4, 3], events=[[1, 2], [2, 4], [1, 3], [2, 4], [1, 3]], clicks=128),
    ),
    "new wave takes effect at the next click": (
        "def cb(p, w):\n"
        "    events.append((p, w))\n"
        "    if len(events) == 1:\n"
        "        e.assignFloatAudio(2, marked_wave(7).tolist())\n"
        "e.setCallback(cb); e.setClicks([2]); out = pump(400)",
        # the click in progress keeps the old copy; the next plays wave 7's samples
        dict(starts=[0, 24000, 48000], ids=[2, 7, 7]),
    ),
    "no callable: clicks as usual": (
        "e.setCallback(print); e.destroyAudio(); e.initializeAudio(False); out = pump(400)",
        dict(starts=[0, 24000], notified=0),
    ),
}


@pytest.mark.parametrize("name", list(CASES))
def test_rendering(scenario, name):
    body, expected = CASES[name]
    proc = scenario.run(PRELUDE + body + "\nfinish(out)\n")
    result = result_of(proc)
    assert result["exact"], "output differs from the waves at the click positions"
    # lists are compared on the prefix the case spells out
    got = {
        k: result[k][: len(v)] if isinstance(v, list) else result[k] for k, v in expected.items()
    }
    assert got == expected


def test_missing_wave_is_silent_but_notified(scenario):
    proc = scenario.run(
        """
        import numpy as np
        from fakepa_helper import *
        from taktomat_pa import TaktomatPA
        e = TaktomatPA(); e.initializeAudio(False)
        events = []
        e.setCallback(lambda p, w: events.append((p, w)))
        e.assignFloatAudio(1, [0.5] * 2048)   # wave 2 is never given
        out = pump(24000 // 128 + 17)
        report(dict(head=out[:2048].tolist().count(0.0), events=events,
                    second=out[24000:24000 + 2048].tolist() == [0.5] * 2048))
        """
    )
    assert result_of(proc) == {"head": 2048, "events": [[1, 2], [2, 1]], "second": True}


@pytest.mark.parametrize(
    "bpm, division, blocks, hits",
    [
        (10, 4, 288000 // 128 + 17, [0, 288000]),  # longer than the play buffer
        (1, 1, 20000, [0]),  # 11.5 million frames between clicks
        (0, 4, 2**32 // 128 + 2, [0, 2**32 - 1]),  # saturated period: no wrap-around
    ],
    ids=["period-288001", "period-11.5M", "period-2^32-1"],
)
def test_long_periods_play_silence(scenario, bpm, division, blocks, hits):
    proc = scenario.run(
        f"""
        from fakepa_helper import *
        from taktomat_pa import TaktomatPA
        e = TaktomatPA(); e.initializeAudio(False)
        e.assignFloatAudio(2, marked_wave(2).tolist())
        e.assignFloatAudio(1, marked_wave(1).tolist())
        e.setBPM({bpm}); e.setDivision({division})
        hits, nonzero = scan({blocks}, 100.0)
        report(dict(hits=hits, nonzero=nonzero))
        """,
        timeout=600,
    )
    result = result_of(proc)
    assert result["hits"] == hits
    assert result["nonzero"] == 2048 * len(hits) - max(0, hits[-1] + 2048 - blocks * 128)


@pytest.mark.parametrize(
    "callable_code",
    [
        "def cb(p, w):\n    raise ValueError(f'boom {p}')",
        "cb = lambda: None  # wrong arity: TypeError on every call",
        "class Cb:\n    def __call__(self, p, w):\n        raise KeyboardInterrupt\ncb = Cb()",
    ],
    ids=["raises", "wrong-arity", "base-exception"],
)
def test_failing_callable_is_reported_and_clicks_go_on(scenario, callable_code):
    proc = scenario.run(
        f"""
        import sys
        from fakepa_helper import *
        from taktomat_pa import TaktomatPA
        seen = []
        sys.unraisablehook = lambda u: seen.append((u.exc_type.__name__, str(u.object)))
        e = TaktomatPA(); e.initializeAudio(False)
        e.assignFloatAudio(2, marked_wave(2).tolist())
        e.assignFloatAudio(1, marked_wave(1).tolist())
        e.setBPM(65535); e.setDivision(128)
{callable_code.replace(chr(10), chr(10) + " " * 8).join(["        ", ""])}
        e.setCallback(cb)
        out = pump(4)
        starts, ids = onsets(out)
        report(dict(clicks=len(starts), reports=len(seen), first=seen[0]))
        """
    )
    result = result_of(proc)
    assert result["clicks"] == 4 * 128 // 2
    assert result["reports"] == result["clicks"]
    assert result["first"][1] == "taktomat_pa beat callback"
