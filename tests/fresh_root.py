"""The README's commands on a machine as a newcomer has it: a new minimal
Debian root (debootstrap --variant=minbase) with only python3, git and
ca-certificates, the checkout cloned into it.

- Debian 12 (bookworm), whose python3 is 3.11: run as root and as an
  ordinary user.
- Debian 13 (trixie), whose python3 is 3.13: the 3.11 a user brings, as
  pyenv leaves it (the interpreter that runs this file, at its own path, its
  site-packages left out, pyenv's shims on PATH), the demo and the real-stack
  tests on Debian 13's own servers; and, in an untouched root, no 3.11 at all.

    ./dev fresh-root [bookworm|trixie] [-- pytest args for ./dev check]
                                         (as root; both suites when none is named)

Stdlib only: it runs before any virtual environment exists. Mounts live in a
private mount namespace (unshare --mount), so nothing stays mounted whatever
happens; each root gets its own /dev/shm, where its JACK servers live. Each
base root is cached as a tarball, made again when missing; it holds nothing
of the project's, so it hides no install step."""

import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import wave
from array import array
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
WORK = "/var/tmp"  # the roots, made and removed there
CACHE = Path(os.environ.get("TAKTOMAT_ROOT_CACHE", "/var/cache/taktomat-fresh-root"))
BASE_PACKAGES = "python3,git,ca-certificates"
JACK_SERVER = "taktomat-fresh-root"  # fixed: see the tests' conftest
CHECKS = [  # the installed module, real PortAudio, the window on Xvfb
    "tests/test_audio_output.py::test_debug_initialisation_names_the_host_api",
    "tests/test_audio_output.py::test_recording_matches_the_renderer_sample_for_sample",
    "tests/test_examples.py::test_window_lights_follow_the_clicks",
]
# and every real stack on the release's own servers: PipeWire (its ALSA plugin
# and pw-jack), its restart and the other losses, the first click, JACK's
# dummy driver, PulseAudio unpacked
STACK_CHECKS = [
    "tests/test_pipewire.py",
    "tests/test_output_loss.py::test_loss_then_every_method_and_recovery",
    "tests/test_output_loss.py::test_loss_then_a_new_stream_a_drop_or_exit",
    "tests/test_first_click.py",
    "tests/test_realtime_jack.py",
    "tests/test_pulseaudio.py",
]
SERVERS = ["pipewire", "wireplumber", "jackd2", "libportaudio2", "pulseaudio-utils"]
STANDARD_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
LOG_TAIL = 40


SUITE_CHECKS = {"bookworm": CHECKS, "trixie": CHECKS + STACK_CHECKS}


def say(text):
    print(f"==> fresh root: {text}", flush=True)


class Failed(Exception):
    pass


def os_release(key):
    for line in Path("/etc/os-release").read_text().splitlines():
        if line.startswith(key + "="):
            return line.split("=", 1)[1].strip('"')
    return ""


def mirror(suite):
    """The Debian mirror this machine's own apt sources name for the suite,
    else the one they name for this machine's own release."""
    try:
        return mirror_for(suite)
    except Failed:
        own = os_release("VERSION_CODENAME")
        if not own or own == suite:
            raise
        return mirror_for(own)


def mirror_for(suite):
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
                if suite in fields.get("suites", []) and "deb" in fields.get("types", []):
                    return fields["uris"][0]
        else:
            for line in text.splitlines():
                m = re.match(r"\s*deb\s+(?:\[[^]]*\]\s+)?(\S+)\s+(\S+)", line)
                if m and m.group(2) == suite:
                    return m.group(1)
    raise Failed(f"no apt source on this machine names the suite {suite}")


def base_tarball(suite, source):
    """A tarball of the untouched base root, made when missing."""
    CACHE.mkdir(parents=True, exist_ok=True)
    key = re.sub(r"[^A-Za-z0-9]+", "_", f"{suite}-{BASE_PACKAGES}-{source}")
    tarball = CACHE / f"{key}.tar"
    if tarball.exists():
        return tarball
    say(f"debootstrap --variant=minbase {suite} from {source} (cached afterwards)")
    with tempfile.TemporaryDirectory(dir=WORK, prefix="taktomat-base-") as tmp:
        target = Path(tmp) / "root"
        run(
            [
                "debootstrap",
                "--variant=minbase",
                f"--include={BASE_PACKAGES}",
                suite,
                str(target),
                source,
            ],
            Path(tmp) / "debootstrap.log",
            timeout=900,
        )
        # a name of its own, so that two runs sharing the cache never write one file
        fd, name = tempfile.mkstemp(dir=CACHE, prefix=f"{key}.", suffix=".part")
        os.close(fd)
        part = Path(name)
        try:
            tar("-C", str(target), "-cf", str(part), ".")
            part.rename(tarball)
        finally:
            part.unlink(missing_ok=True)
    return tarball


