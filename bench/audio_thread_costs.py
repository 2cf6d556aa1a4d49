"""What the audio thread pays per click, and the engine's CPU per audio-second,
each beside a floor measured in the same run. A measurement, not a test: run
it with ./dev bench (which builds the test doubles it uses).

- system calls per click: strace -f -c over a run of many clicks through the
  PortAudio test double, minus the same run without a callable;
- allocations per click: a preloaded counter, on the double's audio thread;
- CPU per audio-second at 120 bpm with a Python callable, on ALSA's null
  device, against a C PortAudio stream of the same format writing silence;
- the longest audio block while the program keeps the interpreter busy (the
  loads of tests/support/loads.py), on the double's own 2.667 ms clock,
  against the same run's half second before the load."""

import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SUPPORT = Path(os.environ.get("TAKTOMAT_SUPPORT_DIR", ROOT / "build" / "bench-support")).resolve()
SILENCE = Path(
    os.environ.get("TAKTOMAT_SILENCE_STREAM", ROOT / "build" / "bench" / "bench" / "silence_stream")
).resolve()
BLOCKS = 2000  # at a one-frame period: 256000 clicks
AUDIO_SECONDS = 600
LOAD_SECONDS = 3
sys.path.insert(0, str(ROOT / "tests" / "support"))
from loads import LOADS  # noqa: E402

# The engine's bound on its wait for the interpreter lock (a quarter block),
# and what rendering and a short callable add to it.
BLOCK_TARGET_MS = 128 / 48000 / 4 * 1e3 + 0.5

FAKE_CHILD = """
import sys
from fakepa_helper import allocs_during, pump
from taktomat_pa import TaktomatPA
e = TaktomatPA(); e.initializeAudio(False)
e.setBPM(65535); e.setDivision(255)
if sys.argv[1] == "callable":
    e.setCallback(lambda p, w: None)
if sys.argv[2] == "allocs":
    print(allocs_during(2, {blocks}))
else:
    pump({blocks})
""".format(blocks=BLOCKS)

ENGINE_CHILD = """
import resource, sys, threading
from taktomat_pa import TaktomatPA
seconds = int(sys.argv[1])
e = TaktomatPA(); e.initializeAudio(False)
e.assignFloatAudio(1, [0.5] * 2048); e.assignFloatAudio(2, [0.9] * 2048)
e.setBPM(120)
clicks = [0]
done = threading.Event()
def beat(p, w):
    clicks[0] += 1
    if clicks[0] == 2 * seconds + 1:    # 24000 frames a click
        done.set()
e.setCallback(beat)
def cpu():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime
before = cpu()
e.startMetronome()
done.wait()
e.stopMetronome()
print(seconds * 48000, cpu() - before)
e.destroyAudio()
"""

BUSY_CHILD = """
import ctypes, gc, os, sys, threading, time
from fakepa_helper import timings
from taktomat_pa import TaktomatPA
held = [0.0]
exec(open(sys.argv[1]).read())
e = TaktomatPA(); e.initializeAudio(False)
e.assignFloatAudio(1, [0.5] * 2048); e.setBPM(600)
e.setCallback(lambda p, w: None)
e.startMetronome()
time.sleep(0.5)
floor = timings()
load(time.monotonic() + {seconds})
under = timings()
e.stopMetronome(); e.destroyAudio()
print(floor["longest_own_ns"], under["longest_own_ns"], under["longest_ns"], under["preempted"])
""".format(seconds=LOAD_SECONDS)


def fake_dir(tmp):
    import taktomat_pa

    d = tmp / "fakepa"
    d.mkdir()
    shutil.copy2(taktomat_pa.__file__, d)
    shutil.copy2(SUPPORT / "fakepa" / "libportaudio.so.2", d)
    shutil.copy2(ROOT / "tests" / "support" / "fakepa_helper.py", d)
    (d / "child.py").write_text(FAKE_CHILD)
    (d / "busy.py").write_text(BUSY_CHILD)
    return d


