"""The terminal metronome's --link: a click on every beat of a Link session,
the bar's first beat accented, the session's tempo and peers shown."""

from __future__ import annotations

import argparse
import queue
import sys

import taktomat_pa

from .clicks import load_clicks
from .virtual_output import start_helper, wait_until


def add_options(p: argparse.ArgumentParser) -> None:
    g = p.add_argument_group("Link (needs the optional extra: pip install '.[link]')")
    g.add_argument(
        "--link",
        action="store_true",
        help="play in a Link session on this network: follow its tempo and phase; "
        "with --bpm, lead it at that tempo",
    )
    g.add_argument(
        "--quantum", type=int, metavar="BEATS", help="beats in a bar of the session (default 4)"
    )
    g.add_argument(
        "--latency-ms",
        type=float,
        metavar="MS",
        help="how long after it renders a click is heard (default: the light offset the "
        "window calibrated for this output, else 0)",
    )
    g.add_argument("--start-stop", action="store_true", help="play only while the session plays")


def check(args: argparse.Namespace, p: argparse.ArgumentParser, bpm_given: bool) -> None:
    """Refuses what --link does not take, before anything plays."""
    link_only = [n for n in ("quantum", "latency_ms") if getattr(args, n) is not None]
    if args.start_stop:
        link_only.append("start_stop")
    if not args.link:
        if link_only:
            p.error(f"--{link_only[0].replace('_', '-')} needs --link")
        return
    other = (
        [
            f"--{n.replace('_', '-')}"
            for n in (
                "note",
                "pattern",
                "trainer",
                "sections",
                "gap",
                "swing",
                "minutes",
                "poly",
                "drop",
                "setlist",
            )
            if getattr(args, n, None) is not None
        ]
        + (["--down"] if getattr(args, "down", False) else [])
        + (["--count-in"] if args.count_in else [])
        + (["--bars"] if args.bars else [])
    )
    if other:
        p.error(f"{', '.join(other)} cannot be used with --link (it plays the session's beats)")
    if args.quantum is not None and not 1 <= args.quantum <= 32:
        p.error("--quantum must be 1-32 beats")
    if args.latency_ms is not None and not 0 <= args.latency_ms <= 1000:
        p.error("--latency-ms must be 0-1000")
    if bpm_given and not 20 <= args.bpm <= 999:
        p.error("--bpm with --link must be 20-999 (Link's range)")
    args.lead = args.bpm if bpm_given else None


def saved_latency(virtual: bool) -> float:
    """The light offset the window keeps for this output, in seconds; 0 if none."""
    from . import light_offset

    try:
        from .window import output_name
    except ImportError:  # no tkinter: no window has calibrated one here
        return 0.0
    return (
        light_offset.load_offsets(light_offset.settings_file()).get(output_name(virtual), 0.0)
        / 1000
    )


def play(args: argparse.Namespace, engine: taktomat_pa.TaktomatPA, record: str | None) -> int:
    from .demo import end_recording
    from .link import LinkSession, Tick

    load_clicks(engine)
    ticks: queue.SimpleQueue[Tick] = queue.SimpleQueue()
    latency = (
        args.latency_ms / 1000 if args.latency_ms is not None else saved_latency(record is not None)
    )
    session = LinkSession(
        engine,
        args.lead or 120.0,
        quantum=args.quantum or 4,
        latency=latency,
        start_stop=args.start_stop,
        on_beat=ticks.put,
    )
    recorder = None
    if record is not None:
        recorder = start_helper(
            ["jack_rec", "-f", record, "-b", "32", "-d", "86400", "PortAudio:out_0"]
        )
        wait_until(
            ["jack_lsp", "-c", "PortAudio:out_0"], lambda out: len(out.splitlines()) > 1, 5.0
        )
    tty = sys.stdout.isatty()
    try:
        session.start()
        if args.lead is not None:
            session.lead(args.lead)
        what = f"leading at {args.lead:g} bpm" if args.lead is not None else "following"
        print(
            f"taktomat: Link session, {what}, {args.quantum or 4} beats a bar, "
            f"heard {latency * 1000:g} ms after rendering (Ctrl-C stops)",
            flush=True,
        )
        while True:
            try:
                tick = ticks.get(timeout=0.5)
            except queue.Empty:
                if session.error is not None:
                    print(f"\ntaktomat: {session.error}", file=sys.stderr)
                    return 1
                line = f"waiting for the session  {session.tempo:.2f} bpm  peers {session.peers}"
            else:
                cells = "".join(
                    "[A]" if i == tick.position else " . " for i in range(1, session.quantum + 1)
                )
                line = f"{cells}  {tick.tempo:.2f} bpm  peers {tick.peers}"
            print(("\r" + line) if tty else line, end="" if tty else "\n", flush=True)
    except KeyboardInterrupt:
        return 0
    finally:
        session.stop()
        engine.destroyAudio()
        if tty:
            print()
        end_recording(recorder, record or "")