def tar(*args):
    """tar, failing with its own first complaint (a full disk, say)."""
    done = subprocess.run(["tar", *args], capture_output=True, text=True)
    if done.returncode != 0:
        why = done.stderr.strip().splitlines()[:1] or [f"exit status {done.returncode}"]
        raise Failed(f"tar {' '.join(args)}: {why[0]}")


def end_group(proc):
    """Ends the command and all it started (its own session), and reaps it."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


def run(cmd, log, timeout, check=True):
    with open(log, "ab") as sink:
        proc = subprocess.Popen(
            cmd,
            stdin=subprocess.DEVNULL,
            stdout=sink,
            stderr=subprocess.STDOUT,
            start_new_session=True,
        )
        try:
            proc.wait(timeout=timeout)
        finally:
            end_group(proc)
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


def make_root(tarball, where, owner=None, apt_sources=True):
    """The base root unpacked, this machine's client settings in it (and its
    apt sources where they name the root's suite), the checkout cloned."""
    root = where
    root.mkdir()
    tar("-C", str(root), "-xf", str(tarball))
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
        if apt_sources and path.endswith((".list", ".sources")):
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


def pyenv_python():
    """The pyenv root and version of the interpreter running this file."""
    base = Path(sys.base_prefix).resolve()
    pyenv = base.parent.parent
    if base.parent.name != "versions" or not (pyenv / "libexec" / "pyenv").exists():
        raise Failed(
            f"the Debian 13 root takes the 3.11 that ./dev uses as pyenv leaves it; "
            f"{base} is not pyenv's (run through ./dev fresh-root with pyenv's 3.11)"
        )
    return pyenv, base.name


# What `pyenv install` leaves in a version's bin/: the interpreter's own commands.
INSTALLED_BIN = re.compile(r"(python|pip|pydoc|idle|2to3)[0-9.]*(-config|-gdb\.py|-[0-9.]+)?$")


def bring_pyenv(root):
    """This machine's pyenv and the 3.11 that runs this file, at their own
    paths in the root, as `pyenv install` and `pyenv global` leave them; no
    other version, nothing installed into that 3.11 (its site-packages)."""
    pyenv, version = pyenv_python()
    site = Path("lib") / f"python{sys.version_info[0]}.{sys.version_info[1]}" / "site-packages"
    target = root / str(pyenv).lstrip("/")

    bin_dir = pyenv / "versions" / version / "bin"

    def ignore(folder, names):
        here = Path(folder)
        if here == pyenv:
            return {"versions", "shims"}
        if here == pyenv / "versions" / version / site:
            return set(names)
        if here == bin_dir:  # what pip put there since (cmake, ninja...) stays out
            return {n for n in names if not INSTALLED_BIN.match(n)}
        return set()

    shutil.copytree(pyenv, target, symlinks=True, ignore=ignore)
    shutil.copytree(
        pyenv / "versions" / version, target / "versions" / version, symlinks=True, ignore=ignore
    )
    # shims for that version's commands alone, as `pyenv rehash` makes them
    (target / "shims").mkdir()
    for name in os.listdir(target / "versions" / version / "bin"):
        if (pyenv / "shims" / name).is_file():
            shutil.copy2(pyenv / "shims" / name, target / "shims" / name)
    (target / "version").write_text(version + "\n")
    return pyenv / "shims"


