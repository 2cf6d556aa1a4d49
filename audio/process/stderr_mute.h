#pragma once

// Hide and restore the process's standard error around noisy back-end start-up.
// Exported unmangled so that other native code in the process can use them.
extern "C" {
__attribute__((visibility("default"))) void mute_stderr();
__attribute__((visibility("default"))) void unmute_stderr();
}

namespace taktomat {

// Standard error muted for a scope. Whatever else writes to it meanwhile is
// lost too, so the scope is kept short and closed to other Python threads
// (InterpreterLockRelease::withLockHeld).
class StderrMute {
public:
    StderrMute() { mute_stderr(); }
    ~StderrMute() { unmute_stderr(); }
    StderrMute(const StderrMute &) = delete;
    StderrMute &operator=(const StderrMute &) = delete;
};

// In a forked child, on its only thread: a mute of the parent's ends here.
void restoreStderrAfterFork() noexcept;

} // namespace taktomat
