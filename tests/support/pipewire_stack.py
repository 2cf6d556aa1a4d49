"""A private PipeWire: its own session bus, pipewire and wireplumber under a
private XDG_RUNTIME_DIR, and a mono null sink that drives the graph (a clock
without hardware). Only the processes it started are ended, by their ids."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import time

from support.processes import end, run_recorded, tool_env

SINK = "taktomat-sink"
SINK_PROPS = (
    "{ factory.name=support.null-audio-sink node.name=" + SINK + " media.class=Audio/Sink"
    " audio.position=[MONO] audio.rate=48000 object.linger=true node.driver=true }"
)
TOOLS = ("pipewire", "wireplumber", "pw-cli", "pw-record", "pw-jack", "dbus-daemon")


def missing_tools():
    return [t for t in TOOLS if shutil.which(t) is None]


class PipeWireStack:
    def __init__(self, root, socket_activated=False):
        """socket_activated: as systemd's pipewire.socket, the test holds the
        listening socket and hands it to each pipewire it starts, so that a
        restart keeps the very same socket."""
        self.root = root
        self.runtime = root / "runtime"
        self.runtime.mkdir(mode=0o700, exist_ok=True)
        self.bus = f"unix:path={self.runtime / 'bus'}"
        self.env = {
            **tool_env(),
            "XDG_RUNTIME_DIR": str(self.runtime),
            "DBUS_SESSION_BUS_ADDRESS": self.bus,
            "PIPEWIRE_RUNTIME_DIR": str(self.runtime),
            # no desktop session here: keep wireplumber from looking for one
            "XDG_CONFIG_HOME": str(root / "config"),
            "XDG_STATE_HOME": str(root / "state"),
        }
        self.dbus = self.pipewire = self.wireplumber = None
        self.listener = None
        if socket_activated:
            self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.listener.bind(str(self.runtime / "pipewire-0"))
            self.listener.listen(64)

    def _spawn(self, cmd, log):
        with (self.root / log).open("ab") as sink:
            return subprocess.Popen(
                cmd, env=self.env, stdin=subprocess.DEVNULL, stdout=sink, stderr=subprocess.STDOUT
            )

    def _spawn_activated(self):
        # sd_listen_fds: the socket as descriptor 3, LISTEN_PID the server's own
        fd = self.listener.fileno()
        with (self.root / "pipewire.log").open("ab") as sink:
            return subprocess.Popen(
                [
                    sys.executable,
                    "-c",
                    "import os\n"
                    f"if {fd} != 3: os.dup2({fd}, 3); os.close({fd})\n"
                    "os.environ.update(LISTEN_PID=str(os.getpid()), LISTEN_FDS='1')\n"
                    "os.execvp('pipewire', ['pipewire'])",
                ],
                env=self.env,
                stdin=subprocess.DEVNULL,
                stdout=sink,
                stderr=subprocess.STDOUT,
                pass_fds=(fd,),
            )

    def _wait_for(self, predicate, what, seconds=15):
        deadline = time.monotonic() + seconds
        while not predicate():
            if time.monotonic() > deadline:
                raise RuntimeError(f"PipeWire: {what} did not come up; see {self.root}")
            time.sleep(0.05)

    def _listening(self):
        # a killed server leaves its socket behind: connect to know
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            try:
                s.connect(str(self.runtime / "pipewire-0"))
                return True
            except OSError:
                return False

    def _nodes(self):
        out = subprocess.run(
            ["pw-cli", "ls", "Node"], env=self.env, capture_output=True, text=True, timeout=10
        )
        return out.stdout if out.returncode == 0 else ""

    def _jack_sees_sink(self):
        # the node comes before its ports: a JACK client started in between
        # finds no output to open
        out = subprocess.run(
            ["pw-jack", "jack_lsp"], env=self.env, capture_output=True, text=True, timeout=10
        )
        return f"{SINK}:playback" in out.stdout

    def start(self):
        if self.dbus is None or self.dbus.poll() is not None:
            self.dbus = self._spawn(
                ["dbus-daemon", "--session", "--nofork", "--nopidfile", f"--address={self.bus}"],
                "dbus.log",
            )
            self._wait_for(lambda: (self.runtime / "bus").exists(), "the session bus")
        if self.listener is None:
            self.pipewire = self._spawn(["pipewire"], "pipewire.log")
            self._wait_for(self._listening, "pipewire")
        else:
            self.pipewire = self._spawn_activated()
            self._wait_for(lambda: self._nodes() != "", "pipewire")
        self.wireplumber = self._spawn(["wireplumber"], "wireplumber.log")
        subprocess.run(
            ["pw-cli", "create-node", "adapter", SINK_PROPS],
            env=self.env,
            capture_output=True,
            timeout=10,
            check=True,
        )
        self._wait_for(lambda: SINK in self._nodes(), "the null sink")
        self._wait_for(self._jack_sees_sink, "the null sink's port")
        return self

    def kill_server(self, sig=signal.SIGKILL):
        """The server goes away; wireplumber ends with it."""
        self.pipewire.send_signal(sig)
        self.pipewire.wait(timeout=10)
        end(self.wireplumber)

    def record(self, path):
        """pw-record of what reaches the sink (its monitor)."""
        return subprocess.Popen(
            [
                "pw-record",
                "--target",
                SINK,
                "-P",
                "{ stream.capture.sink=true }",
                "--rate",
                "48000",
                "--channels",
                "1",
                "--format",
                "f32",
                str(path),
            ],
            env=self.env,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )

    def play_recorded(
        self, tmp_path, code, prefix=(), env=None, module_dir=None, timeout=60, asoundrc=""
    ):
        """Runs `code` in its own interpreter as a desktop program would (ALSA's
        default: PipeWire, unless `asoundrc` says otherwise), recording the sink
        from before its first click. Returns the finished process and the
        recorded samples."""
        home = tmp_path / "home"
        home.mkdir(exist_ok=True)
        (home / ".asoundrc").write_text(asoundrc)
        full = {**os.environ, "HOME": str(home), "JACK_DEFAULT_SERVER": "taktomat-no-server"}
        full.update({k: self.env[k] for k in ("XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS")})
        full.pop("PYTHONPATH", None)
        if module_dir:
            full["PYTHONPATH"] = module_dir
        full.update(env or {})
        script = tmp_path / "play.py"
        script.write_text(code)
        wav = tmp_path / "out.wav"
        proc = run_recorded(self.record(wav), [*prefix, sys.executable, str(script)], full, timeout)
        return proc, read_float_wav(wav)

    def stop(self):
        for proc in (self.wireplumber, self.pipewire, self.dbus):
            end(proc)
        if self.listener is not None:
            self.listener.close()


def read_float_wav(path):
    """pw-record's IEEE float WAV: the samples after the data chunk's header."""
    import numpy as np

    data = path.read_bytes()
    at = data.find(b"data")
    return np.frombuffer(data[at + 8 :], dtype="<f4")
