"""The demo programs, run as a user would: against ALSA's file device, the
window on a virtual screen."""

import json
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest
from conftest import SUPPORT_DIR
from support.processes import MARK, leftovers, scenario_lines, tool_env
from test_audio_output import FILE_DEVICE, NO_DEVICE

ROOT = Path(__file__).resolve().parent.parent
# the installed package, never a folder of the same name in the current directory
DEMO = ["-P", "-m", "taktomat_practice"]
WINDOW = ["-P", "-m", "taktomat_practice.window"]


def env_with(tmp_path, asoundrc):
    home = tmp_path / "home"
    home.mkdir(exist_ok=True)
    (home / ".asoundrc").write_text(asoundrc)
    env = dict(os.environ, HOME=str(home))
    env[MARK] = str(tmp_path)  # what the program leaves behind is found by it
    if os.environ.get("TAKTOMAT_MODULE_DIR"):
        env["PYTHONPATH"] = os.environ["TAKTOMAT_MODULE_DIR"]
    return env


def slot_peaks(raw, period, slots):
    """Peak level of each click slot, counted from the first sound."""
    out = np.fromfile(raw, dtype=np.float32)
    first = int(np.flatnonzero(np.abs(out) > 1e-6)[0]) - 1
    return [
        float(np.abs(out[first + k * period : first + k * period + 2048]).max())
        for k in range(slots)
    ]


def slot_sounds(raw, periods):
    """Which click sound each slot holds, the slots `periods` frames long, from
    the first sound: by its pitch (sign changes in its first 256 samples:
    880 Hz about 9, 1760 Hz 19, the count-in's 2640 Hz 28), '-' for silence."""
    out = np.fromfile(raw, dtype=np.float32)
    at = int(np.flatnonzero(np.abs(out) > 1e-6)[0]) - 1
    kinds = []
    for period in periods:
        slot = out[at : at + 256]
        changes = int(np.count_nonzero(np.diff(np.signbit(slot[slot != 0]))))
        peak = float(np.abs(slot).max())
        kinds.append("-" if peak < 0.01 else "n" if changes < 14 else "A" if changes < 24 else "c")
        at += period
    return kinds


def test_demo_plays_and_shows_the_pattern(tmp_path):
    raw = tmp_path / "out.raw"
    proc = subprocess.run(
        [
            sys.executable,
            *DEMO,
            "--bpm",
            "600",
            "--pattern",
            "2,1,0",
            "--bars",
            "2",
            "--count-in",
            "1",
        ],
        env=env_with(tmp_path, FILE_DEVICE.format(path=raw)),
        capture_output=True,
        text=True,
        timeout=60,
        stdin=subprocess.DEVNULL,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "taktomat: 600 bpm, 1/4 notes, pattern 2,1,0, 1 bar(s) count-in, for 2 bar(s)",
        "count-in 1  [c] c  c ",
        "count-in 1   c [c] c ",
        "count-in 1   c  c [c]",
        "bar   1     [A] n  - ",
        "bar   1      A [n] - ",
        "bar   1      A  n [-]",
        "bar   2     [A] n  - ",
        "bar   2      A [n] - ",
        "bar   2      A  n [-]",
    ]
    # the count-in in its own sound, then the pattern
    assert slot_sounds(raw, [4801] * 9) == ["c", "c", "c", "A", "n", "-", "A", "n", "-"]


def read_wav(path):
    import wave

    with wave.open(str(path)) as w:
        assert (w.getnchannels(), w.getsampwidth(), w.getframerate()) == (1, 4, 48000)
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i4") / 2**31


def click_intervals(wav):
    out = read_wav(wav)
    starts = np.flatnonzero(out != 0)  # every tone: silence, then its first sample
    starts = starts[np.insert(np.diff(starts) > 2048, 0, True)]
    return np.diff(starts).tolist()


def check_virtual_recording(wav, clicks):
    intervals = click_intervals(wav)
    assert len(intervals) >= clicks - 1
    # the dummy clock may drop a cycle on a loaded machine, as in the
    # real-time test; a wrong click would be wrong every time
    assert sum(i != 4801 for i in intervals) <= 1, intervals


# The demo hands its environment to the JACK server it starts; a sanitizer's
# preload there is not what these tests are about.
needs_plain_helpers = pytest.mark.skipif(
    "san" in os.environ.get("LD_PRELOAD", ""), reason="helpers would run under the sanitizer"
)


