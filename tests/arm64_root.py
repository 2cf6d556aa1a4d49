"""The module on 64-bit ARM (a Raspberry Pi with Debian 12 or Raspberry Pi OS):
cross-built as the project builds itself (CMake, warnings as errors: the
module, the PortAudio test double, the probe, the ALSA shims), then tested
under qemu-user in an arm64 Debian 12 root. Stdlib only, like fresh_root.py.

    python3 tests/arm64_root.py          (as root; ./dev arm64)

Nothing is installed on this machine: debootstrap and qemu-user-static are
unpacked from Debian's packages into the cache, both roots come from that
debootstrap and are cached as tarballs. qemu is registered with binfmt_misc
only inside a user namespace, so aarch64 programs and the processes the tests
start run emulated there and nowhere else; a kernel that refuses that is a
SKIP, said plainly, not a pass."""

import ctypes
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import tomllib
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SUITE = "bookworm"
CACHE = Path(os.environ.get("TAKTOMAT_ARM64_CACHE", "/var/cache/taktomat-arm64"))
TRIPLET = "aarch64-linux-gnu"
# The build root: a cross compiler and the arm64 libraries to link, beside the
# build machine's own python3 (python3-dev:arm64 would replace it).
CROSS_PACKAGES = [
    "crossbuild-essential-arm64",
    "libpython3.11-dev:arm64",
    "portaudio19-dev:arm64",
    "python3-venv",
]
# The test root: what the chosen tests import, from Debian, run under qemu.
TARGET_PACKAGES = [
    "python3",
    "python3-pytest",
    "python3-pytest-xdist",
    "python3-hypothesis",
    "python3-numpy",
    "libportaudio2",
]
# What needs no JACK, PipeWire or PulseAudio server: the tests on the
# PortAudio double, the module's shape and bad input, real PortAudio on ALSA's
# file device (every sample recorded) and through the unplug shim.
TESTS = [
    "tests/test_module_shape.py",
    "tests/test_bad_input.py",
    "tests/test_settings.py",
    "tests/test_lifetime.py",
    "tests/test_renderer.py",
    "tests/test_deferred_beats.py",
    "tests/test_stream_control.py",
    "tests/test_stress.py",
    "tests/test_output_loss.py",
    "tests/test_stalled_output.py",
    "tests/test_fork.py",
    "tests/test_interpreter_threads.py",
    "tests/test_audio_output.py",
    "tests/test_first_click.py",
]
LEAVE_OUT = [
    "-m",
    "not jack and not realtime",
    "-k",
    "not jack and not pipewire and not pulseaudio",
]
QEMU = "usr/bin/qemu-aarch64-static"
# Any aarch64 ELF executable (qemu's own binfmt entry); F: qemu is opened at
# registration, so it runs inside the chroot without a copy there.
BINFMT = (
    ":qemu-aarch64:M::\\x7fELF\\x02\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00"
    "\\x02\\x00\\xb7\\x00:\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\x00\\xff\\xff\\xff\\xff\\xff"
    "\\xff\\xff\\xff\\xfe\\xff\\xff\\xff:{qemu}:F"
)
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
LOG_TAIL = 40


def say(text):
    print(f"==> arm64: {text}", flush=True)


class Failed(Exception):
    def __init__(self, text, log=None):
        super().__init__(text)
        self.log = log


class Refused(Exception):
    """This machine gives no user namespace uids 0-65535 or its own binfmt_misc."""


def shq(text):
    return "'" + str(text).replace("'", "'\\''") + "'"


# Namespaces still running: their pid 1s end whole on a timeout or a signal.
LIVE = set()


class Stopped(Exception):
    """SIGTERM, SIGINT or SIGHUP: raised so every finally runs."""


def stop_on_signals():
    def stop(signum, frame):
        for pid in list(LIVE):
            end(pid)  # the build root's thread sees its step fail and returns
        raise Stopped(f"stopped by {signal.Signals(signum).name}")

    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, stop)


