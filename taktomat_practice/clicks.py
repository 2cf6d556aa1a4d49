"""The default click sounds and the pattern a user types: kept for the
programs written against them; the kit and the checks live in sounds.py and
checks.py."""

from taktomat_pa import TaktomatBase

from . import checks, sounds

SAMPLE_RATE = sounds.SAMPLE_RATE
WAVE_SIZE = sounds.WAVE_SIZE


def tone(
    frequency: float, length: int = 1600, volume: float = 0.6, decay: float = 0.0025
) -> list[float]:
    """A sine that dies away in about a thirtieth of a second."""
    return sounds.tone(frequency, volume, decay, length)


def load_clicks(engine: TaktomatBase) -> None:
    """Every layer's default sound."""
    sounds.load_sounds(engine)


def parse_pattern(text: str) -> list[int]:
    """'2,1,1,1' or 'a,n,n,-' into wave ids, 1 to 32 of them."""
    return checks.pattern(text)
