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
    // seq_cst: the delivery thread's announce-then-look pairs with the exit
    // hook's block-then-look (a plain load on x86 all the same).
    return !gBlocked.load(std::memory_order_seq_cst) && !interpreterFinalizing();
}

void prepareNotificationGate() noexcept { interpreterIsFinalizing(); }

void blockNotifications() noexcept { gBlocked.store(true, std::memory_order_seq_cst); }

} // namespace taktomat
