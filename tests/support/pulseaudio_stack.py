"""A private PulseAudio with a mono null sink: its server run from the Debian
package's files that ./dev unpacks under build/ (Debian will not install
pulseaudio beside pipewire-alsa), its ALSA plugin and parec from the packages
installed as usual. Programs reach it through ALSA's default as a PulseAudio
desktop sets it (Debian's pulse-alsa.conf). Only the server it started is
ended, by its id."""

import os
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

from support.processes import end, run_recorded, tool_env

SINK = "taktomat-sink"
ARCH_LIBS = "usr/lib/x86_64-linux-gnu"
# What /usr/share/alsa/pulse-alsa.conf makes of ALSA's default when PulseAudio runs.
ASOUNDRC = "pcm.!default { type pulse }\nctl.!default { type pulse }\n"


def modules_dir(unpacked):
    found = sorted(Path(unpacked, "usr/lib").glob("pulse-*/modules"))
    return found[-1] if found else None


def missing(unpacked):
    """What the tests lack of PulseAudio, for a clear failure."""
    lacking = []
    if not Path(unpacked, "usr/bin/pulseaudio").exists() or modules_dir(unpacked) is None:
        lacking.append(f"PulseAudio's server under {unpacked}")
    if not Path("/", ARCH_LIBS, "alsa-lib/libasound_module_pcm_pulse.so").exists():
        lacking.append("the ALSA pulse plugin (libasound2-plugins)")
    if subprocess.run(["sh", "-c", "command -v parec"], capture_output=True).returncode:
        lacking.append("parec (pulseaudio-utils)")
    return lacking


class PulseAudioStack:
    def __init__(self, root, unpacked, rewinds=False):
        self.root = root
        self.rewinds = rewinds
        self.unpacked = Path(unpacked)
        self.runtime = root / "pulse-runtime"
        self.runtime.mkdir(mode=0o700, exist_ok=True)
        self.home = root / "pulse-home"
        self.home.mkdir(exist_ok=True)
        self.socket = self.runtime / "native"
        self.client_env = {"PULSE_SERVER": f"unix:{self.socket}"}
        self.server = None

    def _listening(self):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            try:
                s.connect(str(self.socket))
                return True
            except OSError:
                return False

    def start(self):
        modules = modules_dir(self.unpacked)
        env = {
            **tool_env(),
            "HOME": str(self.home),
            "XDG_RUNTIME_DIR": str(self.runtime),
            # its core library, and the protocol libraries beside its modules
            "LD_LIBRARY_PATH": f"{self.unpacked / ARCH_LIBS / 'pulseaudio'}:{modules}",
        }
        # norewinds: this release's null sink, rewinding for a stream that
        # starts, loses track of what the stream has sent; its stream then
        # stalls or runs away (a server's fault, seen with its own clients
        # too), which no hardware sink of a desktop does. With rewinds (the
        # server's default) a new stream also waits up to 2 s for its first
        # request after its first fill.
        sink = f"sink_name={SINK} rate=48000 channels=1 format=float32le"
        if not self.rewinds:
            sink += " norewinds=1"
        cmd = [
            str(self.unpacked / "usr/bin/pulseaudio"),
            "-n",
            "--daemonize=no",
            "--exit-idle-time=-1",
            "--use-pid-file=no",
            f"--dl-search-path={modules}",
            "-L",
            f"module-null-sink {sink}",
            "-L",
            f"module-native-protocol-unix socket={self.socket} auth-anonymous=1",
        ]
        with (self.root / "pulseaudio.log").open("ab") as log:
            self.server = subprocess.Popen(
                cmd, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT
            )
        deadline = time.monotonic() + 15
        while not self._listening():
            if self.server.poll() is not None or time.monotonic() > deadline:
                end(self.server, signal.SIGKILL)
                raise RuntimeError(f"PulseAudio did not come up; see {self.root}")
            time.sleep(0.05)
        return self

    def kill(self):
        self.server.send_signal(signal.SIGKILL)
        self.server.wait(timeout=10)

    def record(self, path):
        """parec of what reaches the sink (its monitor), raw float32."""
        return subprocess.Popen(
            [
                "parec",
                "-d",
                f"{SINK}.monitor",
                "--rate=48000",
                "--channels=1",
                "--format=float32le",
                "--raw",
                "--latency-msec=10",
                str(path),
            ],
            env={**tool_env(), **self.client_env},
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )

    def program_env(self, tmp_path, module_dir=None, env=None):
        """A desktop program's environment: ALSA's default is PulseAudio."""
        home = tmp_path / "home"
        home.mkdir(exist_ok=True)
        (home / ".asoundrc").write_text(ASOUNDRC)
        full = {**os.environ, "HOME": str(home), "JACK_DEFAULT_SERVER": "taktomat-no-server"}
        full.update(self.client_env)
        full.pop("PYTHONPATH", None)
        if module_dir:
            full["PYTHONPATH"] = module_dir
        full.update(env or {})
        return full

    def play_recorded(self, tmp_path, code, env=None, module_dir=None, timeout=60):
        """Runs `code` in its own interpreter, recording the sink from before
        its first click. Returns the finished process and the samples."""
        script = tmp_path / "play.py"
        script.write_text(code)
        raw = tmp_path / "out.raw"
        full = self.program_env(tmp_path, module_dir, env)
        proc = run_recorded(self.record(raw), [sys.executable, str(script)], full, timeout, 0.3)
        return proc, np.fromfile(raw, dtype="<f4")

    def stop(self):
        end(self.server)
