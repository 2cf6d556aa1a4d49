"""What a recording of the virtual output tells of blocks it lost."""

import re
import wave

BLOCK = 128
# Every click is at most 2048 samples; between two of them at least this much
# silence (32-bit samples, so bytes).
SOUND = re.compile(rb"[^\x00]")
SILENCE = re.compile(rb"\x00{%d,}" % (4 * 2047))


def whole_wav(path: str) -> bool:
    """Whether `path` is a WAV file whose header's sizes are those of the file
    (one cut short while being finished keeps jack_rec's zeros)."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return False
    at = data.find(b"data", 12)
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE" or at < 0:
        return False
    riff = int.from_bytes(data[4:8], "little")
    chunk = int.from_bytes(data[at + 4 : at + 8], "little")
    return riff == len(data) - 8 and chunk == len(data) - at - 8


def click_starts(path: str) -> list[int]:
    """The frame of each click in a mono 32-bit WAV file."""
    with wave.open(path) as w:
        if (w.getnchannels(), w.getsampwidth()) != (1, 4):
            return []
        data = w.readframes(w.getnframes())
    sound = SOUND.search(data)
    if sound is None:
        return []
    after = SILENCE.finditer(data, sound.start())
    return [sound.start() // 4] + [m.end() // 4 for m in after if m.end() < len(data)]


def lost_in(intervals: list[int]) -> int:
    """Blocks lost between clicks: an interval short by whole blocks where those
    around it are equal, as one of a steady tempo is. A tempo change or swing
    changes more than one interval, and an alternating one is not steady."""
    lost = 0
    for i in range(1, len(intervals) - 1):
        before, here, after = intervals[i - 1], intervals[i], intervals[i + 1]
        short = before - here
        if before != after or short <= 0 or short % BLOCK:
            continue
        steady = (i >= 2 and intervals[i - 2] == before) or (
            i + 2 < len(intervals) and intervals[i + 2] == after
        )
        if steady:
            lost += short // BLOCK
    return lost


def lost_blocks(path: str) -> int:
    try:
        starts = click_starts(path)
    except (OSError, EOFError, wave.Error):
        return 0
    return lost_in([b - a for a, b in zip(starts, starts[1:], strict=False)])
