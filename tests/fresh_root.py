"""The README's commands on a machine as a newcomer has it: a new minimal
Debian 12 root (debootstrap --variant=minbase) with only python3, git and
ca-certificates, the checkout cloned into it, run as root and as an ordinary
user. Stdlib only: it runs before any virtual environment exists.

    python3 tests/fresh_root.py          (as root; ./dev fresh-root)

Mounts live in a private mount namespace (unshare --mount), so nothing stays
mounted whatever happens. The base root is cached as a tarball, made again
when missing; it holds nothing of the project's, so it hides no install step."""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import wave
from array import array
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SUITE = "bookworm"
CACHE = Path(os.environ.get("TAKTOMAT_ROOT_CACHE", "/var/cache/taktomat-fresh-root"))
BASE_PACKAGES = "python3,git,ca-certificates"
JACK_SERVER = "taktomat-fresh-root"  # fixed: see the tests' conftest
CHECKS = [  # the installed module, real PortAudio, the window on Xvfb
    "tests/test_audio_output.py::test_debug_initialisation_names_the_host_api",
    "tests/test_audio_output.py::test_recording_matches_the_renderer_sample_for_sample",
    "tests/test_examples.py::test_window_lights_follow_the_clicks",
]
LOG_TAIL = 40


def say(text):
    print(f"==> fresh root: {text}", flush=True)


class Failed(Exception):
    pass


def mirror():
    """The Debian mirror this machine's own apt sources name for the suite."""
    texts = []
    for path in ["/etc/apt/sources.list", *sorted(glob.glob("/etc/apt/sources.list.d/*"))]:
        if path.endswith((".list", ".sources")) and os.path.isfile(path):
            texts.append((path, Path(path).read_text(errors="replace")))
    for path, text in texts:
        if path.endswith(".sources"):  # deb822 stanzas
            for stanza in re.split(r"\n\s*\n", text):
                fields = dict(
                    (m.group(1).lower(), m.group(2).split())
                    for m in re.finditer(r"^([A-Za-z-]+):\s*(.*)$", stanza, re.M)
                )
                if SUITE in fields.get("suites", []) and "deb" in fields.get("types", []):
                    return fields["uris"][0]
        else:
            for line in text.splitlines():
                m = re.match(r"\s*deb\s+(?:\[[^]]*\]\s+)?(\S+)\s+(\S+)", line)
                if m and m.group(2) == SUITE:
                    return m.group(1)
    raise Failed(f"no apt source on this machine names the suite {SUITE}")


def base_tarball(source):
    """A tarball of the untouched base root, made when missing."""
    CACHE.mkdir(parents=True, exist_ok=True)
    key = re.sub(r"[^A-Za-z0-9]+", "_", f"{SUITE}-{BASE_PACKAGES}-{source}")
    tarball = CACHE / f"{key}.tar"
    if tarball.exists():
        return tarball
    say(f"debootstrap --variant=minbase {SUITE} from {source} (cached afterwards)")
    with tempfile.TemporaryDirectory(dir="/var/tmp", prefix="taktomat-base-") as tmp:
        target = Path(tmp) / "root"
        run(
            [
                "debootstrap",
                "--variant=minbase",
                f"--include={BASE_PACKAGES}",
                SUITE,
                str(target),
                source,
            ],
            Path(tmp) / "debootstrap.log",
            timeout=900,
        )
        part = tarball.with_suffix(".part")
        subprocess.run(["tar", "-C", str(target), "-cf", str(part), "."], check=True)
        part.rename(tarball)
    return tarball


def run(cmd, log, timeout, check=True, **kw):
    with open(log, "ab") as sink:
        proc = subprocess.run(
            cmd,
            stdin=subprocess.DEVNULL,
            stdout=sink,
            stderr=subprocess.STDOUT,
            timeout=timeout,
            **kw,
        )
    if check and proc.returncode != 0:
        raise Failed(f"{' '.join(map(str, cmd))} exited {proc.returncode}; see {log}")
    return proc


def copy_in(root, path):
    """A file of this machine's, at the same place in the root."""
    if path and os.path.isfile(path):
        target = root / path.lstrip("/")
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(os.path.realpath(path), target)


def client_environment():
    """What this machine's package clients need to reach the registries as
    they do here: their settings and CA files, never a host name of ours."""
    names = [n for n in os.environ if n.startswith(("PIP_", "SSL_", "REQUESTS_", "CURL_CA"))]
    return {n: os.environ[n] for n in names}


def make_root(tarball, where, owner=None):
    root = where
    root.mkdir()
    subprocess.run(["tar", "-C", str(root), "-xf", str(tarball)], check=True)
    copy_in(root, "/etc/resolv.conf")
    for path in [
        "/etc/pip.conf",
        "/etc/xdg/pip/pip.conf",
        os.path.expanduser("~/.config/pip/pip.conf"),
        os.path.expanduser("~/.pip/pip.conf"),
        os.environ.get("PIP_CONFIG_FILE", ""),
    ]:
        copy_in(root, path)
        # the files it names (a constraints file, say) come along; folders of
        # local wheels do not: pip passes over a missing one
        if os.path.isfile(path):
            for named in re.findall(r"(?:file://)?(/[^\s]+)", Path(path).read_text()):
                copy_in(root, named)
    for name in ("SSL_CERT_FILE", "PIP_CERT", "REQUESTS_CA_BUNDLE"):
        copy_in(root, os.environ.get(name, ""))
    # apt as it is set up here: its sources and its fetch settings
    for path in glob.glob("/etc/apt/sources.list") + glob.glob("/etc/apt/sources.list.d/*"):
        if path.endswith((".list", ".sources")):
            copy_in(root, path)
    for path in glob.glob("/etc/apt/apt.conf.d/*"):
        if "Acquire::" in Path(path).read_text(errors="replace"):
            copy_in(root, path)
    home = root / ("home/newcomer" if owner else "root")
    home.mkdir(parents=True, exist_ok=True)
    checkout = home / "taktomat_pa"
    if (ROOT / ".git").exists():
        subprocess.run(["git", "clone", "-q", str(ROOT), str(checkout)], check=True)
    else:
        shutil.copytree(ROOT, checkout, ignore=shutil.ignore_patterns(".venv", "build"))
    return root


