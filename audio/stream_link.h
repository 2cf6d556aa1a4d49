#pragma once

#include <atomic>
#include <chrono>

class TaktomatPA;

namespace taktomat {

// What a stream's callback is handed instead of its engine: owned by the
// stream, not the engine. A stream PortAudio never gave back may call it for
// good, so it is cut there and the callback renders silence into nothing:
// never into the engine, a new stream of it, or memory freed since.
struct StreamLink {
    explicit StreamLink(TaktomatPA *target) : engine(target) {}

    std::atomic<TaktomatPA *> engine;
    std::atomic<int> inside{0}; // callbacks between their look at engine and their end

    // Cuts it and waits up to `limit` for a callback still rendering into the
    // engine: true once none is.
    bool cut(std::chrono::milliseconds limit) noexcept;
};

} // namespace taktomat
