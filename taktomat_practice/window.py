"""A Tk window that shows the beat: one light per pattern position, the bar
number and the tempo, practice programs, and a status line with what the
engine said.

    taktomat-window [--bpm 100] [--note 4] [--pattern 2,1,1,1] [the demo's options]
    taktomat-window --preset groove     # or --setlist gig

Its options are the demo's (options.py), read by the same checks; its
presets and set lists the demo's file (presets.py), played as the demo plays
them.

Keys: Space starts and stops (taps during a calibration), T taps the tempo,
Up and Down change it, C calibrates the light, F flashes the whole screen
with each click, Escape quits (or ends a calibration, or the flash).

Tk is not thread-safe: the beat callable (audio thread) only puts the beat
and the time of its call on a queue, which the Tk loop polls; each light is
shown a set offset after that call, when its click is heard (light_offset.py).
Without a sound device the window plays into a private virtual output, as the
terminal demo does.
"""

import argparse
import datetime
import itertools
import json
import math
import os
import queue
import random
import signal
import sys
import threading
import time
import tkinter as tk
from collections import deque
from collections.abc import Callable, Iterable
from pathlib import Path
from tkinter import filedialog, font, ttk
from typing import IO, NamedTuple

import taktomat_pa

from . import checks, demo, fine_tempo, options, practice_log, presets, sounds, subdivision
from .clicks import load_clicks
from .display import NO_DISPLAY, display_missing
from .light_offset import MAX_OFFSET, calibrate, load_offsets, save_offset, settings_file
from .link import Tick
from .link_window import LinkControls, LinkMissing
from .options import OptionsError, Parser
from .practice import (
    ACCENT,
    COUNT_IN,
    NORMAL,
    SAMPLE_RATE,
    SILENT,
    Bar,
    Beat,
    Practice,
    Section,
    count_in,
    drop_beats,
    gap,
    polyrhythm,
    read_sections,
    sections,
    swing,
    tempo_trainer,
    timer,
)
from .virtual_output import (
    ENDING_SIGNALS,
    SERVER_FAILED,
    TOOLS_MISSING,
    ServerFailed,
    ask_helper,
    copy_command,
    end_like_ctrl_c,
    open_output,
    run_copy,
    tools_missing,
    virtual_server,
)

# Set, to PortAudio's reason, for the copy of this program that plays into the virtual output.
VIRTUAL = "TAKTOMAT_WINDOW_VIRTUAL"
VIRTUAL_NAME = "virtual output (JACK dummy driver)"
VIRTUAL_GONE = "The virtual output has gone (its JACK server ended): start the window again."

COLOURS = {
    ACCENT: ("#ff9f1c", "#5c3a0a"),
    NORMAL: ("#2ec4b6", "#0f4541"),
    SILENT: ("#777777", "#2a2a2a"),
    COUNT_IN: ("#c77dff", "#3c2652"),
}
OTHER = ("#e9e9e9", "#444444")
NEXT_KIND = {ACCENT: NORMAL, NORMAL: SILENT, SILENT: ACCENT}
# offered in the note field; any other value the engine takes can be typed
NOTE_CHOICES = ["1/1", "1/2", "1/4", "1/8", "1/12", "1/16", "1/24", "1/32"]
POLL_MS = 4  # how often the Tk loop looks for beats
CALIBRATION_TAPS = 8  # per run
CALIBRATION_BPM = 60  # a second between clicks: room for an output up to 0.75 s late
FLASH = 0.12  # seconds a calibration flash stays on
ENTRY_CLASSES = ("TEntry", "TSpinbox", "TCombobox", "Entry", "Spinbox")


class Shown(NamedTuple):
    """What one light shows, and when its callable ran."""

    position: int
    pattern: tuple[int, ...]
    bar: int
    bpm: float
    note: int
    called: float
    run: int  # which start it belongs to: a light due after a stop is not shown


class EngineLines:
    """Descriptor 2 through a pipe: every line still reaches the terminal,
    and the window sees each one, also those the engine writes with no call
    (an output that stalls or goes away). The pipe is always drained: what
    the terminal cannot take (gone, full, a reader that quit) is dropped, as
    a writer that blocked here would block the engine."""

    def __init__(self) -> None:
        self.lines: queue.SimpleQueue[str] = queue.SimpleQueue()
        self.out: queue.Queue[bytes | None] = queue.Queue(maxsize=256)
        sys.stderr.flush()
        self.saved = os.dup(2)
        read_end, write_end = os.pipe()
        os.dup2(write_end, 2)
        os.close(write_end)
        self.reader = threading.Thread(target=self.read, args=(read_end,), daemon=True)
        self.writer = threading.Thread(target=self.write, args=(self.saved,), daemon=True)
        self.reader.start()
        self.writer.start()

    def read(self, fd: int) -> None:
        pending = b""
        while chunk := os.read(fd, 4096):
            try:
                self.out.put_nowait(chunk)
            except queue.Full:
                pass  # the terminal is behind: its copy loses this, the window does not
            pending += chunk
            *done, pending = pending.split(b"\n")
            for line in done:
                self.lines.put(line.decode(errors="replace"))
        if pending:
            self.lines.put(pending.decode(errors="replace"))
        os.close(fd)
        self.out.put(None)

    def write(self, fd: int) -> None:
        while (chunk := self.out.get()) is not None:
            try:
                os.write(fd, chunk)  # a part written is as good as none: the rest dropped
            except OSError:
                pass

    def close(self) -> None:
        """Descriptor 2 back to where it was: the pipe ends, the reader drains it."""
        if self.saved < 0:
            return
        sys.stderr.flush()
        os.dup2(self.saved, 2)
        self.reader.join(timeout=2)
        self.writer.join(timeout=2)
        if not self.writer.is_alive():  # else another process holds the pipe: leave it be
            os.close(self.saved)
        self.saved = -1


# How long the sound server gets to name its default sink.
PACTL_SECONDS = 0.5


def output_name(virtual: bool) -> str:
    """A name for the output the light offset is kept under. The engine cannot
    say which device it plays on: the sound server's default sink when one
    answers (Bluetooth and speakers differ most), else ALSA's default."""
    if virtual:
        return VIRTUAL_NAME
    # on Tk's thread: a server that answers does so in milliseconds
    sink = (ask_helper(["pactl", "get-default-sink"], PACTL_SECONDS) or "").strip()
    return sink or "ALSA default"


