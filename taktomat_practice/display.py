"""Whether the window can be shown at all, asked before anything starts."""

import tkinter as tk

NO_DISPLAY = "taktomat-window needs a display ({reason}); the terminal metronome is taktomat."


def display_missing() -> str | None:
    """None when a window can open here, else Tk's reason."""
    try:
        root = tk.Tk()
    except tk.TclError as exc:
        return str(exc)
    root.destroy()
    return None
