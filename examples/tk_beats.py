"""The engine in a Tk program: the callable, on the audio thread, only puts the
beat on a queue; Tk's own thread takes it from there with `after` and shows it.

    python examples/tk_beats.py [BEATS]     # ends after BEATS clicks (default 16)
"""

import queue
import sys
import time
import tkinter as tk

import taktomat_pa
from taktomat_practice.clicks import load_clicks

# A device that plays nothing (none opened, or it stopped) ends the program.
SILENCE_SECONDS = 5.0


def main(beats: int) -> int:
    engine = taktomat_pa.TaktomatPA()
    engine.initializeAudio(False)
    load_clicks(engine)
    engine.setBPM(240)
    engine.setClicks([2, 1, 1, 1])
    heard: queue.SimpleQueue[int] = queue.SimpleQueue()
    engine.setCallback(lambda position, wave: heard.put(position))

    root = tk.Tk()
    root.title("taktomat beats")
    label = tk.Label(root, text="-", font=("TkDefaultFont", 48), width=3)
    label.pack(padx=40, pady=20)
    shown = 0
    silent = False
    last = time.monotonic()

    def show() -> None:
        nonlocal shown, silent, last
        while shown < beats and not heard.empty():
            position = heard.get()
            label.config(text=str(position))
            print("beat", position, flush=True)
            shown += 1
            last = time.monotonic()
        silent = time.monotonic() - last > SILENCE_SECONDS
        if shown >= beats or silent:
            root.destroy()
        else:
            root.after(10, show)  # Tk's thread polls; the audio thread never touches Tk

    root.protocol("WM_DELETE_WINDOW", root.destroy)
    engine.startMetronome()
    root.after(10, show)
    try:
        root.mainloop()
    finally:
        engine.stopMetronome()
        engine.destroyAudio()
    if silent:
        print(f"no beat for {SILENCE_SECONDS:g} s: the sound device plays nothing", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]) if len(sys.argv) > 1 else 16))
