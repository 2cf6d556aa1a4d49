"""Link (taktomat_practice.link): an engine following and leading a Link
peer, both in a private network namespace made here (loopback only, with a
multicast route on it: nothing leaves it), the engine playing through JACK's
dummy driver in a private /dev/shm.

One clock: the peer reports the session's beat grid on Link's clock; a JACK
client of the test's own (support/jack_onsets.py) takes each click's JACK
time, the start of its period plus its place in it, and the offset of
Link's clock over JACK's, read side by side; jack_rec records the output
for the frame counts."""

import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest
from test_practice import jack_recording

ROOT = Path(__file__).resolve().parent
# The clicks are checked in frames, which no scheduler moves; their times on
# JACK's clock are shown, and only the median of those with no cycle lost in
# the three intervals before them is held to a bound: the non-real-time jackd
# runs cycles late and loses some, the more the busier the machine.
WALL_MEDIAN_MS = 100.0

ENGINE = """
import json, sys, time
from taktomat_pa import TaktomatPA
from taktomat_practice.link import LinkSession
e = TaktomatPA()
e.initializeAudio(False)
for w in (1, 2):
    m = [0.0] * 2048; m[0] = w / 10
    e.assignFloatAudio(w, m)
ticks = []
s = LinkSession(e, 120, quantum=4, on_beat=lambda t: ticks.append([t.beat, t.position, t.tempo]))
s.plans = []
s.start()
peer_said = sys.argv[1]
deadline = time.monotonic() + 40
while time.monotonic() < deadline and "changed" not in open(peer_said).read():
    time.sleep(0.05)
s.lead(110)
time.sleep(2)
s.stop()
e.destroyAudio()
print(json.dumps(dict(ticks=ticks, deferred=s.deferred, error=repr(s.error), tempo=s.tempo,
                      peers=s.peers, plans=s.plans)))
"""

DRIVER = """
import os, signal, subprocess, sys, time
out = sys.argv[1]
os.chdir(out)
def run(*argv):
    subprocess.run(argv, check=True)
# this namespace's own /dev/shm (JACK's registry) and loopback
run("mount", "-t", "tmpfs", "tmpfs", "/dev/shm")
run("ip", "link", "set", "lo", "up")
run("ip", "route", "add", "224.0.0.0/4", "dev", "lo")
env = dict(os.environ, JACK_DEFAULT_SERVER="taktomat-link")
started = []
def start(argv, log, **kw):
    p = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                         stdout=open(log, "wb"), stderr=subprocess.STDOUT, **kw)
    started.append(p)
    return p
def lsp(*args):
    # jack_lsp can hang on a busy server: each try bounded, tried again
    try:
        return subprocess.run(["jack_lsp", *args], env=env, capture_output=True, timeout=5)
    except subprocess.TimeoutExpired:
        return None
def wait_for(check, seconds):
    deadline = time.monotonic() + seconds
    while not check():
        if time.monotonic() > deadline:
            sys.exit(f"timed out: {check.__doc__}")
        time.sleep(0.05)
try:
    start(["jackd", "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "128"], "jackd.log")
    def jack_up():
        "jackd"
        done = lsp()
        return done is not None and done.returncode == 0
    wait_for(jack_up, 20)
    peer = start([sys.executable, PEER, "peer.json"], "peer.log")
    def peer_up():
        "the peer's session"
        return b"enabled" in open("peer.log", "rb").read()
    wait_for(peer_up, 20)
    time.sleep(0.5)  # its session first: the engine joins it, at its tempo
    engine = start([sys.executable, "engine.py", "peer.log"], "engine.log")
    def port():
        "PortAudio:out_0"
        done = lsp()
        return done is not None and b"PortAudio:out_0" in done.stdout
    wait_for(port, 20)
    rec = start(["jack_rec", "-f", "out.wav", "-b", "32", "-d", "60", "PortAudio:out_0"],
                "rec.log")
    onsets = start([sys.executable, ONSETS, "PortAudio:out_0", "onsets.json", "60"], "onsets.log")
    engine.wait(60)
    for p in (rec, onsets):
        p.send_signal(signal.SIGINT if p is onsets else signal.SIGTERM)
        p.wait(10)
    peer.wait(30)
finally:
    for p in reversed(started):
        if p.poll() is None:
            p.kill()
            p.wait(10)
"""


