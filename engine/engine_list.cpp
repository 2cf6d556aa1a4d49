/*
 * Keeps raw engine pointers, not owned, in one vector behind one mutex; callers get a copy of it
 * or have a function run under the mutex. After a fork the vector is read without locking.
 */
#include "engine_list.h"

#include <algorithm>
#include <mutex>
#include <new>

namespace taktomat {

namespace {
std::mutex gMutex;
std::vector<TaktomatBase *> &engines() {
    static auto *list = new std::vector<TaktomatBase *>(); // outlives static destruction
    return *list;
}
} // namespace

void listEngine(TaktomatBase *engine) {
    std::lock_guard<std::mutex> lock(gMutex);
    engines().push_back(engine);
}

void unlistEngine(TaktomatBase *engine) noexcept {
    std::lock_guard<std::mutex> lock(gMutex);
    auto &list = engines();
    // An engine that isn't listed leaves the vector unchanged.
    list.erase(std::remove(list.begin(), list.end(), engine), list.end());
}

std::vector<TaktomatBase *> listedEngines() {
    std::lock_guard<std::mutex> lock(gMutex);
    return engines();
}

void forEachListedEngine(const std::function<void(TaktomatBase *engine)> &fn) {
    std::lock_guard<std::mutex> lock(gMutex);
    for (TaktomatBase *engine : engines()) {
        // The mutex is not recursive, so fn must not call back into the locking functions here.
        fn(engine);
    }
}

void withListedEngine(const TaktomatBase *engine, const std::function<void(TaktomatBase *)> &fn) {
    std::lock_guard<std::mutex> lock(gMutex);
    auto &list = engines();
    // Compares addresses only, so a pointer to an engine already gone is never dereferenced.
    auto found = std::find(list.begin(), list.end(), engine);
    if (found != list.end()) {
        fn(*found);
    }
}

// Built over the old mutex without destroying it, since destroying a locked mutex is undefined.
void remakeEngineListAfterFork() noexcept { new (&gMutex) std::mutex(); }

const std::vector<TaktomatBase *> &enginesAfterFork() noexcept { return engines(); }

} // namespace taktomat
