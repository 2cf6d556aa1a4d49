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
COUNTERS = ("inits", "terminates", "opens", "closes", "bad_handles", "starts", "initialised", "open")


def pump(blocks):
    """Runs the stream callback `blocks` times on a native thread."""
    out = np.zeros(blocks * FRAMES, dtype=np.float32)
    if _lib.fakepa_pump(blocks, out.ctypes.data_as(ctypes.POINTER(ctypes.c_float))) != 0:
        raise RuntimeError("no open stream")
    return out


def counters():
    return {name: _lib.fakepa_counter(i) for i, name in enumerate(COUNTERS)}


def report(value):
    """Hands a result to the test as the last line of stdout."""
    sys.stdout.flush()
    print("\nRESULT " + json.dumps(value), flush=True)


def result_of(proc):
    for line in reversed(proc.stdout.decode().splitlines()):
        if line.startswith("RESULT "):
            return json.loads(line[len("RESULT "):])
    raise AssertionError("scenario reported no result:\n" + proc.stdout.decode())
