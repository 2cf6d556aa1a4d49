"""Imported by scenarios that run against the PortAudio test double."""

import ctypes
import json
import os
import sys

import numpy as np

import taktomat_pa  # noqa: F401  (loads the double through the module's search path)

_lib = ctypes.CDLL(os.path.join(os.path.dirname(os.path.abspath(__file__)), "libportaudio.so.2"))
_lib.fakepa_pump.argtypes = [ctypes.c_int, ctypes.POINTER(ctypes.c_float)]
_lib.fakepa_counter.restype = ctypes.c_long

FRAMES = 128
COUNTERS = (
    "inits",
    "terminates",
    "opens",
    "closes",
    "bad_handles",
    "starts",
    "initialised",
    "open",
    "beside_init",
    "overlaps",
)


def pump(blocks):
    """Runs the stream callback `blocks` times on a native thread."""
    out = np.zeros(blocks * FRAMES, dtype=np.float32)
    if _lib.fakepa_pump(blocks, out.ctypes.data_as(ctypes.POINTER(ctypes.c_float))) != 0:
        raise RuntimeError("no open stream")
    return out


def counters():
    return {name: _lib.fakepa_counter(i) for i, name in enumerate(COUNTERS)}


_lib.fakepa_allocs_during.restype = ctypes.c_long
_lib.fakepa_allocs_during.argtypes = [ctypes.c_long, ctypes.c_long]


def allocs_during(warm_blocks, blocks):
    """On a new native thread: how often `blocks` blocks after `warm_blocks`
    took or gave back memory (the counting library must be preloaded)."""
    n = _lib.fakepa_allocs_during(warm_blocks, blocks)
    if n == -2:
        raise RuntimeError("the allocation counter is not preloaded")
    if n < 0:
        raise RuntimeError("no open stream")
    return n


def report(value):
    """Hands a result to the test as the last line of stdout."""
    sys.stdout.flush()
    print("\nRESULT " + json.dumps(value), flush=True)


_lib.fakepa_scan.restype = ctypes.c_long
_lib.fakepa_scan.argtypes = [
    ctypes.c_long,
    ctypes.c_float,
    ctypes.POINTER(ctypes.c_long),
    ctypes.c_int,
]


def scan(blocks, threshold, max_hits=16):
    """Renders `blocks` blocks without keeping them: (hit frames, nonzero count)."""
    hits = (ctypes.c_long * max_hits)()
    nonzero = _lib.fakepa_scan(blocks, threshold, hits, max_hits)
    if nonzero < 0:
        raise RuntimeError("no open stream")
    return [h for h in hits if h >= 0], nonzero


def marked_wave(k, length=2048):
    """A wave whose first sample names its id (100 + k) and whose body is k/1000."""
    w = np.full(length, k / 1000, dtype=np.float32)
    w[0] = 100 + k
    return w


def onsets(out):
    at = np.flatnonzero(out >= 100)
    return at, np.rint(out[at] - 100).astype(int)


def expected_output(length, starts, ids, waves):
    """What the device must get: each click's wave from its onset, cut by the next."""
    expected = np.zeros(length, dtype=np.float32)
    bounds = list(starts[1:]) + [length]
    for start, end, k in zip(starts, bounds, ids, strict=True):
        wave = waves.get(int(k), np.zeros(2048, np.float32))
        n = min(end - start, len(wave))
        expected[start : start + n] = wave[:n]
    return expected


_lib.fakepa_timings.argtypes = [ctypes.POINTER(ctypes.c_long)]
TIMINGS = ("blocks", "longest_ns", "longest_own_ns", "preempted", "longest_stop_ns")


_lib.fakepa_block_starts.argtypes = [ctypes.POINTER(ctypes.c_long), ctypes.c_long]
_lib.fakepa_block_starts.restype = ctypes.c_long


def block_starts(n=1 << 16):
    """With FAKEPA_TIME_BLOCKS=1 and FAKEPA_RECORD: when each recorded block's
    callback began, in seconds of time.monotonic(), in the recording's order."""
    out = (ctypes.c_long * n)()
    have = _lib.fakepa_block_starts(out, n)
    return [t / 1e9 for t in out[:have]]


def timings():
    """With FAKEPA_TIME_BLOCKS=1: the callbacks timed since the last call, the
    longest, the longest the scheduler left alone, how many it preempted, and
    the longest Pa_StopStream; then starts counting again."""
    out = (ctypes.c_long * len(TIMINGS))()
    _lib.fakepa_timings(out)
    return dict(zip(TIMINGS, out, strict=True))