def short_name(device: str, most: int = 40) -> str:
    """The middle of a long name left out: the window keeps its size."""
    if len(device) > most:
        return device[: most * 2 // 3] + "…" + device[-(most // 3) :]
    return device


class MetronomeWindow:
    def __init__(
        self,
        root: tk.Tk,
        engine: taktomat_pa.TaktomatPA,
        args: argparse.Namespace,
        lines: EngineLines,
        status: str,
        opened: bool,
        virtual: bool,
    ) -> None:
        self.root = root
        self.engine = engine
        self.lines = lines
        self.opened = opened
        self.no_output = "" if opened else status
        self.pattern: list[int] = list(args.ids)
        self.beats: queue.SimpleQueue[Shown] = queue.SimpleQueue()
        # each shown at its call + the offset as it is then: a changed offset counts at once
        self.pending: deque[Shown] = deque()
        self.release_timer: str | None = None
        self.playing = False
        self.practice: Practice | None = None
        self.fine: Practice | None = None  # the plain clicks at a tempo between whole ones
        self.shown: Shown | None = None
        self.last_beat = 0.0
        self.plain_bar = 0
        self.taps: list[float] = []
        self.report: IO[str] | None = open(args.report, "a") if args.report else None
        self.calibrating: str | None = None  # "heard", then "seen"
        self.cal_times: dict[str, list[float]] = {}
        self.saved_settings: tuple[list[int], int | float, str] | None = None
        self.flash_until = 0.0
        self.run = 0
        self.count_in_bars = 0
        self.closed = False
        self.fields: dict[str, tk.Misc] = {}  # by name, for the tests to find
        self.counts = ""
        self.flash: tk.Toplevel | None = None  # the full-screen flash, while it is on
        # the session under way, for the practice log
        self.session_started = datetime.datetime.now()
        self.session_frames = 0  # played: the clicks' periods
        self.session_tempos: set[float] = set()
        self.session_program = "metronome"
        self.parts: list[Section] = []  # of the sections file playing
        self.limit: float | None = None  # seconds the program plays, when set
        self.started_at = 0.0
        self.held_values: tuple[int | float, str] = (0, "")
        self.labels: list[str] | None = None  # each bar's, of the set list playing
        self.setlist_playing: str | None = None
        self.recalled: tuple[str, presets.Options] | None = None  # and the fields as it set them
        self.other_voices: dict[str, sounds.Voice] = {}  # the layers without fields
        self.bars: int = args.bars or 0  # a preset's --bars: no field, kept and played

        load_clicks(engine)  # the count-in's sound too
        engine.setClicks(self.pattern)
        engine.setBPM(max(1, round(args.bpm)))  # each start sets the tempo that plays
        engine.setDivision(args.note)

        self.virtual = virtual
        self.device = output_name(virtual)
        self.settings = settings_file()
        kept = self.kept_offset()
        self.offset_ms = tk.IntVar(value=kept)
        self.offset = kept / 1000  # seconds, as last set: the field may hold a half-typed value
        self.build(args)
        self.say(status, error=not opened or virtual)
        if self.stored() is None:  # said: the window's own words after it
            self.say(f"{status} {self.status.cget('text')}", error=True)
        elif args.preset is not None:  # its options, and those given after it, set the fields
            self.recalled = (args.preset, self.kept_setting())
        self.write({"output": self.device, "offset": self.offset_ms.get()})

        root.bind("<space>", self.on_space)
        root.bind("<Escape>", lambda e: self.root.focus_set() if self.typing() else self.escape())
        for key in ("t", "T"):
            root.bind(f"<Key-{key}>", self.on_tap_key)
        for key in ("l", "L"):
            root.bind(f"<Key-{key}>", lambda e: None if self.typing() else self.show_log())
        for key in ("f", "F"):
            root.bind(f"<Key-{key}>", lambda e: None if self.typing() else self.toggle_flash())
        for key in ("c", "C"):
            root.bind(f"<Key-{key}>", lambda e: None if self.typing() else self.calibrate())
        # a click anywhere but in a field gives the keys back to the window
        root.bind_all("<Button-1>", self.on_click, add="+")
        root.bind("<Up>", lambda e: self.nudge(+1))
        root.bind("<Down>", lambda e: self.nudge(-1))
        root.protocol("WM_DELETE_WINDOW", self.close)
        self.draw()
        self.show_counts()
        self.poll()
        root.after(100, root.focus_force)  # keys work at once, even without a window manager
        root.after(300, self.write_fields)

    def write_fields(self) -> None:
        """Where each field is on the screen, for the tests."""
        self.write(
            {
                "fields": {
                    name: [f.winfo_rootx(), f.winfo_rooty(), f.winfo_width(), f.winfo_height()]
                    for name, f in self.fields.items()
                }
            }
        )

    # layout
    def build(self, args: argparse.Namespace) -> None:
        root = self.root
        root.title("taktomat")
        style = ttk.Style(root)
        if "clam" in style.theme_names():
            style.theme_use("clam")
        base = font.nametofont("TkDefaultFont")
        size = int(base.actual("size")) or 10
        big = base.copy()
        big.configure(size=round(abs(size) * 1.8), weight="bold")
        style.configure("Big.TLabel", font=big)
        # Buttons take no keyboard focus (takefocus=False below): Space is the window's.
        style.configure("Hint.TLabel", foreground="#777777")
        style.configure("Status.TLabel", foreground="#1d3557", padding=(8, 5))
        style.configure("Error.TLabel", foreground="#b00020", padding=(8, 5))
        self.fonts = (big,)

        frame = ttk.Frame(root, padding=12)
        frame.grid(sticky="nsew")
        root.columnconfigure(0, weight=1)
        root.rowconfigure(0, weight=1)
        frame.columnconfigure(0, weight=1)
        row = itertools.count()

        self.canvas = tk.Canvas(frame, height=60, highlightthickness=0, bg="#1b1b1b")
        lights_row = next(row)
        self.canvas.grid(row=lights_row, column=0, sticky="nsew")
        frame.rowconfigure(lights_row, weight=1)  # a larger window, larger lights
        self.canvas.bind("<Button-1>", self.on_light_clicked)
        self.canvas.bind("<Configure>", lambda e: self.draw())

        counts = ttk.Frame(frame)
        counts.grid(row=next(row), column=0, sticky="ew", pady=(8, 4))
        counts.columnconfigure(1, weight=1)
        self.bar_label = ttk.Label(counts, text="bar –", style="Big.TLabel")
        self.bar_label.grid(row=0, column=0, sticky="w")
        self.tempo_label = ttk.Label(counts, text="", style="Big.TLabel")
        self.tempo_label.grid(row=0, column=2, sticky="e")
        # what the program plays: its part, the next change, the time
        self.program_label = ttk.Label(counts, text="", style="Hint.TLabel")
        self.program_label.grid(row=1, column=0, columnspan=3, sticky="w")

        play = ttk.Frame(frame)
        play.grid(row=next(row), column=0, sticky="ew", pady=4)
        play.columnconfigure(2, weight=1)
        ttk.Label(play, text="Tempo").grid(row=0, column=0, sticky="w", padx=(0, 6))
        # text, not an IntVar: 92.5 is a tempo too
        self.bpm = tk.StringVar(value=exact(args.bpm))
        self.last_tempo: int | float = args.bpm  # the last the field held that plays
        tempo = ttk.Spinbox(
            play,
            from_=1,
            to=checks.MAX_BPM,
            textvariable=self.bpm,
            width=5,
            command=self.spun(self.apply_tempo),
        )
        tempo.grid(row=0, column=1, sticky="w")
        self.fields["tempo"] = tempo
        tempo.bind("<Return>", lambda e: self.done_typing(self.apply_tempo))
        # the engine's whole range, spread by ratio: 1 to 400 bpm take its
        # first half, as much room for 60 to 120 as for 12,000 to 24,000
        self.slider = tk.DoubleVar(value=slider_at(args.bpm))
        scale = ttk.Scale(
            play,
            from_=0.0,
            to=1.0,
            orient="horizontal",
            variable=self.slider,
            command=lambda v: self.on_slider(),
        )
        self.bpm.trace_add("write", lambda *_: self.follow_slider())
        scale.grid(row=0, column=2, sticky="ew", padx=10)
        ttk.Button(play, takefocus=False, text="Tap", width=6, command=self.tap).grid(
            row=0, column=3
        )

        ttk.Label(play, text="Note").grid(row=1, column=0, sticky="w", pady=(8, 0))
        self.note = tk.StringVar(value=f"1/{args.note}")
        self.last_note: int = args.note  # the last value the field held that the engine takes
        notes = ttk.Combobox(play, textvariable=self.note, values=NOTE_CHOICES, width=5)
        notes.bind("<<ComboboxSelected>>", lambda e: self.done_typing(self.apply_note))
        notes.bind("<Return>", lambda e: self.done_typing(self.apply_note))
        notes.grid(row=1, column=1, sticky="w", pady=(8, 0))
        self.fields["note"] = notes
        self.tempo_scale = scale
        beats = ttk.Frame(play)
        beats.grid(row=1, column=2, sticky="w", padx=10, pady=(8, 0))
        ttk.Label(beats, text="Beats").grid(row=0, column=0, padx=(0, 6))
        ttk.Button(beats, takefocus=False, text="−", width=3, command=lambda: self.resize(-1)).grid(
            row=0, column=1
        )
        ttk.Button(beats, takefocus=False, text="+", width=3, command=lambda: self.resize(+1)).grid(
            row=0, column=2
        )
        self.start_button = ttk.Button(
            play, takefocus=False, text="Start", width=6, command=self.toggle
        )
        self.start_button.grid(row=1, column=3, pady=(8, 0))
        # beside the note and beats, not a row of its own; its session's
        # peers and tempo where the program's line goes, Link playing none
        self.link = LinkControls(play, counts)
        self.link.toggle.grid(row=1, column=2, sticky="e", padx=10, pady=(8, 0))
        self.link.status.grid(row=1, column=2, sticky="e")

        self.build_practice(frame, next(row), args)
        self.chosen_voices: dict[str, sounds.Voice] = dict(args.sound)
        self.other_voices = {k: v for k, v in args.sound if k not in ("accent", "beat", "sub")}
        self.chosen_master: int = args.volume
        self.build_sounds(frame, next(row))
        self.build_light(frame, next(row))

        ttk.Separator(frame).grid(row=next(row), column=0, sticky="ew", pady=(10, 0))
        # Wrapped to the width the rest of the window takes, never widening it.
        self.status = ttk.Label(frame, text="", style="Status.TLabel", anchor="w", wraplength=560)
        status_row = next(row)
        self.status.grid(row=status_row, column=0, sticky="new")
        # room for two lines, so that the window keeps its size as the status changes
        frame.rowconfigure(status_row, minsize=2 * int(base.metrics("linespace")) + 12)
        frame.bind("<Configure>", lambda e: self.status.configure(wraplength=e.width - 40))
        ttk.Label(
            frame,
            text="Space start/stop · T tap · ↑↓ tempo · C calibrate · Esc quit\n"
            "F full-screen flash (Esc leaves it) · L practice log · click a light to change it",
            style="Hint.TLabel",
        ).grid(row=next(row), column=0, sticky="w", padx=8)

    def build_practice(self, parent: ttk.Frame, row: int, args: argparse.Namespace) -> None:
        box = ttk.LabelFrame(parent, text="Practice", padding=(10, 6))
        box.grid(row=row, column=0, sticky="ew", pady=(8, 0))
        self.trainer_on = tk.BooleanVar(value=bool(args.trainer))
        self.trainer = [tk.StringVar(value=str(v)) for v in (args.trainer or [0, 5, 4, 140])[1:]]
        self.gap_on = tk.BooleanVar(value=bool(args.gap))
        self.gap = [tk.StringVar(value=str(v)) for v in args.gap or (2, 1)]
        self.swing_on = tk.BooleanVar(value=bool(args.swing))
        self.swing = [tk.StringVar(value=str(v)) for v in args.swing or (2, 1)]
        self.count_in_field = tk.StringVar(value=str(args.count_in))
        self.minutes = tk.StringVar(value="" if args.minutes is None else exact(args.minutes))
        self.sections_file = tk.StringVar(value=args.sections or "")

        def number_fields(
            name: str,
            r: int,
            c: int,
            words: list[str],
            variables: list[tk.StringVar],
            top: int,
            within: ttk.Frame | ttk.LabelFrame = box,
        ) -> ttk.Frame:
            cell = ttk.Frame(within)
            cell.grid(row=r, column=c, sticky="w", pady=2)
            for i, (word, var) in enumerate(zip(words, variables, strict=True)):
                ttk.Label(cell, text=word).grid(row=0, column=2 * i, padx=(0 if i == 0 else 4, 3))
                spin = ttk.Spinbox(
                    cell, from_=0, to=top, textvariable=var, width=4, command=self.spun()
                )
                spin.grid(row=0, column=2 * i + 1)
                self.fields.setdefault(name, spin)
                spin.bind("<Return>", lambda e: self.done_typing(None))
            return cell

        # Two settings a row where they fit: the window stays within a
        # 1024x768 screen with room to spare.
        ttk.Checkbutton(box, takefocus=False, text="Tempo trainer", variable=self.trainer_on).grid(
            row=0, column=0, sticky="w", padx=(0, 12)
        )
        number_fields(
            "trainer", 0, 1, ["from the tempo, +", "bpm every", "bars to"], self.trainer, 400
        )
        ttk.Checkbutton(box, takefocus=False, text="Gap", variable=self.gap_on).grid(
            row=1, column=0, sticky="w"
        )
        gap = number_fields("gap", 1, 1, ["bars heard", "silent"], self.gap, 64)
        self.down_on = tk.BooleanVar(value=args.down)
        ttk.Checkbutton(gap, takefocus=False, text="Trainer back down", variable=self.down_on).grid(
            row=0, column=4, padx=(24, 0)
        )
        # clicks a beat and swing: two ways of playing the beat's inside, never both
        ttk.Label(box, text="Clicks a beat").grid(row=4, column=0, sticky="w")
        inside = ttk.Frame(box)
        inside.grid(row=4, column=1, sticky="w")
        self.subdivide_field = tk.StringVar(value=str(args.subdivide))
        spin = ttk.Spinbox(
            inside, from_=1, to=9, textvariable=self.subdivide_field, width=3, command=self.spun()
        )
        spin.grid(row=0, column=0)
        spin.bind("<Return>", lambda e: self.done_typing(None))
        self.fields["subdivide"] = spin
        ttk.Checkbutton(inside, takefocus=False, text="Swing", variable=self.swing_on).grid(
            row=0, column=1, sticky="w", padx=(24, 6)
        )
        number_fields("swing", 0, 2, ["eighths, long", ": short"], self.swing, 9, inside)
        ttk.Label(box, text="Count-in").grid(row=2, column=0, sticky="w")
        rest = ttk.Frame(box)
        rest.grid(row=2, column=1, sticky="w", pady=2)
        spin = ttk.Spinbox(
            rest, from_=0, to=8, textvariable=self.count_in_field, width=4, command=self.spun()
        )
        spin.grid(row=0, column=0)
        spin.bind("<Return>", lambda e: self.done_typing(None))
        self.fields["count-in"] = spin
        ttk.Label(rest, text="bars   ·   stop after").grid(row=0, column=1, padx=4)
        minutes = ttk.Entry(rest, textvariable=self.minutes, width=5)
        minutes.grid(row=0, column=2)
        minutes.bind("<Return>", lambda e: self.done_typing(None))
        ttk.Label(rest, text="minutes").grid(row=0, column=3, padx=4)
        ttk.Label(box, text="Sections").grid(row=3, column=0, sticky="w")
        files = ttk.Frame(box)
        files.grid(row=3, column=1, sticky="ew", pady=2)
        files.columnconfigure(0, weight=1)
        path = ttk.Entry(files, textvariable=self.sections_file)
        path.grid(row=0, column=0, sticky="ew")
        path.bind("<Return>", lambda e: self.done_typing(None))
        chooser = ttk.Button(files, takefocus=False, text="Open…", command=self.choose_sections)
        chooser.grid(row=0, column=1, padx=(6, 0))
        self.fields["open"] = chooser
        box.columnconfigure(1, weight=1)
        self.build_more(box, 5, args)
        self.build_presets(box, 6, args)

    def build_more(self, box: ttk.LabelFrame, row: int, args: argparse.Namespace) -> None:
        """Polyrhythm and dropped beats."""
        self.poly_on = tk.BooleanVar(value=args.poly is not None)
        self.poly = [tk.StringVar(value=str(v)) for v in args.poly or (3, 2)]
        self.drop_on = tk.BooleanVar(value=args.drop is not None)
        self.drop = [
            tk.StringVar(value=exact(args.drop if args.drop is not None else 0.25)),
            tk.StringVar(value="" if args.seed is None else str(args.seed)),
        ]
        cell = ttk.Frame(box)
        cell.grid(row=row, column=0, columnspan=2, sticky="w", pady=2)
        ttk.Checkbutton(cell, takefocus=False, text="Polyrhythm", variable=self.poly_on).grid(
            row=0, column=0
        )
        for i, var in enumerate(self.poly):
            entry = ttk.Entry(cell, textvariable=var, width=3)
            entry.grid(row=0, column=2 * i + 1, padx=3)
            entry.bind("<Return>", lambda e: self.done_typing(None))
            self.fields.setdefault("poly", entry)
            if i == 0:
                ttk.Label(cell, text="against").grid(row=0, column=2)
        ttk.Checkbutton(cell, takefocus=False, text="Drop clicks", variable=self.drop_on).grid(
            row=0, column=4, padx=(16, 0)
        )
        for i, (word, var) in enumerate(zip(("share", "seed"), self.drop, strict=True)):
            ttk.Label(cell, text=word).grid(row=0, column=5 + 2 * i, padx=3)
            entry = ttk.Entry(cell, textvariable=var, width=5)
            entry.grid(row=0, column=6 + 2 * i)
            entry.bind("<Return>", lambda e: self.done_typing(None))
            self.fields.setdefault("drop", entry)

    def build_sounds(self, parent: ttk.Frame, row: int) -> None:
        """A sound of the kit and a volume for the accent, the beat and the
        clicks between the beats; a master volume."""
        box = ttk.LabelFrame(parent, text="Sounds", padding=(10, 6))
        box.grid(row=row, column=0, sticky="ew", pady=(8, 0))
        self.voices: dict[str, tuple[tk.StringVar, tk.StringVar]] = {}
        for i, (layer, word) in enumerate((("accent", "Accent"), ("beat", "Beat"), ("sub", "Sub"))):
            default = self.chosen_voices.get(layer, sounds.DEFAULT_VOICES[layer])
            chosen = (tk.StringVar(value=default.sound), tk.StringVar(value=str(default.volume)))
            self.voices[layer] = chosen
            r, c = divmod(i, 2)
            ttk.Label(box, text=word).grid(
                row=r, column=4 * c, sticky="w", padx=(0 if c == 0 else 16, 4)
            )
            names = ttk.Combobox(box, textvariable=chosen[0], values=sounds.SOUNDS, width=14)
            names.state(["readonly"])
            names.grid(row=r, column=4 * c + 1, pady=2)
            volume = ttk.Spinbox(
                box,
                from_=0,
                to=100,
                increment=5,
                textvariable=chosen[1],
                width=4,
                command=self.spun(),
            )
            volume.grid(row=r, column=4 * c + 2, padx=(4, 0))
            volume.bind("<Return>", lambda e: self.done_typing(None))
            self.fields.setdefault(f"{layer} sound", names)
            self.fields.setdefault(f"{layer} volume", volume)
            ttk.Label(box, text="%").grid(row=r, column=4 * c + 3, sticky="w")
        self.master = tk.StringVar(value=str(self.chosen_master))
        ttk.Label(box, text="Master").grid(row=1, column=4, sticky="w", padx=(16, 4))
        master = ttk.Spinbox(
            box,
            from_=0,
            to=100,
            increment=5,
            textvariable=self.master,
            width=4,
            command=self.spun(),
        )
        master.grid(row=1, column=5, padx=(4, 0))
        master.bind("<Return>", lambda e: self.done_typing(None))
        self.fields["master volume"] = master
        ttk.Label(box, text="%").grid(row=1, column=6, sticky="w")

    def load_voices(self) -> None:
        """The sounds and volumes the fields choose, given to the engine."""
        chosen = dict(self.other_voices)
        for layer, (name, volume) in self.voices.items():
            chosen[layer] = sounds.Voice(name.get(), checks.volume(volume.get(), f"{layer} volume"))
        sounds.load_sounds(self.engine, chosen, checks.volume(self.master.get(), "master volume"))

    def build_presets(self, parent: ttk.LabelFrame, row: int, args: argparse.Namespace) -> None:
        """A preset's name (typed, or chosen to recall it) and its buttons; a
        set list chosen and played."""
        # a row of the practice box: the window stays within a 768-pixel screen
        box = ttk.Frame(parent)
        box.grid(row=row, column=0, columnspan=2, sticky="w", pady=(4, 0))
        ttk.Label(box, text="Preset").grid(row=0, column=0, padx=(0, 6))
        self.preset_name = tk.StringVar(value=args.preset or "")
        names = ttk.Combobox(box, textvariable=self.preset_name, width=11)
        names.grid(row=0, column=1)
        names.bind("<<ComboboxSelected>>", lambda e: self.done_typing(self.recall))
        names.bind("<Return>", lambda e: self.done_typing(self.recall))
        self.fields["preset"] = names
        for column, (word, command) in enumerate(
            (("Recall", self.recall), ("Save", self.save), ("Delete", self.delete)), 2
        ):
            button = ttk.Button(box, takefocus=False, text=word, width=6, command=command)
            button.grid(row=0, column=column, padx=(4, 0))
            self.fields[f"{word.lower()} preset"] = button
        ttk.Label(box, text="Set list").grid(row=0, column=5, padx=(10, 4))
        self.setlist_name = tk.StringVar(value=args.setlist or "")
        chosen = ttk.Combobox(box, textvariable=self.setlist_name, width=8)
        chosen.state(["readonly"])
        chosen.grid(row=0, column=6)
        self.fields["set list"] = chosen
        play = ttk.Button(box, takefocus=False, text="Play", width=5, command=self.play_setlist)
        play.grid(row=0, column=7, padx=(4, 0))
        self.fields["play set list"] = play
        self.preset_box, self.setlist_box = names, chosen

    def stored(self) -> presets.Store | None:
        """The presets and set lists as the file has them, the lists offered
        filled from it; None, said in the status line, for a file that
        cannot be used (it is kept as it is)."""
        try:
            store = presets.read()
        except presets.PresetsUnreadable as exc:
            self.say(str(exc), error=True)
            return None
        self.preset_box.configure(values=sorted(store.presets))
        self.setlist_box.configure(values=sorted(store.setlists))
        return store

    def kept_setting(self) -> presets.Options:
        """The fields as the demo's options, as a preset keeps them; read,
        not checked (`program` checks them)."""
        kept: presets.Options = {}
        path = self.sections_file.get().strip()
        trainer, poly = self.trainer_on.get() and not path, self.poly_on.get()
        if path:
            kept["sections"] = path  # its parts have their tempo, note and pattern
        else:
            # while a program plays its fields show what plays: the user's are kept aside
            held = self.practice is not None and self.playing
            bpm = exact(self.held_values[0]) if held else self.bpm.get().strip()
            note = self.held_values[1] if held else self.note.get()
            if trainer:
                kept["trainer"] = ":".join([bpm, *(v.get().strip() for v in self.trainer)])
                kept["down"] = self.down_on.get()
            else:
                kept["bpm"] = bpm
            kept["note"] = note.strip().removeprefix("1/")
            if not poly:
                kept["pattern"] = ",".join(str(w) for w in self.pattern)
        if poly:
            kept["poly"] = ":".join(v.get().strip() for v in self.poly)
        for on, name, values in (
            (self.gap_on, "gap", self.gap),
            (self.swing_on, "swing", self.swing),
        ):
            if on.get():
                kept[name] = ":".join(v.get().strip() for v in values)
        if self.drop_on.get():
            kept["drop"] = self.drop[0].get().strip()
            if self.drop[1].get().strip():
                kept["seed"] = self.drop[1].get().strip()
        for name, text, unset in (
            ("subdivide", self.subdivide_field.get().strip(), "1"),
            ("count-in", self.count_in_field.get().strip(), "0"),
            ("minutes", self.minutes.get().strip(), ""),
        ):
            if text not in ("", unset):
                kept[name] = text
        if self.bars:
            kept["bars"] = str(self.bars)
        voices = {layer: f"{v.sound}:{v.volume}" for layer, v in self.other_voices.items()}
        voices.update(
            {layer: f"{n.get()}:{v.get().strip()}" for layer, (n, v) in self.voices.items()}
        )
        kept["sound"] = [f"{layer}={voice}" for layer, voice in voices.items()]
        kept["volume"] = self.master.get().strip()
        return {k: v for k, v in kept.items() if v is not False}

    def save(self) -> None:
        """The fields saved as the preset named, in the demo's file and words."""
        name = self.preset_name.get().strip()
        playing = (self.parts, self.limit, self.count_in_bars)  # what plays, as it started
        try:
            self.program()  # each field checked as for a start
            kept = self.kept_setting()
            demo.read_options(presets.argv(kept))  # and as the demo will read it back
            path = presets.save_preset(name, kept, wait=presets.GLANCE_SECONDS)
        except (ValueError, OSError, tk.TclError, OptionsError, presets.PresetsUnreadable) as exc:
            self.say(f"Not saved: {exc}", error=True)
            return
        finally:
            self.parts, self.limit, self.count_in_bars = playing
        self.recalled = (name, kept)
        self.stored()
        self.say(f"Saved preset {name} in {path}")
        self.write({"saved": name, "setting": kept})

    def recall(self) -> None:
        """The fields set from the preset named, read as `taktomat --preset`
        reads it: one that does not play changes nothing."""
        name = self.preset_name.get().strip()
        store = self.stored()
        if store is None:
            return
        try:
            words = presets.argv(presets.preset(store, name))
        except ValueError as exc:
            self.say(f"Not recalled: {exc}", error=True)
            return
        try:
            args = demo.read_options(words)
        except OptionsError as exc:
            self.say(f"Not recalled: preset {name!r}: {exc}", error=True)
            return
        if self.playing:
            self.stop()
        self.set_fields(args)
        self.recalled = (name, self.kept_setting())
        length = f" (it plays {self.bars} bars, then stops)" if self.bars else ""
        self.say(f"Recalled preset {name}{length}; Space starts it.")
        self.write({"recalled": name, "setting": self.kept_setting()})

    def set_fields(self, args: argparse.Namespace) -> None:
        """Every field as `args` (the demo's options) say; those they leave
        out as the window starts without options."""
        bpm = args.trainer[0] if args.trainer is not None else args.bpm
        self.bpm.set(exact(bpm))
        self.note.set(f"1/{args.note}")
        self.pattern = list(args.ids)
        self.trainer_on.set(args.trainer is not None)
        for var, value in zip(self.trainer, (args.trainer or (0, 5, 4, 140))[1:], strict=True):
            var.set(exact(value))
        self.down_on.set(args.down)
        for on, values, given, default in (
            (self.gap_on, self.gap, args.gap, (2, 1)),
            (self.swing_on, self.swing, args.swing, (2, 1)),
            (self.poly_on, self.poly, args.poly, (3, 2)),
        ):
            on.set(given is not None)
            for var, value in zip(values, given or default, strict=True):
                var.set(str(value))
        self.drop_on.set(args.drop is not None)
        self.drop[0].set(exact(args.drop if args.drop is not None else 0.25))
        self.drop[1].set("" if args.drop is None else str(args.seed))
        self.subdivide_field.set(str(args.subdivide or 1))
        self.count_in_field.set(str(args.count_in))
        self.minutes.set("" if args.minutes is None else exact(args.minutes))
        self.sections_file.set(args.sections or "")
        for layer, (name, volume) in self.voices.items():
            voice = args.voices.get(layer, sounds.DEFAULT_VOICES[layer])
            name.set(voice.sound)
            volume.set(str(voice.volume))
        self.other_voices = {k: v for k, v in args.voices.items() if k not in self.voices}
        self.bars = args.bars or 0
        self.master.set(str(args.volume))
        self.engine.setClicks(self.pattern)
        self.draw()
        self.show_counts()

    def delete(self) -> None:
        name = self.preset_name.get().strip()
        try:
            presets.delete_preset(name, wait=presets.GLANCE_SECONDS)
        except (ValueError, OSError, presets.PresetsUnreadable) as exc:
            self.say(f"Not deleted: {exc}", error=True)
            return
        self.preset_name.set("")
        if self.recalled is not None and self.recalled[0] == name:
            self.recalled = None  # the log names no preset that is gone
        self.stored()
        self.say(f"Deleted preset {name}")
        self.write({"deleted": name})

    def play_setlist(self) -> None:
        """The set list chosen, as `taktomat --setlist NAME --count-in N`
        plays it: its parts in order, a count-in or a pause between them."""
        name = self.setlist_name.get()
        if self.calibrating:
            return
        if self.playing:
            self.stop()
        if self.stored() is None:
            return
        if not name:
            self.say("Not started: choose a set list first", error=True)
            return
        try:
            count = checks.whole("count-in bars", self.count_in_field.get(), 0)
            setlist = demo.expand(["--setlist", name, "--count-in", str(count)])
        except (ValueError, OptionsError) as exc:
            self.say(f"Not started: {exc}", error=True)
            return
        self.start(setlist)

    def build_light(self, parent: ttk.Frame, row: int) -> None:
        box = ttk.LabelFrame(parent, text="Light with the sound", padding=(10, 6))
        box.grid(row=row, column=0, sticky="ew", pady=(8, 0))
        box.columnconfigure(3, weight=1)
        ttk.Label(box, text="Offset").grid(row=0, column=0, sticky="w", padx=(0, 6))
        offset = ttk.Spinbox(
            box,
            from_=0,
            to=round(MAX_OFFSET * 1000),
            increment=5,
            textvariable=self.offset_ms,
            width=5,
            command=self.spun(self.keep_offset),
        )
        offset.grid(row=0, column=1)
        self.fields["offset"] = offset
        offset.bind("<Return>", lambda e: self.done_typing(self.keep_offset))
        offset.bind("<FocusOut>", lambda e: self.keep_offset())
        ttk.Label(box, text="ms").grid(row=0, column=2, sticky="w", padx=(4, 12))
        self.device_label = ttk.Label(
            box, text=f"for {short_name(self.device)}", style="Hint.TLabel"
        )
        self.device_label.grid(row=0, column=3, sticky="w")
        self.calibrate_button = ttk.Button(
            box, takefocus=False, text="Calibrate…", command=self.calibrate
        )
        self.calibrate_button.grid(row=0, column=4, sticky="e")

    # the status line and the report
    def say(self, text: str, error: bool = False) -> None:
        self.status.configure(text=text, style="Error.TLabel" if error else "Status.TLabel")
        self.write({"status": text})

    def write(self, record: dict[str, object]) -> None:
        if self.report:
            self.report.write(json.dumps(record) + "\n")
            self.report.flush()

    # audio thread (or the engine's delivery thread): hand over and return at once
    def on_beat(self, position: int, wave: int) -> None:
        self.beats.put(Shown(position, (), 0, 0, 0, time.monotonic(), self.run))

    def on_practice_beat(self, beat: Beat) -> None:
        pattern = beat.waves
        self.beats.put(
            Shown(beat.position, pattern, beat.bar, beat.bpm, beat.note, time.monotonic(), self.run)
        )

    # Tk thread from here on
    def poll(self) -> None:
        try:
            self.take_what_came()
        finally:  # the next poll whatever this one met: signals are seen only here
            if not self.closed:
                self.root.after(POLL_MS, self.poll)

    def take_what_came(self) -> None:
        while True:
            try:
                beat = self.beats.get_nowait()
            except queue.Empty:
                break
            self.last_beat = time.monotonic()
            if self.calibrating == "heard":
                self.cal_times["clicks"].append(beat.called)
                continue
            self.pending.append(beat)
        self.release()
        while True:
            try:
                line = self.lines.lines.get_nowait()
            except queue.Empty:
                break
            self.heard_from_engine(line)
        if self.playing:
            self.check_playing()
        self.link.refresh()

    def heard_from_engine(self, line: str) -> None:
        if not line.startswith("PortAudio error"):
            return
        lost = "was lost" in line
        if lost:  # the private server cannot come back; a device can
            line = VIRTUAL_GONE if self.virtual else line.rstrip(".") + ". Space opens it again."
        self.say(line, error=True)
        if lost:
            self.opened = False
        if self.playing:  # nothing plays after such a line
            self.stop()

    def check_playing(self) -> None:
        if self.practice is not None and self.practice.finished.is_set():
            if self.pending:
                return  # the last lights are still to come
            bars = self.practice.bar - self.count_in_bars
            self.stop()
            self.say(f"The program has played to its end: {bars} bars.")
            return
        bpm, note = self.current()
        period = 60.0 / max(bpm, 1) * 4 / max(note, 1)
        silent_for = time.monotonic() - self.last_beat
        if silent_for > max(2.0, 3 * period):
            # the engine says why at its next audio method, if it knows
            self.say(f"No click for {silent_for:.0f} s: stopped.", error=True)
            self.stop()

    def release(self) -> None:
        """Shows the beats whose time has come, never one before it; a timer
        for the next when it falls within this frame (Tk's timer counts whole
        milliseconds, on a clock of its own)."""
        now = time.monotonic()
        due = []
        while self.pending and self.pending[0].called + self.offset <= now:
            due.append(self.pending.popleft())
        if due:
            self.show(due)
        if self.pending and self.release_timer is None:
            wait = self.pending[0].called + self.offset - now
            if wait < POLL_MS / 1000:
                self.release_timer = self.root.after(math.ceil(wait * 1000), self.on_timer)

    def on_timer(self) -> None:
        self.release_timer = None
        self.release()

    def show(self, beats: list[Shown]) -> None:
        """The latest of the beats is drawn; faster than frames, the others
        are only counted."""
        beats = [b for b in beats if self.playing and b.run == self.run]
        if not beats:
            return
        for i, beat in enumerate(beats):
            if not beat.bar:
                if beat.position == 1:
                    self.plain_bar += 1
                beats[i] = beat._replace(bar=self.plain_bar)
        if not self.calibrating:
            for b in beats:
                bpm, note = (b.bpm, b.note) if b.bpm else (self.tempo(), self.note_value())
                self.session_frames += fine_tempo.frames_per_click(bpm, note)
                if COUNT_IN not in b.pattern:  # a count-in is not a tempo reached
                    self.session_tempos.add(bpm)
        beat = self.shown = beats[-1]
        self.draw()
        self.flash_beat(beat)
        self.show_counts()
        self.canvas.update_idletasks()
        shown_at = time.monotonic()
        if self.calibrating == "seen":
            self.cal_times["flashes"].append(shown_at)
            self.flash_until = shown_at + FLASH
            self.root.after(round(FLASH * 1000) + 1, self.draw)
        if self.report:
            for b in beats:
                record = {
                    "position": b.position,
                    "bar": b.bar - self.count_in_bars,
                    "bpm": b.bpm or self.current()[0],
                    "called": b.called,
                    "shown": shown_at,
                }
                self.report.write(json.dumps(record) + "\n")
            self.report.flush()

    def current(self) -> tuple[float, int]:
        if self.playing and self.shown is not None and self.shown.bpm:
            return self.shown.bpm, self.shown.note
        return self.tempo(), self.note_value()

    def show_counts(self) -> None:
        if self.calibrating:
            self.bar_label.configure(text="calibrating")
            self.tempo_label.configure(text=f"{CALIBRATION_BPM} bpm")
            return
        bar = self.shown.bar if self.shown is not None and self.playing else 0
        if not bar:
            self.bar_label.configure(text="bar –")
        elif bar <= self.count_in_bars:
            self.bar_label.configure(text=f"count-in {bar}")
        else:
            self.bar_label.configure(text=f"bar {bar - self.count_in_bars}")
        bpm, note = self.current()
        self.tempo_label.configure(text=f"{exact(bpm)} bpm · 1/{note}")
        if self.practice is not None and self.playing and self.shown is not None:
            self.tempo_var_shown(bpm, note)
        self.show_program()
        counts = f"{self.bar_label.cget('text')} · {self.tempo_label.cget('text')}"
        if counts != self.counts:
            self.counts = counts
            self.write({"counts": counts})

    def hold_fields(self, held: bool) -> None:
        """While a program plays, the fields it overrides are greyed and show
        what plays; the user's values come back when it stops."""
        state = ["disabled"] if held else ["!disabled"]
        if held:
            self.held_values = (self.tempo(), self.note.get())
        for widget in (self.fields["tempo"], self.tempo_scale, self.fields["note"]):
            if isinstance(widget, ttk.Widget):
                widget.state(state)
        if not held:
            self.bpm.set(exact(self.held_values[0]))
            self.note.set(self.held_values[1])
            self.program_label.configure(text="")
        self.write({"fields held": held})

    def tempo_var_shown(self, bpm: float, note: int) -> None:
        # the field's own text: an IntVar would read 92.5 as 92
        if str(self.root.getvar(str(self.bpm))) != exact(bpm) or self.note.get() != f"1/{note}":
            self.root.setvar(str(self.bpm), exact(bpm))
            self.note.set(f"1/{note}")
            self.write({"fields show": [bpm, f"1/{note}"]})

    def show_program(self) -> None:
        """The part, the next change and the time, while a program plays."""
        if self.practice is None or not self.playing or self.shown is None:
            return
        bar = self.shown.bar - self.count_in_bars
        said = []
        if self.labels:
            label = self.labels[min(self.shown.bar, len(self.labels)) - 1]
            said.append(f"{self.setlist_playing}: {label}")
        if self.parts and bar > 0:
            first = 1
            for number, part in enumerate(self.parts, 1):
                if bar < first + part.bars:
                    said.append(
                        f"part {number} of {len(self.parts)}, bar {bar - first + 1} of {part.bars}"
                    )
                    break
                first += part.bars
        bpm, note = self.shown.bpm, self.shown.note
        for coming_bar, coming_bpm, coming_note in self.practice.coming():
            if (coming_bpm, coming_note) != (bpm, note):
                change = (
                    f"{coming_bpm} bpm"
                    if coming_note == note
                    else f"{coming_bpm} bpm 1/{coming_note}"
                )
                said.append(f"next {change} at bar {coming_bar - self.count_in_bars}")
                break
        elapsed = time.monotonic() - self.started_at
        said.append(f"{clock(elapsed)} played")
        if self.limit is not None:
            said.append(f"{clock(max(0.0, self.limit - elapsed))} left")
        text = " · ".join(said)
        if text != self.program_label.cget("text"):
            self.program_label.configure(text=text)
            self.write({"program": text})

    def lights(self) -> tuple[list[int], int | None]:
        beat = self.shown
        if self.calibrating == "heard":
            return [SILENT], None  # eyes closed: nothing to see
        if self.calibrating == "seen":
            return [NORMAL], 1 if time.monotonic() < self.flash_until else None
        if beat is not None and beat.pattern and self.playing:
            return list(beat.pattern), beat.position
        return self.pattern, beat.position if beat is not None and self.playing else None

    @staticmethod
    def smallest(n: int) -> int:
        """A light's size in the window as it opens."""
        return 40 if n <= 12 else max(12, 480 // n)

    def geometry(self, n: int) -> tuple[int, int]:
        """A light's size and the left edge of the first, the row centred:
        the lights grow with the window, as wide and as high as it lets them."""
        least = self.smallest(n)
        width = max(self.canvas.winfo_width(), n * (least + 10))
        height = max(self.canvas.winfo_height(), 60)
        size = max(least, min(height - 20, (width + 10) // n - 10))
        return size, (width - n * (size + 10) + 10) // 2

    def draw(self) -> None:
        c = self.canvas
        c.delete("all")
        pattern, lit = self.lights()
        n = len(pattern)
        size, left = self.geometry(n)
        c.configure(width=max(n * (self.smallest(n) + 10), 240))  # asked for; it may get more
        middle = max(c.winfo_height(), 60) // 2
        for i, kind in enumerate(pattern):
            on, off = COLOURS.get(kind, OTHER)
            x = left + i * (size + 10)
            c.create_oval(
                x,
                middle - size // 2,
                x + size,
                middle + size // 2,
                fill=on if lit == i + 1 else off,
                outline=on,
                width=2,
                tags=(f"light{i + 1}",),
            )

    def on_light_clicked(self, event: "tk.Event[tk.Canvas]") -> None:
        if self.practice is not None or self.calibrating:
            return
        n = len(self.pattern)
        size, left = self.geometry(n)
        i = int((event.x - left) // (size + 10))
        if 0 <= i < n:
            self.pattern[i] = NEXT_KIND.get(self.pattern[i], ACCENT)
            if not self.replay_fine():
                self.engine.setClicks(self.pattern)
            self.draw()

    def resize(self, step: int) -> None:
        if self.practice is not None or self.calibrating:
            return
        n = min(32, max(1, len(self.pattern) + step))
        self.pattern = (self.pattern + [NORMAL] * 32)[:n]
        if not self.replay_fine():
            self.engine.setClicks(self.pattern)
        self.draw()

    def tempo(self) -> int | float:
        """The tempo field's value; while it holds none that plays, the last one it did."""
        try:
            self.last_tempo = checks.tempo(self.bpm.get())
        except ValueError:
            pass
        return self.last_tempo

    def on_slider(self) -> None:
        bpm = round(checks.MAX_BPM ** self.slider.get())
        if bpm != self.tempo():
            self.bpm.set(str(bpm))
            self.apply_tempo()

    def follow_slider(self) -> None:
        try:
            at = slider_at(checks.tempo(self.bpm.get()))
        except ValueError:
            return  # half typed: the slider waits
        if abs(at - self.slider.get()) > 1e-9:
            self.slider.set(at)

    def apply_tempo(self) -> None:
        if self.practice is None and not self.calibrating:
            bpm = self.tempo()
            fine = self.playing and not self.link.on.get() and not isinstance(bpm, int)
            if fine and self.fine is None:
                self.replay_fine(now=True)
            elif not self.replay_fine() and isinstance(bpm, int):
                self.engine.setBPM(bpm)
            self.show_counts()

    def replay_fine(self, now: bool = False, refused: str = "Not changed") -> bool:
        """While the plain clicks play as a program (or `now`, to start
        one), a changed field makes it again: on the engine playing it takes
        over from the click under way, so the new period counts from the
        next click and the session goes on. False when the engine's own
        settings play the clicks."""
        if self.fine is None and not now:
            return False
        bar = Bar(self.tempo(), self.note_value(), tuple(self.pattern))
        try:
            fine = Practice(self.engine, itertools.repeat(bar), self.on_practice_beat)
        except ValueError as exc:
            self.say(f"{refused}: {exc}", error=True)
            return True
        self.fine = fine
        fine.start()
        return True

    def note_value(self) -> int:
        """The note field's value; while it holds none the engine takes, the last one it did."""
        try:
            self.last_note = checks.note_value(self.note.get())
        except ValueError:
            pass
        return self.last_note

    def apply_note(self) -> None:
        if self.practice is None and not self.calibrating:
            try:
                checks.note_value(self.note.get())
            except ValueError as exc:
                self.say(f"Note: {exc}", error=True)
                return
            if not self.replay_fine():
                self.engine.setDivision(self.note_value())
            self.show_counts()

    def nudge(self, step: int) -> None:
        if not self.typing():
            # rounded: 100.1234 + 1 is 101.1234, not the float sum's 101.12339999999999
            self.bpm.set(exact(round(min(checks.MAX_BPM, max(1, self.tempo() + step)), 9)))
            self.apply_tempo()

    def tap(self) -> None:
        now = time.monotonic()
        self.taps = [t for t in self.taps if now - t < 3.0] + [now]
        if len(self.taps) >= 2:
            gaps = [b - a for a, b in zip(self.taps, self.taps[1:], strict=False)]
            self.bpm.set(str(min(checks.MAX_BPM, max(1, round(60.0 / (sum(gaps) / len(gaps)))))))
            self.write({"tapped": int(self.bpm.get())})
            self.apply_tempo()

    def on_click(self, event: "tk.Event[tk.Misc]") -> None:
        widget = event.widget
        if not isinstance(widget, tk.Misc) or widget.winfo_class() not in ENTRY_CLASSES:
            self.root.focus_set()

    def spun(self, then: Callable[[], None] | None = None) -> Callable[[], None]:
        """A spinbox's command: an arrow takes the value and gives the keys
        back, as Return does (the arrow's click gave the field the focus)."""
        return lambda: self.done_typing(then)

    def typing(self) -> bool:
        focus = self.root.focus_get()
        return focus is not None and focus.winfo_class() in ENTRY_CLASSES

    def done_typing(self, then: Callable[[], None] | None) -> None:
        if then is not None:
            then()
        self.root.focus_set()  # the keys are the window's again

    def on_space(self, event: "tk.Event[tk.Misc]") -> None:
        if self.calibrating:
            self.calibration_tap()
        elif not self.typing():
            self.toggle()

    def on_tap_key(self, event: "tk.Event[tk.Misc]") -> None:
        if self.calibrating:
            self.calibration_tap()
        elif not self.typing():
            self.tap()

    def kept_offset(self) -> int:
        return round(load_offsets(self.settings).get(self.device, 0.0))

    def find_output(self) -> None:
        """The output as it is now (headphones plugged in since the window
        started are another device), and the offset kept for it."""
        device = output_name(self.virtual)
        if device == self.device:
            return
        self.device = device
        self.offset_ms.set(self.kept_offset())
        self.offset = self.offset_ms.get() / 1000
        self.device_label.configure(text=f"for {short_name(device)}")
        self.write({"output": self.device, "offset": self.offset_ms.get()})

    def keep_offset(self) -> None:
        try:
            ms = min(MAX_OFFSET * 1000, max(0.0, float(self.offset_ms.get())))
        except (tk.TclError, ValueError):
            self.offset_ms.set(self.kept_offset())
            return
        if not self.playing:  # else it is for the output that plays
            self.find_output()
        self.offset_ms.set(round(ms))
        self.offset = round(ms) / 1000
        self.write({"offset set": round(ms), "at": time.monotonic()})
        try:
            save_offset(self.settings, self.device, ms)
        except OSError as exc:
            self.say(f"The light offset could not be kept in {self.settings}: {exc}", error=True)

    def choose_sections(self) -> None:
        try:
            path = filedialog.askopenfilename(title="Sections: BPM NOTE PATTERN BARS per line")
        except tk.TclError:
            if self.closed:  # Ctrl-C closed the window under the dialog
                return
            raise
        if path:
            self.sections_file.set(path)

    # playing
    def program(self) -> Iterable[Bar] | None:
        """The practice program the controls make, None for plain clicks."""
        # every field read through the checks the demo's options use
        bpm = checks.tempo(self.bpm.get())
        minutes = self.minutes.get().strip()
        bars_counted_in = checks.whole("count-in bars", self.count_in_field.get(), 0)
        note = checks.note_value(self.note.get())
        self.parts = []
        self.limit = checks.minutes(minutes) * 60 if minutes else None
        subdivide = checks.subdivision(self.subdivide_field.get())
        chosen = (
            self.trainer_on.get()
            or self.poly_on.get()
            or self.drop_on.get()
            or subdivide > 1
            or self.gap_on.get()
            or self.swing_on.get()
            or bars_counted_in > 0
            or minutes
            or self.bars
            or self.sections_file.get().strip()
        )
        self.count_in_bars = bars_counted_in if chosen else 0
        if not chosen:
            return None
        pattern = tuple(self.pattern)
        program: Iterable[Bar]
        path = self.sections_file.get().strip()
        if path:
            try:
                self.parts = read_sections(Path(path).read_text())
            except ValueError as exc:
                raise ValueError(f"sections file {path}: {exc}") from None
        if self.poly_on.get() and (path or self.trainer_on.get()):
            raise ValueError(
                "a polyrhythm has its own tempo: not with the tempo trainer or sections"
            )
        if self.down_on.get() and not self.trainer_on.get():
            raise ValueError("back down is the tempo trainer's way down: tick the trainer too")
        if path:
            program = sections(self.parts)
        elif self.trainer_on.get():
            values = ":".join([str(bpm), *(v.get().strip() for v in self.trainer)])
            start, step, every, ceiling = checks.trainer(values)
            down = self.down_on.get()
            ramp = tempo_trainer(start, step, every, ceiling, note=note, pattern=pattern, down=down)
            # the ceiling held, or back down and done
            program = ramp if down else itertools.chain(ramp, itertools.repeat(ramp[-1]))
        elif self.poly_on.get():
            a, b = checks.ratio(
                "polyrhythm", ":".join(v.get() for v in self.poly), ("A", "B"), "3:2"
            )
            program = itertools.repeat(polyrhythm(a, b, bpm, bars=1, note=note)[0])
        else:
            program = itertools.repeat(Bar(bpm, note, pattern))
        if self.gap_on.get():
            program = gap(program, *checks.gap(":".join(v.get().strip() for v in self.gap)))
        if self.drop_on.get():
            share = checks.share(self.drop[0].get())
            seed_text = self.drop[1].get().strip()
            if not seed_text:  # a seed of its own, shown, so that the same run can be had again
                self.drop[1].set(str(random.randrange(10000)))
            seed = checks.whole("seed", self.drop[1].get(), 0)
            program = drop_beats(program, share, seed)
        if subdivide > 1:
            if self.poly_on.get() or self.swing_on.get():
                raise ValueError("clicks a beat cannot go with a polyrhythm or swing")
            fastest = [(p.bpm, p.note) for p in self.parts] or [(bpm, note)]
            if self.trainer_on.get() and not path:
                fastest = [(ceiling, note)]
            for fast_bpm, fast_note in fastest:
                subdivision.finer(fast_bpm, fast_note, subdivide)
            program = subdivision.subdivide(program, subdivide)
        if self.swing_on.get():
            names = ("LONG", "SHORT")
            long, short = checks.ratio("swing", ":".join(v.get() for v in self.swing), names, "2:1")
            if not path and note != 8:
                raise ValueError("swing swings eighth notes: set the note value to 1/8")
            program = swing(program, long, short)
        if self.limit is not None or self.bars:
            limit = None if self.limit is None else self.limit / 60
            program = timer(program, minutes=limit, bars=self.bars or None)
        if bars_counted_in > 0:
            program = count_in(program, bars_counted_in)  # not counted in the minutes
        return program

    def toggle(self) -> None:
        if self.calibrating:
            self.escape()
        elif self.playing:
            self.stop()
            self.say("Stopped.")
        else:
            self.start()

    def reopen(self) -> bool:
        """The output again, after it was lost or none opened: as the engine says to."""
        if self.opened:
            return True
        reason = open_output(self.engine, False)
        if reason is not None and self.virtual:
            self.say(VIRTUAL_GONE, error=True)
            return False
        if reason is not None:
            # the reason as the engine gives it now, and what the window said of the rest
            said = self.no_output.split(". ", 1)[1:] if self.no_output else []
            self.say(" ".join([f"No sound device could be opened ({reason}).", *said]), error=True)
            return False
        self.opened = True
        return True

    def start(self, setlist: argparse.Namespace | None = None) -> None:
        """Plays what the fields say, or the set list `setlist` (read as the
        demo reads --setlist)."""
        try:
            if setlist is None:
                program = self.program()
                self.load_voices()
                self.labels, self.setlist_playing = None, None
            else:
                if self.link.on.get():
                    raise ValueError(
                        "a set list plays its parts' own tempos: not in a Link session"
                    )
                program = setlist.program
                sounds.load_sounds(self.engine, setlist.voices, setlist.volume)
                self.labels, self.setlist_playing = setlist.labels, setlist.setlist
                self.parts, self.limit, self.count_in_bars = [], None, setlist.count_in
        except (ValueError, OSError, tk.TclError) as exc:
            self.say(f"Not started: {exc}", error=True)
            return
        if not self.reopen():
            return
        self.find_output()
        self.shown = None
        self.plain_bar = 0
        self.last_beat = time.monotonic()
        self.started_at = time.monotonic()
        self.session_started = datetime.datetime.now()
        self.session_frames, self.session_tempos = 0, set()
        self.session_program = self.program_name()  # the fields as they are now, not held
        if self.link.on.get():
            self.practice = None
            try:
                self.link.start(self.engine, self.offset, len(self.pattern), self.on_link_tick)
            except LinkMissing as exc:
                self.say(f"Not started: {exc}", error=True)
                return
            what = "Playing in the Link session"
        elif program is None and not isinstance(self.tempo(), int):
            self.practice = None  # between the engine's whole tempos: a program plays it
            self.replay_fine(now=True, refused="Not started")
            if self.fine is None:
                return
            what = "Playing"
        elif program is None:
            self.practice = None
            self.engine.setClicks(self.pattern)
            self.engine.setBPM(round(self.tempo()))  # whole: else a program plays it
            self.engine.setDivision(self.note_value())
            self.engine.setCallback(self.on_beat)
            self.engine.startMetronome()
            what = "Playing"
        else:
            try:
                self.practice = Practice(self.engine, program, self.on_practice_beat)
            except ValueError as exc:
                self.say(f"Not started: {exc}", error=True)
                return
            self.practice.start()
            what = (
                "Playing the program" if setlist is None else f"Playing set list {setlist.setlist}"
            )
            self.hold_fields(True)
        self.playing = True
        self.start_button.configure(text="Stop")
        ms = round(self.offset * 1000)
        self.say(f"{what} on {short_name(self.device)}; the light {ms} ms after the call.")
        self.draw()

    def on_link_tick(self, tick: Tick) -> None:
        pattern = tuple(self.pattern)
        self.beats.put(Shown(tick.position, pattern, 0, tick.tempo, 4, time.monotonic(), self.run))

    def stop(self) -> None:
        self.link.stop()
        self.engine.stopMetronome()
        if not self.calibrating and self.session_frames:
            self.keep_session()
        self.run += 1
        self.pending.clear()
        self.playing = False
        if self.practice is not None:
            self.hold_fields(False)
        self.practice = self.fine = None  # the controls are the user's again
        self.calibrating = None
        self.start_button.configure(text="Start")
        self.draw()
        self.show_counts()

    def program_name(self) -> str:
        """As the demo logs it: what `taktomat log --program` takes."""
        if self.setlist_playing is not None:
            return f"setlist {self.setlist_playing}"
        if self.recalled is not None and self.recalled[1] == self.kept_setting():
            return f"preset {self.recalled[0]}"
        path = self.sections_file.get().strip()
        if path:
            return f"sections {os.path.basename(path)}"
        if self.trainer_on.get():
            return "trainer"
        if self.poly_on.get():
            return f"poly {self.poly[0].get().strip()}:{self.poly[1].get().strip()}"
        return "metronome"

    def keep_session(self) -> None:
        tempos = self.session_tempos or {0}
        session = practice_log.Session(
            self.session_started,
            self.session_frames / SAMPLE_RATE / 60,
            self.session_program,
            min(tempos),
            max(tempos),
        )
        self.session_frames, self.session_tempos = 0, set()
        try:
            path = practice_log.append(session)
        except OSError as exc:
            self.say(f"The session was not logged: {exc}", error=True)
            return
        self.write({"logged": str(path)})

    def show_log(self) -> None:
        """The last four weeks: the table, and the picture `taktomat log` draws."""
        sessions, bad = practice_log.read()
        if not sessions:
            self.say(f"No practice sessions logged yet (in {practice_log.log_file()})")
            return
        rows = practice_log.days(sessions, 4, datetime.date.today())
        try:
            picture = practice_log.plot(rows, practice_log.data_dir() / "log.png")
        except OSError as exc:
            self.say(f"The log's picture could not be written: {exc}", error=True)
            return
        top = tk.Toplevel(self.root)
        top.title("taktomat log")
        text = practice_log.table(rows)
        if bad:
            text += f"\n({bad} line(s) of the log could not be read; they are kept)"
        ttk.Label(top, text=text, font="TkFixedFont", padding=8).grid(row=0, column=0, sticky="w")
        image = tk.PhotoImage(master=top, file=str(picture))
        label = ttk.Label(top, image=image)
        label.image = image  # type: ignore[attr-defined]  # kept while shown
        label.grid(row=1, column=0)
        top.bind("<Escape>", lambda e: top.destroy())
        self.write({"log shown": str(picture), "table": text})

    # the calibration: by ear, then by eye
    def calibrate(self) -> None:
        if self.calibrating:
            return
        if self.playing:
            self.stop()
        if not self.reopen():
            return
        self.find_output()
        self.practice = None
        self.saved_settings = (list(self.pattern), self.tempo(), self.note.get())
        self.cal_times = {"clicks": [], "flashes": [], "heard": [], "seen": []}
        self.engine.setClicks([NORMAL])
        self.engine.setBPM(CALIBRATION_BPM)
        self.engine.setDivision(4)
        self.engine.setCallback(self.on_beat)
        self.shown = None
        self.last_beat = time.monotonic()
        self.engine.startMetronome()
        self.playing = True
        self.calibrating = "heard"
        self.start_button.configure(text="Stop")
        self.draw()
        self.show_counts()
        self.say(
            f"Calibration 1 of 2: close your eyes and press Space on every click you hear "
            f"({CALIBRATION_TAPS} taps). Esc ends it."
        )

    def calibration_tap(self) -> None:
        stage = self.calibrating
        if stage is None:
            return
        self.cal_times[stage].append(time.monotonic())
        left = CALIBRATION_TAPS - len(self.cal_times[stage])
        if left > 0:
            return
        if stage == "heard":
            self.engine.setClicks([SILENT])  # the sound off, the clicks still called
            self.calibrating = "seen"
            self.draw()
            self.say(
                f"Calibration 2 of 2: eyes open, press Space on every flash "
                f"({CALIBRATION_TAPS} taps)."
            )
            return
        times = self.cal_times
        self.end_calibration()
        try:
            result = calibrate(
                times["heard"],
                times["clicks"],
                times["seen"],
                times["flashes"],
                60 / CALIBRATION_BPM,
            )
        except ValueError as exc:
            self.say(f"Calibration failed: {exc}. Try again, in time with the beat.", error=True)
            return
        self.offset_ms.set(round(result.offset * 1000))
        self.keep_offset()
        self.say(
            f"Calibrated: the light {self.offset_ms.get()} ms after the call (taps by ear"
            f" {result.heard * 1000:.0f} ms, by eye {result.seen * 1000:.0f} ms,"
            f" ±{result.spread * 1000:.0f} ms), kept for {self.device}."
        )

    def end_calibration(self) -> None:
        self.stop()
        if self.saved_settings is not None:
            self.pattern, bpm, note = self.saved_settings
            self.saved_settings = None
            self.engine.setClicks(self.pattern)
            self.engine.setBPM(max(1, round(bpm)))  # each start sets the tempo that plays
            self.engine.setDivision(checks.note_value(note))
        self.draw()
        self.show_counts()

    def toggle_flash(self) -> None:
        """The whole screen flashes each click in its light's colour; Escape
        (or F) leaves it."""
        if self.flash is not None:
            self.flash.destroy()
            self.flash = None
            self.write({"flash": False})
            return
        top = tk.Toplevel(self.root, bg="#000000")
        top.title("taktomat flash")
        # the screen's size too: without a window manager nothing makes it full screen
        top.geometry(f"{top.winfo_screenwidth()}x{top.winfo_screenheight()}+0+0")
        top.attributes("-fullscreen", True)
        top.bind("<Escape>", lambda e: self.toggle_flash())
        for key in ("f", "F"):
            top.bind(f"<Key-{key}>", lambda e: self.toggle_flash())
        top.bind("<space>", self.on_space)
        top.focus_force()
        self.flash = top
        self.write({"flash": True})

    def flash_beat(self, beat: Shown) -> None:
        if self.flash is None:
            return
        wave = beat.pattern[beat.position - 1] if beat.pattern else self.lit_kind(beat.position)
        if wave == SILENT:
            return
        self.flash.configure(bg=COLOURS.get(wave, OTHER)[0])
        self.root.after(round(FLASH * 1000), self.flash_off)

    def lit_kind(self, position: int) -> int:
        return self.pattern[(position - 1) % len(self.pattern)]

    def flash_off(self) -> None:
        if self.flash is not None:
            self.flash.configure(bg="#000000")

    def escape(self) -> None:
        if self.flash is not None:
            self.toggle_flash()
        elif self.calibrating:
            self.end_calibration()
            self.say("Calibration ended; the offset is as it was.")
        else:
            self.close()

    def close_soon(self) -> None:
        """For a signal handler: the close from Tk's loop, not from inside
        whatever the handler broke into (a write to the report, a beat shown)."""
        if self.closed:
            return
        try:
            self.root.after(0, self.close)
        except tk.TclError:
            pass  # Tk already torn down: the window is going anyway

    def close(self) -> None:
        if self.closed:
            return
        self.closed = True
        # whatever fails on the way (a full disk under the report), the window goes
        try:
            if self.playing:
                self.stop()  # the session logged, however the window ends
        finally:
            try:
                self.engine.stopMetronome()
                self.engine.destroyAudio()
                if self.report:
                    report, self.report = self.report, None
                    report.close()
            finally:
                self.root.destroy()


def exact(value: float) -> str:
    """`value` as it was typed: every digit kept (not :g's six), no trailing zeros."""
    if float(value).is_integer():
        return str(int(value))
    return repr(float(value))  # the shortest text that reads back as the same float


def slider_at(bpm: float) -> float:
    """Where the tempo slider stands for `bpm`: 0 at 1 bpm, 1 at the engine's most."""
    return math.log(max(1.0, bpm)) / math.log(checks.MAX_BPM)


def clock(seconds: float) -> str:
    whole = int(seconds)
    return f"{whole // 60}:{whole % 60:02d}"


def make_parser() -> Parser:
    p = Parser(
        prog="taktomat-window",  # however it was started
        description="A metronome window. The practice options set its controls as the "
        "terminal demo's do, in the same words.",
    )
    options.add_program_options(p)
    saved = p.add_mutually_exclusive_group()
    saved.add_argument("--preset", metavar="NAME", help="the fields set from the preset NAME")
    saved.add_argument("--setlist", metavar="NAME", help="the set list NAME chosen, to play")
    p.add_argument("--report", help=argparse.SUPPRESS)  # what it shows, for the tests
    return p


def without_report(argv: list[str]) -> list[str]:
    """`argv` without the window's own --report FILE, which the demo lacks."""
    words, skip = [], False
    for word in argv:
        if skip or word.startswith("--report="):
            skip = False
        elif word == "--report":
            skip = True
        else:
            words.append(word)
    return words


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    """The options read as the demo reads them (a preset's and a set list's
    too, a sections file's lines, options that cannot go together): a
    refusal exits with status 2 and says why in the demo's words."""
    argv = sys.argv[1:] if argv is None else argv
    try:
        own = make_parser().parse_args(argv)  # the window's options only, and its --help
        args = demo.expand(without_report(argv))
    except OptionsError as exc:
        argparse.ArgumentParser.error(make_parser(), str(exc))
    args.report = own.report
    if args.trainer:
        args.bpm = args.trainer[0]  # the tempo field is the trainer's START
    args.subdivide = args.subdivide or 1
    return args


def run_virtual(argv: list[str], reason: str) -> int | str:
    """A copy of this window playing into a private virtual output; or why not."""
    try:
        with virtual_server(f"taktomat-window-{os.getpid()}") as server:
            return run_copy(copy_command(__spec__.name, argv), {**server.env, VIRTUAL: reason})
    except ServerFailed:
        return SERVER_FAILED


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    args = parse_args(argv)
    missing = display_missing()
    if missing is not None:
        print(NO_DISPLAY.format(reason=missing), file=sys.stderr)
        return 1
    end_like_ctrl_c()
    virtual = os.environ.get(VIRTUAL)
    lines = EngineLines()
    try:
        engine = taktomat_pa.TaktomatPA()
        reason = open_output(engine, False)
        if virtual is not None and reason is None:
            status = (
                f"No sound device could be opened ({virtual}): playing into a private virtual"
                " output instead (JACK's dummy driver: the clock without hardware, not heard)."
            )
        elif virtual is not None:
            status = (
                f"No sound device could be opened ({virtual}), nor the virtual output ({reason})."
            )
        elif reason is None:
            status = "Ready. Space starts."
        else:
            if tools_missing("jack_lsp"):
                why = TOOLS_MISSING
            else:
                engine.destroyAudio()
                lines.close()
                ran = run_virtual(argv, reason)
                if isinstance(ran, int):
                    return ran
                lines = EngineLines()
                why = ran
            status = f"No sound device could be opened ({reason}). {why}"
        root = tk.Tk()
        window = MetronomeWindow(
            root, engine, args, lines, status, reason is None, virtual is not None
        )
        for sig in (signal.SIGINT, *ENDING_SIGNALS):
            signal.signal(sig, lambda n, f: window.close_soon())
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})  # one held back comes now
        root.mainloop()
        return 0
    except KeyboardInterrupt:
        return 0  # before the window was up: the engine and any server already let go
    finally:
        lines.close()


if __name__ == "__main__":
    sys.exit(main())
