#pragma once

namespace taktomat {

// Off the audio thread (a system call): notes whether this process may run
// on one CPU only. Threads inherit their maker's CPUs, so the caller's stand
// for the process's.
void lookAtAllowedCpus() noexcept;

// Audio thread: one load. On one CPU a holder of the interpreter lock cannot
// run while the audio thread waits for it, so waiting is for nothing.
bool onOneCpu() noexcept;

} // namespace taktomat
