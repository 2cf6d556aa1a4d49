#pragma once

#include <functional>
#include <vector>

class TaktomatPA;

namespace taktomat {

// Every live engine, so that interpreter exit can silence them while the
// interpreter still works. The lock is only ever held for a moment.
void registerEngine(TaktomatPA *engine);
void unregisterEngine(TaktomatPA *engine);
std::vector<TaktomatPA *> liveEngines();
// Calls fn for every live engine with the registry locked: none can go away
// meanwhile. fn must not wait for anything.
void forEachLiveEngine(const std::function<void(TaktomatPA *engine)> &fn);
// In a forked child, on its only thread: every engine, the lock made anew.
void forEachEngineAfterFork(void (*fn)(TaktomatPA *engine)) noexcept;

// Set by the exit hook; from then on no stream is started.
bool exiting() noexcept;
void markExiting() noexcept;

} // namespace taktomat
