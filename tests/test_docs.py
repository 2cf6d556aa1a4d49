"""The documentation site: it builds with every warning an error, and the
Python examples of its pages (and the README's) run as written."""

import ast
import re
import subprocess
import sys
from pathlib import Path

import pytest
from test_audio_output import FILE_DEVICE
from test_examples import env_with

ROOT = Path(__file__).resolve().parent.parent
# A page whose examples are only type-checked says so, with why, in this comment.
NOT_RUN = "<!-- examples: typed by the tests, not run"


def test_docs_build_with_warnings_as_errors(tmp_path):
    proc = subprocess.run(
        [sys.executable, "-m", "sphinx", "-q", "-W", "--keep-going", "-b", "html"]
        + [str(ROOT / "docs"), str(tmp_path / "html")],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert proc.returncode == 0, proc.stderr
    api = (tmp_path / "html" / "api.html").read_text()
    # the API page is made from the stubs: every public method of theirs is on it
    stub = ast.parse((ROOT / "module" / "taktomat_pa.pyi").read_text())
    methods = [
        f"{cls.name}.{fn.name}"
        for cls in stub.body
        if isinstance(cls, ast.ClassDef)
        for fn in cls.body
        if isinstance(fn, ast.FunctionDef) and not fn.name.startswith("_")
    ]
    assert len(methods) >= 9
    assert [m for m in methods if f'id="taktomat_pa.{m}"' not in api] == []
    # the stub's private aliases are shown as what they stand for
    private = {t.id for n in stub.body if isinstance(n, ast.Assign) for t in n.targets}
    shown = re.sub(r"<[^>]+>", "", api)
    assert private and [n for n in private if re.search(rf"\b{n}\b", shown)] == []
    assert "SupportsIndex | SupportsInt" in shown
    pages = {p.stem for p in (tmp_path / "html").glob("*.html")}
    assert {p.stem for p in (ROOT / "docs").glob("*.md")} <= pages


def run_pages():
    pages = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
    return [
        p
        for p in pages
        if "```python" in (text := p.read_text()) and NOT_RUN not in text.split("\n", 3)[2]
    ]


@pytest.mark.parametrize("page", run_pages(), ids=lambda p: p.name)
def test_a_pages_python_examples_run(tmp_path, page):
    """A page's python blocks in order, as one program, on ALSA's file device."""
    script = "".join(re.findall(r"```python\n(.*?)```", page.read_text(), re.S))
    (tmp_path / "page.py").write_text(script)
    proc = subprocess.run(
        [sys.executable, "-P", str(tmp_path / "page.py")],
        env=env_with(tmp_path, FILE_DEVICE.format(path=tmp_path / "out.raw")),
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=60,
        stdin=subprocess.DEVNULL,
    )
    assert proc.returncode == 0, proc.stderr
    assert "Traceback" not in proc.stderr
