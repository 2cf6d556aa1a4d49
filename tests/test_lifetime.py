"""Instances that skipped __init__, reclaiming engines caught in cycles, and
the import refused where it cannot work (a sub-interpreter)."""

import gc
import os
import weakref

import pytest

from taktomat_pa import TaktomatBase, TaktomatPA

CALLS = {
    "setBPM": (120,),
    "setClicks": ([1, 2],),
    "setDivision": (4,),
    "assignFloatAudio": (1, [0.5]),
    "setCallback": (print,),
    "initializeAudio": (False,),
    "destroyAudio": (),
    "startMetronome": (),
    "stopMetronome": (),
}


def _bare_instances():
    class Sub(TaktomatPA):
        pass

    return {
        "TaktomatPA.__new__": lambda: TaktomatPA.__new__(TaktomatPA),
        "TaktomatBase.__new__": lambda: TaktomatBase.__new__(TaktomatBase),
        "subclass": lambda: Sub.__new__(Sub),
    }


BARE_CASES = [
    (kind, method)
    for kind in _bare_instances()
    for method in CALLS
    if kind != "TaktomatBase.__new__" or hasattr(TaktomatBase, method)
]


@pytest.mark.parametrize("kind, method", BARE_CASES)
def test_uninitialised_instance_refused(kind, method):
    bare = _bare_instances()[kind]()
    with pytest.raises(TypeError, match="not initialised: its __init__ was never called"):
        getattr(type(bare), method)(bare, *CALLS[method])
    del bare
    gc.collect()


def test_uninitialised_instance_can_still_be_initialised(probe):
    bare = TaktomatPA.__new__(TaktomatPA)
    with pytest.raises(TypeError):
        bare.setBPM(90)
    bare.__init__()
    bare.setBPM(90)
    assert probe.state(bare)["framesPerClick"] == 32001


class Owner:
    """The everyday pattern: an object that owns an engine and reacts to beats."""

    def __init__(self):
        self.engine = TaktomatPA()
        self.engine.setCallback(self.on_beat)

    def on_beat(self, position, wave):
        pass


@pytest.mark.parametrize(
    "make",
    [
        lambda: Owner(),
        lambda: _closure_cycle(),
        lambda: _subclass_self_cycle(),
    ],
    ids=["bound-method", "closure", "subclass-self"],
)
def test_cycles_through_the_callable_are_collected(make):
    gc.collect()
    holder = make()
    engine = holder.engine if isinstance(holder, Owner) else holder
    refs = [weakref.ref(holder), weakref.ref(engine)]
    del holder, engine
    gc.collect()
    assert [r() for r in refs] == [None, None]


def _closure_cycle():
    engine = TaktomatPA()
    engine.setCallback(lambda p, w: engine)
    return engine


def _subclass_self_cycle():
    class Engine(TaktomatPA):
        def on_beat(self, position, wave):
            pass

    engine = Engine()
    engine.setCallback(engine.on_beat)
    return engine


def test_collector_sees_the_callable():
    engine = TaktomatPA()

    def beat(p, w):
        pass

    engine.setCallback(beat)
    assert beat in gc.get_referents(engine)
    assert gc.is_tracked(engine)


@pytest.mark.parametrize("make", ["Sub()", "Sub.__new__(Sub)"], ids=["init", "bare"])
def test_a_collection_while_a_subclass_instance_is_made(scenario, make):
    # The first instance of a new subclass is tracked before pybind11 lays it
    # out, and pybind11 may start a collection meanwhile: the engine's
    # traversal must see no engine there, not read the missing layout.
    proc = scenario.run(
        f"""
import gc
from taktomat_pa import TaktomatPA
gc.set_threshold(1)  # a collection at nearly every allocation
for _ in range(50):
    class Sub(TaktomatPA):
        pass
    e = {make}
    del e, Sub
print("made", flush=True)
""",
        timeout=60,
    )
    assert proc.stdout.decode().split() == ["made"]


@pytest.mark.skipif(
    "san" in os.environ.get("LD_PRELOAD", ""),
    reason="a sanitizer's quarantine holds freed memory back; the plain run measures it",
)
def test_many_engines_do_not_leak():
    import os

    def resident_kib():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024

    def churn(n):
        for _ in range(n):
            o = Owner()
            o.engine.assignFloatAudio(1, [0.1] * 2048)
            del o
            gc.collect(0)
        gc.collect()

    churn(50)
    before = resident_kib()
    churn(500)
    # Each engine holds about 0.7 MB; 500 leaked ones would show as 350 MB.
    assert resident_kib() - before < 50_000


def test_a_sub_interpreter_import_is_refused_not_hung(scenario):
    proc = scenario.run(
        """
import _xxsubinterpreters as interpreters
sub = interpreters.create()
interpreters.run_string(sub, '''
try:
    import taktomat_pa
except ImportError as e:
    print("refused:", e, flush=True)
''')
interpreters.destroy(sub)
import taktomat_pa  # the main interpreter's import is untouched by it
e = taktomat_pa.TaktomatPA(); e.setBPM(100)
print("main: imported", flush=True)
""",
        fake=False,
        timeout=30,
    )
    assert proc.stdout.decode().splitlines() == [
        "refused: taktomat_pa cannot be imported in a sub-interpreter; "
        "import it in the main interpreter",
        "main: imported",
    ]
