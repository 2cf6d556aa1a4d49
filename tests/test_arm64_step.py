"""The arm64 CI step's own decisions, on small fixtures: which mirror it
takes, when a kernel is a SKIP, when an emulated run is a pass, and that a
timed-out step leaves none of its processes behind."""

import importlib.util
import os
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
_spec = importlib.util.spec_from_file_location("arm64_root", HERE / "arm64_root.py")
arm64 = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(arm64)

DEBIAN = "http://deb.debian.org/debian"


@pytest.mark.parametrize(
    "files",
    [
        {"sources.list": f"deb {DEBIAN} bookworm main\n"},
        {"sources.list": f"deb cdrom:[Debian 12]/ bookworm main\ndeb {DEBIAN} bookworm main\n"},
        {
            "sources.list.d/debian.sources": "Types: deb\nURIs: mirror+file:///MIRRORS\n"
            "Suites: bookworm bookworm-updates\nComponents: main\n",
            "MIRRORS": f"# the cloud's own\n\n{DEBIAN}\tpriority:1\nhttp://other/debian\n",
        },
        {
            "sources.list": "deb [arch=amd64] mirror+file:///MIRRORS bookworm main\n",
            "MIRRORS": f"{DEBIAN}\n",
        },
    ],
    ids=["plain", "cdrom-first", "deb822-mirror-file", "one-line-mirror-file"],
)
def test_mirror_names_a_uri_debootstrap_can_take(tmp_path, files):
    for name, text in files.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text.replace("/MIRRORS", str(tmp_path / "MIRRORS")))
    assert arm64.mirror(tmp_path) == DEBIAN


def test_mirror_with_only_a_cdrom_is_an_error(tmp_path):
    (tmp_path / "sources.list").write_text("deb cdrom:[Debian 12]/ bookworm main\n")
    with pytest.raises(arm64.Failed, match="names the suite"):
        arm64.mirror(tmp_path)


@pytest.mark.parametrize(
    ("status", "filesystems", "said"),
    [
        (0, "nodev\tbinfmt_misc\n", None),
        (3, "nodev\tproc\n", "no binfmt_misc"),
        (3, "nodev\tproc\nnodev\tbinfmt_misc\n", "needs Linux 6.7 or later; this is 6.1.0"),
    ],
)
def test_binfmt_refusal_says_why(status, filesystems, said):
    refusal = arm64.binfmt_refusal(status, filesystems, "6.1.0")
    if said is None:
        assert refusal is None
    else:
        assert said in refusal


@pytest.mark.parametrize(
    ("status", "text", "passed"),
    [
        (0, "..s\n==== 12 passed, 1 skipped in 3.20s ====\n", True),
        (0, "12 passed in 3.20s\n", True),
        (0, "collected nothing, the interpreter said nothing more\n", False),
        (0, "==== 1 failed, 12 passed in 3.20s ====\n", False),
        (0, "==== 4 skipped in 0.20s ====\n", False),
        (1, "==== 12 passed in 3.20s ====\n", False),
    ],
    ids=["summary", "bare-summary", "no-summary", "a-failure", "all-skipped", "exit-1"],
)
def test_emulated_run_passes_only_with_a_clean_summary(status, text, passed):
    assert (arm64.verdict(status, text) is None) == passed


@pytest.mark.skipif(os.geteuid() != 0, reason="a pid namespace of its own needs root here")
def test_a_timed_out_step_leaves_none_of_its_processes(tmp_path):
    mark = f"ARM64_STEP_MARK={tmp_path}".encode()
    env = {**os.environ, "ARM64_STEP_MARK": str(tmp_path)}
    # a grandchild in a session of its own, as a chroot's shell may leave one
    script = "setsid sleep 300 & sleep 300"
    with pytest.raises(arm64.Failed, match="the hung step took over 1 s"):
        arm64.run(["sh", "-c", script], tmp_path / "log", 1, what="the hung step", env=env)
    assert not _marked(mark), "the step's processes outlived its timeout"


def _marked(mark):
    found = []
    for proc in Path("/proc").iterdir():
        try:
            if proc.name.isdigit() and mark in proc.joinpath("environ").read_bytes().split(b"\0"):
                found.append(proc.name)
        except OSError:
            pass
    return found


if __name__ == "__main__":
    sys.exit(pytest.main([__file__]))
