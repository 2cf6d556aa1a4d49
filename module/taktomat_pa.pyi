"""Sample-exact metronome engine playing through PortAudio."""

from collections.abc import Callable, Sequence
from typing import Any, SupportsFloat, SupportsIndex, SupportsInt

_Int = SupportsIndex | SupportsInt
_Float = SupportsFloat | SupportsIndex

class TaktomatBase:
    """Metronome state and settings; made only through TaktomatPA()."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        """Raises TypeError: there is no constructor of its own."""

    def setBPM(self, arg0: _Int, /) -> None:
        """Tempo in beats per minute, 0 to 65535; takes effect at once."""
    def setClicks(self, arg0: Sequence[_Int], /) -> None:
        """The pattern: wave ids 0 to 255, at most 32 are used; from the next click."""
    def setDivision(self, arg0: _Int, /) -> None:
        """Note value of one click, 0 to 255: 4 = quarter note, 8 = eighth."""
    def assignFloatAudio(self, arg0: _Int, arg1: Sequence[_Float], /) -> None:
        """The sound of wave id arg0: up to 2048 samples at 48 kHz, from its next click."""
    def setCallback(self, arg0: Callable[[int, int], Any], /) -> None:
        """Called as f(position, wave_id) on the audio thread at every click."""
    def _pybind11_conduit_v1_(self, *args: Any) -> Any: ...

class TaktomatPA(TaktomatBase):
    """The metronome engine with its PortAudio output stream."""

    def __init__(self) -> None: ...
    def initializeAudio(self, arg0: bool | None, /) -> None:
        """Opens the default output; True writes debug lines to standard output."""
    def destroyAudio(self) -> None:
        """Drops the callable, closes the stream and ends the use of PortAudio."""
    def startMetronome(self) -> None:
        """Starts playing from pattern position 1, with a click on the first frame."""
    def stopMetronome(self) -> None:
        """Silences the click in progress and stops the stream."""
