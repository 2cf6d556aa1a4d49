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
    def __init__(self, toggle_in: ttk.Frame, status_in: ttk.Frame) -> None:
        """The toggle and the status, each in its frame, for the window to place."""
        self.on = tk.BooleanVar(value=False)
        self.toggle = ttk.Checkbutton(
            toggle_in, text="Link: play in the session", variable=self.on, takefocus=False
        )
        self.status = ttk.Label(status_in, text="", style="Hint.TLabel")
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