def gone_or_zombie(pid):
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] == "Z"
    except (OSError, IndexError):
        return True


def end(pid):
    """SIGKILLs the pid namespace that `unshare --pid --fork --kill-child`
    (pid) holds: its pid 1 first, whose exit waits for every process in it,
    then unshare itself, which --kill-child makes kill pid 1 if that was not
    yet forked or not found."""
    try:
        children = Path(f"/proc/{pid}/task/{pid}/children").read_text().split()
    except OSError:
        children = []
    for child in children:
        try:
            os.kill(int(child), signal.SIGKILL)
        except ProcessLookupError:
            pass
    # pid 1 is a zombie only once every process of its namespace is gone:
    # killing unshare before then would leave them dying behind our back.
    deadline = time.monotonic() + 5
    while children and time.monotonic() < deadline:
        if all(gone_or_zombie(child) for child in children):
            break
        time.sleep(0.01)
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def supervise(pid, timeout, what, log):
    """The exit status of unshare (pid); its whole namespace ended when it
    takes longer than timeout or when anything interrupts the wait."""
    LIVE.add(pid)
    reaped = False
    try:
        deadline = time.monotonic() + timeout
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                reaped = True
                return os.waitstatus_to_exitcode(status)
            if time.monotonic() > deadline:
                raise Failed(f"{what} took over {timeout} s; see {log}", log)
            time.sleep(0.1)
    finally:
        LIVE.discard(pid)
        if not reaped:
            end(pid)
            os.waitpid(pid, 0)


def run(cmd, log, timeout, what=None, **kw):
    """cmd as pid 1 of its own pid namespace, in a session of its own."""
    what = what or " ".join(map(str, cmd))[:200]
    with open(log, "ab") as sink:
        proc = subprocess.Popen(
            ["unshare", "--pid", "--fork", "--kill-child", *map(str, cmd)],
            stdin=subprocess.DEVNULL, stdout=sink, stderr=subprocess.STDOUT,
            start_new_session=True, **kw,
        )  # fmt: skip
    try:
        status = supervise(proc.pid, timeout, what, log)
    finally:
        proc.returncode = -1  # reaped by supervise, not by Popen
    if status != 0:
        raise Failed(f"{what} exited {status}; see {log}", log)


def tail(log):
    try:
        lines = Path(log).read_text(errors="replace").splitlines()
    except OSError:
        return "(no log)"
    return "\n".join(lines[-LOG_TAIL:])


def uri(text):
    """A source's URI as debootstrap can take it: a mirror+file: list read
    for its first entry; None for a cdrom: one."""
    if text.startswith("mirror+file:"):
        listed = Path(text.removeprefix("mirror+file:").removeprefix("//"))
        try:
            lines = listed.read_text(errors="replace").splitlines()
        except OSError:
            return None
        entries = [
            line.split()[0] for line in lines if line.strip() and not line.lstrip().startswith("#")
        ]
        return next((u for u in map(uri, entries) if u), None)
    if text.startswith("cdrom:"):
        return None
    return text


def mirror(apt=Path("/etc/apt")):
    """The Debian mirror this machine's apt sources name for the suite."""
    for path in [apt / "sources.list", *sorted((apt / "sources.list.d").glob("*"))]:
        if not path.is_file():
            continue
        text = path.read_text(errors="replace")
        if path.suffix == ".sources":  # deb822 stanzas
            for stanza in re.split(r"\n\s*\n", text):
                fields = {
                    m.group(1).lower(): m.group(2).split()
                    for m in re.finditer(r"^([A-Za-z-]+):\s*(.*)$", stanza, re.M)
                }
                if SUITE in fields.get("suites", []) and "deb" in fields.get("types", []):
                    found = next((u for u in map(uri, fields.get("uris", [])) if u), None)
                    if found:
                        return found
        elif path.suffix == ".list" or path.name == "sources.list":
            for line in text.splitlines():
                m = re.match(r"\s*deb\s+(?:\[[^]]*\]\s+)?(\S+)\s+(\S+)", line)
                if m and m.group(2) == SUITE and uri(m.group(1)):
                    return uri(m.group(1))
    raise Failed(f"no apt source on this machine names the suite {SUITE}")


