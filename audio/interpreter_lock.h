#pragma once

#include <Python.h>

namespace taktomat {

// Lets go of the interpreter lock for a scope, if this thread holds it, so
// that a wait for the audio thread can never wait on the lock's holder.
class InterpreterLockRelease {
public:
    InterpreterLockRelease() {
        // A thread Python never saw (a helper thread) holds nothing to release.
        if (Py_IsInitialized() && PyGILState_GetThisThreadState() != nullptr
            && PyGILState_Check()) {
            saved_ = PyEval_SaveThread();
        }
    }
    ~InterpreterLockRelease() {
        if (saved_ != nullptr) {
            PyEval_RestoreThread(saved_);
        }
    }
    InterpreterLockRelease(const InterpreterLockRelease &) = delete;
    InterpreterLockRelease &operator=(const InterpreterLockRelease &) = delete;

private:
    PyThreadState *saved_ = nullptr;
};

} // namespace taktomat