def syscalls(d, mode):
    out = d / f"strace-{mode}.txt"
    subprocess.run(
        ["strace", "-f", "-c", "-o", str(out), sys.executable, "child.py", mode, "pump"],
        cwd=d,
        env={**os.environ, "PYTHONPATH": str(d)},
        check=True,
        capture_output=True,
    )
    for line in out.read_text().splitlines():
        if line.strip().endswith("total"):
            return int(line.split()[2])
    raise RuntimeError(out.read_text())


def allocations(d, mode):
    out = subprocess.run(
        [sys.executable, "child.py", mode, "allocs"],
        cwd=d,
        env={
            **os.environ,
            "PYTHONPATH": str(d),
            "LD_PRELOAD": str(SUPPORT / "alloc" / "liballoc_counter.so"),
        },
        check=True,
        capture_output=True,
        text=True,
    )
    return int(out.stdout.split()[-1])


def longest_blocks(d, load):
    """The longest block without load, and under it: not preempted, and all."""
    program = d / f"load-{load}.py"
    program.write_text(LOADS[load])
    out = subprocess.run(
        [sys.executable, "busy.py", str(program)],
        cwd=d,
        env={
            **os.environ,
            "PYTHONPATH": str(d),
            "FAKEPA_AUTOPUMP": "1",
            "FAKEPA_PERIOD_USEC": "2667",
            "FAKEPA_TIME_BLOCKS": "1",
        },
        check=True,
        capture_output=True,
        text=True,
        timeout=120,
    )
    floor, own, longest, preempted = (int(v) for v in out.stdout.split()[-4:])
    return floor / 1e6, own / 1e6, longest / 1e6, preempted


def cpu_per_audio_second(cmd, home):
    out = subprocess.run(
        cmd,
        env={**os.environ, "HOME": str(home)},
        check=True,
        capture_output=True,
        text=True,
        timeout=600,
    )
    frames, cpu = out.stdout.split()[-2:]
    return float(cpu) / (int(frames) / 48000)


def main():
    tmp = Path(tempfile.mkdtemp())
    d = fake_dir(tmp)
    clicks = BLOCKS * 128
    with_callable, without = syscalls(d, "callable"), syscalls(d, "none")
    calls = (with_callable - without) / clicks
    allocs = allocations(d, "callable") / clicks
    allocs_floor = allocations(d, "none") / clicks
    home = tmp / "home"
    home.mkdir()
    (home / ".asoundrc").write_text("pcm.!default { type null }\n")
    engine_child = tmp / "engine.py"
    engine_child.write_text(ENGINE_CHILD)
    engine = min(
        cpu_per_audio_second([sys.executable, str(engine_child), str(AUDIO_SECONDS)], home)
        for _ in range(3)
    )
    floor = min(cpu_per_audio_second([str(SILENCE), str(AUDIO_SECONDS)], home) for _ in range(3))
    print("| figure | value | floor, same run | floor | ratio | target |")
    print("|---|---:|---|---:|---:|---:|")
    print(
        f"| system calls per click, audio thread | {calls:.4f} | same run, no callable | 0 | | 0 |"
    )
    print(
        f"| allocations per click, audio thread | {allocs:.4f} | same run, no callable "
        f"| {allocs_floor:.4f} | | 0 |"
    )
    print(
        f"| CPU per audio-second, 120 bpm, Python callable, ALSA null | {engine * 1e3:.3f} ms "
        f"| C stream writing silence | {floor * 1e3:.3f} ms | {engine / floor:.2f}x | <= 1.1x |"
    )
    for load in LOADS:
        floor_ms, own_ms, longest_ms, preempted = longest_blocks(d, load)
        print(
            f"| longest audio block, 600 bpm, program: {load} | {own_ms:.3f} ms "
            f"({longest_ms:.3f} ms with {preempted} preempted) | same run, no load "
            f"| {floor_ms:.3f} ms | {own_ms / floor_ms:.1f}x | <= {BLOCK_TARGET_MS:.2f} ms |"
        )
    print(
        f"\n{clicks} clicks through the test double; {AUDIO_SECONDS} audio-seconds, best of 3; "
        f"each load {LOAD_SECONDS} s on the double's clock, a preempted block (the machine's "
        "doing) counted apart."
    )


if __name__ == "__main__":
    main()
