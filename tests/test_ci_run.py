""".ci/run's own logic, on a stand-in ./dev whose steps print, wait and exit as
told: the set-up and the plain suite alone, then the other steps side by side
as the cores allow, each step's log shown whole when it ends, any failing step
failing the run, a step past its bound ended."""

import os
import re
import shutil
import subprocess
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
# each step by its name, and the last word of its ./dev command
STEPS = {
    "asan": "asan",
    "tsan": "tsan",
    "arm64": "arm64",
    "debian-12": "bookworm",
    "debian-13": "trixie",
}
ALONE = {"setup": "./dev setup", "prepare": "./dev fresh-root --prepare", "lint": "./dev lint",
         "stubtest": "./dev stubtest", "check": "./dev check -q"}  # fmt: skip

# Each step says two lines with a wait between them (steps side by side would
# interleave them in a shared output) and notes when it begins and ends.
FAKE_DEV = textwrap.dedent(
    """\
    #!/bin/bash
    key=${!#}
    [ "$key" = -q ] && key=$1  # ./dev check -q, ./dev asan -q
    [ "$key" = --prepare ] && key=prepare
    behaviour=FAKE_${key^^}
    read -r seconds status <<<"${!behaviour:-0 0}"
    echo "begin $key" >>"$FAKE_EVENTS"
    [ "$key" = arm64 ] && echo "workers ${TAKTOMAT_ARM64_WORKERS:-default}" >>"$FAKE_EVENTS"
    echo "first line of $key"
    sleep "$seconds"
    echo "second line of $key"
    echo "end $key" >>"$FAKE_EVENTS"
    exit "$status"
    """
)


@pytest.fixture
def ci(tmp_path):
    tree = tmp_path / "tree"
    (tree / ".ci").mkdir(parents=True)
    shutil.copy2(ROOT / ".ci" / "run", tree / ".ci" / "run")
    (tree / "dev").write_text(FAKE_DEV)
    (tree / "dev").chmod(0o755)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    events = tmp_path / "events"

    def run(cores=16, env=None):
        (bin_dir / "nproc").write_text(f"#!/bin/sh\necho {cores}\n")
        (bin_dir / "nproc").chmod(0o755)
        # none of the settings of a CI this suite may itself be running in
        ours = ("TAKTOMAT_CI_", "TAKTOMAT_ARM64_WORKERS")
        full = {k: v for k, v in os.environ.items() if not k.startswith(ours)}
        full.update(PATH=f"{bin_dir}:{os.environ['PATH']}", TMPDIR=str(tmp_path))
        full.update(FAKE_EVENTS=str(events), **(env or {}))
        proc = subprocess.run(
            ["bash", str(tree / ".ci" / "run")],
            env=full,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=120,
        )
        proc.events = events.read_text().split("\n")[:-1] if events.exists() else []
        return proc

    return run


def most_at_once(events):
    running = most = 0
    for event in events:
        if event.startswith("workers"):
            continue
        running += 1 if event.startswith("begin") else -1
        most = max(most, running)
    return most


def begun_and_ended(keys):
    return [f"{e} {k}" for k in keys for e in ("begin", "end")]


@pytest.mark.parametrize(
    "cores, jobs, workers",
    [
        (1, 1, "default"),
        (2, 1, "default"),
        (4, 2, "1"),
        (7, 2, "1"),
        (8, 3, "1"),
        (12, 5, "2"),
        (15, 5, "3"),
    ],
)
def test_the_suite_alone_then_the_rest_side_by_side_as_the_cores_allow(ci, cores, jobs, workers):
    env = {f"FAKE_{key.upper()}": "0.3 0" for key in STEPS.values()}
    proc = ci(cores, env)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert f"5 steps, {jobs} at once" in proc.stdout
    events = [e for e in proc.events if not e.startswith("workers")]
    # the set-up and the plain suite one by one, in order, before any other
    assert events[: 2 * len(ALONE)] == begun_and_ended(ALONE)
    assert sorted(events[2 * len(ALONE) :]) == sorted(begun_and_ended(STEPS.values()))
    assert most_at_once(proc.events) == jobs
    # beside other steps the qemu run takes the cores they leave
    assert f"workers {workers}" in proc.events
    assert proc.stdout.strip().splitlines()[-1].startswith("==> CI passed in ")


@pytest.mark.parametrize(
    "failing",
    [(), ("arm64",), ("asan", "debian-13")],
)
def test_each_log_is_shown_whole_and_any_failure_fails_the_run(ci, failing):
    # the steps end in another order than they began: arm64 first
    seconds = {"asan": 0.7, "tsan": 0.5, "arm64": 0.1, "debian-12": 0.4, "debian-13": 0.3}
    env = {
        f"FAKE_{STEPS[name].upper()}": f"{seconds[name]} {3 if name in failing else 0}"
        for name in STEPS
    }
    proc = ci(16, env)
    out = proc.stdout.splitlines()
    assert proc.returncode == (1 if failing else 0), proc.stdout + proc.stderr
    for name, key in STEPS.items():
        verdict = "FAILED (exit status 3)" if name in failing else "passed"
        (header,) = [i for i, line in enumerate(out) if line.startswith(f"==> {name} ")
                     and " in " in line and "its log" in line]  # fmt: skip
        assert out[header].startswith(f"==> {name} {verdict} in ")
        # the step's own lines, together, right under its header
        assert out[header + 1 : header + 3] == [
            f"    first line of {key}",
            f"    second line of {key}",
        ]
    ended = [line.split()[1] for line in out if line.endswith("its log:")]
    assert ended == ["arm64", "debian-13", "debian-12", "tsan", "asan"]
    if failing:
        last = out[-1]
        named = " ".join(name for name in ended if name in failing)  # as they ended
        assert re.match(rf"==> CI FAILED after \d+ s: {named} \(logs in ", last), last
        # the logs stay for a look afterwards
        logs = Path(last.split("(logs in ")[1].rstrip(")"))
        assert (logs / f"{failing[0]}.log").read_text().startswith("first line of")


def test_a_step_past_its_bound_is_ended_and_fails_the_run(ci):
    proc = ci(16, {"FAKE_ARM64": "60 0", "TAKTOMAT_CI_STEP_TIMEOUT": "1"})
    assert proc.returncode == 1
    assert re.search(r"^==> arm64 FAILED: ended after 1 s in \d+ s; its log:$", proc.stdout, re.M)
    assert "begin arm64" in proc.events and "end arm64" not in proc.events
    assert proc.stdout.strip().splitlines()[-1].startswith("==> CI FAILED after ")


@pytest.mark.parametrize("failing", list(ALONE))
def test_a_failure_before_the_side_by_side_steps_starts_none_of_them(ci, failing):
    proc = ci(16, {f"FAKE_{failing.upper()}": "0 1"})
    assert proc.returncode == 1
    keys = list(ALONE)
    assert proc.events == begun_and_ended(keys[: keys.index(failing) + 1])
    last = proc.stdout.strip().splitlines()[-1]
    assert re.fullmatch(rf"==> CI FAILED after \d+ s: {ALONE[failing]}", last), last


def test_a_number_of_steps_that_is_no_number_is_refused(ci):
    proc = ci(16, {"TAKTOMAT_CI_JOBS": "all"})
    assert proc.returncode == 2
    assert proc.stdout.strip() == "==> TAKTOMAT_CI_JOBS=all is not a number of steps at once"
    assert proc.events == []