@needs_plain_helpers
@pytest.mark.parametrize(
    "device, record",
    [("none", False), ("none", True), ("file", True)],
    ids=["no-device", "no-device-record", "device-record"],
)
def test_demo_plays_into_a_virtual_output(tmp_path, device, record):
    wav = tmp_path / "virtual.wav"
    asoundrc = NO_DEVICE if device == "none" else FILE_DEVICE.format(path=tmp_path / "out.raw")
    args = ["--bpm", "600", "--pattern", "2,1,1", "--bars", "3"]
    if record:
        args += ["--record", str(wav)]
    proc = subprocess.Popen(
        [sys.executable, *DEMO, *args],
        env=env_with(tmp_path, asoundrc),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        stdin=subprocess.DEVNULL,
    )
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 0, err
    lines = err.splitlines()
    if not record:
        # one line, PortAudio's reason in it, and where it plays instead
        assert lines[0].startswith(
            "No sound device could be opened (Device unavailable): playing into a private"
        ), lines
        wav = Path(lines[0].rsplit(" ", 1)[1])
        assert not [line for line in lines if line.startswith("PortAudio error")]
    assert lines[-1] == f"Recorded to {wav}"
    assert out.splitlines()[0] == "taktomat: 600 bpm, 1/4 notes, pattern 2,1,1, for 3 bar(s)"
    assert out.splitlines()[1:] == [
        f"bar   {b}     " + cells
        for b in (1, 2, 3)
        for cells in ("[A] n  n ", " A [n] n ", " A  n [n]")
    ]
    check_virtual_recording(wav, 9)
    assert leftovers(tmp_path) == []


@needs_plain_helpers
def test_demo_on_the_virtual_output_stops_cleanly_on_ctrl_c(tmp_path):
    wav = tmp_path / "virtual.wav"
    proc = subprocess.Popen(
        [sys.executable, *DEMO, "--bpm", "600", "--record", str(wav)],
        env=env_with(tmp_path, NO_DEVICE),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        stdin=subprocess.DEVNULL,
        start_new_session=True,  # its own process group, as a terminal's job
    )
    try:
        lines = scenario_lines(proc, 60)
        assert next(lines).startswith("taktomat: 600 bpm")
        for _ in range(8):
            next(lines)
        os.killpg(proc.pid, signal.SIGINT)  # what Ctrl-C sends
        proc.wait(timeout=30)  # its few lines of standard error fit the pipe
        err = proc.stderr.read()
    finally:
        proc.kill()
        proc.communicate()
    assert proc.returncode == 0, err
    assert err.splitlines()[-1] == f"Recorded to {wav}"
    check_virtual_recording(wav, 8)
    assert leftovers(tmp_path) == []


