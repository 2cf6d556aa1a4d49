"""Bounded stress: control and settings from many threads while the stream
renders unpaced on the PortAudio test double's own thread."""

import numpy as np
import pytest
from conftest import EMULATED
from support.results import result_of

AUTOPUMP = {"FAKEPA_AUTOPUMP": "1"}

PRELUDE = """
import gc, random, sys, threading, time
import numpy as np
from fakepa_helper import *
from taktomat_pa import TaktomatPA

# Notifications at every frame contend with the spinning threads for the
# interpreter lock; a short switch interval keeps the runs short.
sys.setswitchinterval(0.0002)
unraisable = []
sys.unraisablehook = lambda u: unraisable.append(repr(u.exc_value))

def run_threads(targets, seconds):
    stop = threading.Event()
    errors = []
    def wrap(fn):
        def body():
            try:
                while not stop.is_set():
                    fn()
            except BaseException as exc:   # noqa: BLE001 - reported below
                errors.append(repr(exc))
        return body
    threads = [threading.Thread(target=wrap(t)) for t in targets]
    for t in threads: t.start()
    time.sleep(seconds)
    stop.set()
    for t in threads: t.join(timeout=60)
    assert not any(t.is_alive() for t in threads), "a thread hangs"
    return errors
"""


def test_control_under_contention(scenario):
    proc = scenario.run(
        PRELUDE
        + """
e = TaktomatPA()
e.setBPM(65535); e.setDivision(255)          # a notification at every frame
beats = [0]
def beat(p, w): beats[0] += 1
cycles = [0]
lock = threading.Lock()
def cycle():
    e.initializeAudio(False)
    e.setCallback(beat)
    for _ in range(random.randint(1, 4)):
        e.startMetronome()
        e.stopMetronome()
    if random.random() < 0.5:
        e.startMetronome()
    e.destroyAudio()
    with lock: cycles[0] += 1
def spin():
    sum(range(1000))
errors = run_threads([cycle, cycle, spin], 6)
report(dict(errors=errors, cycles=cycles[0], beats=beats[0] > 0, unraisable=unraisable,
            counters=counters()))
""",
        env=AUTOPUMP,
        timeout=180,
    )
    result = result_of(proc)
    print(f"control under contention: {result['cycles']} cycles")
    assert result["errors"] == [] and result["unraisable"] == []
    assert result["cycles"] >= 50 and result["beats"]
    c = result["counters"]
    assert (c["bad_handles"], c["initialised"], c["open"]) == (0, 0, 0)


def test_settings_while_rendering_never_mix_versions(scenario, tmp_path):
    record = tmp_path / "rec.raw"
    proc = scenario.run(
        PRELUDE
        + """
# Sample j of a wave version with code c is c * 2048 + j + 1: exact in float32
# for codes below 8192, so the recording tells every sample's version and offset.
next_code = [1]
code_lock = threading.Lock()
def version(length):
    with code_lock:
        if next_code[0] >= 8191:
            return None, None
        code = next_code[0]; next_code[0] += 1
    return code, (code * 2048 + np.arange(length) + 1).astype(np.float32).tolist()

short_codes = set()
e = TaktomatPA()
e.initializeAudio(False)
e.setCallback(lambda p, w: None)
e.startMetronome()

def whole_waves():                      # ids 1..127, always a full wave
    k = random.randint(1, 127)
    code, samples = version(random.randint(2048, 3000))
    if code is None:
        return time.sleep(0.01)
    e.assignFloatAudio(k, samples)
def short_waves():                      # ids 128..255: the tail of the last version stays
    k = random.randint(128, 255)
    code, samples = version(random.randint(0, 2047))
    if code is None:
        return time.sleep(0.01)
    short_codes.add(code)
    e.assignFloatAudio(k, samples)
def patterns():
    e.setClicks([random.randint(0, 255) for _ in range(random.randint(0, 40))])
def tempo():
    if random.random() < 0.2:           # the extremes, zero and saturated periods included
        e.setBPM(random.choice([0, 1, 20, 120, 3000, 65535, random.randint(0, 65535)]))
        e.setDivision(random.choice([0, 1, 4, 255, random.randint(0, 255)]))
    else:                               # mostly whole waves, so that a mix would show
        e.setDivision(4)
        e.setBPM(random.randint(480, 1400))
    time.sleep(0.002)

errors = run_threads([whole_waves, short_waves, patterns, tempo, patterns], 4)
e.stopMetronome(); e.destroyAudio()
report(dict(errors=errors, unraisable=unraisable, codes=next_code[0], short=sorted(short_codes)))
""",
        env={**AUTOPUMP, "FAKEPA_RECORD": str(record), "FAKEPA_PUMP_USEC": "20"},
        timeout=180,
    )
    result = result_of(proc)
    assert result["errors"] == [] and result["unraisable"] == []
    out = np.fromfile(record, dtype=np.float32)
    print(f"settings while rendering: {result['codes'] - 1} wave versions, {len(out)} frames")
    assert len(out) > 48000
    values = out.astype(np.int64)
    assert np.array_equal(values, out), "a sample that no wave version holds"
    code, offset = (values - 1) // 2048, (values - 1) % 2048
    sound = values != 0
    assert (code[sound] >= 1).all() and (code[sound] < result["codes"]).all()
    # Inside a click the offset counts up by one; a new click starts at 0.
    cont = sound[1:] & (offset[1:] != 0)
    assert sound[:-1][cont].all(), "a click resumed after silence"
    assert np.array_equal(offset[1:][cont], offset[:-1][cont] + 1), "samples skipped or repeated"
    # A click plays one version: the code may change inside a click only where a
    # short write left the tail of an earlier version.
    changed = cont & (code[1:] != code[:-1])
    short = np.isin(code[1:], result["short"]) | np.isin(code[:-1], result["short"])
    assert not (changed & ~short).any(), "a click mixed two versions of a wave"
    clicks = np.count_nonzero(offset[sound] == 0)
    print(f"settings while rendering: {clicks} clicks checked")
    assert clicks > 100, "too few clicks to tell"


