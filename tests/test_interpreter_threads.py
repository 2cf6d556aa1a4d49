"""The audio thread as the interpreter sees it: one kept thread state per audio
thread, nothing allocated per click, and helper threads inside an audio method
when the program ends. Each scenario runs in its own interpreter."""

import os

import pytest
from conftest import EMULATED, JACK_ENV, SUPPORT_DIR
from support.results import result_of
from test_audio_output import COMMON, FILE_DEVICE

SANITIZED = "san" in os.environ.get("LD_PRELOAD", "")

THREAD_STATES = """
import ctypes
_api = ctypes.pythonapi
_api.PyInterpreterState_Get.restype = ctypes.c_void_p
_api.PyInterpreterState_ThreadHead.restype = ctypes.c_void_p
_api.PyInterpreterState_ThreadHead.argtypes = [ctypes.c_void_p]
_api.PyThreadState_Next.restype = ctypes.c_void_p
_api.PyThreadState_Next.argtypes = [ctypes.c_void_p]

def thread_states():
    n, t = 0, _api.PyInterpreterState_ThreadHead(_api.PyInterpreterState_Get())
    while t:
        n, t = n + 1, _api.PyThreadState_Next(t)
    return n

def rss_kib():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS"))
"""


def test_the_callable_runs_on_an_ordinary_python_thread(scenario):
    proc = scenario.run(
        THREAD_STATES
        + """
import contextvars, threading
from fakepa_helper import pump, report
from taktomat_pa import TaktomatPA

_api.PyGILState_Check.restype = ctypes.c_int
_api.PyGILState_Ensure.restype = ctypes.c_int
_api.PyGILState_Release.argtypes = [ctypes.c_int]
local = threading.local()
var = contextvars.ContextVar("beats", default=0)
seen = dict(checks=set(), idents=set(), locals=[], context=[])

def beat(p, w):
    seen["checks"].add(_api.PyGILState_Check())
    state = _api.PyGILState_Ensure()   # as a C extension in the callable would
    _api.PyGILState_Release(state)
    seen["checks"].add(_api.PyGILState_Check())
    seen["idents"].add(threading.get_ident())
    local.n = getattr(local, "n", 0) + 1
    seen["locals"].append(local.n)
    var.set(var.get() + 1)
    seen["context"].append(var.get())

e = TaktomatPA(); e.initializeAudio(False)
e.setBPM(65535); e.setDivision(255)       # a click at every frame
e.setCallback(beat)
before = thread_states()
pump(4)                                   # one native thread, 512 clicks
ended = thread_states()                   # its state outlives it until freed...
e.stopMetronome()                         # ...by the next audio method
report(dict(checks=sorted(seen["checks"]), idents=len(seen["idents"]),
            local=seen["locals"][-1], context=seen["context"][-1],
            states=[before, ended, thread_states()]))
"""
    )
    result = result_of(proc)
    assert result["checks"] == [1]
    assert result["idents"] == 1
    # per-thread state lives across clicks, as on any Python thread
    assert result["local"] == result["context"] == 512
    before, ended, after = result["states"]
    assert (ended, after) == (before + 1, before)
    assert proc.stderr == b""


CYCLES = """
from taktomat_pa import TaktomatPA
e = TaktomatPA(); e.initializeAudio(False)
e.setBPM(65535); e.setDivision(255)
beats = [0]
def beat(p, w):
    beats[0] += 1
e.setCallback(beat)

def cycle():
    e.startMetronome()
    target = beats[0] + 3
    deadline = time.monotonic() + 10
    while beats[0] < target and time.monotonic() < deadline:
        time.sleep(0.0005)
    e.stopMetronome()

for _ in range(50):
    cycle()                              # warm up: allocator arenas, caches
states, rss = thread_states(), rss_kib()
for _ in range(CYCLES):
    cycle()
result = dict(states=[states, thread_states()], rss=[rss, rss_kib()], beats=beats[0])
"""


def check_flat(result, cycles):
    assert result["beats"] >= 3 * (cycles + 50)  # every run notified
    assert result["states"][1] == result["states"][0]
    # a sanitizer's quarantine holds freed memory back; under an emulator the
    # memory is the emulator's, which keeps what each ended thread had
    if not SANITIZED and not EMULATED:
        # a thread state with its frame stack is over 16 KiB: one lost per
        # cycle would be tens of MiB
        assert result["rss"][1] - result["rss"][0] < 4096


def test_thread_states_stay_flat_over_starts_on_the_test_double(scenario):
    cycles = 3000
    proc = scenario.run(
        COMMON + THREAD_STATES + CYCLES.replace("CYCLES", str(cycles)) + "report(result)\n",
        env={"FAKEPA_AUTOPUMP": "1", "FAKEPA_PUMP_USEC": "50"},
        timeout=240,
    )
    check_flat(result_of(proc), cycles)


