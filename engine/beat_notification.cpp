#include "audio_thread_state.h"
#include "notification_gate.h"
#include "taktomat_base.h"

namespace py = pybind11;

namespace {

// Interpreter lock held. The call is made as the interpreter's own vectorcall,
// without a tuple: the notification should cost little more than the call.
void notify(const taktomat::CallbackSlot &slot, uint8_t position, uint8_t wave) noexcept {
    try {
        // Re-read under the lock: the callable may have been replaced or
        // dropped while this thread waited, and we hold our own reference now.
        py::object callable = slot.get();
        if (!callable) {
            return;
        }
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

} // namespace

void TaktomatBase::callVisualCallback(uint8_t position, uint8_t wave) noexcept {
    // Unlocked first look: no callable, no interpreter.
    if (!visualCallback.armed() || !taktomat::notificationsAllowed()) {
        return;
    }
    if (!taktomat::enterInterpreter()) {
        return;
    }
    notify(visualCallback, position, wave);
    taktomat::leaveInterpreter();
}
