#include "stream_watcher.h"

#include "../process/process_hooks.h"
#include "../stream/taktomat_pa.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <vector>

namespace taktomat {

namespace {

using Clock = std::chrono::steady_clock;

// Looked at ten times a second; a playing stream that rendered nothing for
// 0.4 s has stalled (a block is 2.7 ms; no device or server keeps one back
// that long). A start renders the device's first fill at once, and a sound
// server may then take nothing for a while: PulseAudio's null sink sleeps up
// to 2 s before its first request. A start has longer to play past its fill.
constexpr auto kTick = std::chrono::milliseconds(100);
constexpr auto kStalled = std::chrono::milliseconds(400);
constexpr auto kFirstStart = std::chrono::milliseconds(2500);

// Never destroyed: the thread waits on them while the process exits, and a
// condition variable's destructor would wait for it.
std::mutex &gMutex = *new std::mutex();
std::condition_variable &gStarted = *new std::condition_variable(); // a stream was started
bool gThreadMade = false;                                           // gMutex
bool gStartPending = false;                                         // gMutex

std::atomic<uint64_t> gStarts{0};

// One start of one engine: a new start, or a new engine where a freed one
// was, begins a record of its own.
struct Seen {
    uint64_t start = 0;
    uint64_t blocks = 0;
    bool playing = false;      // rendered past its first fill
    Clock::time_point since{}; // last sign of life, or the start
};

bool anyRunning() {
    bool any = false;
    forEachListedStreamEngine([&any](TaktomatPA *engine) {
        any = any || engine->running.load(std::memory_order_relaxed);
    });
    return any;
}

void watch() {
    std::unordered_map<TaktomatPA *, Seen> seen;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(gMutex);
            gStartPending = false;
        }
        if (!anyRunning()) {
            // Nothing plays: sleep until a stream is started.
            seen.clear();
            std::unique_lock<std::mutex> lock(gMutex);
            gStarted.wait(lock, [] { return gStartPending; });
            continue;
        }
        std::this_thread::sleep_for(kTick);
        const Clock::time_point now = Clock::now();
        // Engines whose lock we hold cannot be destroyed until we let it go.
        std::vector<TaktomatPA *> stalled;
        std::unordered_map<TaktomatPA *, Seen> next;
        forEachListedStreamEngine([&](TaktomatPA *engine) {
            if (!engine->running.load(std::memory_order_relaxed)) {
                return;
            }
            const uint64_t start = engine->startSerial.load(std::memory_order_acquire);
            const uint64_t blocks = engine->blocksRendered.load(std::memory_order_relaxed);
            auto found = seen.find(engine);
            Seen entry{start, blocks, engine->playedPastFill(blocks), now};
            if (found != seen.end() && found->second.start == start) {
                const Seen &last = found->second;
                const bool busy = engine->insideBlock.load(std::memory_order_relaxed);
                // Before its fill is past, the start itself is the last sign.
                const bool quiet
                    = !busy && (last.playing ? blocks == last.blocks : !entry.playing);
                if (quiet) {
                    entry.since = last.since;
                }
                const bool pending = engine->restartPending.load(std::memory_order_relaxed);
                const auto allowed = last.playing ? kStalled : kFirstStart;
                if ((pending || (quiet && now - entry.since >= allowed))
                    && engine->tryLockControl()) {
                    stalled.push_back(engine);
                    entry.since = now; // give a restarted stream its time
                }
            }
            next[engine] = entry;
        });
        seen.swap(next);
        for (TaktomatPA *engine : stalled) {
            try {
                engine->recoverStalledLocked();
            } catch (...) {
                // No memory for a restart: tried again at the next look.
            }
            engine->unlockControl();
        }
    }
}

} // namespace

void watchStartedStream() noexcept {
    std::lock_guard<std::mutex> lock(gMutex);
    gStartPending = true;
    gStarted.notify_all();
    if (gThreadMade) {
        return;
    }
    try {
        std::thread(watch).detach();
        gThreadMade = true;
    } catch (...) {
        // No thread to be had: streams play on, unwatched.
    }
}

uint64_t nextStartSerial() noexcept { return gStarts.fetch_add(1, std::memory_order_relaxed) + 1; }

void resetStreamWatcherAfterFork() noexcept {
    new (&gMutex) std::mutex();
    new (&gStarted) std::condition_variable();
    gThreadMade = false;
    gStartPending = false;
}

} // namespace taktomat
