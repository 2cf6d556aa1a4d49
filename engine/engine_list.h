#pragma once

#include <functional>
#include <vector>

class TaktomatBase;

namespace taktomat {

// Every live engine, in one list: interpreter exit silences them, the watcher
// looks at their streams, the delivery thread hands them their late beats.
// Its lock is only ever held for a moment, never while waiting for anything.

// An engine's own constructor, once it is whole; its destructor, first thing.
void listEngine(TaktomatBase *engine);
void unlistEngine(TaktomatBase *engine) noexcept;

std::vector<TaktomatBase *> listedEngines();
// Calls fn for every listed engine with the list locked: none can go away
// meanwhile. fn must not wait for anything.
void forEachListedEngine(const std::function<void(TaktomatBase *engine)> &fn);
// fn(engine) for the one engine, with the list locked, if it is still listed.
void withListedEngine(const TaktomatBase *engine, const std::function<void(TaktomatBase *)> &fn);

// In a forked child, on its only thread: the lock made anew (a thread that
// stayed behind may have held it), then every engine.
void remakeEngineListAfterFork() noexcept;
const std::vector<TaktomatBase *> &enginesAfterFork() noexcept;

} // namespace taktomat