def test_thread_states_stay_flat_over_starts_on_alsa(scenario, tmp_path):
    # ALSA makes a new audio thread at every start and joins it at the stop.
    cycles = 3000
    proc = scenario.run(
        COMMON + THREAD_STATES + CYCLES.replace("CYCLES", str(cycles)) + "report(result)\n",
        fake=False,
        asoundrc=FILE_DEVICE.format(path=tmp_path / "out.raw"),
        timeout=240,
    )
    check_flat(result_of(proc), cycles)


def test_thread_states_stay_flat_over_starts_on_jack(scenario, jack_server, no_alsa):
    # JACK's process thread lives from initialisation to termination: one
    # state for all the starts, freed when that thread ends.
    cycles = 2000
    proc = scenario.run(
        COMMON
        + THREAD_STATES
        + CYCLES.replace("CYCLES", str(cycles))
        + """
e.destroyAudio()
report(dict(result, after_destroy=thread_states()))
""",
        fake=False,
        env={"ALSA_CONFIG_PATH": str(no_alsa), **JACK_ENV},
        timeout=240,
    )
    result = result_of(proc)
    check_flat(result, cycles)
    assert result["after_destroy"] == result["states"][0] - 1


@pytest.mark.skipif(SANITIZED, reason="a sanitizer's allocator sits under the counting one")
@pytest.mark.parametrize(
    "setup, warm_blocks, blocks",
    [
        # the renderer's thread-local, first touched in a new thread's first block
        ("", 0, 50),
        # a notification at every frame, once the thread has its state
        ("e.setBPM(65535); e.setDivision(255); e.setCallback(lambda p, w: None)", 2, 200),
        ("e.setBPM(6000); e.setCallback(lambda p, w: None)", 2, 2000),
    ],
    ids=["first-blocks", "every-frame", "600-bpm"],
)
def test_the_audio_thread_allocates_nothing(scenario, setup, warm_blocks, blocks):
    proc = scenario.run(
        f"""
from fakepa_helper import allocs_during, report
from taktomat_pa import TaktomatPA
e = TaktomatPA(); e.initializeAudio(False)
for k in (1, 2):
    e.assignFloatAudio(k, [0.5] * 2048)
{setup}
report(allocs_during({warm_blocks}, {blocks}))
""",
        env={"LD_PRELOAD": str(SUPPORT_DIR / "alloc" / "liballoc_counter.so")},
    )
    assert result_of(proc) == 0


def test_the_first_notification_of_a_thread_is_its_only_allocation(scenario):
    # The counter itself must see what it is meant to: a new thread's state.
    if SANITIZED:
        pytest.skip("a sanitizer's allocator sits under the counting one")
    proc = scenario.run(
        """
from fakepa_helper import allocs_during, report
from taktomat_pa import TaktomatPA
e = TaktomatPA(); e.initializeAudio(False)
e.setCallback(lambda p, w: None)
report(allocs_during(0, 1))
""",
        env={"LD_PRELOAD": str(SUPPORT_DIR / "alloc" / "liballoc_counter.so")},
    )
    assert result_of(proc) > 0


# A helper thread keeps an audio method busy (each lets go of the interpreter
# lock) while the program ends, and module teardown takes longer than the
# switch interval, so the helper asks for the lock back during finalisation.
HELPER_AT_EXIT = """
import threading, time
from taktomat_pa import TaktomatPA

class SlowTeardown:
    def __del__(self):
        time.sleep(0.2)

slow = SlowTeardown()
e = TaktomatPA(); e.initializeAudio(False)
e.setCallback(lambda p, w: None)
busy = threading.Event()

def helper():
    global e
    while True:
        BODY
        busy.set()

threading.Thread(target=helper, daemon=True).start()
busy.wait(10)
time.sleep(0.05)
"""


@pytest.mark.parametrize(
    "body",
    [
        "e.startMetronome(); e.stopMetronome()",
        "e.destroyAudio(); e.initializeAudio(False); e.startMetronome()",
        # the engine's own teardown, noexcept, lets go of the lock too
        "e.startMetronome(); e = TaktomatPA(); e.initializeAudio(False)",
    ],
    ids=["start-stop", "destroy-initialize", "dropped"],
)
def test_exit_with_a_helper_thread_inside_an_audio_method(scenario, body):
    for _ in range(3):
        proc = scenario.run(
            HELPER_AT_EXIT.replace("BODY", body),
            env={"FAKEPA_AUTOPUMP": "1", "FAKEPA_PUMP_USEC": "200", "FAKEPA_STOP_USEC": "20000"},
            check=False,
            timeout=60,
        )
        assert proc.returncode == 0, proc.stderr.decode(errors="replace")
        assert b"terminate" not in proc.stderr
        # Methods after the exit hook say why once per engine, not at every call.
        said = [line for line in proc.stderr.decode().splitlines() if "PortAudio error" in line]
        if "e = TaktomatPA()" not in body:  # "dropped" makes a new engine each time
            assert len(said) == len(set(said)), said
        assert set(said) <= {
            "PortAudio error: the interpreter is shutting down",
            "PortAudio error starting stream: the interpreter is shutting down",
        }, said
