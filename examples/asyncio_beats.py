"""The engine in an asyncio program: the callable hands the beat to the event
loop with call_soon_threadsafe (the only loop method safe from another
thread), and a coroutine awaits the beats from an asyncio.Queue.

    python examples/asyncio_beats.py [BEATS]     # ends after BEATS clicks (default 16)
"""

import asyncio
import sys

import taktomat_pa
from taktomat_practice.clicks import load_clicks

# A device that plays nothing (none opened, or it stopped) ends the program.
SILENCE_SECONDS = 5.0


async def main(beats: int) -> int:
    loop = asyncio.get_running_loop()
    heard: asyncio.Queue[int] = asyncio.Queue()
    engine = taktomat_pa.TaktomatPA()
    engine.initializeAudio(False)
    load_clicks(engine)
    engine.setBPM(240)
    engine.setClicks([2, 1, 1, 1])
    engine.setCallback(lambda position, wave: loop.call_soon_threadsafe(heard.put_nowait, position))
    engine.startMetronome()
    try:
        for _ in range(beats):
            # bounded: a device that stops playing ends the program, not hangs it
            try:
                position = await asyncio.wait_for(heard.get(), timeout=SILENCE_SECONDS)
            except TimeoutError:
                print(
                    f"no beat for {SILENCE_SECONDS:g} s: the sound device plays nothing",
                    file=sys.stderr,
                )
                return 1
            print("beat", position, flush=True)
    finally:
        # off the loop's thread: these wait for PortAudio
        await asyncio.to_thread(engine.stopMetronome)
        await asyncio.to_thread(engine.destroyAudio)
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 16)))
