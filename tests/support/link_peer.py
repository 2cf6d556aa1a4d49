"""A Link peer for the tests: joins at 123.4 bpm, waits for one other peer,
lets it play, then 8 beats after the next bar line changes the session to
97.25 bpm; reports the session's beat grid as it saw it, and later the tempo
another peer set.

    python link_peer.py OUT.json
"""

import json
import math
import sys
import time

import link

QUANTUM = 4.0
out = sys.argv[1]
peer = link.Link(123.4)
peer.enabled = True
print("enabled", flush=True)
deadline = time.monotonic() + 20
while peer.numPeers() < 1:
    if time.monotonic() > deadline:
        sys.exit("link_peer: no other peer came")
    time.sleep(0.01)
print("joined", flush=True)
time.sleep(6)  # the other peer fits its clock and plays along
clock = peer.clock()
before = peer.captureAppSessionState()
now = clock.micros()
change = math.ceil(before.beatAtTime(now, QUANTUM) / QUANTUM) * QUANTUM + 8
at = int(before.timeAtBeat(change, QUANTUM))
old = [[b, before.timeAtBeat(b, QUANTUM)] for b in range(int(change) - 24, int(change))]
while clock.micros() < at:
    time.sleep(max(0.0, (at - clock.micros()) / 1e6 - 0.002) or 0.0002)
state = peer.captureAppSessionState()
state.setTempo(97.25, at)
peer.commitAppSessionState(state)
time.sleep(14)  # 20 beats and more at the new tempo
after = peer.captureAppSessionState()
new = [[b, after.timeAtBeat(b, QUANTUM)] for b in range(int(change), int(change) + 24)]
report = {
    "change": change,
    "old_tempo": before.tempo(),
    "new_tempo": after.tempo(),
    "grid": old + new,
}
print("changed", flush=True)
# the other peer sets the tempo next: the one it leaves here is reported
led = 0.0
deadline = time.monotonic() + 20
while time.monotonic() < deadline:
    led = peer.captureAppSessionState().tempo()
    if abs(led - 97.25) > 0.01:
        break
    time.sleep(0.01)
time.sleep(0.5)
report["led"] = peer.captureAppSessionState().tempo()
with open(out, "w") as f:
    json.dump(report, f)
