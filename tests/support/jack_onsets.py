"""A JACK client that times every click on one port, on Link's clock.

    python jack_onsets.py PORT OUT.json SECONDS

Each nonzero sample of PORT (the clicks are single samples) is taken with its
JACK frame time and that frame's time by JACK's clock (jack_frames_to_time,
the start of the period it is in); pairs of JACK's clock and Link's read
one after the other give the offset between the two, so the onsets come out
in Link microseconds, the clock the session's beats are on. SIGINT or
SECONDS end it."""

import ctypes
import json
import signal
import sys
import threading
import time

import link
import numpy as np

jack = ctypes.CDLL("libjack.so.0")
jack.jack_client_open.restype = ctypes.c_void_p
jack.jack_client_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p]
jack.jack_port_register.restype = ctypes.c_void_p
jack.jack_port_register.argtypes = [
    ctypes.c_void_p,
    ctypes.c_char_p,
    ctypes.c_char_p,
    ctypes.c_ulong,
    ctypes.c_ulong,
]
jack.jack_port_get_buffer.restype = ctypes.c_void_p
jack.jack_port_get_buffer.argtypes = [ctypes.c_void_p, ctypes.c_uint32]
jack.jack_last_frame_time.restype = ctypes.c_uint32
jack.jack_last_frame_time.argtypes = [ctypes.c_void_p]
jack.jack_frames_to_time.restype = ctypes.c_uint64
jack.jack_frames_to_time.argtypes = [ctypes.c_void_p, ctypes.c_uint32]
jack.jack_get_time.restype = ctypes.c_uint64
jack.jack_activate.argtypes = [ctypes.c_void_p]
jack.jack_connect.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p]
jack.jack_client_close.argtypes = [ctypes.c_void_p]
PROCESS = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_uint32, ctypes.c_void_p)
jack.jack_set_process_callback.argtypes = [ctypes.c_void_p, PROCESS, ctypes.c_void_p]

port_name, out, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
client = jack.jack_client_open(b"onsets", 1, None)  # JackNoStartServer
if not client:
    sys.exit("jack_onsets: no JACK server")
port = jack.jack_port_register(client, b"in", b"32 bit float mono audio", 1, 0)
onsets = []


def process(nframes, _arg):
    buf = ctypes.cast(jack.jack_port_get_buffer(port, nframes), ctypes.POINTER(ctypes.c_float))
    samples = np.ctypeslib.as_array(buf, (nframes,))
    hits = np.flatnonzero(np.abs(samples) > 0.05)
    if hits.size:
        first = jack.jack_last_frame_time(client)
        start = jack.jack_frames_to_time(client, first)
        for i in hits.tolist():
            onsets.append([first + i, start + i * 1e6 / 48000, float(samples[i])])
    return 0


callback = PROCESS(process)
jack.jack_set_process_callback(client, callback, None)
jack.jack_activate(client)
if jack.jack_connect(client, port_name.encode(), b"onsets:in") != 0:
    sys.exit(f"jack_onsets: cannot connect {port_name}")
print("ready", flush=True)

clock = link.Link(120.0).clock()  # never enabled: its clock only
stop = threading.Event()
signal.signal(signal.SIGINT, lambda *_: stop.set())
offsets = []
deadline = time.monotonic() + seconds
while not stop.is_set() and time.monotonic() < deadline:
    before = clock.micros()
    at = jack.jack_get_time()
    after = clock.micros()
    offsets.append((after - before, (before + after) / 2 - at))
    stop.wait(0.05)
jack.jack_client_close(client)
# the pairs read closest together; the offset of Link's clock over JACK's
best = sorted(offsets)[: max(1, len(offsets) // 4)]
offset = float(np.median([o for _, o in best]))
with open(out, "w") as f:
    json.dump({"offset": offset, "onsets": [[n, t + offset, v] for n, t, v in onsets]}, f)
