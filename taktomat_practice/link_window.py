"""The window's Link controls: a toggle to play in a Link session, and the
session's peers and tempo. The binding is imported only when the toggle is
set and Start pressed (taktomat_practice.link)."""

from __future__ import annotations

import tkinter as tk
from collections.abc import Callable
from tkinter import ttk

from taktomat_pa import TaktomatPA

from .link import LinkMissing, LinkSession, Tick


class LinkControls:
    def __init__(self, parent: ttk.Frame, row: int) -> None:
        box = ttk.Frame(parent)
        box.grid(row=row, column=0, sticky="ew", pady=4)
        self.on = tk.BooleanVar(value=False)
        ttk.Checkbutton(
            box, text="Link: play in the network's session", variable=self.on, takefocus=False
        ).grid(row=0, column=0, sticky="w")
        self.status = ttk.Label(box, text="", style="Hint.TLabel")
        self.status.grid(row=0, column=1, sticky="e", padx=(12, 0))
        box.columnconfigure(1, weight=1)
        self.session: LinkSession | None = None
        self._shown = ""

    def start(
        self,
        engine: TaktomatPA,
        latency: float,
        quantum: int,
        on_tick: Callable[[Tick], object],
    ) -> LinkSession:
        """A session started on `engine`; LinkMissing saying how to get it."""
        self.session = LinkSession(engine, quantum=quantum, latency=latency, on_beat=on_tick)
        self.session.start()
        self.refresh()
        return self.session

    def stop(self) -> None:
        if self.session is not None:
            self.session.stop()
            self.session = None
        self.refresh()

    def refresh(self) -> None:
        # touches Tk only on a change: a poll after the window closed finds none
        s = self.session
        text = "" if s is None else f"{s.peers} peer(s) · session {s.tempo:.2f} bpm"
        if text != self._shown:
            self.status.configure(text=text)
            self._shown = text


__all__ = ["LinkControls", "LinkMissing"]