def run_session(tmp_path, no_alsa):
    (tmp_path / "engine.py").write_text(textwrap.dedent(ENGINE))
    driver = tmp_path / "driver.py"
    driver.write_text(
        DRIVER.replace("PEER", repr(str(ROOT / "support" / "link_peer.py"))).replace(
            "ONSETS", repr(str(ROOT / "support" / "jack_onsets.py"))
        )
    )
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env["ALSA_CONFIG_PATH"] = str(no_alsa)
    proc = subprocess.Popen(
        ["unshare", "-mn", "--propagation", "private", sys.executable, str(driver), str(tmp_path)],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        start_new_session=True,
    )
    try:
        out, _ = proc.communicate(timeout=150)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait(10)
        pytest.fail("the Link session did not end")
    logs = {p.name: p.read_text(errors="replace") for p in tmp_path.glob("*.log")}
    assert proc.returncode == 0, (out, logs)
    return logs


@pytest.mark.jack
@pytest.mark.skipif(shutil.which("unshare") is None or os.geteuid() != 0, reason="needs root")
def test_the_engine_follows_and_leads_a_link_peer(tmp_path, no_alsa):
    pytest.importorskip("link")
    logs = run_session(tmp_path, no_alsa)
    check_session(tmp_path, logs)


def line_slope(xs, ys):
    return float(np.polyfit(xs, ys, 1)[0])


def half_step_us(period):
    """Half the widest step between the engine's periods near `period`
    frames (11520000 / k for a whole k, rounded up to a frame), in
    microseconds."""
    from taktomat_practice.fine_tempo import click_frames

    k = round(240 * 48000 / period)
    steps = [click_frames(n, 1) - click_frames(n + 1, 1) for n in range(k - 2, k + 2)]
    return max(steps) / 2 * 1e6 / 48000


