#pragma once

#include <cstdint>

namespace taktomat {

// One thread per process that notices a started stream no longer called back
// (a device suspended while the machine slept, a device or server that
// stalled) without any call from Python, and brings it back: the stream
// restarted where PortAudio allows, else ended and reported as a lost output.
// It sleeps while nothing plays, never takes the interpreter lock, and never
// calls PortAudio while a Python thread is inside an audio method of the
// same engine (it tries that engine's lock and passes when it is held).

// A stream was started (controlMutex held): makes the thread if there is none.
void watchStartedStream() noexcept;

// A number for a start, new in the process.
uint64_t nextStartSerial() noexcept;

// In a forked child, on its only thread: the parent's watcher stayed behind.
void resetStreamWatcherAfterFork() noexcept;

} // namespace taktomat