def test_callable_replaced_cleared_and_collected_while_notifying(scenario):
    proc = scenario.run(
        PRELUDE
        + """
class Beat:
    def __init__(self): self.me = self          # a cycle: only the collector frees it
    def __call__(self, p, w): pass
e = TaktomatPA()
e.initializeAudio(False)
e.setBPM(65535); e.setDivision(255)
e.setCallback(Beat())
e.startMetronome()
def replace():
    e.setCallback(Beat())
def lambdas():
    e.setCallback(lambda p, w: None)
def collect():
    gc.collect()
def reset():
    e.destroyAudio(); e.initializeAudio(False); e.setCallback(Beat()); e.startMetronome()
errors = run_threads([replace, lambdas, collect, reset], 4)
e.destroyAudio()
report(dict(errors=errors, unraisable=unraisable))
""",
        env=AUTOPUMP,
        timeout=180,
    )
    assert result_of(proc) == {"errors": [], "unraisable": []}


# Hundreds of engines left playing, each notifying at every frame on its own
# thread, close within the bound at the processor's own speed; emulated, the
# last ones sometimes take longer.
@pytest.mark.skipif(bool(EMULATED), reason="its 30 s bound holds at native speed only")
def test_engines_dropped_and_collected_while_playing(scenario):
    proc = scenario.run(
        PRELUDE
        + """
class Owner:
    def __init__(self):
        self.engine = TaktomatPA()
        self.engine.initializeAudio(False)
        self.engine.setBPM(65535); self.engine.setDivision(255)
        self.engine.setCallback(self.on_beat)      # owner <-> engine cycle
        self.beats = 0
        self.engine.startMetronome()
    def on_beat(self, p, w):
        self.beats += 1
made = [0]
def plain():
    e = TaktomatPA(); e.initializeAudio(False); e.setCallback(lambda p, w: None)
    e.startMetronome(); time.sleep(0.001); made[0] += 1
def cyclic():
    Owner(); made[0] += 1
    if made[0] % 10 == 0:
        gc.collect()
errors = run_threads([plain, cyclic, cyclic], 5)
# A cycle whose callable is in mid-call on its audio thread is reachable
# through that call's reference and waits for a later collection; an engine
# collected on its own audio thread is closed by a helper thread.
deadline = time.monotonic() + 30
while True:
    gc.collect()
    if not counters()["open"] or time.monotonic() > deadline:
        break
    time.sleep(0.01)
report(dict(errors=errors, unraisable=unraisable, made=made[0], counters=counters()))
""",
        env=AUTOPUMP,
        timeout=180,
    )
    result = result_of(proc)
    print(f"engines dropped while playing: {result['made']}")
    assert result["errors"] == [] and result["unraisable"] == []
    assert result["made"] >= 50
    c = result["counters"]
    assert (c["bad_handles"], c["initialised"], c["open"]) == (0, 0, 0)
