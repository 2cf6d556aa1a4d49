"""The click sounds: a kit synthesised on the spot (no sample files), each
sound within the engine's 2048 samples (43 ms at 48 kHz). That is too short
for a spoken count ("one", "two" take 200 ms or more), so there are none:
a word cut to 43 ms would not be understood.

Every layer the programs play (accent, beat, subdivision, count-in, a
polyrhythm's second layer) takes a sound of the kit and a volume; a master
volume scales them all. The samples are scaled here, before the engine is
given them: the engine plays them as they are."""

from __future__ import annotations

import math
import random
from collections.abc import Callable
from dataclasses import dataclass

from taktomat_pa import TaktomatBase

from . import checks
from .practice import ACCENT, COUNT_IN, NORMAL, SECOND, SUBDIVISION

SAMPLE_RATE = 48000
WAVE_SIZE = 2048  # the engine's wave length
PEAK = 0.9  # of every kit sound at full volume


def _shape(
    length: int,
    partials: list[tuple[float, float]],
    decay: float,
    noise: float = 0.0,
    seed: int = 0,
    square: bool = False,
) -> list[float]:
    """Sines (frequency, level), or square waves, plus noise, dying away with
    time constant `decay` s, normalised to PEAK."""
    rng = random.Random(seed)  # the same hiss every time
    out = []
    previous = 0.0
    for i in range(min(length, WAVE_SIZE)):
        t = i / SAMPLE_RATE
        attack = min(1.0, i / 24)  # half a millisecond: no click in the click
        value = 0.0
        for frequency, level in partials:
            s = math.sin(2 * math.pi * frequency * t)
            value += level * (math.copysign(1.0, s) if square and s else s)
        if noise:
            white = rng.uniform(-1.0, 1.0)
            value += noise * (white - previous)  # differenced: the high end of it
            previous = white
        out.append(attack * math.exp(-t / decay) * value)
    # the last 64 samples fade to 0: a sound cut by the wave's end would tick
    for k in range(max(0, len(out) - 64), len(out)):
        out[k] *= (len(out) - 1 - k) / 64
    peak = max(abs(v) for v in out)
    return [PEAK * v / peak for v in out]


def _click(p: float) -> list[float]:
    return _shape(480, [(2000 * p, 1.0), (3300 * p, 0.5)], 0.0012, noise=0.4, seed=1)


def _woodblock(p: float) -> list[float]:
    return _shape(1600, [(900 * p, 1.0), (2450 * p, 0.35)], 0.009)


def _clave(p: float) -> list[float]:
    return _shape(1800, [(2500 * p, 1.0)], 0.012)


def _cowbell(p: float) -> list[float]:
    return _shape(WAVE_SIZE, [(560 * p, 1.0), (845 * p, 0.8)], 0.03, square=True)


def _rim(p: float) -> list[float]:
    return _shape(900, [(1700 * p, 1.0), (450 * p, 0.4)], 0.004, noise=0.8, seed=2)


def _hihat(p: float) -> list[float]:
    return _shape(1400, [(7000 * p, 0.2)], 0.008 * p, noise=1.0, seed=3)


def _beep(p: float) -> list[float]:
    # held, not struck: a slow decay, faded at its end
    return _shape(WAVE_SIZE, [(1000 * p, 1.0)], 1.0)


def tone(
    frequency: float, volume: float = 0.6, decay: float = 0.0025, length: int = 1600
) -> list[float]:
    """A plain sine click, the one heard when no sound is chosen."""
    out = []
    for i in range(min(length, WAVE_SIZE)):
        t = i / SAMPLE_RATE
        attack = min(1.0, i / 24)
        out.append(volume * attack * math.exp(-t / decay) * math.sin(2 * math.pi * frequency * t))
    return out


_BASES: dict[str, Callable[[float], list[float]]] = {
    "click": _click,
    "woodblock": _woodblock,
    "clave": _clave,
    "cowbell": _cowbell,
    "rim": _rim,
    "hihat": _hihat,
    "beep": _beep,
}
_VARIANTS = {"": 1.0, "-high": 1.5, "-low": 2 / 3}
# the plain sines, at the pitches and levels they have always had
_TONES = {
    "tone": (880.0, 0.6, 0.0025),
    "tone-high": (1760.0, 0.8, 0.0025),
    "tone-higher": (2640.0, 0.5, 0.0015),
    "tone-mid": (1320.0, 0.6, 0.0025),
}
SOUNDS: tuple[str, ...] = tuple([b + v for b in _BASES for v in _VARIANTS] + list(_TONES))


def samples(name: str) -> list[float]:
    """The sound `name` of the kit at full volume."""
    if name in _TONES:
        return tone(*_TONES[name])
    for suffix, pitch in _VARIANTS.items():
        base = name[: len(name) - len(suffix)] if suffix else name
        if suffix and not name.endswith(suffix):
            continue
        if base in _BASES:
            return _BASES[base](pitch)
    raise ValueError(f"no sound called {name!r}: the sounds are {', '.join(SOUNDS)}")


@dataclass(frozen=True)
class Voice:
    """A layer's sound and its volume in per cent."""

    sound: str
    volume: int = 100

    def __post_init__(self) -> None:
        if self.sound not in SOUNDS:
            samples(self.sound)  # raises, naming the sounds there are
        checks.volume(self.volume)


LAYERS = {
    "accent": ACCENT,
    "beat": NORMAL,
    "sub": SUBDIVISION,
    "count-in": COUNT_IN,
    "second": SECOND,
}
DEFAULT_VOICES = {
    "accent": Voice("tone-high"),
    "beat": Voice("tone"),
    "sub": Voice("tone", 50),
    "count-in": Voice("tone-higher"),
    "second": Voice("tone-mid"),
}


def voice(text: str, what: str = "sound") -> Voice:
    """'woodblock' or 'woodblock:60' (sound:volume in per cent)."""
    name, _, level = text.partition(":")
    name = name.strip().lower()
    if name not in SOUNDS:
        raise ValueError(f"{what} {name!r} is not a sound of the kit: {', '.join(SOUNDS)}")
    return Voice(name, checks.volume(level, f"{what} volume") if level else 100)


def layer_voice(text: str) -> tuple[str, Voice]:
    """'LAYER=SOUND[:VOLUME]', e.g. 'sub=hihat:40'."""
    layer, sep, rest = text.partition("=")
    layer = layer.strip().lower()
    if not sep or layer not in LAYERS:
        raise ValueError(
            f"{text!r} is not LAYER=SOUND[:VOLUME] with a LAYER of {', '.join(LAYERS)} "
            "(for example sub=hihat:40)"
        )
    return layer, voice(rest, f"{layer} sound")


def scaled(v: Voice, master: int = 100) -> list[float]:
    """The samples the engine is given for `v` under `master` volume."""
    gain = v.volume / 100 * master / 100
    return [gain * s for s in samples(v.sound)]


def load_sounds(
    engine: TaktomatBase, voices: dict[str, Voice] | None = None, master: int = 100
) -> None:
    """Gives the engine every layer's sound, the defaults where `voices`
    names none."""
    checks.volume(master, "master volume")
    chosen = {**DEFAULT_VOICES, **(voices or {})}
    for layer, wave in LAYERS.items():
        engine.assignFloatAudio(wave, scaled(chosen[layer], master))
