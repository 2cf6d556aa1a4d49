#include "engine_registry.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>

namespace taktomat {

namespace {
std::mutex gMutex;
std::vector<TaktomatPA *> &engines() {
    static auto *list = new std::vector<TaktomatPA *>(); // outlives static destruction
    return *list;
}
std::atomic<bool> gExiting{false};
} // namespace

void registerEngine(TaktomatPA *engine) {
    std::lock_guard<std::mutex> lock(gMutex);
    engines().push_back(engine);
}

void unregisterEngine(TaktomatPA *engine) {
    std::lock_guard<std::mutex> lock(gMutex);
    auto &list = engines();
    list.erase(std::remove(list.begin(), list.end(), engine), list.end());
}

std::vector<TaktomatPA *> liveEngines() {
    std::lock_guard<std::mutex> lock(gMutex);
    return engines();
}

void forEachLiveEngine(const std::function<void(TaktomatPA *engine)> &fn) {
    std::lock_guard<std::mutex> lock(gMutex);
    for (TaktomatPA *engine : engines()) {
        fn(engine);
    }
}

void forEachEngineAfterFork(void (*fn)(TaktomatPA *engine)) noexcept {
    new (&gMutex) std::mutex();
    for (TaktomatPA *engine : engines()) {
        fn(engine);
    }
}

bool exiting() noexcept { return gExiting.load(std::memory_order_acquire); }
void markExiting() noexcept { gExiting.store(true, std::memory_order_release); }

} // namespace taktomat