def in_root(root, command, log, timeout, user=None, capture=False, path=STANDARD_PATH):
    """Runs a shell command in the root, its mounts private to this call and
    its own /dev/shm (JACK's servers meet no one else's)."""
    home = "/home/newcomer" if user else "/root"
    env = {
        "PATH": path,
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
        + f"mount -t tmpfs -o mode=1777 tmpfs {shq(root)}/dev/shm\n"
        + f"mount -t proc proc {shq(root)}/proc\n"
        + (f"exec env -i {exports} {chroot} /bin/bash -c {shq(inner)}\n")
    )
    cmd = ["unshare", "--mount", "--propagation", "private", "bash", "-c", script]
    if capture:
        with open(log, "ab") as errors:  # the child keeps its own copy
            return subprocess.Popen(
                cmd,
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=errors,
                text=True,
                start_new_session=True,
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


def demo(root, log, label, path=STANDARD_PATH):
    """./dev demo --bpm 240 --bars 2: exit 0, the seconds to its first bar,
    and the recording's click intervals."""
    began = Path(log).stat().st_size if Path(log).exists() else 0
    started = time.monotonic()
    proc = in_root(root, "./dev demo --bpm 240 --bars 2", log, 0, capture=True, path=path)
    first = None
    # a demo that hangs is ended, which ends its output
    deadline = threading.Timer(900, end_group, [proc])
    deadline.start()
    try:
        for line in proc.stdout:
            with open(log, "a") as f:
                f.write(line)
            if first is None and line.startswith("bar"):
                first = time.monotonic() - started
        proc.wait(timeout=900)
    finally:
        timed_out = not deadline.is_alive()
        deadline.cancel()
        end_group(proc)
        proc.stdout.close()
    if timed_out:
        raise Failed(f"{label}: ./dev demo still running after 900 s")
    if proc.returncode != 0:
        raise Failed(f"{label}: ./dev demo exited {proc.returncode}")
    recorded = re.findall(r"recorded to (\S+\.wav)", Path(log).read_text(errors="replace"))
    if not recorded:
        raise Failed(f"{label}: the demo named no recording")
    intervals = click_intervals(root / recorded[-1].lstrip("/"))
    # 240 bpm: 12000 frames; the dummy clock may drop a cycle on a loaded
    # machine, and the demo says (on its standard error, in the log) how many
    # blocks this run's recording lost
    this_run = Path(log).read_bytes()[began:].decode(errors="replace")
    lost = re.findall(r"The recording lost (\d+) block", this_run)
    allowed = max(1, int(lost[-1]) if lost else 0)
    if len(intervals) < 7 or sum(i != 12000 for i in intervals) > allowed:
        raise Failed(f"{label}: click intervals {intervals}")
    return first


def said_lines(log):
    return Path(log).read_text(errors="replace").strip().splitlines()


PYTEST_ARGS = []


def check_tests(root, suite, log, path=STANDARD_PATH):
    checks = " ".join(SUITE_CHECKS[suite] + [shq(a) for a in PYTEST_ARGS])
    say(f"./dev check on {suite}: {checks}")
    began = time.monotonic()
    proc = in_root(root, f"./dev check -q -p no:cacheprovider {checks}", log, 1500, path=path)
    versions = subprocess.run(
        ["chroot", str(root), "dpkg-query", "-W", "-f", "${Package} ${Version}, ", *SERVERS],
        capture_output=True,
        text=True,
    ).stdout
    say(f"{suite}'s servers and PortAudio: {versions.rstrip(', ')}")
    summary = [line for line in said_lines(log) if re.search(r"\d+ (passed|failed)", line)]
    say(
        f"{suite}: {summary[-1].strip('= ') if summary else 'no pytest summary'}"
        f" ({time.monotonic() - began:.0f} s with its set-up)"
    )
    if proc.returncode == 5 and PYTEST_ARGS:
        # the tests asked for (fresh-root -- ARGS) are none of this suite's checks
        say(f"{suite}: none of the chosen tests is among its checks")
        return
    if proc.returncode != 0:
        raise Failed(f"./dev check exited {proc.returncode}")


def debian_12(tarball, work, log):
    root = make_root(tarball, work / "root")
    say("./dev demo --bpm 240 --bars 2, as root, twice")
    demo(root, log, "first demo")
    again = demo(root, log, "second demo")
    if again is None or again > 2.0:
        raise Failed(f"second demo: first bar after {again} s, not within 2 s")
    check_tests(root, "bookworm", log)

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
    said = said_lines(user_log)
    if proc.returncode != 1 or not said or "as root run: apt-get install -y" not in said[-1]:
        raise Failed(
            f"./dev setup as a user exited {proc.returncode} without the apt line "
            f"(see {user_log}):\n{tail(user_log)}"
        )
    return said[-1]


def debian_13(tarball, work, log):
    say("./dev demo as root with no 3.11 anywhere, in an untouched root")
    bare = make_root(tarball, work / "bare-root", apt_sources=False)
    bare_log = work / "bare.log"
    proc = in_root(bare, "./dev demo --bpm 240 --bars 2", bare_log, 300)
    said = said_lines(bare_log)
    installed = subprocess.run(
        [
            "chroot",
            str(bare),
            "dpkg-query",
            "-W",
            "-f",
            "${db:Status-Status}",
            "build-essential",
            "python3-dev",
            "python3-venv",
        ],
        capture_output=True,
        text=True,
    ).stdout
    if (
        proc.returncode != 1
        or len(said) != 1
        or "needs CPython 3.11" not in said[0]
        or "`pipx run uv python install 3.11`" not in said[0]
        or "`pyenv install 3.11`" not in said[0]
        or "installed" in installed.replace("not-installed", "")
        or (bare / "root/taktomat_pa/.venv").exists()
    ):
        raise Failed(
            f"with no 3.11, ./dev demo exited {proc.returncode}, said {said}; "
            f"installed: {installed!r}"
        )
    shutil.rmtree(bare, ignore_errors=True)

    root = make_root(tarball, work / "root", apt_sources=False)
    shims = bring_pyenv(root)
    with_shims = f"{shims}:{STANDARD_PATH}"
    say(f"./dev demo --bpm 240 --bars 2, as root, {shims} on PATH")
    demo(root, log, "first demo", path=with_shims)
    say("./dev demo again, pyenv's 3.11 found with no shims on PATH")
    mark = len(said_lines(log))
    again = demo(root, log, "second demo")
    if again is None or again > 2.0:
        raise Failed(f"second demo: first bar after {again} s, not within 2 s")
    chose = [line for line in said_lines(log)[mark:] if "using Python 3.11 at" in line]
    if not chose or not chose[0].startswith("==> python3 is 3.13; using Python 3.11 at /"):
        raise Failed(f"second demo: no line saying which 3.11 it uses ({chose})")
    check_tests(root, "trixie", log, path=with_shims)
    return chose[0]


# What a suite writes under /var/tmp at its fullest (its roots, set up; trixie's
# measured with du at 5.6 GB), and what making a missing base adds
# (debootstrap's root and its tarball, about 400 MB each).
NEEDS_MB = {"bookworm": 5000, "trixie": 6000}
BASE_MB = 1000


def too_little_space(suite):
    """Why the suite cannot run here for want of room, or None."""
    need = NEEDS_MB[suite]
    tarball = CACHE / (re.sub(r"[^A-Za-z0-9]+", "_", f"{suite}-{BASE_PACKAGES}-") + "*.tar")
    cached = bool(glob.glob(str(tarball)))
    places = [(WORK, need + (0 if cached else BASE_MB // 2))]
    if not cached:
        places.append((str(CACHE), BASE_MB // 2))
    free = {}
    for place, mb in places:
        while not os.path.exists(place):  # the cache is made when first needed
            place = os.path.dirname(place)
        dev = os.stat(place).st_dev
        free.setdefault(dev, [place, shutil.disk_usage(place).free // 2**20, 0])[2] += mb
    for place, have, mb in free.values():
        if have < mb:
            return (
                f"{place} has {have} MB free and the suite needs about {mb} MB there "
                f"({need} MB for its roots{'' if cached else ', the rest to make its base'})"
            )
    return None


def main(argv):
    if os.geteuid() != 0:
        raise SystemExit("fresh root: run as root (debootstrap, chroot, mounts)")
    runs = {"bookworm": debian_12, "trixie": debian_13}
    if "--" in argv:
        PYTEST_ARGS[:] = argv[argv.index("--") + 1 :]
        argv = argv[: argv.index("--")]
    names = argv or list(runs)
    unknown = [n for n in names if n not in runs]
    if unknown:
        raise SystemExit(f"fresh root: no suite {' '.join(unknown)}; there are {' '.join(runs)}")
    failed = 0
    for name in names:
        began = time.monotonic()
        short = too_little_space(name)
        if short:
            print(f"==> fresh root {name} FAILED: {short}", flush=True)
            failed += 1
            continue
        work = Path(tempfile.mkdtemp(dir=WORK, prefix=f"taktomat-fresh-{name}-"))
        log = work / "root.log"
        try:
            tarball = base_tarball(name, mirror(name))
            said = runs[name](tarball, work, log)
            say(f"{name} passed in {time.monotonic() - began:.0f} s ({said})")
        except (Failed, subprocess.TimeoutExpired, subprocess.CalledProcessError, OSError) as exc:
            # the logs stay where the message says they are; the roots go
            kept = work.with_name(work.name + "-logs")
            message = str(exc)
            try:
                kept.mkdir()
                for found in work.glob("*.log"):
                    shutil.move(found, kept / found.name)
                message = message.replace(str(work), str(kept))
                log = kept / log.name
            except OSError as why:  # a full disk keeps them where they were, if anywhere
                message += f" (its logs not kept: {why})"
            print(
                f"==> fresh root {name} FAILED after {time.monotonic() - began:.0f} s: {message}\n"
                f"--- last lines of {log}\n{tail(log) if log.exists() else ''}",
                flush=True,
            )
            failed += 1
        finally:
            shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
