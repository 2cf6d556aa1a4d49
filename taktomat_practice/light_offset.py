"""The light's delay behind the beat callable, kept per output device.

The callable runs when a click is rendered; the click is heard one output
latency later, and the engine cannot say how long that is. So the window
delays each light by an offset, which a calibration measures: taps along to
the clicks heard (eyes closed), then to the flashes seen (sound off). Each tap
comes late by the tapper's own delay in both runs; the difference is the
offset.
"""

import json
import math
import os
import statistics
import tempfile
from pathlib import Path
from typing import NamedTuple

MIN_TAPS = 4
MAX_OFFSET = 1.0  # seconds; more than any output we know of (Bluetooth: 0.3)
MAX_SPREAD = 0.06  # median deviation of taps beyond which they follow no beat


class Calibration(NamedTuple):
    offset: float  # seconds to delay each light
    heard: float  # the taps' delay after the callable, by ear
    seen: float  # the taps' delay after the light, by eye
    spread: float  # the larger median deviation of the two runs


def tap_delays(taps: list[float], beats: list[float], period: float) -> list[float]:
    """How long after its beat each tap came. A tap answers the latest beat
    up to a quarter period after it: a tapper may be a little early, and an
    output up to three quarters of a period late."""
    ordered = sorted(beats)
    delays = []
    for tap in taps:
        before = [b for b in ordered if b <= tap + period / 4]
        if before and tap - before[-1] < period * 3 / 4:  # else: a tap on no beat
            delays.append(tap - before[-1])
    return delays


def calibrate(
    heard_taps: list[float],
    clicks: list[float],
    seen_taps: list[float],
    flashes: list[float],
    period: float,
) -> Calibration:
    """`clicks`: when the callable ran in the run by ear; `flashes`: when the
    light was shown in the run by eye; all on one clock, in seconds."""
    runs = []
    for name, taps, beats in (("click", heard_taps, clicks), ("flash", seen_taps, flashes)):
        delays = tap_delays(taps, beats, period)
        if len(delays) < MIN_TAPS:
            raise ValueError(f"too few taps on a {name}: {len(delays)} of at least {MIN_TAPS}")
        runs.append(delays)
    heard, seen = (statistics.median(d) for d in runs)
    spread = max(statistics.median(abs(x - statistics.median(d)) for x in d) for d in runs)
    if spread > MAX_SPREAD:
        raise ValueError(f"the taps are too uneven (±{spread * 1000:.0f} ms)")
    # a light cannot come before the callable that tells of its click
    offset = min(MAX_OFFSET, max(0.0, heard - seen))
    return Calibration(offset, heard, seen, spread)


def settings_file() -> Path:
    base = os.environ.get("XDG_CONFIG_HOME") or os.path.join(os.path.expanduser("~"), ".config")
    return Path(base) / "taktomat_pa" / "window.json"


KEY = "light offset ms"


def read_settings(path: Path) -> dict[str, object]:
    """The whole file; one that is missing or not ours reads as empty."""
    try:
        data = json.loads(path.read_text())
    except (OSError, ValueError):
        return {}
    return data if isinstance(data, dict) else {}


def load_offsets(path: Path) -> dict[str, float]:
    """Milliseconds by output device name, each within 0 to MAX_OFFSET; an
    entry that is not a finite number is left out, the others still read."""
    offsets = read_settings(path).get(KEY)
    if not isinstance(offsets, dict):
        return {}
    kept = {}
    for device, value in offsets.items():
        if isinstance(value, bool) or not isinstance(value, int | float):
            continue
        ms = float(value)
        if math.isfinite(ms):
            kept[str(device)] = min(MAX_OFFSET * 1000, max(0.0, ms))
    return kept


def save_offset(path: Path, device: str, ms: float) -> None:
    """Sets one device's offset, the other devices' and the file's other
    keys kept (an entry that does not read is left out); written whole to a
    file of its own, then renamed, so that two windows never share one."""
    data = read_settings(path)
    data[KEY] = {**load_offsets(path), device: round(ms, 1)}
    path.parent.mkdir(parents=True, exist_ok=True)
    fd, tmp = tempfile.mkstemp(prefix=f".{path.name}.", dir=path.parent)
    try:
        with os.fdopen(fd, "w") as f:
            f.write(json.dumps(data, indent=1, sort_keys=True) + "\n")
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise
