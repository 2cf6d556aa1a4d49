"""Without the optional Link extra: the binding is imported by nothing but a
Link session, and the demo's --link says in one line how to get it."""

import os
import subprocess
import sys

import pytest

INSTALL = (
    "taktomat: Link needs the optional extra: pip install '.[link]' in a checkout "
    "(or pip install LinkPython-extern)"
)


@pytest.fixture
def no_binding(tmp_path):
    """An environment whose `import link` fails, noting each attempt."""
    shim = tmp_path / "shim"
    shim.mkdir()
    tried = tmp_path / "tried"
    (shim / "link.py").write_text(
        f"open({str(tried)!r}, 'a').write('imported\\n')\n"
        "raise ImportError('No module named link')\n"
    )
    env = dict(
        os.environ,
        PYTHONPATH=os.pathsep.join(
            filter(None, [str(shim), os.environ.get("TAKTOMAT_MODULE_DIR")])
        ),
    )
    env["HOME"] = str(tmp_path)
    return env, tried


def test_the_demo_says_how_to_get_link_and_exits_1(no_binding):
    env, tried = no_binding
    proc = subprocess.run(
        [sys.executable, "-P", "-m", "taktomat_practice", "--link"],
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
        stdin=subprocess.DEVNULL,
    )
    assert (proc.returncode, proc.stdout, proc.stderr) == (1, "", INSTALL + "\n")
    assert tried.read_text() == "imported\n"  # it was asked for, and only once


@pytest.mark.parametrize(
    "extra, refused",
    [(["--note", "8"], "--note"), (["--pattern", "2,1"], "--pattern"), (["--bars", "2"], "--bars")],
)
def test_the_demo_refuses_what_link_does_not_play(no_binding, extra, refused):
    env, tried = no_binding
    proc = subprocess.run(
        [sys.executable, "-P", "-m", "taktomat_practice", "--link", *extra],
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
        stdin=subprocess.DEVNULL,
    )
    assert proc.returncode == 2
    assert proc.stderr.splitlines()[-1].endswith(
        f"{refused} cannot be used with --link (it plays the session's beats)"
    ), proc.stderr
    assert not tried.exists()  # refused before the binding is asked for


IMPORT_ALL = """
import importlib, pkgutil, sys
import taktomat_practice
names = [m.name for m in pkgutil.walk_packages(taktomat_practice.__path__, "taktomat_practice.")]
for name in names:
    importlib.import_module(name)
assert "taktomat_practice.link" in names and "taktomat_practice.window" in names, names
from taktomat_practice.link import LinkMissing, LinkSession
try:
    LinkSession(None, 120)
except LinkMissing as exc:
    print(exc)
"""


def test_nothing_but_a_link_session_imports_the_binding(no_binding):
    env, tried = no_binding
    proc = subprocess.run(
        [sys.executable, "-P", "-c", IMPORT_ALL],
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
        stdin=subprocess.DEVNULL,
    )
    assert proc.returncode == 0, proc.stderr
    # the whole package imported without it; the session asked once
    assert proc.stdout == INSTALL.removeprefix("taktomat: ") + "\n"
    assert tried.read_text() == "imported\n"
