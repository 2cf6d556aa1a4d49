"""Streams PortAudio never gave back, on the PortAudio test double: they never
render into the engine again, their loss is said whatever else mutes standard
error meanwhile, and no call into PortAudio is made beside another thread's
initialisation. Each scenario in its own interpreter, every wait bounded."""

from support.results import result_of

LOST = "PortAudio error: the audio output was lost"
NO_ANSWER = LOST + " (PortAudio did not return from it within 1000 ms)"
NEVER = 60_000_000  # microseconds: past every wait of the test


def test_a_new_stream_of_an_engine_is_the_only_one_rendering_into_it(scenario):
    # Five stops that never come back leave five streams rendering somewhere;
    # the engine opened again hears from one thread only, in order.
    proc = scenario.run(
        """
import threading, time
from fakepa_helper import report
from taktomat_pa import TaktomatPA
e = TaktomatPA(); e.setBPM(6000)
seen = []
e.setCallback(lambda p, w: seen.append((threading.get_native_id(), p)))
for _ in range(5):
    e.initializeAudio(False); e.startMetronome(); time.sleep(0.05)
    e.stopMetronome()               # never comes back: the stream is left
e.initializeAudio(False)
seen.clear()
e.startMetronome(); time.sleep(0.5)
got = list(seen)
report(dict(threads=len({t for t, _ in got}), positions=[p for _, p in got][:40]))
""",
        env={"FAKEPA_AUTOPUMP": "1", "FAKEPA_PUMP_USEC": "2000", "FAKEPA_STOP_USEC": str(NEVER)},
        timeout=60,
    )
    r = result_of(proc)
    assert r["threads"] == 1, r
    p = r["positions"]
    assert len(p) > 10 and p[0] == 1, r
    assert all(b == a + 1 or b == 1 for a, b in zip(p, p[1:], strict=False)), r
    # the sixth stream's at exit, whose stop never comes back either
    assert proc.stderr.decode().splitlines() == [NO_ANSWER] * 6


def test_a_dropped_engine_whose_stream_was_left_is_freed_and_nothing_renders_into_it(scenario):
    # The left stream keeps calling back; the engine is gone, and (under the
    # address sanitizer) nothing reads what it freed.
    proc = scenario.run(
        """
import gc, time
from fakepa_helper import report
from taktomat_pa import TaktomatPA
beats = []
e = TaktomatPA(); e.setBPM(6000); e.setCallback(lambda p, w: beats.append(p))
e.initializeAudio(False); e.startMetronome(); time.sleep(0.05)
e.stopMetronome()
del e; gc.collect()
n = len(beats); time.sleep(0.3)
report(dict(after=len(beats) - n))
""",
        env={"FAKEPA_AUTOPUMP": "1", "FAKEPA_PUMP_USEC": "2000", "FAKEPA_STOP_USEC": str(NEVER)},
        timeout=60,
    )
    assert result_of(proc) == {"after": 0}
    assert proc.stderr.decode().splitlines() == [NO_ANSWER]


def test_a_loss_said_during_another_engines_muted_initialisation_is_not_lost(scenario, tmp_path):
    # Engine a's watcher restart never comes back; another thread's method on
    # it gives up on it while engine b's initialisation has standard error muted.
    stall = tmp_path / "stalled"
    proc = scenario.run(
        f"""
import pathlib, sys, threading, time
from fakepa_helper import report
from taktomat_pa import TaktomatPA
a = TaktomatPA(); a.initializeAudio(False); a.setBPM(6000)
beats = []
a.setCallback(lambda p, w: beats.append(p))
a.startMetronome()
deadline = time.monotonic() + 10
while len(beats) < 5 and time.monotonic() < deadline:
    time.sleep(0.01)
pathlib.Path({str(stall)!r}).touch()   # the watcher restarts it, and its abort hangs
time.sleep(1.5)
t = threading.Thread(target=a.stopMetronome); t.start()
time.sleep(0.2)
b = TaktomatPA(); b.initializeAudio(False)   # muted for most of 2 s
print("MARK", file=sys.stderr, flush=True)
t.join(10)
report(dict(joined=not t.is_alive()))
""",
        env={
            "FAKEPA_AUTOPUMP": "1",
            "FAKEPA_PUMP_USEC": "2000",
            "FAKEPA_STALL": str(stall),
            "FAKEPA_STOP_USEC": str(NEVER),
            "FAKEPA_INIT_USEC": "2000000",
        },
        timeout=60,
    )
    assert result_of(proc) == {"joined": True}
    lines = proc.stderr.decode().splitlines()
    # the double's start-up chatter is the only thing muted
    assert "fakepa: start-up chatter" not in lines, lines
    assert NO_ANSWER in lines[: lines.index("MARK")], lines


