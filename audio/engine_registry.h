#pragma once

#include <vector>

class TaktomatPA;

namespace taktomat {

// Every live engine, so that interpreter exit can silence them while the
// interpreter still works. The lock is only ever held for a moment.
void registerEngine(TaktomatPA *engine);
void unregisterEngine(TaktomatPA *engine);
std::vector<TaktomatPA *> liveEngines();
// In a forked child, on its only thread: every engine, the lock made anew.
void forEachEngineAfterFork(void (*fn)(TaktomatPA *engine)) noexcept;

// Set by the exit hook; from then on no stream is started.
bool exiting() noexcept;
void markExiting() noexcept;

} // namespace taktomat
