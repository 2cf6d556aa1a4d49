"""Click sounds made on the spot: short decaying tones, no sample files. The
wave ids are practice.py's."""

import math

from taktomat_pa import TaktomatBase

from .practice import ACCENT, COUNT_IN, NORMAL, SECOND, SILENT

SAMPLE_RATE = 48000
WAVE_SIZE = 2048  # the engine's wave length


def tone(
    frequency: float, length: int = 1600, volume: float = 0.6, decay: float = 0.0025
) -> list[float]:
    """A sine that dies away in about a thirtieth of a second."""
    samples = []
    for i in range(min(length, WAVE_SIZE)):
        t = i / SAMPLE_RATE
        attack = min(1.0, i / 24)  # half a millisecond, against a click in the click
        samples.append(
            volume * attack * math.exp(-t / decay) * math.sin(2 * math.pi * frequency * t)
        )
    return samples


def load_clicks(engine: TaktomatBase) -> None:
    engine.assignFloatAudio(ACCENT, tone(1760, volume=0.8))
    engine.assignFloatAudio(NORMAL, tone(880))
    engine.assignFloatAudio(COUNT_IN, tone(2640, volume=0.5, decay=0.0015))
    engine.assignFloatAudio(SECOND, tone(1320))


def parse_pattern(text: str) -> list[int]:
    """'2,1,1,1' or 'a,n,n,-' into wave ids, at most 32 of them."""
    names = {"a": ACCENT, "accent": ACCENT, "n": NORMAL, "normal": NORMAL, "-": SILENT, "s": SILENT}
    ids = []
    for part in text.split(","):
        part = part.strip().lower()
        if part in names:
            ids.append(names[part])
        elif part in ("0", "1", "2"):
            ids.append(int(part))
        else:
            raise ValueError(f"pattern entry {part!r}: use 2 (accent), 1 (normal) or 0 (silent)")
    if not 1 <= len(ids) <= 32:
        raise ValueError("a pattern has 1 to 32 entries")
    return ids