def test_no_portaudio_call_is_made_beside_an_initialisation(scenario, tmp_path):
    # The watcher restarts a stalled stream, three times over, while another
    # thread initialises engine b again and again.
    stall = tmp_path / "stalled"
    proc = scenario.run(
        f"""
import pathlib, threading, time
from fakepa_helper import counters, report
from taktomat_pa import TaktomatPA
stall = pathlib.Path({str(stall)!r})
done = threading.Event()
def initialising():
    b = TaktomatPA()
    while not done.is_set():
        b.initializeAudio(False)
    b.destroyAudio()
t = threading.Thread(target=initialising); t.start()
restarted = []
for _ in range(3):
    a = TaktomatPA(); a.initializeAudio(False); a.setBPM(6000); a.startMetronome()
    starts = counters()["starts"]
    stall.touch()
    deadline = time.monotonic() + 5
    while counters()["starts"] == starts and time.monotonic() < deadline:
        time.sleep(0.01)
    restarted.append(counters()["starts"] > starts)
    stall.unlink()
    a.stopMetronome(); a.destroyAudio()
done.set(); t.join(10)
report(dict(restarted=restarted, beside=counters()["beside_init"]))
""",
        env={
            "FAKEPA_AUTOPUMP": "1",
            "FAKEPA_PUMP_USEC": "2000",
            "FAKEPA_STALL": str(stall),
            "FAKEPA_INIT_USEC": "100000",
        },
        timeout=60,
    )
    assert result_of(proc) == {"restarted": [True] * 3, "beside": 0}


def test_stops_that_come_back_late_leave_no_stream_open(scenario):
    # Each stop comes back half a second after the method gave up on it:
    # its stream is closed then, so nothing grows with the number of losses.
    proc = scenario.run(
        """
import time
from fakepa_helper import counters, report
from taktomat_pa import TaktomatPA
e = TaktomatPA()
for _ in range(6):
    e.initializeAudio(False); e.startMetronome(); time.sleep(0.05)
    e.stopMetronome()
time.sleep(1.0)                     # the last one back too
c = counters()
report(dict(opens=c["opens"], open=c["open"], closes=c["closes"]))
""",
        env={"FAKEPA_AUTOPUMP": "1", "FAKEPA_STOP_USEC": "1500000"},
        timeout=60,
    )
    assert result_of(proc) == {"opens": 6, "open": 0, "closes": 6}
    assert proc.stderr.decode().splitlines() == [NO_ANSWER] * 6


def test_a_close_that_comes_back_late_closes_nothing_more(scenario):
    # destroyAudio's close comes back half a second after its bound, inside
    # the next initialisation: the engine's new stream is not closed by it.
    proc = scenario.run(
        """
import time
from fakepa_helper import counters, report
from taktomat_pa import TaktomatPA
e = TaktomatPA()
e.initializeAudio(False); e.startMetronome(); time.sleep(0.1); e.stopMetronome()
e.destroyAudio()
e.initializeAudio(False)
time.sleep(0.5)
opened = counters()["open"]
e.startMetronome(); time.sleep(0.2)
c = counters()
e.stopMetronome()
report(dict(bad_handles=c["bad_handles"], open=[opened, c["open"]], closes=c["closes"]))
""",
        env={
            "FAKEPA_AUTOPUMP": "1",
            "FAKEPA_PUMP_USEC": "2000",
            "FAKEPA_CLOSE_USEC": "1500000",
            "FAKEPA_INIT_USEC": "1000000",
        },
        timeout=60,
    )
    assert result_of(proc) == {"bad_handles": 0, "open": [1, 1], "closes": 1}
