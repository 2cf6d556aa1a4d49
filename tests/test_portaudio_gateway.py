"""Every call into PortAudio goes through the gateway: one call at a time,
whatever threads and the stream watcher do, and nothing else in the sources
names PortAudio."""

import pathlib
import re

import pytest
from support.results import result_of

SOURCES = pathlib.Path(__file__).resolve().parent.parent
GATEWAY = "portaudio_gateway.cpp"


# One call slowed to well inside its bound, and longer than the watcher waits
# for a step of its restart before it lets go of the engine.
SLOW_CALLS = {
    "stop and abort": {"FAKEPA_STOP_USEC": "600000"},
    "open": {"FAKEPA_OPEN_USEC": "600000"},
    "initialisation": {"FAKEPA_INIT_USEC": "300000"},
}


@pytest.mark.parametrize("slow", SLOW_CALLS.values(), ids=SLOW_CALLS.keys())
def test_portaudio_is_called_one_call_at_a_time(scenario, tmp_path, slow):
    # The watcher restarts engine a's stalled stream (abort, reopen, start)
    # while another thread runs engine b through every method: the double
    # counts each call made while another thread is inside one.
    stall = tmp_path / "stalled"
    proc = scenario.run(
        f"""
import pathlib, threading, time
from fakepa_helper import counters, report
from taktomat_pa import TaktomatPA
stall = pathlib.Path({str(stall)!r})
done = threading.Event()
def other_engine():
    b = TaktomatPA()
    while not done.is_set():
        b.initializeAudio(False); b.startMetronome(); b.stopMetronome(); b.destroyAudio()
t = threading.Thread(target=other_engine); t.start()
a = TaktomatPA(); a.initializeAudio(False); a.setBPM(6000); a.startMetronome()
restarted = []
for _ in range(3):
    starts = counters()["starts"]
    stall.touch()
    deadline = time.monotonic() + 8
    while counters()["starts"] == starts and time.monotonic() < deadline:
        time.sleep(0.01)
    restarted.append(counters()["starts"] > starts)
    stall.unlink()
    time.sleep(0.3)
done.set(); t.join(20)
a.stopMetronome(); a.destroyAudio()
c = counters()
report(dict(restarted=restarted, overlaps=c["overlaps"], open=c["open"]))
""",
        env={
            "FAKEPA_AUTOPUMP": "1",
            "FAKEPA_PUMP_USEC": "2000",
            "FAKEPA_STALL": str(stall),
            **slow,
        },
        timeout=90,
    )
    assert result_of(proc) == {"restarted": [True] * 3, "overlaps": 0, "open": 0}
    assert proc.stderr == b"", proc.stderr


def _code(path):
    # comments out: they may name PortAudio's calls
    text = re.sub(r"/\*.*?\*/", "", path.read_text(), flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def test_nothing_but_the_gateway_names_portaudio():
    # its calls, its constants and its header; the types the callback and
    # the engine's handles need are re-declared beside the gateway
    named = re.compile(r"\bPa_\w+|\bPaJack_\w+|\bpa[A-Z]\w*|portaudio\.h|libportaudio")
    found = {
        str(path.relative_to(SOURCES)): sorted(set(named.findall(_code(path))))
        for folder in ("audio", "engine", "module")
        for path in sorted((SOURCES / folder).rglob("*"))
        if path.suffix in (".c", ".cpp", ".h") and path.name != GATEWAY
    }
    assert {path: names for path, names in found.items() if names} == {}
    assert any(SOURCES.glob("audio/**/" + GATEWAY))


# A session call back a little past its bound: given up on then, and not one
# that never came back once it is.
LATE_SESSION_CALLS = {
    "initialisation": {"FAKEPA_INIT_USEC": "5500000"},
    "open": {"FAKEPA_OPEN_USEC": "2500000"},
    "shutdown": {"FAKEPA_TERMINATE_USEC": "1300000"},
}


@pytest.mark.parametrize("late", LATE_SESSION_CALLS.values(), ids=LATE_SESSION_CALLS.keys())
def test_a_session_call_back_late_leaves_portaudio_usable(scenario, late):
    proc = scenario.run(
        """
import time
from fakepa_helper import counters, report
from taktomat_pa import TaktomatPA
e = TaktomatPA()
e.initializeAudio(False); e.destroyAudio()
time.sleep(3)
starts = counters()["starts"]
e.initializeAudio(False); e.startMetronome()
played = counters()["starts"] > starts
e.destroyAudio()
c = counters()
report(dict(played=played, open=c["open"], initialised=c["initialised"]))
""",
        env={"FAKEPA_AUTOPUMP": "1", "FAKEPA_PUMP_USEC": "2000", "FAKEPA_SLOW_ONCE": "1", **late},
        timeout=60,
    )
    # what came back late undone: no stream left open, no session counted
    assert result_of(proc) == {"played": True, "open": 0, "initialised": 0}
    assert b"never returned" not in proc.stderr


def test_stops_back_late_keep_no_session_per_loss(scenario):
    # Each stop is given up on at its bound and comes back later: the stream
    # is closed then, and the initialisation left with it ends with it, so
    # nothing grows with the number of losses.
    proc = scenario.run(
        """
import gc, time
from fakepa_helper import counters, report
from taktomat_pa import TaktomatPA
for i in range(4):
    e = TaktomatPA(); e.setBPM(6000)
    e.setCallback(lambda p, w: None)
    e.initializeAudio(False); e.startMetronome(); time.sleep(0.05)
    e.stopMetronome()
    if i % 2:
        del e; gc.collect()
    else:
        e.initializeAudio(False); e.startMetronome(); e.destroyAudio()
time.sleep(2)
c = counters()
report(dict(open=c["open"], initialised=c["initialised"]))
""",
        env={"FAKEPA_AUTOPUMP": "1", "FAKEPA_PUMP_USEC": "2000", "FAKEPA_STOP_USEC": "1500000"},
        timeout=120,
    )
    assert result_of(proc) == {"open": 0, "initialised": 0}