def build_tools():
    """The build tools as ./dev installs them: pybind11 as pyproject.toml
    pins it, CMake and Ninja from PyPI."""
    requires = tomllib.loads((ROOT / "pyproject.toml").read_text())["build-system"]["requires"]
    return [r for r in requires if r.startswith("pybind11")] + ["cmake", "ninja"]


def key(*parts):
    return hashlib.sha256(repr(parts).encode()).hexdigest()[:16]


def unpacked(package, log):
    """A Debian package of this machine's architecture unpacked into the
    cache, not installed: debootstrap, and the emulator."""
    found = sorted(CACHE.glob(f"{package}_*/usr"))
    if found:
        return found[-1].parent
    known = subprocess.run(
        ["apt-cache", "show", package], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL
    )
    if known.returncode != 0 and not UPDATED:  # a machine without apt lists
        run(["apt-get", "update", "-qq"], log, 600, what="apt-get update")
        UPDATED.append(True)
    with tempfile.TemporaryDirectory(dir=CACHE) as tmp:
        cmd = ["apt-get", "download", "-o", "APT::Sandbox::User=root", package]
        run(cmd, log, 300, what=f"apt-get download {package}", cwd=tmp)
        deb = next(Path(tmp).glob(f"{package}_*.deb"))
        target = CACHE / f"{package}_{deb.name.split('_')[1]}"
        part = Path(tmp) / "unpacked"
        run(["dpkg-deb", "-x", str(deb), str(part)], log, 120)
        try:
            os.rename(part, target)
        except OSError:
            if not (target / "usr").is_dir():  # not another run's, just made
                raise
    return target


UPDATED = []


def debootstrap_cmd(tool, *args):
    script = tool / "usr/sbin/debootstrap"
    return ["env", f"DEBOOTSTRAP_DIR={tool / 'usr/share/debootstrap'}", str(script), *args]


def copy_in(root, path):
    """A file of this machine's, at the same place in the root."""
    if path and os.path.isfile(path):
        target = root / path.lstrip("/")
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(os.path.realpath(path), target)


def client_setup(root):
    """apt and pip reach the registries as they do here: their settings and
    CA files, never a host name of ours."""
    copy_in(root, "/etc/resolv.conf")
    for path in Path("/etc/apt/apt.conf.d").glob("*"):
        if path.is_file() and "Acquire::" in path.read_text(errors="replace"):
            copy_in(root, str(path))
    for path in ["/etc/pip.conf", "/etc/xdg/pip/pip.conf", os.environ.get("PIP_CONFIG_FILE", "")]:
        copy_in(root, path)
        # and the files it names (a constraints file, say)
        if path and os.path.isfile(path):
            for named in re.findall(r"(?:file://)?(/[^\s]+)", Path(path).read_text()):
                copy_in(root, named)
    for name in ("SSL_CERT_FILE", "PIP_CERT", "REQUESTS_CA_BUNDLE"):
        copy_in(root, os.environ.get(name, ""))


def client_environment():
    names = [n for n in os.environ if n.startswith(("PIP_", "SSL_", "REQUESTS_", "CURL_CA"))]
    return {n: os.environ[n] for n in names}


def chroot_script(root, command, env, before=""):
    """A shell script that runs `command` in the root with /dev, /proc and /sys
    bound in, for a caller whose mounts are private."""
    exports = " ".join(f"{k}={shq(v)}" for k, v in {"PATH": PATH, "LANG": "C.UTF-8", **env}.items())
    return (
        "set -e\nmount --make-rprivate /\n"
        + before
        + "".join(f"mount --rbind /{d} {shq(root)}/{d}\n" for d in ("dev", "proc", "sys"))
        # this run's own shared memory: no JACK or test double of another's
        + f"mount -t tmpfs tmpfs {shq(root)}/dev/shm\n"
        + f"exec env -i {exports} chroot {shq(root)} /bin/sh -c {shq(command)}\n"
    )


