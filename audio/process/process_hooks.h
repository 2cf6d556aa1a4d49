#pragma once

#include <functional>
#include <vector>

// What the process does around the engines: fork, interpreter exit, and
// deletion (declared with the engine, taktomat_pa.h). The mute and the
// interpreter lock around PortAudio have headers of their own beside it.

class TaktomatPA;

namespace taktomat {

// A forked child never touches its parent's audio: its engines let go of the
// parent's streams and PortAudio session without calling PortAudio, and
// nothing inherited is freed twice. Installed once, at module import.
void installForkHandler();

// The listed engines (engine_list.h) as the engines with streams they are:
// only a TaktomatPA lists itself, once it is whole.
std::vector<TaktomatPA *> listedStreamEngines();
// Calls fn for every listed engine with the list locked: none can go away
// meanwhile. fn must not wait for anything.
void forEachListedStreamEngine(const std::function<void(TaktomatPA *engine)> &fn);
// In a forked child, on its only thread, after the list's lock is made anew.
void forEachStreamEngineAfterFork(void (*fn)(TaktomatPA *engine)) noexcept;

// Set by the exit hook; from then on no stream is started.
bool exiting() noexcept;
void markExiting() noexcept;

} // namespace taktomat
