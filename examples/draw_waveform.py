"""Records a short run through ALSA's file device and draws it: the waveform
with each click's position and pattern slot marked. Writes docs/waveform.png.

    ./dev picture
"""

import os
import subprocess
import sys
import tempfile
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
BPM, PATTERN = 240, [2, 1, 1, 0]

PLAY = f"""
import time
from taktomat_pa import TaktomatPA
from taktomat_practice.clicks import load_clicks
e = TaktomatPA(); e.initializeAudio(False); load_clicks(e)
e.setBPM({BPM}); e.setClicks({PATTERN})
beats = []
e.setCallback(lambda p, w: beats.append((p, w)))
e.startMetronome()
while len(beats) < 6:
    time.sleep(0.001)
e.stopMetronome(); e.destroyAudio()
"""


def record() -> np.ndarray:
    home = tempfile.mkdtemp()
    raw = os.path.join(home, "out.raw")
    with open(os.path.join(home, ".asoundrc"), "w") as f:
        f.write(f'pcm.!default {{ type file slave.pcm "null" file "{raw}" format "raw" }}\n')
    subprocess.run([sys.executable, "-c", PLAY], env={**os.environ, "HOME": home}, check=True)
    out = np.fromfile(raw, dtype=np.float32)
    return out[np.flatnonzero(np.abs(out) > 0)[0] - 1 :]


def main() -> None:
    out = record()
    period = 12000
    frames = 4 * period + 3000
    t = np.arange(frames) / 48.0
    fig, ax = plt.subplots(figsize=(10, 3.2), dpi=110)
    ax.plot(t, out[:frames], lw=0.6, color="#1f6f78")
    names = {2: "accent", 1: "normal", 0: "silent"}
    for k in range(5):
        x = k * period / 48.0
        wave = PATTERN[k % len(PATTERN)]
        ax.axvline(x, color="#ff9f1c", lw=1, ls="--")
        ax.annotate(
            f"slot {k % len(PATTERN) + 1}: {names[wave]}\nframe {k * period}",
            (x, 0.62),
            xytext=(4, 0),
            textcoords="offset points",
            fontsize=8,
            va="top",
        )
    ax.set_xlabel("ms from the first frame of the stream")
    ax.set_ylabel("sample")
    ax.set_ylim(-0.7, 0.7)
    ax.set_title(f"What the device received: {BPM} bpm, pattern {PATTERN}, 12000 frames a click")
    fig.tight_layout()
    target = ROOT / "docs" / "waveform.png"
    fig.savefig(target)
    print(target)


if __name__ == "__main__":
    main()