def in_root(root, command, log, timeout, what, env=None):
    """As this machine's root, in the build root, its mounts private to this call."""
    script = chroot_script(root, command, {"HOME": "/root", **(env or {})})
    cmd = ["unshare", "--mount", "--propagation", "private", "sh", "-c", script]
    run(cmd, log, timeout, what=what)


# unshare(2) flags
CLONE_NEWNS = 0x00020000
CLONE_NEWUSER = 0x10000000


def in_user_namespace(argv, log, timeout, what):
    """Runs argv as root of a new user namespace (uids and gids 0-65535 mapped
    onto themselves, so files keep their owners) with its own mounts and its
    own pid namespace, which a timeout ends whole. Returns its exit status."""
    libc = ctypes.CDLL(None, use_errno=True)
    ready_r, ready_w = os.pipe()
    go_r, go_w = os.pipe()
    pid = os.fork()
    if pid == 0:  # nothing here but system calls until exec
        try:
            os.setsid()
            os.close(ready_r)
            os.close(go_w)
            if libc.unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0:
                os.write(ready_w, b"e" + str(ctypes.get_errno()).encode())
                os._exit(125)
            os.write(ready_w, b"k")
            # the capabilities survive exec only once uid 0 is mapped
            if os.read(go_r, 1) != b"g":
                os._exit(125)
            fd = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
            os.dup2(fd, 1)
            os.dup2(fd, 2)
            null = os.open(os.devnull, os.O_RDONLY)
            os.dup2(null, 0)
            # pid 1 of its namespace: when it ends, every process in it ends
            os.execvp("unshare", ["unshare", "--pid", "--fork", "--kill-child", *argv])
        finally:
            os._exit(127)
    os.close(ready_w)
    os.close(go_r)
    try:
        said = os.read(ready_r, 16)
        if said != b"k":
            os.waitpid(pid, 0)
            errno = int(said[1:] or 0)
            raise Refused(f"this kernel refuses a user namespace here ({os.strerror(errno)})")
        try:
            for name in ("uid_map", "gid_map"):
                Path(f"/proc/{pid}/{name}").write_text("0 0 65536\n")
        except OSError as exc:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            raise Refused(f"no user namespace with uids 0-65535 here ({exc.strerror})") from exc
        os.write(go_w, b"g")
    finally:
        os.close(ready_r)
        os.close(go_w)
    return supervise(pid, timeout, what, log)


BINFMT_CHECK = """
mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc || exit 3
test -w /proc/sys/fs/binfmt_misc/register || exit 3
"""


def binfmt_refusal(status, filesystems, release):
    """Why the probe's status 3 is a SKIP: no binfmt_misc at all, or one a
    user namespace may not have."""
    if status != 3:
        return None
    if "binfmt_misc" not in filesystems.split():
        return (
            "this kernel has no binfmt_misc (not built in, or its module not loaded:"
            " modprobe binfmt_misc)"
        )
    return (
        "this kernel refuses binfmt_misc in a user namespace"
        f" (that needs Linux 6.7 or later; this is {release})"
    )


def check_kernel(log):
    status = in_user_namespace(["sh", "-c", BINFMT_CHECK], log, 30, "the binfmt_misc probe")
    filesystems = Path("/proc/filesystems").read_text(errors="replace")
    refusal = binfmt_refusal(status, filesystems, os.uname().release)
    if refusal:
        raise Refused(refusal)
    if status != 0:
        raise Failed(f"the user namespace check exited {status}; see {log}")


