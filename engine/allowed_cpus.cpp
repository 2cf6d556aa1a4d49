#include "allowed_cpus.h"

#include <atomic>
#include <sched.h>

namespace taktomat {

namespace {
std::atomic<bool> gOneCpu{false};
} // namespace

void lookAtAllowedCpus() noexcept {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        gOneCpu.store(CPU_COUNT(&allowed) == 1, std::memory_order_relaxed);
    }
}

bool onOneCpu() noexcept { return gOneCpu.load(std::memory_order_relaxed); }

} // namespace taktomat
