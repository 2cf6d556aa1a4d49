#include "allowed_cpus.h"

#include <atomic>
#include <sched.h>
#include <unistd.h>

namespace taktomat {

namespace {
std::atomic<bool> gOneCpu{false};

bool cpusOf(pid_t thread, cpu_set_t *cpus) {
    CPU_ZERO(cpus);
    return sched_getaffinity(thread, sizeof *cpus, cpus) == 0;
}
} // namespace

void lookAtAllowedCpus() noexcept {
    // A thread's CPUs are its own: the main thread's (the process id names
    // it) and the caller's together, so that one thread pinned alone, this
    // one or the main one, does not make the whole process look small.
    cpu_set_t main, caller, both;
    if (cpusOf(getpid(), &main) && cpusOf(0, &caller)) {
        CPU_OR(&both, &main, &caller);
        gOneCpu.store(CPU_COUNT(&both) == 1, std::memory_order_relaxed);
    }
}

bool onOneCpu() noexcept { return gOneCpu.load(std::memory_order_relaxed); }

} // namespace taktomat
