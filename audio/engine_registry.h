#pragma once

#include <functional>
#include <vector>

class TaktomatPA;

namespace taktomat {

// The engines with their streams, as the one engine list (engine_list.h)
// holds them: a TaktomatPA lists itself once it is whole.
void registerEngine(TaktomatPA *engine);
void unregisterEngine(TaktomatPA *engine);
std::vector<TaktomatPA *> liveEngines();
// Calls fn for every live engine with the list locked: none can go away
// meanwhile. fn must not wait for anything.
void forEachLiveEngine(const std::function<void(TaktomatPA *engine)> &fn);
// In a forked child, on its only thread, after the list's lock is made anew.
void forEachEngineAfterFork(void (*fn)(TaktomatPA *engine)) noexcept;

// Set by the exit hook; from then on no stream is started.
bool exiting() noexcept;
void markExiting() noexcept;

} // namespace taktomat
