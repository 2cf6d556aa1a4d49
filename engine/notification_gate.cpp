#include "notification_gate.h"

#include <Python.h>
#include <atomic>

namespace taktomat {

namespace {
std::atomic<bool> gBlocked{false};
} // namespace

bool interpreterFinalizing() noexcept { return _Py_IsFinalizing() != 0; }

bool notificationsAllowed() noexcept {
    // seq_cst: the delivery thread's announce-then-look pairs with the exit
    // hook's block-then-look (a plain load on x86 all the same).
    return !gBlocked.load(std::memory_order_seq_cst) && !interpreterFinalizing();
}

void blockNotifications() noexcept { gBlocked.store(true, std::memory_order_seq_cst); }

void allowNotifications() noexcept { gBlocked.store(false, std::memory_order_seq_cst); }

} // namespace taktomat
