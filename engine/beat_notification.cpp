#include "beat_notification.h"

#include "audio_thread_state.h"
#include "beat_delivery.h"
#include "interpreter_lock_peek.h"
#include "notification_gate.h"
#include "spin_hint.h"
#include "taktomat_base.h"

#include <chrono>

namespace py = pybind11;

namespace taktomat {

// The call is made as the interpreter's own vectorcall, without a tuple: the
// notification should cost little more than the call.
void notifyCallable(const py::object &callable, uint8_t position, uint8_t wave) noexcept {
    try {
        // Small ints: the interpreter's cached objects, nothing allocated.
        PyObject *args[2] = {PyLong_FromUnsignedLong(position), PyLong_FromUnsignedLong(wave)};
        PyObject *result = nullptr;
        if (args[0] != nullptr && args[1] != nullptr) {
            result = PyObject_Vectorcall(callable.ptr(), args, 2, nullptr);
        }
        Py_XDECREF(args[0]);
        Py_XDECREF(args[1]);
        if (result == nullptr) {
            // Report and keep clicking: nothing on this thread could catch it.
            py::error_already_set error;
            error.discard_as_unraisable("taktomat_pa beat callback");
        }
        Py_XDECREF(result);
    } catch (...) {
        // Nothing may leave the audio callback.
        PyErr_Clear();
    }
}

} // namespace taktomat

namespace {

// A Python thread holds the lock for moments between its waits (a sleep, a
// queue): looking again for a little while keeps such beats on the audio
// thread. A quarter of a block, so the block itself stays on time.
constexpr auto kLookFor = std::chrono::microseconds(TaktomatBase::framesPerBuffer * 1000000
                                                    / TaktomatBase::sampleRate / 4);

bool lockFreeSoon() noexcept {
    if (!taktomat_interpreter_lock_taken()) {
        return true;
    }
    // steady_clock is read in user space (vDSO): no system call here either.
    const auto until = std::chrono::steady_clock::now() + kLookFor;
    do {
        spinHint();
        if (!taktomat_interpreter_lock_taken()) {
            return true;
        }
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

} // namespace

TaktomatBase::TaktomatBase() { taktomat::addDeliveryEngine(this); }

void TaktomatBase::deferBeat(const taktomat::PendingBeat &beat) noexcept {
    pendingBeats.push(beat);
    taktomat::wakeBeatDelivery();
}

TaktomatBase::~TaktomatBase() { taktomat::removeDeliveryEngine(this); }

void TaktomatBase::callVisualCallback(uint8_t position, uint8_t wave) noexcept {
    // Unlocked first look: no callable, no interpreter.
    if (!visualCallback.armed() || !taktomat::notificationsAllowed()) {
        return;
    }
    // At once only when nothing of this engine's is still waiting (order) and
    // the lock is free; otherwise the delivery thread waits for it instead.
    const uint64_t generation = visualCallback.generation();
    if (!pendingBeats.empty() || delivering.load(std::memory_order_acquire) || !lockFreeSoon()) {
        deferBeat({position, wave, generation});
        return;
    }
    if (!taktomat::enterInterpreter()) {
        return;
    }
    if (taktomat_collection_under_way()) {
        // The lock came free in the middle of a collection, which lets go of
        // it while it frees: what it is clearing must not be called. Later.
        taktomat::leaveInterpreter();
        deferBeat({position, wave, generation});
        return;
    }
    // Re-read under the lock: the callable may have been replaced or dropped
    // while this thread waited, and we hold our own reference now.
    if (py::object callable = visualCallback.get()) {
        taktomat::notifyCallable(callable, position, wave);
    }
    taktomat::leaveInterpreter();
}