def emulated(qemu, root, command, log, timeout, what, env=None):
    """In a user namespace whose binfmt_misc runs aarch64 programs with qemu:
    `command` in the arm64 root, as its root."""
    register = (
        "mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc\n"
        f"printf '%s' {shq(BINFMT.format(qemu=qemu))} >/proc/sys/fs/binfmt_misc/register\n"
    )
    script = chroot_script(root, command, {"HOME": "/root", **(env or {})}, register)
    try:
        return in_user_namespace(["sh", "-c", script], log, timeout, what)
    except Refused as exc:  # only the first probe may skip; this one passed it
        raise Failed(f"{what}: {exc}", log) from exc


def roots(log):
    """Both tarballs, the two roots made side by side when missing."""
    source = mirror()
    tools = build_tools()
    cross_tar = CACHE / f"cross-{SUITE}-{key(CROSS_PACKAGES, tools, source)}.tar"
    target_tar = CACHE / f"target-{SUITE}-{key(TARGET_PACKAGES, source)}.tar"
    qemu = unpacked("qemu-user-static", log) / QEMU
    if cross_tar.exists() and target_tar.exists():
        return cross_tar, target_tar, qemu
    tool = unpacked("debootstrap", log)
    say(f"making the cached roots from {source} (once)")
    with tempfile.TemporaryDirectory(dir="/var/tmp", prefix="taktomat-arm64-roots-") as tmp:
        failed = []

        def build_root():
            try:
                if not cross_tar.exists():
                    cross = Path(tmp) / "cross"
                    make_cross_root(tool, source, tools, cross, log)
                    pack(cross, cross_tar, log)
            except Exception as exc:  # noqa: BLE001 - raised below, on the main thread
                failed.append(exc)

        # The build root on a thread of its own: its steps are other processes.
        builder = threading.Thread(target=build_root)
        builder.start()
        try:
            if not target_tar.exists():
                target = Path(tmp) / "target"
                make_target_root(tool, qemu, source, target, target_log(log))
                pack(target, target_tar, log)
        finally:
            builder.join()  # each of its steps has a timeout
        if failed:
            raise failed[0]
    return cross_tar, target_tar, qemu


def target_log(log):
    return log.with_name(log.stem + "-target.log")


def pack(root, tarball, log):
    # a name of this run's own: another run may be packing the same tarball
    fd, part = tempfile.mkstemp(dir=tarball.parent, prefix=tarball.name + ".", suffix=".part")
    os.close(fd)
    try:
        run(["tar", "-C", str(root), "-cf", part, "."], log, 600)
        os.rename(part, tarball)
    finally:
        Path(part).unlink(missing_ok=True)


def make_target_root(tool, qemu, source, target, log):
    say("the arm64 root: debootstrap --foreign, its second stage under qemu")
    args = ["--arch=arm64", "--foreign", "--variant=minbase"]
    args += [f"--include={','.join(TARGET_PACKAGES)}", SUITE, str(target), source]
    run(debootstrap_cmd(tool, *args), log, 900, what="debootstrap --foreign")
    # container=lxc: a user namespace may not mknod; debootstrap then leaves
    # the devices to the bound /dev
    command = "/debootstrap/debootstrap --second-stage"
    what = "debootstrap --second-stage"
    status = emulated(qemu, target, command, log, 1800, what, env={"container": "lxc"})
    if status != 0:
        raise Failed(f"debootstrap --second-stage exited {status}; see {log}", log)
    shutil.rmtree(target / "var/cache/apt/archives", ignore_errors=True)
    (target / "var/cache/apt/archives/partial").mkdir(parents=True)


