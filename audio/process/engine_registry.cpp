#include "../../engine/engine_list.h"
#include "../stream/taktomat_pa.h"
#include "process_hooks.h"

#include <atomic>
#include <thread>

namespace taktomat {

namespace {
// Only TaktomatPA lists itself: every listed engine is one.
TaktomatPA *asStreamEngine(TaktomatBase *engine) { return static_cast<TaktomatPA *>(engine); }
std::atomic<bool> gExiting{false};
} // namespace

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

void forEachStreamEngineAfterFork(void (*fn)(TaktomatPA *engine)) noexcept {
    for (TaktomatBase *engine : enginesAfterFork()) {
        fn(asStreamEngine(engine));
    }
}

bool exiting() noexcept { return gExiting.load(std::memory_order_acquire); }
void markExiting() noexcept { gExiting.store(true, std::memory_order_release); }

namespace {
void letGoAndFree(TaktomatPA *engine) {
    engine->letGo();
    if (!engine->leftToPortAudio()) {
        delete engine;
    }
}
} // namespace

void deleteEngine(TaktomatPA *engine) noexcept {
    if (engine == nullptr) {
        return;
    }
    if (!TaktomatPA::onAudioThread()) {
        letGoAndFree(engine);
        return;
    }
    // Still under the interpreter lock here: drop the callable now, the helper
    // thread never touches Python.
    engine->visualCallback.clear();
    // Making a thread here allocates on the audio thread, once, on a path
    // that ends this stream anyway: the block in progress is already late.
    try {
        std::thread([engine] { letGoAndFree(engine); }).detach();
    } catch (...) {
        // No thread to be had: keeping the engine is better than freeing
        // memory its stream still renders from.
    }
}

} // namespace taktomat
