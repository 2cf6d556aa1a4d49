"""What a program may be doing in Python while the metronome plays, one table
for every stack the tests play through. Each entry is code that defines
load(until): it runs on the main thread, keeps the interpreter busy its own
way until time.monotonic() reaches `until`, and returns. A load that keeps
the lock for long stretches on purpose notes each hold in holds (its start
and end, time.monotonic()) and the longest in held[0] (seconds): a beat can
wait out the holds that overlap its wait, and no longer than the bound
beyond them."""

LOADS = {
    "idle": """
def load(until):
    time.sleep(max(0.0, until - time.monotonic()))
""",
    # the default switch interval: the lock changes hands every 5 ms at best
    "spinning-thread": """
def load(until):
    x = 0
    while time.monotonic() < until:
        x += 1
""",
    # 2 million tracked objects: each collection keeps the lock 0.1-0.3 s
    "collector": """
heap = [[i] for i in range(2_000_000)]
def load(until):
    while time.monotonic() < until:
        began = time.monotonic()
        gc.collect()
        holds.append((began, time.monotonic()))
        held[0] = max(held[0], holds[-1][1] - began)
""",
    "c-call-1s": """
hold = ctypes.PyDLL(None).usleep  # keeps the lock for the whole call
hold.argtypes = [ctypes.c_uint]
def load(until):
    while time.monotonic() < until:
        began = time.monotonic()
        hold(1_000_000)
        holds.append((began, time.monotonic()))
        held[0] = max(held[0], holds[-1][1] - began)
        time.sleep(0.5)
""",
    # Computing with a small read between: the lock is let go and taken
    # back at once, again and again; a thread that waits for it is woken at
    # every release and finds it taken.
    "small-read-light": """
def load(until):
    r, w = os.pipe()
    while time.monotonic() < until:
        sum(range(8000))
        os.write(w, b"x"); os.read(r, 1)
    os.close(r); os.close(w)
""",
    # about 1.5 ms of computing between reads
    "small-read-heavy": """
def load(until):
    r, w = os.pipe()
    while time.monotonic() < until:
        sum(range(100000))
        os.write(w, b"x"); os.read(r, 1)
    os.close(r); os.close(w)
""",
    "asyncio-ping-pong": """
import asyncio, socket
def load(until):
    async def main():
        a, b = socket.socketpair()
        ra, wa = await asyncio.open_connection(sock=a)
        rb, wb = await asyncio.open_connection(sock=b)
        async def pong():
            while line := await rb.readline():
                wb.write(b"pong " + line)
                await wb.drain()
        answering = asyncio.ensure_future(pong())
        n = 0
        while time.monotonic() < until:
            wa.write(b"%d\\n" % n)
            await wa.drain()
            await ra.readline()
            n += 1
        wa.close()
        await asyncio.wait_for(answering, 5)
        wb.close()
    asyncio.run(main())
""",
    "two-computing-threads": """
def load(until):
    def compute():
        while time.monotonic() < until:
            sum(range(10000))
    workers = [threading.Thread(target=compute) for _ in range(2)]
    for t in workers:
        t.start()
    for t in workers:
        t.join(until - time.monotonic() + 10)
""",
    # Pure Python, no call between: each thread lets go only when asked, and
    # the lock passes between the two at every switch interval.
    "two-adding-threads": """
def load(until):
    def add():
        x = 0
        while time.monotonic() < until:
            x += 1
    workers = [threading.Thread(target=add) for _ in range(2)]
    for t in workers:
        t.start()
    for t in workers:
        t.join(until - time.monotonic() + 10)
""",
}

# How late a beat may reach the callable after its click was rendered, on
# top of the longest the program itself kept the lock.
DELIVERY_BOUND = 0.050


def delivery_delays(stamps, period):
    """How late each beat came, in seconds: stamps[i] (time.monotonic() in the
    callable) against the i-th click's render time, i periods after the first.
    The render clock is known only up to its start: the earliest beat for
    its click counts as on time, which can only make the others look earlier."""
    offsets = [t - i * period for i, t in enumerate(stamps)]
    start = min(offsets, default=0.0)
    return [o - start for o in offsets]


def delays_after_render(stamps, rendered):
    """How late each beat came, in seconds, after its click's block began to
    render (rendered[i], the i-th click's): an audio thread that was itself
    late, or preempted, moves both, so only the wait for delivery counts."""
    return [t - r for t, r in zip(stamps, rendered, strict=False)]


def outside_holds(stamps, delays, holds):
    """Each beat's delay less the part of its wait that the program's own
    holds of the lock covered: the wait a beat had with the lock to be had."""
    waits = []
    for t, d in zip(stamps, delays, strict=False):
        covered = sum(max(0.0, min(t, end) - max(t - d, began)) for began, end in holds)
        waits.append(d - covered)
    return waits