def test_demo_stops_cleanly_on_ctrl_c(tmp_path):
    proc = subprocess.Popen(
        [sys.executable, *DEMO, "--bpm", "300"],
        env=env_with(tmp_path, FILE_DEVICE.format(path=tmp_path / "out.raw")),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert proc.stdout.readline().startswith("taktomat: 300 bpm")
        proc.stdout.readline()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
    finally:
        proc.kill()
    assert proc.returncode == 0 and err == ""


@pytest.fixture
def display():
    if shutil.which("Xvfb") is None or shutil.which("xdotool") is None:
        pytest.fail("Xvfb and xdotool are missing: run the tests through ./dev test")
    number = 90 + os.getpid() % 100
    server = subprocess.Popen(
        ["Xvfb", f":{number}", "-screen", "0", "1024x768x24"],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        env=tool_env(),
    )
    time.sleep(1.0)
    yield f":{number}"
    server.terminate()
    server.wait(timeout=10)


class Window:
    """The window run as a user would, on the virtual screen: started, driven
    by keys, what it showed read from its report."""

    def __init__(self, tmp_path, display, asoundrc, args, path=None, env=None, stderr=None):
        self.report, self.shot = tmp_path / "window.jsonl", tmp_path / "window.png"
        self.env = env_with(tmp_path, asoundrc)
        self.env.update(DISPLAY=display, XDG_CONFIG_HOME=str(tmp_path / "config"))
        self.env["PULSE_SERVER"] = "unix:/nonexistent"  # no sound server names the output
        if path is not None:
            self.env["PATH"] = str(path)
        self.env.update(env or {})
        self.tools = dict(tool_env(), DISPLAY=display)
        self.app = subprocess.Popen(
            [sys.executable, *WINDOW, *args, "--report", str(self.report)],
            env=self.env,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE if stderr is None else stderr,
            text=True,
        )
        subprocess.run(
            ["xdotool", "search", "--sync", "--name", "taktomat"],
            env=self.tools,
            timeout=30,
            capture_output=True,
            check=True,
        )
        time.sleep(0.5)

    def size(self):
        out = subprocess.run(
            ["xdotool", "search", "--name", "taktomat", "getwindowgeometry"],
            env=self.tools,
            capture_output=True,
            text=True,
            timeout=10,
        ).stdout
        return tuple(map(int, re.search(r"Geometry: (\d+)x(\d+)", out).groups()))

    def key(self, name):
        subprocess.run(["xdotool", "key", name], env=self.tools, check=True, timeout=10)

    def click(self, x, y):
        subprocess.run(
            ["xdotool", "mousemove", str(x), str(y), "click", "1"],
            env=self.tools,
            check=True,
            timeout=10,
        )

    def click_field(self, name, where):
        """A click on a spinbox: on its "up" arrow or in its text."""
        x, y, width, height = self.wait_for("fields", len)[0]["fields"][name]
        if where == "up":
            self.click(x + width - 6, y + height // 4 + 1)
        else:
            self.click(x + 8, y + height // 2)

    def records(self, field):
        text = self.report.read_text() if self.report.exists() else ""
        lines = text.split("\n")[:-1]  # a line still being written is not read yet
        return [r for r in map(json.loads, lines) if field in r]

    def wait_for(self, field, done, seconds=20):
        deadline = time.monotonic() + seconds
        while not done(self.records(field)) and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.records(field)

    def screenshot(self):
        xwd = subprocess.run(
            ["xwd", "-root", "-silent"], env=self.tools, capture_output=True, timeout=10
        )
        subprocess.run(
            ["/usr/bin/convert", "xwd:-", str(self.shot)], input=xwd.stdout, timeout=30, check=True
        )

    def colours(self, region):
        """The pixels of a region of the screenshot, WxH+X+Y, as text."""
        img = subprocess.run(
            ["/usr/bin/convert", str(self.shot), "-crop", region, "txt:-"],
            capture_output=True,
            text=True,
            timeout=30,
        ).stdout
        return img

    def quit(self):
        self.key("Escape")
        _, err = self.app.communicate(timeout=30)
        assert self.app.returncode == 0, err
        return err

    def kill(self):
        self.app.kill()  # its copy on the virtual output, if any, goes with it
        self.app.communicate(timeout=30)


@pytest.fixture
def window(tmp_path, display):
    started = []

    def start(asoundrc, *args, path=None, env=None, stderr=None):
        started.append(Window(tmp_path, display, asoundrc, args, path, env, stderr))
        return started[-1]

    yield start
    for w in started:
        w.kill()


def test_window_lights_follow_the_clicks(tmp_path, window):
    raw = tmp_path / "out.raw"
    w = window(FILE_DEVICE.format(path=raw), "--bpm", "240")
    w.key("space")  # Start
    w.wait_for("position", lambda r: len(r) >= 50)
    w.screenshot()
    w.quit()
    positions = [r["position"] for r in w.records("position")]
    assert len(positions) >= 50
    assert positions == [i % 4 + 1 for i in range(len(positions))]
    assert [r["bar"] for r in w.records("position")] == [i // 4 + 1 for i in range(len(positions))]
    # every reported beat is a click in the recording, accent on position 1 (the
    # last ones may be cut short by the stop)
    period = 12000  # 240 bpm: 60 / 240 is exact in single precision
    heard = positions[:-2]
    peaks = slot_peaks(raw, period, len(heard))
    assert [p > 0.5 for p in peaks] == [pos == 1 for pos in heard]
    # and the screenshot shows exactly one light on: the bright colours of a lit light
    img = w.colours("660x80+0+0")
    lit = img.count("#2EC4B6") + img.count("#FF9F1C")
    assert lit > 300


@pytest.mark.parametrize("terminal", ["there", "gone"])
def test_window_says_the_output_was_lost_and_plays_again(tmp_path, window, terminal):
    # The file device unplugged while playing (the preloaded shim), then back;
    # with a terminal that has gone away too (a reader that quit: every write
    # to descriptor 2 fails).
    gone = tmp_path / "gone"
    stderr = None
    if terminal == "gone":
        read_end, stderr = os.pipe()
        os.close(read_end)
    preload = " ".join(
        filter(
            None, [os.environ.get("LD_PRELOAD"), str(SUPPORT_DIR / "alsa" / "libalsa_unplug.so")]
        )
    )
    w = window(
        FILE_DEVICE.format(path=tmp_path / "out.raw"),
        env={"LD_PRELOAD": preload, "TAKTOMAT_ALSA_GONE": str(gone)},
        stderr=stderr,
    )
    if stderr is not None:
        os.close(stderr)
    w.key("space")
    w.wait_for("position", lambda r: len(r) >= 20)
    gone.touch()
    lost = w.wait_for("status", lambda r: "lost" in r[-1]["status"], seconds=10)
    assert lost[-1]["status"].startswith("PortAudio error: the audio output was lost"), lost
    assert lost[-1]["status"].endswith(" was lost. Space opens it again."), lost
    gone.unlink()
    before = len(w.records("position"))
    w.key("space")  # opens the output again, as the line says to
    after = w.wait_for("position", lambda r: len(r) >= before + 20)
    w.quit()
    assert len(after) >= before + 20
    assert w.records("status")[-1]["status"].startswith("Playing on ALSA default")
    # the second run starts again at bar 1, position 1
    assert [r["position"] for r in after[before : before + 8]] == [1, 2, 3, 4] * 2
    assert after[before]["bar"] == 1


def test_window_keeps_the_offset_of_the_output_that_plays(tmp_path, window):
    # The sound server's default sink named by a stand-in pactl: a long USB
    # name at first, then headphones plugged in while the window is open.
    usb = "alsa_output.usb-Generic_USB_Audio_Device_with_a_long_name_2008-02-07-00.analog-stereo"
    phones = "bluez_output.00_1B_66_A1_B2_C3.1"
    sink = tmp_path / "sink"
    sink.write_text(usb)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "pactl").write_text(f"#!/bin/sh\ncat {sink}\n")
    (bin_dir / "pactl").chmod(0o755)
    settings = tmp_path / "config" / "taktomat_pa" / "window.json"
    settings.parent.mkdir(parents=True)
    settings.write_text(json.dumps({"light offset ms": {usb: 40, phones: 250}}))
    w = window(
        FILE_DEVICE.format(path=tmp_path / "out.raw"),
        path=f"{bin_dir}:{os.environ['PATH']}",
    )
    width, _ = w.size()
    assert width < 700, width  # the long name does not widen the window
    sink.write_text(phones)
    w.key("space")
    w.wait_for("status", lambda r: r[-1]["status"].startswith("Playing"))
    w.quit()
    assert w.records("output") == [
        {"output": usb, "offset": 40},
        {"output": phones, "offset": 250},
    ]
    assert w.records("status")[-1]["status"].startswith(f"Playing on {phones}; the light 250 ms")


VIRTUAL = "virtual output (JACK dummy driver)"


@needs_plain_helpers
@pytest.mark.parametrize("offset", [0, 300])
def test_window_light_comes_the_set_offset_after_the_call(tmp_path, window, offset):
    # In real time, on the virtual output; 300 ms is longer than a beat at 240 bpm.
    settings = tmp_path / "config" / "taktomat_pa" / "window.json"
    settings.parent.mkdir(parents=True)
    settings.write_text(json.dumps({"light offset ms": {VIRTUAL: offset, "ALSA default": 77}}))
    w = window(NO_DEVICE, "--bpm", "240")
    # the long virtual-output line wraps, it does not widen the window, which
    # fits the virtual screen
    width, height = w.size()
    assert width < 700 and height < 768, (width, height)
    w.key("space")
    lights = w.wait_for("position", lambda r: len(r) >= 16)
    w.quit()
    assert w.records("output") == [{"output": VIRTUAL, "offset": offset}]
    statuses = [r["status"] for r in w.records("status")]
    assert statuses[0].startswith(
        "No sound device could be opened (Device unavailable): playing into a private virtual"
    )
    assert [r["position"] for r in lights] == [i % 4 + 1 for i in range(len(lights))]
    late = [round((r["shown"] - r["called"]) * 1000 - offset, 1) for r in lights]
    frame = 1000 / 60
    assert all(0 <= d <= frame for d in late), late
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize(
    "keys, shown",
    [
        ("t t t", ("tapped", "")),  # a tempo tapped: the key was taken
        ("T T T", ("tapped", "")),
        ("Caps_Lock t t t Caps_Lock", ("tapped", "")),
        ("C", ("status", "Calibration 1 of 2")),
        ("Caps_Lock c Caps_Lock", ("status", "Calibration 1 of 2")),
    ],
)
def test_window_keys_with_shift_or_caps_lock(tmp_path, window, keys, shown):
    w = window(FILE_DEVICE.format(path=tmp_path / "out.raw"))
    for key in keys.split():
        w.key(key)
    field, value = shown
    said = w.wait_for(field, lambda r: r and str(value) in str(r[-1][field]), seconds=5)
    if field == "status":
        w.key("Escape")  # the calibration ends; the next Escape quits
    w.quit()
    assert said and str(value) in str(said[-1][field]), said


@needs_plain_helpers
def test_window_ends_the_virtual_output_when_its_copy_dies_uncleanly(tmp_path, window):
    w = window(NO_DEVICE)
    server = f"taktomat-window-{w.app.pid}"
    copy = subprocess.run(
        ["pgrep", "-P", str(w.app.pid), "-f", "taktomat_practice.window"],
        capture_output=True,
        text=True,
    ).stdout.split()
    assert len(copy) == 1, copy
    assert list(Path("/dev/shm").glob(f"jack*{server}*"))  # the server's files, while it runs
    os.kill(int(copy[0]), signal.SIGKILL)
    killed = time.monotonic()
    w.app.communicate(timeout=30)
    ended = time.monotonic() - killed
    # jackd ended at once, not after a second signal seconds later, and left nothing
    assert leftovers(tmp_path) == []
    assert list(Path("/dev/shm").glob(f"jack*{server}*")) == []
    assert ended < 3, ended


@needs_plain_helpers
def test_window_says_when_its_virtual_output_has_gone(window):
    w = window(NO_DEVICE)
    server = f"taktomat-window-{w.app.pid}"
    jackd = subprocess.run(["pgrep", "-f", f"jackd -n {server}"], capture_output=True, text=True)
    os.kill(int(jackd.stdout.split()[0]), signal.SIGKILL)
    time.sleep(0.5)
    w.key("space")  # the stream does not start
    said = w.wait_for("status", lambda r: "Playing" not in r[-1]["status"], seconds=10)
    w.key("space")  # nor does the output open again
    said = w.wait_for("status", lambda r: len(r) > len(said), seconds=10)
    w.quit()
    gone = "The virtual output has gone (its JACK server ended): start the window again."
    assert [r["status"] for r in said[-2:]] == [gone, gone]
    assert w.records("position") == []


@pytest.mark.parametrize("program", ["window", "demo"])
def test_a_virtual_output_that_fails_at_once_is_not_waited_for(tmp_path, display, program):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "jackd").write_text("#!/bin/sh\nexit 1\n")
    (bin_dir / "jackd").chmod(0o755)
    (bin_dir / "jack_lsp").symlink_to(shutil.which("jack_lsp"))
    path = f"{bin_dir}:{os.environ['PATH']}"
    said = "The virtual output did not start (jackd)."
    started = time.monotonic()
    if program == "window":
        w = Window(tmp_path, display, NO_DEVICE, [], path=path)
        appeared = time.monotonic() - started
        status = w.wait_for("status", len)[0]["status"]
        w.quit()
        assert status == f"No sound device could be opened (Device unavailable). {said}"
    else:
        env = dict(env_with(tmp_path, NO_DEVICE), PATH=path)
        demo = subprocess.run(
            [sys.executable, *DEMO],
            env=env,
            capture_output=True,
            text=True,
            timeout=30,
        )
        appeared = time.monotonic() - started
        assert demo.returncode == 1 and demo.stderr.splitlines()[-1] == said, demo.stderr
    assert appeared < 5, appeared  # not jack_lsp's ten seconds of asking


def test_window_closes_cleanly_on_ctrl_c_under_the_open_dialog(tmp_path, window):
    w = window(FILE_DEVICE.format(path=tmp_path / "out.raw"))
    x, y, width, height = w.wait_for("fields", len)[0]["fields"]["open"]
    w.click(x + width // 2, y + height // 2)
    subprocess.run(
        ["xdotool", "search", "--sync", "--name", "Sections"], env=w.tools, timeout=10, check=True
    )
    w.app.send_signal(signal.SIGINT)
    _, err = w.app.communicate(timeout=30)
    assert w.app.returncode == 0 and "Traceback" not in err, err


@needs_plain_helpers
def test_window_light_takes_a_shorter_offset_at_once(tmp_path, window):
    # 300 ms, longer than a beat at 240 bpm, made 0 while it plays: the beats
    # waiting then are not held to the old offset, nor the next ones behind them.
    settings = tmp_path / "config" / "taktomat_pa" / "window.json"
    settings.parent.mkdir(parents=True)
    settings.write_text(json.dumps({"light offset ms": {VIRTUAL: 300}}))
    w = window(NO_DEVICE, "--bpm", "240")
    w.key("space")
    w.wait_for("position", lambda r: len(r) >= 8)
    w.click_field("offset", "text")
    for key in ["End", "BackSpace", "BackSpace", "BackSpace", "0", "Return"]:
        w.key(key)
    changed = w.wait_for("offset set", len)[-1]
    assert changed["offset set"] == 0
    lights = w.wait_for("position", lambda r: r[-1]["called"] > changed["at"] + 1.0)
    w.quit()
    after = [r for r in lights if r["shown"] > changed["at"]]
    late = [round((r["shown"] - max(r["called"], changed["at"])) * 1000) for r in after]
    assert all(d <= 1000 / 60 for d in late), late


@needs_plain_helpers
@pytest.mark.parametrize("after", [0.3, 0.7, 1.2, 2.0])
def test_window_on_the_virtual_output_stops_cleanly_on_an_early_ctrl_c(tmp_path, display, after):
    # While it starts, while the virtual output starts, while its copy starts.
    env = env_with(tmp_path, NO_DEVICE)
    env.update(DISPLAY=display, XDG_CONFIG_HOME=str(tmp_path / "config"))
    env["PULSE_SERVER"] = "unix:/nonexistent"
    proc = subprocess.Popen(
        [sys.executable, *WINDOW],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        stdin=subprocess.DEVNULL,
        start_new_session=True,  # its own process group, as a terminal's job
    )
    try:
        time.sleep(after)
        os.killpg(proc.pid, signal.SIGINT)
        _, err = proc.communicate(timeout=30)
    finally:
        proc.kill()
        proc.communicate()
    assert proc.returncode == 0, err
    assert "Traceback" not in err, err
    assert leftovers(tmp_path) == []


def tap_at(w, times):
    """Space at each of the times (this machine's monotonic clock, the
    window's too); when each key had gone out (xdotool returns once it has
    sent it: its own start-up, which varies with the load, is not counted)."""
    sent = []
    for t in times:
        time.sleep(max(0.0, t - time.monotonic()))
        w.key("space")
        sent.append(time.monotonic())
    return sent


@needs_plain_helpers
def test_window_calibration_keeps_its_offset_for_the_output(tmp_path, window):
    # A steady tapper: 0.4 s after each click by ear, 0.1 s after each flash by
    # eye, so the light belongs some 0.3 s after the call. The key's own way
    # into the window is in both runs, as a real tapper's delay is.
    w = window(NO_DEVICE, "--bpm", "240", "--pattern", "2,1,1")
    w.key("c")
    w.wait_for("status", lambda r: "1 of 2" in r[-1]["status"])
    started = time.monotonic()  # the first click: just before the line came
    by_ear = tap_at(w, [started + 0.4 + k for k in range(8)])
    w.wait_for("status", lambda r: "2 of 2" in r[-1]["status"])
    first = w.wait_for("position", len)[0]
    by_eye = tap_at(w, [first["shown"] + 0.1 + k for k in range(1, 9)])
    said = w.wait_for("status", lambda r: r[-1]["status"].startswith("Calibrated"))
    offset = int(re.search(r"the light (\d+) ms after the call", said[-1]["status"]).group(1))
    flashes = w.records("position")
    # what the taps were, against the calls and the lights the window reported
    heard = np.median([(t - first["called"] + 0.25) % 1.0 - 0.25 for t in by_ear])
    seen = np.median([t - max(f["shown"] for f in flashes if f["shown"] < t) for t in by_eye])
    assert 0.25 < heard - seen < 0.4, (heard, seen)
    assert abs(offset - (heard - seen) * 1000) <= 1000 / 60, (offset, heard, seen)  # a frame
    settings = tmp_path / "config" / "taktomat_pa" / "window.json"
    assert json.loads(settings.read_text()) == {"light offset ms": {VIRTUAL: offset}}
    before = len(w.records("position"))
    w.key("space")  # plays as it was set before the calibration, the light at the new offset
    lights = w.wait_for("position", lambda r: len(r) >= before + 12)[before:]
    w.quit()
    assert [r["position"] for r in lights] == [i % 3 + 1 for i in range(len(lights))]
    gaps = np.diff([r["called"] for r in lights])
    assert ((gaps > 0.2) & (gaps < 0.3)).all(), gaps  # 240 bpm again, not the calibration's 60
    late = [(r["shown"] - r["called"]) * 1000 - offset for r in lights]
    assert all(0 <= d <= 1000 / 60 for d in late), late


def test_window_says_when_no_output_opens(tmp_path, window):
    # No device, and no jackd on the path for a virtual output.
    (tmp_path / "bin").mkdir()
    w = window(NO_DEVICE, path=tmp_path / "bin")
    said = (
        "No sound device could be opened (Device unavailable). "
        "No virtual output either: install jackd2 and jack-tools"
        " (jack-example-tools on Debian 13 and later)."
    )
    assert w.wait_for("status", len) == [{"status": said}]
    w.key("space")  # Start tries again, and says so
    assert w.wait_for("status", lambda r: len(r) >= 2) == [{"status": said}] * 2
    w.screenshot()
    err = w.quit()
    assert w.records("position") == []
    assert "Traceback" not in err and "PortAudio error" not in err
    # the status line, in the error colour, below everything else
    assert w.colours("660x230+0+470").count("#B00020") > 20


@needs_plain_helpers
@pytest.mark.parametrize("offset", [0, 600])  # 600 ms: longer than two beats
def test_window_plays_a_practice_program_and_shows_bar_and_tempo(tmp_path, window, offset):
    settings = tmp_path / "config" / "taktomat_pa" / "window.json"
    settings.parent.mkdir(parents=True)
    settings.write_text(json.dumps({"light offset ms": {VIRTUAL: offset}}))
    args = ["--pattern", "2,1", "--trainer", "240:30:1:300", "--count-in", "1", "--minutes", "0.03"]
    w = window(NO_DEVICE, *args)
    w.key("space")
    w.wait_for("status", lambda r: "end" in r[-1]["status"])
    # the program over, the controls are the user's again: the tempo shown is the field's
    w.key("Up")
    counts = w.wait_for("counts", lambda r: "241 bpm" in r[-1]["counts"], seconds=5)
    w.quit()
    assert counts[-1]["counts"] == "bar – · 241 bpm · 1/4", counts[-3:]
    shown = [(r["bar"], r["bpm"], r["position"]) for r in w.records("position")]
    # bar 0: the count-in, at the first tempo; the ceiling held up to the bar
    # that would start past 1.8 s
    assert shown == [
        (bar, bpm, p) for bar, bpm in enumerate([240, 240, 270, 300, 300, 300]) for p in (1, 2)
    ]
    assert w.records("status")[-1] == {"status": "The program has played to its end: 5 bars."}


@pytest.mark.parametrize(
    "field, where, then",
    [
        ("tempo", "up", "space"),
        ("count-in", "up", "space"),
        ("offset", "up", "space"),
        ("trainer", "up", "space"),
        ("tempo", "text", "Escape space"),  # Escape leaves the field; the window stays
        ("tempo", "text", "click space"),  # a click elsewhere gives the keys back too
    ],
)
def test_window_keys_stay_the_windows_after_a_field_is_touched(
    tmp_path, window, field, where, then
):
    w = window(FILE_DEVICE.format(path=tmp_path / "out.raw"), "--bpm", "240")
    w.click_field(field, where)
    for key in then.split():
        if key == "click":
            x, y, _, height = w.records("fields")[0]["fields"]["tempo"]
            w.click(x - 20, y + height // 2)  # on the label beside it
        else:
            w.key(key)
    # a sanitizer build starts slowly
    played = w.wait_for("position", lambda r: len(r) >= 4, seconds=20)
    w.quit()
    assert len(played) >= 4, w.records("status")


@needs_plain_helpers
@pytest.mark.parametrize("device", ["file", "none"])
@pytest.mark.parametrize("after", [0.4, 0.7, 1.0])
def test_demo_stops_cleanly_on_an_early_ctrl_c(tmp_path, device, after):
    # While the engine opens, before the first click, while a virtual output starts.
    asoundrc = NO_DEVICE if device == "none" else FILE_DEVICE.format(path=tmp_path / "out.raw")
    proc = subprocess.Popen(
        [sys.executable, *DEMO, "--bpm", "300"],
        env=env_with(tmp_path, asoundrc),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        stdin=subprocess.DEVNULL,
        start_new_session=True,
    )
    try:
        time.sleep(after)
        os.killpg(proc.pid, signal.SIGINT)
        _, err = proc.communicate(timeout=30)
    finally:
        proc.kill()
        proc.communicate()
    assert proc.returncode == 0, err
    assert "Traceback" not in err
    assert leftovers(tmp_path) == []


def frames(bpm, note):
    """The engine's click period: 60/bpm in single precision, at 48 kHz, rounded up."""
    return math.ceil(float(np.float32(60) / np.float32(bpm)) / (note * 0.25) * 48000)


def run_demo(tmp_path, args, timeout=60):
    raw = tmp_path / "out.raw"
    proc = subprocess.run(
        [sys.executable, *DEMO, *args],
        env=env_with(tmp_path, FILE_DEVICE.format(path=raw)),
        capture_output=True,
        text=True,
        timeout=timeout,
        stdin=subprocess.DEVNULL,
    )
    return proc, raw


SONG = "# a song\n200 8 2,1,1,1 1\n150 4 2,1,1 1  # a bar of 3/4\n"
PRACTICE_RUNS = {
    "trainer-gap-count-in": (
        ["--trainer", "300:60:1:420", "--pattern", "2,1,1", "--gap", "2:1", "--bars", "5"]
        + ["--count-in", "1"],
        [(b, t, w) for b, t, w in [("count-in 1", 300, "c"), ("bar   1", 300, "A")]]
        + [("bar   2", 360, "A"), ("bar   3", 420, "-"), ("bar   4", 420, "A")]
        + [("bar   5", 420, "A")],
        3,
    ),
    "sections-swing": (
        ["--sections", "SONG", "--swing", "2:1"],
        [("bar   1", 200, "A"), ("bar   2", 150, "A")],
        None,
    ),
    "minutes": (["--bpm", "600", "--pattern", "2,1", "--minutes", "0.02"], None, 2),
}


@pytest.mark.parametrize("name", list(PRACTICE_RUNS))
def test_demo_plays_a_practice_program(tmp_path, name):
    args, bars, length = PRACTICE_RUNS[name]
    song = tmp_path / "song.txt"
    song.write_text(SONG)
    proc, raw = run_demo(tmp_path, [str(song) if a == "SONG" else a for a in args])
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    if name == "minutes":
        # bars of 0.2 s that start within 1.2 s: six of them
        assert lines[1:] == [
            f"bar {b:>3}     {c}" for b in range(1, 7) for c in ("[A] n ", " A [n]")
        ]
        assert slot_sounds(raw, [4801] * 12) == ["A", "n"] * 6
        return
    if name == "sections-swing":
        assert lines[0] == (
            f"taktomat: 2 part(s) from {song}, swing 2:1 (at 200 bpm: 9601 + 4801 frames)"
        )
        # the eighths long, short, long, short; then 3/4 straight
        periods = [frames(600, 2), frames(600, 4)] * 2 + [frames(150, 4)] * 3
        assert [line[:7] for line in lines[1:]] == ["bar   1"] * 4 + ["bar   2"] * 3
        assert slot_sounds(raw, periods) == ["A", "n", "n", "n", "A", "n", "n"]
        return
    assert lines[0] == (
        "taktomat: trainer 300 to 420 bpm, 60 more every 1 bar(s), 1/4 notes, pattern 2,1,1,"
        " gap 2 heard 1 silent, 1 bar(s) count-in, for 5 bar(s)"
    )
    expected, periods, sounds = [], [], []
    for label, bpm, first in bars:
        cells = {"c": "c", "A": "A", "-": "-"}[first]
        rest = {"c": "c", "A": "n", "-": "-"}[first]
        pattern = [cells] + [rest] * (length - 1)
        for i in range(length):
            shown = "".join(f"[{s}]" if k == i else f" {s} " for k, s in enumerate(pattern))
            expected.append(f"{label:<12}{shown}  {bpm} bpm")
        periods += [frames(bpm, 4)] * length
        sounds += pattern
    assert lines[1:] == expected
    assert slot_sounds(raw, periods) == sounds


BAD_VALUES = [
    (["--trainer", "100:5:4"], "argument --trainer: '100:5:4' is not START:STEP:EVERY:CEILING"),
    (["--trainer", "100:0:4:140"], "--trainer: trainer STEP 0 is out of range: it must be 0.01 to"),
    (["--trainer", "140:5:4:100"], "--trainer: trainer CEILING 100 is below its START 140"),
    (["--trainer", "100:5:4:70000"], "trainer CEILING 70000 is out of range: it must be 1 to"),
    (["--trainer", "100:0.5:1.5:140"], "trainer EVERY '1.5' is not a whole number"),
    (["--bpm", "92.5.1"], "tempo '92.5.1' is not a number (for example 120 or 92.5)"),
    (["--bpm", "0.5"], "tempo 0.5 is out of range: it must be 1 to 65535"),
    (["--gap", "3-1"], "argument --gap: '3-1' is not HEARD:SILENT"),
    (["--gap", "0:2"], "--gap: gap HEARD bars 0 is out of range: it must be 1 or more"),
    (["--swing", "2:1"], "--swing swings eighth notes: use it with --note 8"),
    (["--note", "8", "--swing", "2:0"], "--swing: swing SHORT 0 is out of range: it must be 1"),
    (["--sections", "MISSING"], "--sections: [Errno 2] No such file or directory"),
    (["--sections", "BAD"], "line 2: '120 4 2,1,1': expected BPM NOTE PATTERN BARS"),
    (["--sections", "EMPTY"], ": no parts"),
    (["--minutes", "0"], "--minutes: minutes 0 is out of range: it must be more than 0"),
    (["--minutes", "soon"], "argument --minutes: minutes 'soon' is not a number"),
    (["--count-in", "-1"], "--count-in: count-in bars -1 is out of range: it must be 0 or"),
    (["--trainer", "100:5:4:140", "--sections", "BAD"], "not allowed with argument --trainer"),
    (
        ["--trainer", "100:²:4:140"],
        "argument --trainer: trainer STEP '²' is not a number (for example 120 or 92.5)",
    ),
    (["--sections", "QUARTERS", "--swing", "2:1"], "no part in QUARTERS has note value 8"),
    # options that would not be played are refused, not dropped
    (["--sections", "QUARTERS", "--note", "8"], "--note cannot be used with --sections"),
    (["--sections", "QUARTERS", "--bpm", "90", "--pattern", "2,1"], "--bpm, --pattern cannot"),
    (["--trainer", "100:5:4:140", "--bpm", "90"], "--bpm cannot be used with --trainer"),
]


@pytest.mark.parametrize("args, message", BAD_VALUES)
def test_demo_refuses_bad_practice_values_and_plays_nothing(tmp_path, args, message):
    files = {"MISSING": tmp_path / "none.txt", "BAD": tmp_path / "bad.txt"}
    files["EMPTY"] = tmp_path / "empty.txt"
    files["QUARTERS"] = tmp_path / "quarters.txt"
    files["BAD"].write_text("100 4 2,1,1,1 2\n120 4 2,1,1\n")
    files["EMPTY"].write_text("# nothing\n\n")
    files["QUARTERS"].write_text("100 4 2,1,1,1 2\n")
    proc, raw = run_demo(tmp_path, [str(files.get(a, a)) for a in args])
    assert proc.returncode == 2
    assert proc.stdout == ""
    message = message.replace("QUARTERS", str(files["QUARTERS"]))
    assert message in proc.stderr.splitlines()[-1], proc.stderr
    assert not raw.exists()  # the output was never opened


@needs_plain_helpers
def test_demo_records_a_practice_program(tmp_path):
    wav = tmp_path / "virtual.wav"
    # periods longer than a tone and click_intervals' 2048-frame gap
    args = ["--trainer", "500:100:1:700", "--bars", "3", "--count-in", "1", "--pattern", "2,1"]
    proc, _ = run_demo(tmp_path, [*args, "--record", str(wav)])
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr.splitlines()[-1] == f"Recorded to {wav}"
    intervals = click_intervals(wav)
    tempos = [500, 500, 600, 700]  # the count-in at the first bar's tempo
    expected = [frames(t, 4) for t in tempos for _ in range(2)][:-1]
    assert len(intervals) == len(expected)  # the last click recorded, nothing after it
    # the dummy clock may drop a cycle on a loaded machine
    assert sum(a != b for a, b in zip(intervals, expected, strict=False)) <= 1, intervals


def demo_command_lines():
    """Every demo command the README, the docs and the demo's own docstring show."""
    pages = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
    text = "".join(p.read_text() for p in [*pages, ROOT / "taktomat_practice" / "demo.py"])
    text = text.replace("\n", " ").replace("`", "\n").replace("#", "\n")
    found = re.findall(
        r"(?:\./dev demo|examples/metronome\.py|-m taktomat_practice|\btaktomat)"
        r"((?: --?[a-z][\w-]*(?: [^\s-]\S*)?)+)",
        text,
    )
    return sorted({line.strip() for line in found if line.strip()})


@pytest.mark.parametrize("line", demo_command_lines())
def test_every_demo_command_shown_is_one_the_demo_takes(tmp_path, monkeypatch, line):
    from taktomat_practice import demo

    # a line that saves a preset saves it here, not in the user's own; the
    # presets and set lists the lines name are the practice app page's example
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "config"))
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "data"))
    page = (ROOT / "docs" / "practice-app.md").read_text()
    example = next(b for b in re.findall(r"```json\n(.*?)```", page, re.S) if '"setlists"' in b)
    (tmp_path / "config" / "taktomat").mkdir(parents=True)
    (tmp_path / "config" / "taktomat" / "presets.json").write_text(example)

    song = tmp_path / "song.txt"
    song.write_text("96 8 2,1,1,1,1,1 2\n120 4 2,1,1,1 2\n")
    argv = [str(song) if a in ("FILE", "song.txt") else a for a in line.split()]
    try:
        demo.parse_args(argv)
    except SystemExit as exc:
        pytest.fail(f"the demo refuses {line!r} ({exc})")


@pytest.mark.parametrize(
    "launcher, usage",
    [("metronome.py", "usage: taktomat "), ("window.py", "usage: taktomat-window ")],
)
def test_the_examples_folder_launches_the_installed_commands(launcher, usage):
    proc = subprocess.run(
        [sys.executable, str(ROOT / "examples" / launcher), "--help"],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith(usage), proc.stdout