def make_cross_root(tool, source, tools, cross, log):
    say("the build root: debootstrap, the cross compiler, arm64 libraries, build tools")
    run(
        debootstrap_cmd(
            tool, "--variant=minbase", "--include=ca-certificates", SUITE, str(cross), source
        ),
        log,
        900,
    )
    client_setup(cross)
    packages = " ".join(CROSS_PACKAGES)
    pip = " ".join(shq(t) for t in tools)
    in_root(
        cross,
        "dpkg --add-architecture arm64 && apt-get update -qq"
        f" && apt-get install -y -qq --no-install-recommends {packages} && apt-get clean"
        f" && python3 -m venv /opt/build-tools && /opt/build-tools/bin/pip install -q {pip}",
        log,
        1200,
        "the build root's packages and tools",
        env={"DEBIAN_FRONTEND": "noninteractive", **client_environment()},
    )


def checkout_into(root):
    checkout = root / "root/taktomat_pa"
    if (ROOT / ".git").exists():
        subprocess.run(["git", "clone", "-q", str(ROOT), str(checkout)], check=True)
    else:
        shutil.copytree(ROOT, checkout, ignore=shutil.ignore_patterns(".venv", "build"))
    return checkout


# CMake's cross mode as FindPython has it (policy CMP0190): the target's
# interpreter is asked for its configuration through the emulator. Here that
# interpreter is the build root's own CPython 3.11 reading the arm64
# configuration that libpython3.11-dev:arm64 installs (CPython's cross-build
# hook), so the module gets arm64's suffix, headers and flags.
CROSS_CMAKE = [
    "-DCMAKE_SYSTEM_NAME=Linux",
    "-DCMAKE_SYSTEM_PROCESSOR=aarch64",
    f"-DCMAKE_C_COMPILER={TRIPLET}-gcc",
    f"-DCMAKE_CXX_COMPILER={TRIPLET}-g++",
    "-DCMAKE_POLICY_DEFAULT_CMP0190=NEW",
    f"-DCMAKE_CROSSCOMPILING_EMULATOR=env;_PYTHON_SYSCONFIGDATA_NAME=_sysconfigdata__{TRIPLET}",
    "-DPython_EXECUTABLE=/usr/bin/python3.11",
]


def cross_build(cross, log):
    checkout_into(cross)
    # as ./dev builds the tests' module, probe and doubles
    configure = [
        "cmake", "-S", ".", "-B", "build/arm64", "-G", "Ninja",
        "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DTAKTOMAT_TEST_SUPPORT=ON", "-DTAKTOMAT_WERROR=ON",
        *CROSS_CMAKE,
    ]  # fmt: skip
    command = (
        "cd /root/taktomat_pa && "
        + " ".join(shq(a) for a in configure)
        + ' -Dpybind11_DIR="$(python -m pybind11 --cmakedir)" && cmake --build build/arm64'
    )
    env = {"PATH": f"/opt/build-tools/bin:{PATH}"}
    in_root(cross, command, log, 900, "the cross-build", env=env)
    built = cross / "root/taktomat_pa/build/arm64"
    module = built / f"taktomat_pa.cpython-311-{TRIPLET}.so"
    if not module.exists():
        raise Failed(f"the cross-build made no {module.name}; see {log}")
    return built


def summary(text):
    """pytest's last line: how many tests passed, failed or were skipped;
    None when it never got that far."""
    found = re.findall(r"^=*\s*(\d+ (?:passed|failed|skipped|errors?)\b.*?) in [\d.]+s", text, re.M)
    return found[-1] if found else None


def verdict(status, text):
    """The emulated run's outcome: a failure's reason, or None for a pass,
    which needs both exit 0 and a summary with no failure in it."""
    said = summary(text)
    if status != 0:
        return f"pytest under qemu exited {status}: {said or 'no pytest summary'}"
    if said is None:
        return "pytest under qemu exited 0 with no pytest summary"
    if not re.search(r"\b\d+ passed\b", said) or re.search(r"\b(failed|errors?)\b", said):
        return f"pytest under qemu exited 0 but says {said!r}"
    return None


