"""Stream control against the PortAudio test double: failures, handle hygiene,
balanced initialisation."""

import pytest
from support.results import result_of

PRELUDE = """
from fakepa_helper import *
from taktomat_pa import TaktomatPA
e = TaktomatPA()
"""

# code -> counters expected afterwards (inits, terminates, opens, closes, bad handles,
# initialisations outstanding, open streams)
SEQUENCES = {
    "init, destroy": ("e.initializeAudio(False); e.destroyAudio()", (1, 1, 1, 1, 0, 0, 0)),
    "destroy twice": (
        "e.initializeAudio(False); e.destroyAudio(); e.destroyAudio()",
        (1, 1, 1, 1, 0, 0, 0),
    ),
    "destroy before init": ("e.destroyAudio()", (0, 0, 0, 0, 0, 0, 0)),
    "start and stop without stream": (
        "e.startMetronome(); e.stopMetronome()",
        (0, 0, 0, 0, 0, 0, 0),
    ),
    "init twice replaces the stream": (
        "e.initializeAudio(False); e.startMetronome(); e.initializeAudio(False)",
        (2, 1, 2, 1, 0, 1, 1),
    ),
    "start, stop, start after destroy": (
        "e.initializeAudio(False); e.startMetronome(); e.destroyAudio();"
        " e.startMetronome(); e.stopMetronome(); e.destroyAudio()",
        (1, 1, 1, 1, 0, 0, 0),
    ),
    "dropped with an open stream": (
        "e.initializeAudio(False); e.startMetronome(); del e; import gc; gc.collect()",
        (1, 1, 1, 1, 0, 0, 0),
    ),
    "two engines": (
        "f = TaktomatPA(); e.initializeAudio(False); f.initializeAudio(False);"
        " e.destroyAudio(); f.startMetronome()",
        (2, 1, 2, 1, 0, 1, 1),
    ),
}


@pytest.mark.parametrize("name", list(SEQUENCES))
def test_portaudio_use_is_balanced_and_never_sees_a_closed_handle(scenario, name):
    code, expected = SEQUENCES[name]
    proc = scenario.run(
        PRELUDE + code + "\nc = counters()\nreport([c[k] for k in "
        "('inits', 'terminates', 'opens', 'closes', 'bad_handles', "
        "'initialised', 'open')])\n"
    )
    assert tuple(result_of(proc)) == expected


def test_init_failure_line_reaches_stderr_and_chatter_is_hidden(scenario):
    proc = scenario.run(
        PRELUDE + "e.initializeAudio(False)\ne.setBPM(90)\nprint('usable')\n",
        env={"FAKEPA_INIT_ERROR": str(-9999)},
    )
    assert proc.stdout == b"usable\n"
    assert proc.stderr == b"PortAudio error: Unanticipated host error\n"


def test_other_threads_standard_error_survives_a_quiet_initialisation(scenario):
    # PortAudio's scan is muted; a thread writing meanwhile, and a child it
    # forks meanwhile, still reach standard error.
    proc = scenario.run(
        PRELUDE
        + """
import os, threading, time
def write():
    for i in range(40):
        os.write(2, f"line {i}\\n".encode())
        if i == 20:
            pid = os.fork()
            if pid == 0:
                os.write(2, b"child\\n")
                os._exit(0)
            os.waitpid(pid, 0)
        time.sleep(0.01)
t = threading.Thread(target=write)
t.start()
time.sleep(0.1)
e.initializeAudio(False)
t.join()
""",
        env={"FAKEPA_INIT_USEC": "300000"},
    )
    lines = proc.stderr.decode().splitlines()
    assert sorted(lines) == sorted([f"line {i}" for i in range(40)] + ["child"]), lines


def test_debug_initialisation_shows_chatter(scenario):
    proc = scenario.run(PRELUDE + "e.initializeAudio(True)\n")
    assert proc.stdout == "PORTAUDIO używa backendu audio: Fake Host API\n".encode()
    assert proc.stderr == b"fakepa: start-up chatter\n"


