#include "interpreter_lock.h"

#include "../../engine/audio_thread_state.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

namespace taktomat {

namespace {
std::mutex gMutex;
std::condition_variable gAllBack;
int gReleased = 0;    // scopes that let go of the lock and have not taken it back
bool gClosed = false; // set by the exit hook

// How long the exit hook waits for a scope still inside PortAudio.
constexpr auto kExitWait = std::chrono::seconds(2);

[[noreturn]] void parkForever() {
    // The interpreter is going away: taking the lock back would end this
    // thread by unwinding, which a noexcept frame turns into an abort.
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}
} // namespace

InterpreterLockRelease::InterpreterLockRelease() {
    // A thread Python never saw (a helper thread) holds nothing to release.
    if (!Py_IsInitialized() || PyGILState_GetThisThreadState() == nullptr || !PyGILState_Check()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(gMutex);
        if (gClosed) {
            return;
        }
        ++gReleased;
    }
    saved_ = PyEval_SaveThread();
}

InterpreterLockRelease::~InterpreterLockRelease() {
    if (saved_ == nullptr) {
        return;
    }
    bool closed = false;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        closed = gClosed; // only when the hook gave up waiting for this scope
    }
    if (closed) {
        parkForever();
    }
    PyEval_RestoreThread(saved_);
    {
        std::lock_guard<std::mutex> lock(gMutex);
        --gReleased;
    }
    gAllBack.notify_all();
    // Audio threads that ended inside the scope (ALSA joins its own on stop).
    releaseEndedThreadStates();
}

bool InterpreterLockRelease::retake() {
    if (saved_ == nullptr) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(gMutex);
        if (gClosed) {
            return false; // the interpreter is going away: see the destructor
        }
    }
    PyEval_RestoreThread(saved_);
    return true;
}

void closeLockReleasesForExit() {
    PyThreadState *self = PyEval_SaveThread();
    {
        std::unique_lock<std::mutex> lock(gMutex);
        gAllBack.wait_for(lock, kExitWait, [] { return gReleased == 0; });
        gClosed = true;
    }
    PyEval_RestoreThread(self);
}

void resetLockReleasesAfterFork() noexcept {
    new (&gMutex) std::mutex();
    new (&gAllBack) std::condition_variable();
    gReleased = 0;
}

} // namespace taktomat
