#pragma once

#include <Python.h>

namespace taktomat {

// Lets go of the interpreter lock for a scope, if this thread holds it, so
// that a wait for the audio thread can never wait on the lock's holder.
//
// At interpreter exit, CPython 3.11 ends a thread that asks for the lock back
// with pthread_exit, whose unwinding through these noexcept scopes would abort
// the process. So the exit hook waits for every such scope to take the lock
// back, and from then on no scope lets it go: by then every stream is closed
// and nothing on the audio side waits for the lock.
class InterpreterLockRelease {
public:
    InterpreterLockRelease();
    ~InterpreterLockRelease();
    InterpreterLockRelease(const InterpreterLockRelease &) = delete;
    InterpreterLockRelease &operator=(const InterpreterLockRelease &) = delete;

    // Runs fn with the lock taken back, where this scope let it go, so that
    // no other Python thread runs meanwhile; fn must not wait for anything a
    // Python thread or the audio thread holds.
    template <class Fn>
    void withLockHeld(Fn &&fn) {
        if (!retake()) {
            fn();
            return;
        }
        fn();
        saved_ = PyEval_SaveThread();
    }

private:
    bool retake();
    PyThreadState *saved_ = nullptr;
};

// The exit hook, interpreter lock held, after every stream has been closed.
void closeLockReleasesForExit();

// In a forked child: the scopes of the parent's other threads are not there.
void resetLockReleasesAfterFork() noexcept;

} // namespace taktomat