def test_open_failure(scenario):
    proc = scenario.run(
        PRELUDE
        + "e.initializeAudio(True)\ne.startMetronome()\nreport(counters()['initialised'])\n",
        env={"FAKEPA_OPEN_ERROR": str(-9996)},
    )
    assert proc.stderr.decode().splitlines()[-2:] == [
        "PortAudio error opening stream: Invalid device",
        "PortAudio error starting stream: Invalid stream pointer",
    ]
    assert b"Metronome started" not in proc.stdout
    assert result_of(proc) == 1  # stays initialised until destroyAudio


def test_failed_start_is_not_reported_as_success(scenario):
    proc = scenario.run(
        PRELUDE + "e.initializeAudio(True)\ne.startMetronome()\ne.startMetronome()\n",
        env={"FAKEPA_START_ERROR": str(-9985)},
    )
    assert b"Metronome started" not in proc.stdout
    assert b"already" not in proc.stdout
    assert (
        proc.stderr.decode().splitlines()[-2:]
        == ["PortAudio error starting stream: Device unavailable"] * 2
    )


def test_stop_silences_the_click_in_progress(scenario):
    proc = scenario.run(
        PRELUDE
        + """
e.initializeAudio(False)
e.assignFloatAudio(2, marked_wave(2).tolist())
e.startMetronome()
head = pump(4)            # 512 frames into the first click
e.stopMetronome()
tail = pump(16)           # whatever the device still asks for
report([float(head[1]), int((tail != 0).sum())])
"""
    )
    assert result_of(proc) == [pytest.approx(0.002), 0]


def test_start_resets_position_and_pattern(scenario):
    proc = scenario.run(
        PRELUDE
        + """
e.initializeAudio(False)
events = []
e.setCallback(lambda p, w: events.append(p))
e.setBPM(65535); e.setDivision(64)    # 3 frames
e.startMetronome(); pump(1); e.stopMetronome()
first = list(events); events.clear()
e.startMetronome(); pump(1)
report([first[:3], events[:3], len(first)])
"""
    )
    assert result_of(proc) == [[1, 2, 3], [1, 2, 3], 43]


def test_audio_methods_take_random_values_by_the_bool_rule(scenario):
    # Hypothesis inside the scenario: the audio methods must not touch a real device.
    proc = scenario.run(
        PRELUDE
        + """
import numpy as np
from hypothesis import given, settings, strategies as st

class Truth:
    def __init__(self, value): self.value = value
    def __bool__(self): return self.value
class BadTruth:
    def __bool__(self): raise ValueError("no truth")

values = st.one_of(
    st.none(), st.booleans(), st.integers(-5, 5), st.floats(allow_nan=True),
    st.integers(0, 3).map(np.int8), st.booleans().map(np.bool_), st.floats().map(np.float64),
    st.text(max_size=2), st.lists(st.integers(), max_size=2),
    st.dictionaries(st.integers(), st.integers(), max_size=1),
    st.booleans().map(Truth), st.just(BadTruth()), st.just(object()),
)

def expected_flag(value):
    if value is None:
        return False
    if isinstance(value, (str, list, dict)) or type(value) is object:
        return "refused"
    if isinstance(value, BadTruth):
        return "refused"
    return bool(value)

problems = []
debug_on = [0]

@settings(max_examples=300, deadline=None)
@given(value=values, extra=values)
def check(value, extra):
    expected = expected_flag(value)
    try:
        e.initializeAudio(value)
        got = counters()["open"] == 1
    except TypeError:
        got = "refused"
    if got == "refused" and expected != "refused" or got != "refused" and expected == "refused":
        problems.append(repr(value))
    debug_on[0] += expected is True
    for method in (e.startMetronome, e.stopMetronome, e.destroyAudio):
        try:
            method(extra)
            problems.append(f"{method.__name__}({extra!r}) accepted")
        except TypeError:
            pass
    e.destroyAudio()

check()
e.initializeAudio(False); e.startMetronome(); e.stopMetronome(); e.destroyAudio()
report(dict(problems=problems[:5], counters=counters(), debug_on=debug_on[0]))
"""
    )
    result = result_of(proc)
    assert result["problems"] == []
    # one host API line for every value taken as true, none for the others
    assert proc.stdout.count("PORTAUDIO używa".encode()) == result["debug_on"] > 0
    assert (result["counters"]["bad_handles"], result["counters"]["open"]) == (0, 0)
