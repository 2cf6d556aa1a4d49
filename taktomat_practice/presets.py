"""Presets and set lists, kept in one JSON file in the user's configuration
directory ($XDG_CONFIG_HOME/taktomat/presets.json, ~/.config by default).

A preset is a named set of the demo's options, each as it is typed
({"bpm": "120", "subdivide": "3", "sound": ["sub=hihat:40"]}), so a
recalled preset is checked by the same checks as the command line. A set list
is named parts played in order, each a preset's options or its own and a
number of bars, with a pause or a count-in between the parts.

    {"format": 2,
     "presets": {"groove": {"bpm": "96", "pattern": "2,1,1,1"}},
     "setlists": {"gig": {"between": {"count_in": 1},
                          "parts": [{"name": "intro", "preset": "groove", "bars": 4},
                                    {"name": "verse", "options": {"bpm": "120"}, "bars": 8}]}}}

Format 1 (presets only, each {"bpm": 120, "note": 4, "pattern": "2,1,1,1"}
with numbers as numbers) is read as well. A file that cannot be read, or of
a newer format, is reported and left as it is: nothing is saved over it."""

from __future__ import annotations

import contextlib
import fcntl
import json
import os
import tempfile
import time
from collections.abc import Iterator, Mapping
from dataclasses import dataclass, field
from pathlib import Path

FORMAT = 2
LOCK_SECONDS = 10.0  # the longest a save waits for another to end
GLANCE_SECONDS = 0.2  # or one that must not freeze a window
Options = dict[str, "str | bool | list[str]"]


class PresetsUnreadable(Exception):
    """The presets file exists but cannot be used; it is kept as it is."""


def config_dir() -> Path:
    base = os.environ.get("XDG_CONFIG_HOME") or os.path.join(os.path.expanduser("~"), ".config")
    return Path(base) / "taktomat"


def presets_file() -> Path:
    return config_dir() / "presets.json"


@dataclass
class Part:
    name: str
    options: Options
    bars: int


@dataclass
class SetList:
    name: str
    parts: list[Part]
    count_in: int = 0  # bars of count-in before each part after the first
    pause: int = 0  # or bars of silence between the parts


@dataclass
class Store:
    presets: dict[str, Options] = field(default_factory=dict)
    setlists: dict[str, dict[str, object]] = field(default_factory=dict)


def _options(where: str, raw: object) -> Options:
    """Options as the command line has them: text, flags, lists of text."""
    if not isinstance(raw, dict):
        raise PresetsUnreadable(f"{where} is not a set of options")
    out: Options = {}
    for key, value in raw.items():
        if isinstance(value, bool):
            out[str(key)] = value
        elif isinstance(value, (int, float, str)):
            out[str(key)] = str(value)  # format 1 kept numbers as numbers
        elif isinstance(value, list) and all(isinstance(v, str) for v in value):
            out[str(key)] = list(value)
        else:
            raise PresetsUnreadable(f"{where}: option {key!r} has a value of the wrong kind")
    return out


def read(path: Path | None = None) -> Store:
    """The presets and set lists; an empty store when there is no file yet."""
    path = presets_file() if path is None else path
    try:
        text = path.read_text(encoding="utf-8")
    except FileNotFoundError:
        return Store()
    except (OSError, UnicodeDecodeError) as exc:
        raise PresetsUnreadable(f"{path} could not be read ({exc}): it is kept as it is") from None
    try:
        data = json.loads(text)
        if not isinstance(data, dict) or not isinstance(data.get("format"), int):
            raise PresetsUnreadable("it has no format number")
        version = data["format"]
        if version > FORMAT:
            raise PresetsUnreadable(
                f"it is format {version}, written by a newer taktomat; "
                f"this one reads up to {FORMAT}"
            )
        presets = data.get("presets", {})
        setlists = data.get("setlists", {}) if version >= 2 else {}
        if not isinstance(presets, dict) or not isinstance(setlists, dict):
            raise PresetsUnreadable("its presets or set lists are not named entries")
        store = Store({str(k): _options(f"preset {k!r}", v) for k, v in presets.items()})
        for name, entry in setlists.items():
            store.setlists[str(name)] = entry
            setlist(store, str(name))  # checked now, not when it is played
        return store
    except json.JSONDecodeError as exc:
        raise PresetsUnreadable(
            f"{path} is not JSON ({exc}): it is kept as it is; fix or move it"
        ) from None
    except PresetsUnreadable as exc:
        raise PresetsUnreadable(f"{path}: {exc}; it is kept as it is") from None


