#include "notification_gate.h"
#include "taktomat_base.h"

namespace py = pybind11;

void TaktomatBase::callVisualCallback(uint8_t position, uint8_t wave) noexcept {
    // Unlocked first look: no callable, no interpreter.
    if (!visualCallback.armed() || !taktomat::notificationsAllowed()) {
        return;
    }
    try {
        py::gil_scoped_acquire gil;
        // Re-read under the lock: the callable may have been replaced or
        // dropped while this thread waited, and we hold our own reference now.
        py::object callable = visualCallback.get();
        if (!callable) {
            return;
        }
        try {
            callable(py::int_(static_cast<unsigned>(position)),
                     py::int_(static_cast<unsigned>(wave)));
        } catch (py::error_already_set &error) {
            // Report and keep clicking: nothing on this thread could catch it.
            error.discard_as_unraisable("taktomat_pa beat callback");
        } catch (...) {
            PyErr_Clear();
        }
    } catch (...) {
        // Nothing may leave the audio callback.
    }
}