def check_session(work, logs):
    peer = json.loads((work / "peer.json").read_text())
    engine = json.loads(logs["engine.log"].strip().splitlines()[-1])
    probe = json.loads((work / "onsets.json").read_text())
    assert engine["error"] == "None"
    plans = engine["plans"]
    # Wall time, on JACK's clock: each interval the one JACK timed, less the
    # whole cycles the output lost in it (jackd's xruns); on a busy machine a
    # cycle's time is read late now and then, a cycle off the one after it.
    out = jack_recording(work / "out.wav")
    at = np.flatnonzero(np.abs(out) > 0.05)
    recorded = np.diff(at)
    timed = np.diff([frame for frame, _, _ in probe["onsets"]])
    recorded = recorded[len(recorded) - len(timed) :]
    assert ((timed - recorded) % 128 == 0).all(), (timed - recorded).tolist()
    lost = (np.abs(timed - recorded) // 128).tolist()
    # Placement: the recorded clicks are the frames the callables set, wave
    # for wave, interval for interval; shorter only by whole blocks, and no
    # more of them than the cycles JACK lost (the recording starts after the
    # session, and may end before its last click renders).
    waves = [int(round(float(out[f]) * 10)) for f in at[len(at) - len(timed) - 1 :]]
    heard = [(frame, wave) for frame, wave, *_ in plans if wave]
    planned = np.diff([frame for frame, _ in heard])
    assert len(timed) >= 40, len(timed)

    def fits(j):
        if [w for _, w in heard[j : j + len(waves)]] != waves:
            return False
        dropped = planned[j : j + len(timed)] - recorded
        whole = ((dropped % 128 == 0) & (dropped >= 0)).all()
        return bool(whole and dropped.sum() // 128 <= sum(lost))

    starts = [j for j in range(len(heard) - len(waves) + 1) if fits(j)]
    assert len(starts) == 1, (recorded[:8].tolist(), planned[:8].tolist(), lost)
    dropped = (planned[starts[0] : starts[0] + len(timed)] - recorded) // 128
    # ... and each planned frame, on the model as it stood then, within half
    # a step of the engine's periods of its beat's time on the session
    for (before, *_), (frame, _, beat, heard_us, beat_us) in zip(plans, plans[1:], strict=False):
        if beat is not None:
            assert abs(heard_us - beat_us) <= half_step_us(frame - before) + 1.0, (beat, frame)
    # The model: the clicks' heard times a beat of the session's tempo apart,
    # the slope of the line through them
    change = peer["change"]
    on = {beat: heard_us for _, _, beat, heard_us, _ in plans if beat is not None}
    old = [b for b in sorted(on) if change - 20 <= b < change]
    new = [b for b in sorted(on) if change + 4 <= b < change + 24]
    assert len(old) >= 12 and len(new) == 20, sorted(on)
    for beats, tempo in ((old, peer["old_tempo"]), (new, peer["new_tempo"])):
        interval = line_slope(beats, [on[b] for b in beats])
        assert abs(interval / (60e6 / tempo) - 1) < 0.0005, (interval, tempo)
    grid = {b: t for b, t in peer["grid"]}
    clicks = {}
    for k, (_, micros, value) in enumerate(probe["onsets"]):
        beat = min(grid, key=lambda b: abs(grid[b] - micros))
        if abs(grid[beat] - micros) > 0.1e6:
            continue  # before the grid the peer reports, or after it (led)
        assert beat not in clicks, f"two clicks on beat {beat}"
        near = sum(lost[max(0, k - 3) : k])  # cycles lost in its last three intervals
        clicks[beat] = ((micros - grid[beat]) / 1000, int(round(value * 10)), near)
    beats = [b for b in sorted(clicks) if b in old or b in new]
    offs = [clicks[b][0] for b in beats]
    clean = [clicks[b][0] for b in beats if clicks[b][2] == 0]
    print(
        f"clicks off their beats on JACK's clock: worst {max(map(abs, offs)):.2f} ms, "
        f"mean {float(np.mean(offs)):.2f} ms; {len(clean)} with no cycle lost before them: "
        f"median {float(np.median(np.abs(clean))) if clean else float('nan'):.2f} ms; "
        f"cycles lost {sum(lost)}, blocks the recording lacks {int(dropped.sum())}; "
        f"callables deferred {engine['deferred']}"
    )
    assert clean and float(np.median(np.abs(clean))) <= WALL_MEDIAN_MS, clean
    # the accent on the bar's first beat: the phase at the quantum
    assert [clicks[b][1] for b in beats] == [2 if b % 4 == 0 else 1 for b in beats]
    # and the tempo the engine set became the session's
    assert abs(peer["led"] - 110) < 0.01


DEMO = """
set -e
mount -t tmpfs tmpfs /dev/shm
ip link set lo up
ip route add 224.0.0.0/4 dev lo
"$PY" "$PEER" peer.json > peer.log 2>&1 &
peer=$!
sleep 1
status=0
timeout --preserve-status -s INT 12 \
    "$PY" -P -m taktomat_practice --link --record demo.wav > demo.out 2> demo.err || status=$?
kill "$peer" 2>/dev/null || true
wait "$peer" 2>/dev/null || true
exit "$status"
"""


@pytest.mark.jack
@pytest.mark.skipif(shutil.which("unshare") is None or os.geteuid() != 0, reason="needs root")
def test_the_demo_follows_a_link_peer_and_stops_on_ctrl_c(tmp_path, no_alsa):
    pytest.importorskip("link")
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env.update(
        ALSA_CONFIG_PATH=str(no_alsa),
        PY=sys.executable,
        PEER=str(ROOT / "support" / "link_peer.py"),
    )
    if os.environ.get("TAKTOMAT_MODULE_DIR"):
        env["PYTHONPATH"] = os.environ["TAKTOMAT_MODULE_DIR"]
    proc = subprocess.run(
        ["unshare", "-mn", "--propagation", "private", "bash", "-c", DEMO],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        timeout=90,
        start_new_session=True,
    )
    out = (tmp_path / "demo.out").read_text()
    err = (tmp_path / "demo.err").read_text()
    # Ctrl-C (timeout's SIGINT) ends it cleanly
    assert proc.returncode == 0 and "Traceback" not in err, (proc.stderr, err)
    lines = out.splitlines()
    assert lines[0].startswith("taktomat: Link session, following, 4 beats a bar"), lines
    assert any(line.endswith("123.40 bpm  peers 1") and "[A]" in line for line in lines), lines
    # the recording: accents every fourth click, a beat of 123.4 bpm apart
    # (a cycle the non-real-time jackd loses now and then shortens one)
    wav = jack_recording(tmp_path / "demo.wav")
    sound = np.flatnonzero(np.abs(wav) > 0.01)
    starts = sound[np.insert(np.diff(sound) > 4096, 0, True)]
    assert len(starts) >= 8
    beat = 60 / 123.4 * 48000
    assert abs(float(np.median(np.diff(starts))) / beat - 1) < 0.005, np.diff(starts)
