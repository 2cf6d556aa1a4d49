#pragma once

namespace taktomat {

// Off the audio thread (system calls): notes whether this process may run on
// one CPU only, taken as: its main thread and the caller may both run only
// on the same one CPU. Threads inherit their maker's CPUs, so a process
// pinned as a whole (taskset, or the main thread pinned before the engine's
// threads are made) counts as one CPU; a single thread pinned on its own
// does not. A program that pins the audio thread, or a holder, by itself is
// not seen.
void lookAtAllowedCpus() noexcept;

// Audio thread: one load. On one CPU a holder of the interpreter lock cannot
// run while the audio thread waits for it, so waiting is for nothing.
bool onOneCpu() noexcept;

} // namespace taktomat
