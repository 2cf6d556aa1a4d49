#include "notification_gate.h"

#include <Python.h>

#include <atomic>

namespace taktomat {

namespace {
std::atomic<bool> gBlocked{false};
} // namespace

bool notificationsAllowed() noexcept {
    return !gBlocked.load(std::memory_order_acquire) && !_Py_IsFinalizing();
}

void blockNotifications() noexcept { gBlocked.store(true, std::memory_order_release); }

} // namespace taktomat