def in_root(root, command, log, timeout, user=None, capture=False):
    """Runs a shell command in the root, its mounts private to this call."""
    home = "/home/newcomer" if user else "/root"
    env = {
        "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "HOME": home,
        "LANG": "C.UTF-8",
        "JACK_DEFAULT_SERVER": JACK_SERVER,
        **client_environment(),
    }
    exports = " ".join(f"{k}={shq(v)}" for k, v in env.items())
    chroot = f"chroot --userspec={user}:{user} {shq(root)}" if user else f"chroot {shq(root)}"
    inner = f"cd {home}/taktomat_pa && {command}"
    script = (
        "set -e\n"
        + "".join(f"mount --rbind /{d} {shq(root)}/{d}\n" for d in ("dev", "sys"))
        + f"mount -t proc proc {shq(root)}/proc\n"
        + (f"exec env -i {exports} {chroot} /bin/bash -c {shq(inner)}\n")
    )
    cmd = ["unshare", "--mount", "--propagation", "private", "bash", "-c", script]
    if capture:
        return subprocess.Popen(
            cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=open(log, "ab"), text=True
        )
    return run(cmd, log, timeout, check=False)


def shq(text):
    return "'" + str(text).replace("'", "'\\''") + "'"


def click_intervals(path):
    with wave.open(str(path)) as w:
        if (w.getnchannels(), w.getsampwidth()) != (1, 4):
            raise Failed(f"{path}: not the demo's mono 32-bit recording")
        data = array("i", w.readframes(w.getnframes()))
    # every tone: silence, then its first sound (as the demo's own test reads it)
    starts, last = [], -(10**9)
    for i, v in enumerate(data):
        if v != 0:
            if i - last > 2048:
                starts.append(i)
            last = i
    return [b - a for a, b in zip(starts, starts[1:], strict=False)]


def tail(log):
    lines = Path(log).read_text(errors="replace").splitlines()
    return "\n".join(lines[-LOG_TAIL:])


def demo(root, log, label):
    """./dev demo --bpm 240 --bars 2: exit 0, the seconds to its first bar,
    and the recording's click intervals."""
    started = time.monotonic()
    proc = in_root(root, "./dev demo --bpm 240 --bars 2", log, 0, capture=True)
    first = None
    try:
        for line in proc.stdout:
            with open(log, "a") as f:
                f.write(line)
            if first is None and line.startswith("bar"):
                first = time.monotonic() - started
        proc.wait(timeout=900)
    finally:
        proc.kill()
        proc.wait()
    if proc.returncode != 0:
        raise Failed(f"{label}: ./dev demo exited {proc.returncode}")
    recorded = re.findall(r"recorded to (\S+\.wav)", Path(log).read_text(errors="replace"))
    if not recorded:
        raise Failed(f"{label}: the demo named no recording")
    intervals = click_intervals(root / recorded[-1].lstrip("/"))
    # 240 bpm: 12000 frames; the dummy clock may drop a cycle on a loaded machine
    if len(intervals) < 7 or sum(i != 12000 for i in intervals) > 1:
        raise Failed(f"{label}: click intervals {intervals}")
    return first


def main():
    if os.geteuid() != 0:
        raise SystemExit("fresh root: run as root (debootstrap, chroot, mounts)")
    began = time.monotonic()
    work = Path(tempfile.mkdtemp(dir="/var/tmp", prefix="taktomat-fresh-"))
    log = work / "root.log"
    try:
        tarball = base_tarball(mirror())
        root = make_root(tarball, work / "root")

        say("./dev demo --bpm 240 --bars 2, as root, twice")
        demo(root, log, "first demo")
        again = demo(root, log, "second demo")
        if again is None or again > 2.0:
            raise Failed(f"second demo: first bar after {again} s, not within 2 s")

        say("./dev check " + " ".join(CHECKS))
        proc = in_root(root, "./dev check -q -p no:cacheprovider " + " ".join(CHECKS), log, 1500)
        if proc.returncode != 0:
            raise Failed(f"./dev check exited {proc.returncode}")

        say("./dev setup as an ordinary user in an untouched root")
        user_root = make_root(tarball, work / "user-root", owner="newcomer")
        subprocess.run(
            ["chroot", str(user_root), "useradd", "-M", "-d", "/home/newcomer", "newcomer"],
            check=True,
        )
        subprocess.run(
            ["chroot", str(user_root), "chown", "-R", "newcomer:newcomer", "/home/newcomer"],
            check=True,
        )
        user_log = work / "user.log"
        proc = in_root(user_root, "./dev setup", user_log, 300, user="newcomer")
        said = Path(user_log).read_text(errors="replace").strip().splitlines()
        if proc.returncode != 1 or not said or "as root run: apt-get install -y" not in said[-1]:
            log = user_log
            raise Failed(f"./dev setup as a user exited {proc.returncode} without the apt line")
        say(f"passed in {time.monotonic() - began:.0f} s ({said[-1]})")
    except (Failed, subprocess.TimeoutExpired) as exc:
        print(f"==> fresh root FAILED: {exc}\n--- last lines of {log}\n{tail(log)}", flush=True)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
