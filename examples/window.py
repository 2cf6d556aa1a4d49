"""A Tk window that shows the beat: one light per pattern position.

    python examples/window.py [--bpm 100] [--pattern 2,1,1,1]

Space starts and stops, Escape quits. Tk is not thread-safe: the beat callable
(audio thread) only puts the beat on a queue, which the Tk loop polls.
"""

import argparse
import json
import queue
import sys
import time
import tkinter as tk
from tkinter import ttk
from typing import IO

from clicks import load_clicks, parse_pattern
from practice import ACCENT, NORMAL, SILENT

import taktomat_pa

COLOURS = {
    ACCENT: ("#ff9f1c", "#5c3a0a"),
    NORMAL: ("#2ec4b6", "#0f4541"),
    SILENT: ("#777777", "#2a2a2a"),
}
NEXT_KIND = {ACCENT: NORMAL, NORMAL: SILENT, SILENT: ACCENT}
NOTE_VALUES = {"1/1": 1, "1/2": 2, "1/4": 4, "1/8": 8, "1/16": 16}


class MetronomeWindow:
    def __init__(
        self, root: tk.Tk, bpm: int, pattern: list[int], report: str | None = None
    ) -> None:
        self.root = root
        self.pattern = list(pattern)
        self.beats: queue.SimpleQueue[int] = queue.SimpleQueue()
        self.playing = False
        self.lit: int | None = None
        self.taps: list[float] = []
        self.report: IO[str] | None = open(report, "a") if report else None

        self.engine = taktomat_pa.TaktomatPA()
        self.engine.initializeAudio(False)
        load_clicks(self.engine)
        self.engine.setClicks(self.pattern)
        self.engine.setBPM(bpm)

        root.title("taktomat")
        root.configure(padx=12, pady=12)
        self.canvas = tk.Canvas(root, height=56, highlightthickness=0, bg="#1b1b1b")
        self.canvas.grid(row=0, column=0, columnspan=6, sticky="ew")
        self.canvas.bind("<Button-1>", self.on_light_clicked)

        ttk.Label(root, text="Tempo").grid(row=1, column=0, sticky="w", pady=(10, 0))
        self.bpm = tk.IntVar(value=bpm)
        entry = ttk.Spinbox(
            root, from_=20, to=400, textvariable=self.bpm, width=5, command=self.apply_tempo
        )
        entry.grid(row=1, column=1, sticky="w", pady=(10, 0))
        entry.bind("<Return>", lambda e: self.apply_tempo())
        ttk.Scale(
            root,
            from_=20,
            to=400,
            orient="horizontal",
            variable=self.bpm,
            command=lambda v: self.apply_tempo(),
        ).grid(row=1, column=2, columnspan=3, sticky="ew", pady=(10, 0))
        ttk.Button(root, text="Tap", command=self.tap).grid(row=1, column=5, pady=(10, 0))

        ttk.Label(root, text="Note").grid(row=2, column=0, sticky="w", pady=(6, 0))
        self.note = tk.StringVar(value="1/4")
        ttk.OptionMenu(
            root, self.note, "1/4", *NOTE_VALUES, command=lambda v: self.apply_note()
        ).grid(row=2, column=1, sticky="w", pady=(6, 0))
        ttk.Button(root, text="−", width=3, command=lambda: self.resize(-1)).grid(row=2, column=2)
        ttk.Button(root, text="+", width=3, command=lambda: self.resize(+1)).grid(row=2, column=3)
        self.start_button = ttk.Button(root, text="Start", command=self.toggle)
        self.start_button.grid(row=2, column=5, pady=(6, 0))
        ttk.Label(
            root,
            text="click a light: accent, normal, silent · space: start/stop",
            foreground="#888",
        ).grid(row=3, column=0, columnspan=6, sticky="w", pady=(8, 0))
        root.columnconfigure(4, weight=1)
        root.bind("<space>", lambda e: self.toggle())
        root.bind("<Escape>", lambda e: self.close())
        root.protocol("WM_DELETE_WINDOW", self.close)

        self.engine.setCallback(self.on_beat)
        self.draw()
        self.poll()
        root.after(100, root.focus_force)  # keys work at once, even without a window manager

    # audio thread: hand over and return at once
    def on_beat(self, position: int, wave: int) -> None:
        self.beats.put(position)

    # Tk thread from here on
    def poll(self) -> None:
        latest = None
        while True:
            try:
                latest = self.beats.get_nowait()
            except queue.Empty:
                break
            if self.report:
                self.report.write(json.dumps({"position": latest, "t": time.monotonic()}) + "\n")
                self.report.flush()
        if latest is not None:
            self.lit = latest
            self.draw()
        self.root.after(5, self.poll)

    def draw(self) -> None:
        c = self.canvas
        c.delete("all")
        n = len(self.pattern)
        size = 36 if n <= 12 else max(12, 432 // n)
        c.configure(width=max(n * (size + 8), 200))
        for i, kind in enumerate(self.pattern):
            on, off = COLOURS[kind]
            x = 4 + i * (size + 8)
            lit = self.playing and self.lit == i + 1
            c.create_oval(
                x,
                28 - size // 2,
                x + size,
                28 + size // 2,
                fill=on if lit else off,
                outline=on,
                width=2,
                tags=(f"light{i + 1}",),
            )

    def on_light_clicked(self, event: "tk.Event[tk.Canvas]") -> None:
        n = len(self.pattern)
        size = 36 if n <= 12 else max(12, 432 // n)
        i = int((event.x - 4) // (size + 8))
        if 0 <= i < n:
            self.pattern[i] = NEXT_KIND[self.pattern[i]]
            self.engine.setClicks(self.pattern)
            self.draw()

    def resize(self, step: int) -> None:
        n = min(32, max(1, len(self.pattern) + step))
        self.pattern = (self.pattern + [NORMAL] * 32)[:n]
        self.engine.setClicks(self.pattern)
        self.draw()

    def apply_tempo(self) -> None:
        try:
            bpm = int(float(self.bpm.get()))
        except (tk.TclError, ValueError):
            return
        bpm = min(400, max(20, bpm))
        self.engine.setBPM(bpm)

    def apply_note(self) -> None:
        self.engine.setDivision(NOTE_VALUES[self.note.get()])

    def tap(self) -> None:
        now = time.monotonic()
        self.taps = [t for t in self.taps if now - t < 3.0] + [now]
        if len(self.taps) >= 2:
            gaps = [b - a for a, b in zip(self.taps, self.taps[1:], strict=False)]
            self.bpm.set(round(60.0 / (sum(gaps) / len(gaps))))
            self.apply_tempo()

    def toggle(self) -> None:
        if self.playing:
            self.engine.stopMetronome()
            self.playing = False
            self.start_button.configure(text="Start")
        else:
            self.lit = None
            self.engine.startMetronome()
            self.playing = True
            self.start_button.configure(text="Stop")
        self.draw()

    def close(self) -> None:
        self.engine.stopMetronome()
        self.engine.destroyAudio()
        if self.report:
            self.report.close()
        self.root.destroy()


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description="A metronome window.")
    p.add_argument("--bpm", type=int, default=100)
    p.add_argument("--pattern", default="2,1,1,1")
    p.add_argument("--report", help=argparse.SUPPRESS)  # beats as JSON lines, for the tests
    args = p.parse_args(argv)
    root = tk.Tk()
    MetronomeWindow(root, args.bpm, parse_pattern(args.pattern), args.report)
    root.mainloop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
