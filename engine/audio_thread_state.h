#pragma once

#include <Python.h>

namespace taktomat {

// Each audio thread keeps one interpreter thread state across notifications,
// made at its first notification and freed only after the thread has ended:
// making and dropping one per click would cost an allocation, an mmap and the
// runtime's thread-list lock every time.

// Module import, interpreter lock held.
void prepareAudioThreadStates();

// Audio thread: this thread's interpreter state, made the first time; null
// when none could be had (out of memory).
PyThreadState *audioThreadState() noexcept;

// A Python thread holding the lock: frees the states of audio threads that
// have ended since. Nothing else frees them, save the interpreter at exit.
void releaseEndedThreadStates() noexcept;

// In a forked child: CPython frees every other thread's state there itself,
// so those on the list must not be freed again.
void forgetAudioThreadStatesAfterFork() noexcept;

} // namespace taktomat
