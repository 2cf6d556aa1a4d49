"""What Python sees of the module: names, signatures, classes, error texts."""

import gc
import os
import subprocess
import weakref
from pathlib import Path

import pytest

import taktomat_pa
from taktomat_pa import TaktomatBase, TaktomatPA

BASE_METHODS = {
    "setBPM": "setBPM(self: taktomat_pa.TaktomatBase, arg0: int) -> None\n",
    "setClicks": "setClicks(self: taktomat_pa.TaktomatBase, arg0: list[int]) -> None\n",
    "setDivision": "setDivision(self: taktomat_pa.TaktomatBase, arg0: int) -> None\n",
    "assignFloatAudio": (
        "assignFloatAudio(self: taktomat_pa.TaktomatBase, arg0: int, arg1: list[float]) -> None\n"
    ),
    "setCallback": "setCallback(self: taktomat_pa.TaktomatBase, arg0: Callable) -> None\n",
}
PA_METHODS = {
    "__init__": "__init__(self: taktomat_pa.TaktomatPA) -> None\n",
    "initializeAudio": "initializeAudio(self: taktomat_pa.TaktomatPA, arg0: bool) -> None\n",
    "destroyAudio": "destroyAudio(self: taktomat_pa.TaktomatPA) -> None\n",
    "startMetronome": "startMetronome(self: taktomat_pa.TaktomatPA) -> None\n",
    "stopMetronome": "stopMetronome(self: taktomat_pa.TaktomatPA) -> None\n",
}


def test_module_defines_only_the_two_classes():
    assert taktomat_pa.__doc__ is None
    public = {name for name in vars(taktomat_pa) if not name.startswith("__")}
    assert public == {"TaktomatBase", "TaktomatPA"}


def test_classes_shape():
    assert [c.__name__ for c in TaktomatPA.__mro__] == [
        "TaktomatPA",
        "TaktomatBase",
        "pybind11_object",
        "object",
    ]
    for cls in (TaktomatBase, TaktomatPA):
        assert type(cls).__name__ == "pybind11_type"
        assert cls.__module__ == "taktomat_pa"
        assert cls.__qualname__ == cls.__name__
        assert cls.__doc__ is None
        assert "_pybind11_conduit_v1_" in vars(cls)


@pytest.mark.parametrize(
    "cls, methods", [(TaktomatBase, BASE_METHODS), (TaktomatPA, PA_METHODS)], ids=["base", "pa"]
)
def test_methods_in_order_with_exact_docstrings(cls, methods):
    own = [n for n in vars(cls) if n not in ("__doc__", "__module__", "_pybind11_conduit_v1_")]
    if cls is TaktomatBase:
        own.remove("__init__")  # pybind11's "No constructor defined!" stub
    assert own == list(methods)
    for name, doc in methods.items():
        assert getattr(cls, name).__doc__ == doc


def test_no_instance_dict_but_subclasses_may_add_attributes():
    engine = TaktomatPA()
    with pytest.raises(AttributeError):
        engine.anything = 1

    class Sub(TaktomatPA):
        pass

    sub = Sub()
    sub.anything = 1
    sub.setBPM(100)
    assert sub.anything == 1


def test_construction_errors():
    with pytest.raises(TypeError) as info:
        TaktomatBase()
    assert str(info.value) == "taktomat_pa.TaktomatBase: No constructor defined!"

    with pytest.raises(TypeError) as info:
        TaktomatPA(1)
    assert str(info.value) == (
        "__init__(): incompatible constructor arguments. The following argument types are "
        "supported:\n    1. taktomat_pa.TaktomatPA()\n\nInvoked with: 1"
    )

    with pytest.raises(TypeError) as info:
        TaktomatPA.__init__(object())
    assert str(info.value) == "__init__(self, ...) called with invalid or missing `self` argument"

    class Forgetful(TaktomatPA):
        def __init__(self):
            pass

    with pytest.raises(TypeError) as info:
        Forgetful()
    assert str(info.value) == (
        "taktomat_pa.TaktomatPA.__init__() must be called when overriding __init__"
    )

    class BaseSub(TaktomatBase):
        def __init__(self):
            TaktomatBase.__init__(self)

    with pytest.raises(TypeError, match=r"^BaseSub: No constructor defined!$"):
        BaseSub()


def test_incompatible_arguments_text():
    engine = TaktomatPA()
    with pytest.raises(TypeError) as info:
        engine.setBPM(70000)
    assert str(info.value) == (
        "setBPM(): incompatible function arguments. The following argument types are "
        "supported:\n    1. (self: taktomat_pa.TaktomatBase, arg0: int) -> None\n\n"
        f"Invoked with: {engine!r}, 70000"
    )
    with pytest.raises(TypeError, match=r"Invoked with: .*; kwargs: bpm=120$"):
        engine.setBPM(bpm=120)


@pytest.mark.parametrize(
    "call",
    [
        lambda e: e.setBPM(),
        lambda e: e.setBPM(1, 2),
        lambda e: e.startMetronome(1),
        lambda e: e.assignFloatAudio(1),
    ],
    ids=["too-few", "too-many", "audio-extra", "assign-missing"],
)
def test_wrong_argument_count_refused(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(TaktomatPA())


def test_second_init_changes_nothing(probe):
    engine = TaktomatPA()
    engine.setBPM(90)
    engine.setClicks([7, 8])
    engine.assignFloatAudio(7, [0.25])
    callback = print
    engine.setCallback(callback)
    before = probe.state(engine)
    address = probe.engine_address(engine)
    engine.__init__()
    assert probe.state(engine) == before
    assert probe.engine_address(engine) == address


def test_instance_is_freed_with_its_engine(capfd):
    engine = TaktomatPA()
    ref = weakref.ref(engine)
    del engine
    gc.collect()
    assert ref() is None
    assert capfd.readouterr() == ("", "")


def _other_interpreters():
    root = Path("/root/.pyenv/versions")
    found = []
    for version in ("3.12", "3.13", "3.10"):
        for path in sorted(root.glob(f"{version}*/bin/python{version}")):
            found.append(str(path))
            break
    return found


@pytest.mark.parametrize("python", _other_interpreters() or [None])
def test_version_gate_refuses_other_interpreters(python):
    if python is None:
        pytest.skip("no other CPython on this machine")
    code = (
        "import importlib.machinery, importlib.util, sys\n"
        "loader = importlib.machinery.ExtensionFileLoader(\n"
        f"    'taktomat_pa', {taktomat_pa.__file__!r})\n"
        "found = importlib.util.spec_from_loader('taktomat_pa', loader)\n"
        "try:\n"
        "    importlib.util.module_from_spec(found)\n"
        "except ImportError as e:\n"
        "    print(str(e)); print(sys.version)\n"
    )
    out = subprocess.run(
        [python, "-c", code], capture_output=True, text=True, timeout=60, env=dict(os.environ)
    )
    assert out.returncode == 0 and out.stdout, out.stderr
    message, version = out.stdout.split("\n", 1)
    if "/3.12" in python:
        assert message == (
            "Python version mismatch: module was compiled for Python 3.11, but the interpreter "
            f"version is incompatible: {version.rstrip()}."
        )
    # Other versions may already fail at symbol binding, before the gate runs;
    # either way the import is refused with ImportError.
