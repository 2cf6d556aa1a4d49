"""Real-time figures through JACK's dummy driver: clicks recorded while the
program does nothing, and while it keeps the interpreter lock busy (a thread
computing in Python, the collector over 2 million objects, a C call that
keeps the lock for a second at a time, computing with small reads between,
asyncio, two threads computing: the tests' table, tests/support/loads.py),
each on the program's main thread.

Prints the clicks recorded, how many intervals were exact, how many beats
reached the callable and how late the latest came. A recording that holds
nothing is a failed measurement and says so. Run it with ./dev bench."""

import os
import subprocess
import sys
import tempfile
import time
import wave

import numpy as np

NO_DEVICE = "pcm.!default { type hw card 7 }\nctl.!default { type hw card 7 }\n"
SERVER = "taktomat-bench"  # fixed: a killed jackd's registry slot is reclaimed by its name
SECONDS = 8
BPM = 600

sys.path.insert(
    0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support")
)
from loads import LOADS  # noqa: E402  (the tests' table of the same loads)

LABELS = {
    "idle": "nothing",
    "spinning-thread": "a thread computing in pure Python (5 ms switch interval)",
    "collector": "gc.collect() in a loop over 2 million objects",
    "c-call-1s": "a C call keeping the lock 1 s, every 1.5 s",
    "small-read-light": "sum(range(8000)) and a one-byte pipe read, in a loop",
    "small-read-heavy": "sum(range(100000)) and a one-byte pipe read, in a loop",
    "asyncio-ping-pong": "asyncio: two coroutines trading lines over a socket pair",
    "two-computing-threads": "two threads computing in pure Python",
}


def child(wav_path, mode):
    import ctypes
    import gc
    import threading

    from taktomat_pa import TaktomatPA

    # the load's code sees what it would in a test scenario
    scope = dict(ctypes=ctypes, gc=gc, os=os, threading=threading, time=time, held=[0.0])
    exec(LOADS[mode], scope)
    load = scope["load"]

    engine = TaktomatPA()
    engine.initializeAudio(False)
    click = np.zeros(2048, np.float32)
    click[0] = 0.9
    engine.assignFloatAudio(1, click.tolist())
    engine.assignFloatAudio(2, click.tolist())
    engine.setBPM(BPM)
    stamps = []
    engine.setCallback(lambda p, w: stamps.append((time.perf_counter(), p)))
    start = time.perf_counter()
    engine.startMetronome()
    rec = subprocess.Popen(
        ["jack_rec", "-f", wav_path, "-b", "32", "-d", str(SECONDS), "PortAudio:out_0"],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
    )
    # the program's own work on its main thread, for the recording's length
    load(time.monotonic() + SECONDS + 0.3)
    _, rec_err = rec.communicate(timeout=SECONDS + 30)
    engine.stopMetronome()
    time.sleep(0.5)  # beats still on their way arrive
    engine.destroyAudio()
    period = engine_period_frames() / 48000
    # how much later than its click's own time each beat reached the callable
    late = [t - (start + i * period) for i, (t, _) in enumerate(stamps)]
    in_order = all((b - a) % 4 == 1 for (_, a), (_, b) in zip(stamps, stamps[1:], strict=False))
    print(len(stamps), f"{max(late, default=0) * 1000:.1f}", int(in_order))
    print(rec_err.strip().replace("\n", " ")[-200:] or "-")


def engine_period_frames():
    return int(np.ceil(float(np.float32(60) / np.float32(BPM)) * 48000))


def analyse(wav_path):
    try:
        with wave.open(wav_path) as w:
            data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i4") / 2**31
    except (OSError, EOFError, wave.Error):
        return 0, 0
    starts = np.flatnonzero(data > 0.45)
    return len(starts), int(np.sum(np.diff(starts) == engine_period_frames()))


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3])
        return
    home = tempfile.mkdtemp()
    alsa_config = os.path.join(home, "asound.conf")
    with open(alsa_config, "w") as f:
        f.write(NO_DEVICE)  # ALSA without devices: PortAudio's default is JACK
    env = {**os.environ, "JACK_DEFAULT_SERVER": SERVER, "ALSA_CONFIG_PATH": alsa_config}
    jack = subprocess.Popen(
        ["jackd", "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "128"],
        env=env,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    failed = False
    try:
        deadline = time.monotonic() + 20
        while subprocess.run(["jack_lsp"], capture_output=True, env=env).returncode != 0:
            if time.monotonic() > deadline:
                raise SystemExit("jackd did not start")
            time.sleep(0.2)
        print(
            "| the program meanwhile | clicks | exact intervals | beats, in order | latest beat |"
        )
        print("|---|---:|---:|---:|---:|")
        for mode, label in LABELS.items():
            wav_path = os.path.join(home, f"{mode}.wav")
            out = subprocess.run(
                [sys.executable, __file__, "--child", wav_path, mode],
                env=env,
                capture_output=True,
                text=True,
                timeout=SECONDS + 60,
            )
            clicks, exact = analyse(wav_path)
            lines = out.stdout.splitlines()
            if clicks == 0 or out.returncode != 0 or len(lines) < 2:
                failed = True
                why = lines[1] if len(lines) > 1 else out.stderr.strip()[-200:]
                print(f"| {label} | measurement failed: nothing recorded ({why}) | | | |")
                continue
            beats, latest, ordered = lines[0].split()
            order = "yes" if ordered == "1" else "NO"
            print(
                f"| {label} | {clicks} | {exact} of {clicks - 1} | {beats}, {order} | {latest} ms |"
            )
        print(
            f"\n{BPM} bpm ({engine_period_frames()} frames a click), {SECONDS} s recorded "
            "each, 128-frame blocks; 'latest beat': the most a notification came after "
            "its click's own time."
        )
    finally:
        jack.terminate()
        jack.wait(timeout=10)
    if failed:
        sys.exit(1)


if __name__ == "__main__":
    main()