def setlist(store: Store, name: str) -> SetList:
    if name not in store.setlists:
        raise ValueError(f"no set list called {name!r}" + _known(store.setlists))
    entry = store.setlists[name]
    where = f"set list {name!r}"
    listed = entry.get("parts") if isinstance(entry, dict) else None
    if not isinstance(listed, list):
        raise PresetsUnreadable(f"{where} has no list of parts")
    between = entry.get("between", {})
    if not isinstance(between, dict) or not set(between) <= {"count_in", "pause"}:
        raise PresetsUnreadable(f"{where}: 'between' is count_in or pause, in bars")
    count, pause = between.get("count_in", 0), between.get("pause", 0)
    if not all(
        isinstance(v, int) and not isinstance(v, bool) and 0 <= v <= 64 for v in (count, pause)
    ):
        raise PresetsUnreadable(f"{where}: count_in and pause are 0 to 64 bars")
    if count and pause:
        raise PresetsUnreadable(f"{where}: a count-in or a pause between the parts, not both")
    parts = []
    for i, raw in enumerate(listed, 1):
        at = f"{where}, part {i}"
        if not isinstance(raw, dict) or not isinstance(raw.get("name"), str):
            raise PresetsUnreadable(f"{at} has no name")
        bars = raw.get("bars")
        if not isinstance(bars, int) or isinstance(bars, bool) or bars < 1:
            raise PresetsUnreadable(f"{at} ({raw['name']}): bars is a whole number, 1 or more")
        options: Options = {}
        if "preset" in raw:
            if not isinstance(raw["preset"], str):
                raise PresetsUnreadable(f"{at} ({raw['name']}): 'preset' is a preset's name")
            if raw["preset"] not in store.presets:
                raise PresetsUnreadable(f"{at} ({raw['name']}): no preset {raw['preset']!r}")
            options.update(store.presets[raw["preset"]])
        options.update(_options(at, raw.get("options", {})))
        parts.append(Part(raw["name"], options, bars))
    if not parts:
        raise PresetsUnreadable(f"{where} has no parts")
    return SetList(name, parts, count, pause)


def _known(names: Mapping[str, object]) -> str:
    return f" (there are: {', '.join(sorted(names))})" if names else " (there are none)"


def preset(store: Store, name: str) -> Options:
    if name not in store.presets:
        raise ValueError(f"no preset called {name!r}" + _known(store.presets))
    return store.presets[name]


def write(store: Store, path: Path | None = None) -> None:
    """Writes the store in the current format, whole or not at all (a file
    of its own renamed over the old one)."""
    path = presets_file() if path is None else path
    path.parent.mkdir(parents=True, exist_ok=True)
    data = {"format": FORMAT, "presets": store.presets, "setlists": store.setlists}
    fd, temporary = tempfile.mkstemp(dir=path.parent, prefix=".presets-", suffix=".json")
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(data, f, indent=2, sort_keys=True)
            f.write("\n")
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def save_preset(
    name: str, options: Options, path: Path | None = None, wait: float | None = None
) -> Path:
    """Adds or replaces preset `name`; an unreadable file raises
    PresetsUnreadable and is not touched."""
    if not name.strip():
        raise ValueError("a preset needs a name")
    path = presets_file() if path is None else path
    with _locked(path, wait):  # another program saving at once would lose one or the other
        store = read(path)  # raises for a file that cannot be read: it is never written over
        store.presets[name] = options
        write(store, path)
    return path


def delete_preset(name: str, path: Path | None = None, wait: float | None = None) -> Path:
    """Removes preset `name`; one a set list plays is kept (the set list
    would no longer read), and an unreadable file is not touched."""
    path = presets_file() if path is None else path
    with _locked(path, wait):
        store = read(path)
        preset(store, name)  # raises for a name there is not
        users = [
            f"{setlist!r}"
            for setlist, entry in sorted(store.setlists.items())
            if any(p.get("preset") == name for p in entry["parts"])  # type: ignore[attr-defined]
        ]
        if users:
            raise ValueError(
                f"preset {name!r} is played by set list {', '.join(users)}: it is kept"
            )
        del store.presets[name]
        write(store, path)
    return path


@contextlib.contextmanager
def _locked(path: Path, wait: float | None = None) -> Iterator[None]:
    """Held by one program at a time: a lock on a file beside `path` (not on
    `path` itself, which each save renames a new file over); waited for up
    to `wait` seconds, LOCK_SECONDS when None."""
    wait = LOCK_SECONDS if wait is None else wait
    path.parent.mkdir(parents=True, exist_ok=True)
    lock = path.with_name(f".{path.name}.lock")
    fd = os.open(lock, os.O_RDWR | os.O_CREAT, 0o600)
    try:
        deadline = time.monotonic() + wait
        while True:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() > deadline:
                    raise OSError(
                        f"{path} is being saved by another program (its lock {lock} "
                        f"held for more than {wait:g} s): nothing saved; try again"
                    ) from None
                time.sleep(0.01)
        yield
    finally:
        os.close(fd)  # lets the lock go


def argv(options: Options) -> list[str]:
    """The command-line words of a set of options."""
    words: list[str] = []
    for key, value in options.items():
        flag = "--" + key.replace("_", "-")
        if value is True:
            words.append(flag)
        elif isinstance(value, list):
            for v in value:
                words += [flag, v]
        elif value is not False:
            words += [flag, value]
    return words
