#include "notification_gate.h"

#include <atomic>
#include <dlfcn.h>

namespace taktomat {

namespace {
std::atomic<bool> gBlocked{false};

// Looked up at run time: a hard reference would keep the module from loading
// far enough to refuse another interpreter version with a clear ImportError.
using IsFinalizing = int (*)();
IsFinalizing interpreterIsFinalizing() {
    static const auto fn = reinterpret_cast<IsFinalizing>(dlsym(RTLD_DEFAULT, "_Py_IsFinalizing"));
    return fn;
}
} // namespace

bool interpreterFinalizing() noexcept {
    const IsFinalizing finalizing = interpreterIsFinalizing();
    return finalizing != nullptr && finalizing() != 0;
}

bool notificationsAllowed() noexcept {
    return !gBlocked.load(std::memory_order_acquire) && !interpreterFinalizing();
}

void prepareNotificationGate() noexcept { interpreterIsFinalizing(); }

void blockNotifications() noexcept { gBlocked.store(true, std::memory_order_release); }

} // namespace taktomat
