"""Real-time figures through JACK's dummy driver: clicks recorded with the
interpreter idle and with another Python thread busy, which makes every beat
notification wait for the interpreter lock (up to the switch interval).

Prints how many click intervals came out wrong in the recording and how late
the notifications ran. A measurement, not a test: run it with ./dev bench."""

import os
import subprocess
import sys
import tempfile
import threading
import time
import wave

import numpy as np

NO_DEVICE = "pcm.!default { type hw card 7 }\nctl.!default { type hw card 7 }\n"
SECONDS = 8
BPM = 600


def child(wav_path, mode):
    from taktomat_pa import TaktomatPA

    busy = mode != "idle"
    if mode == "busy-short-switch":
        sys.setswitchinterval(0.0005)

    engine = TaktomatPA()
    engine.initializeAudio(False)
    click = np.zeros(2048, np.float32)
    click[0] = 0.9
    engine.assignFloatAudio(1, click.tolist())
    engine.assignFloatAudio(2, click.tolist())
    engine.setBPM(BPM)
    stamps = []
    engine.setCallback(lambda p, w: stamps.append(time.perf_counter()))
    stop = False

    def spin():
        x = 0
        while not stop:
            x += 1

    spinner = threading.Thread(target=spin)
    if busy:
        spinner.start()
    engine.startMetronome()
    subprocess.run(
        ["jack_rec", "-f", wav_path, "-b", "32", "-d", str(SECONDS), "PortAudio:out_0"],
        capture_output=True,
        timeout=SECONDS + 30,
    )
    engine.stopMetronome()
    engine.destroyAudio()
    stop = True
    if busy:
        spinner.join()
    gaps = np.diff(stamps) * 1000
    nominal = engine_period_ms()
    print(f"{len(stamps)} {np.max(np.abs(gaps - nominal)) if len(gaps) else 0:.3f}")


def engine_period_ms():
    frames = int(np.ceil(float(np.float32(60) / np.float32(BPM)) * 48000))
    return frames / 48.0


def analyse(wav_path):
    with wave.open(wav_path) as w:
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i4") / 2**31
    starts = np.flatnonzero(data > 0.45)
    frames = int(round(engine_period_ms() * 48))
    gaps = np.diff(starts)
    return len(starts), int(np.sum(gaps != frames)), frames


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3])
        return
    home = tempfile.mkdtemp()
    alsa_config = os.path.join(home, "asound.conf")
    with open(alsa_config, "w") as f:
        f.write(NO_DEVICE)  # ALSA without devices: PortAudio's default is JACK
    jack = subprocess.Popen(
        ["jackd", "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "128"],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    try:
        deadline = time.monotonic() + 20
        while subprocess.run(["jack_lsp"], capture_output=True).returncode != 0:
            if time.monotonic() > deadline:
                raise SystemExit("jackd did not start")
            time.sleep(0.2)
        print("| interpreter | clicks | wrong intervals | notification jitter, max |")
        print("|---|---:|---:|---:|")
        labels = {
            "idle": "idle",
            "busy": "another thread spinning",
            "busy-short-switch": "spinning, sys.setswitchinterval(0.0005)",
        }
        for mode, label in labels.items():
            wav_path = os.path.join(home, f"{mode}.wav")
            out = subprocess.run(
                [sys.executable, __file__, "--child", wav_path, mode],
                env={**os.environ, "ALSA_CONFIG_PATH": alsa_config},
                capture_output=True,
                text=True,
                timeout=SECONDS + 60,
            )
            _, jitter = out.stdout.split()
            clicks, wrong, frames = analyse(wav_path)
            print(
                f"| {label} | {clicks} | {wrong} of {max(clicks - 1, 0)} | {float(jitter):.2f} ms |"
            )
        print(
            f"\n{BPM} bpm ({frames} frames a click), {SECONDS} s recorded each, 128-frame blocks."
        )
    finally:
        jack.terminate()
        jack.wait(timeout=10)


if __name__ == "__main__":
    main()