def main():
    if os.geteuid() != 0:
        raise SystemExit("arm64: run as root (debootstrap, chroot, namespaces)")
    began = time.monotonic()
    CACHE.mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(dir="/var/tmp", prefix="taktomat-arm64-"))
    # beside the work, which goes: kept when the step fails
    log = work.with_suffix(".log")
    stop_on_signals()
    probed = False
    try:
        check_kernel(log)
        probed = True
        cross_tar, target_tar, qemu = roots(log)
        made = time.monotonic()
        cross, target = work / "cross", work / "target"
        for root, tarball in ((cross, cross_tar), (target, target_tar)):
            root.mkdir()
            run(["tar", "-C", str(root), "-xf", str(tarball)], log, 600)

        say("cross-build: module, PortAudio double, probe, ALSA shims (warnings as errors)")
        built = cross_build(cross, log)
        checkout = checkout_into(target)
        shutil.copytree(built, checkout / "build/arm64", symlinks=True)
        (checkout / "build/arm64/module").mkdir()
        shutil.copy2(
            built / f"taktomat_pa.cpython-311-{TRIPLET}.so", checkout / "build/arm64/module"
        )
        compiled = time.monotonic()

        inside = "/root/taktomat_pa/build/arm64"
        # half the cores, or as many as a CI running steps beside this one leaves
        workers = int(os.environ.get("TAKTOMAT_ARM64_WORKERS") or 0)
        workers = workers or max(1, min(8, (os.cpu_count() or 2) // 2))
        pytest = ["python3", "-m", "pytest", "-p", "no:cacheprovider", "-q", "-ra"]
        pytest += ["-n", str(workers), "--basetemp=/tmp/taktomat-pt", *LEAVE_OUT, *TESTS]
        command = (
            "cd /root/taktomat_pa && python3 -c 'import platform, sys;"
            " print(platform.machine(), sys.version.split()[0], flush=True)' && "
            + " ".join(shq(a) for a in pytest)
        )
        env = {
            "TAKTOMAT_SUPPORT_DIR": inside,
            "TAKTOMAT_MODULE_DIR": f"{inside}/module",
            "PYTHONPATH": f"{inside}/module",
            "TAKTOMAT_EMULATED": "qemu-aarch64",
            "TAKTOMAT_SCENARIO_TIMEOUT": "600",  # each step about ten times slower
            "JACK_NO_START_SERVER": "1",
        }
        say(f"under qemu-aarch64: {len(TESTS)} test files, {workers} workers")
        test_log = work / "tests.log"
        status = emulated(qemu, target, command, test_log, 1800, "pytest under qemu", env=env)
        with open(log, "ab") as out:
            out.write(test_log.read_bytes())
        said = (Path(test_log).read_text(errors="replace").splitlines() or [""])[0]
        if not said.startswith("aarch64 3.11"):
            raise Failed(f"the emulated interpreter says {said!r}, not aarch64 3.11")
        text = test_log.read_text(errors="replace")
        failure = verdict(status, text)
        if failure:
            raise Failed(failure, log)
        for line in text.splitlines():
            if line.startswith("SKIPPED"):
                print(f"    {line}", flush=True)
        say(
            f"passed in {time.monotonic() - began:.0f} s (roots {made - began:.0f} s,"
            f" cross-build {compiled - made:.0f} s, tests {time.monotonic() - compiled:.0f} s):"
            f" {summary(text)} under qemu-aarch64"
        )
    except Refused as exc:
        if probed:  # a refusal after the probe passed is a fault, not a SKIP
            print(f"==> arm64 FAILED: {exc}\n--- last lines of {log}\n{tail(log)}")
            return 1
        print(f"==> arm64: SKIP (not a pass): {exc}; nothing was built or run for arm64")
        log.unlink(missing_ok=True)
        return 0
    except (Failed, Stopped, subprocess.CalledProcessError) as exc:
        failed_log = getattr(exc, "log", None) or log
        print(f"==> arm64 FAILED: {exc}\n--- last lines of {failed_log}\n{tail(failed_log)}")
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    log.unlink(missing_ok=True)
    target_log(log).unlink(missing_ok=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
