/*
 * Gives the shared engine list out as TaktomatPA pointers, copied, visited in place or walked in a
 * forked child, and keeps the process's exit flag.
 */
#include "engine_registry.h"

#include "../engine/engine_list.h"
#include "taktomat_pa.h"

#include <atomic>

namespace taktomat {

namespace {
// Only TaktomatPA lists itself: every listed engine is one.
TaktomatPA *asStreamEngine(TaktomatBase *engine) { return static_cast<TaktomatPA *>(engine); }
// One way: once true, it is never set back.
std::atomic<bool> gExiting{false};
} // namespace

// The vector is the caller's, the engines are not: a bare pointer in it keeps no engine alive.
std::vector<TaktomatPA *> listedStreamEngines() {
    std::vector<TaktomatPA *> engines;
    for (TaktomatBase *engine : listedEngines()) {
        engines.push_back(asStreamEngine(engine));
    }
    return engines;
}

void forEachListedStreamEngine(const std::function<void(TaktomatPA *engine)> &fn) {
    forEachListedEngine([&fn](TaktomatBase *engine) { fn(asStreamEngine(engine)); });
}

// noexcept: an exception leaving fn would end the child.
void forEachStreamEngineAfterFork(void (*fn)(TaktomatPA *engine)) noexcept {
    for (TaktomatBase *engine : enginesAfterFork()) {
        fn(asStreamEngine(engine));
    }
}

// Acquire pairs with the release below: a thread that reads true also sees what was written before
// markExiting.
bool exiting() noexcept { return gExiting.load(std::memory_order_acquire); }
void markExiting() noexcept { gExiting.store(true, std::memory_order_release); }

} // namespace taktomat
