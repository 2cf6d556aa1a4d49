#include "beat_call.h"

#include <cxxabi.h>
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace taktomat {

// The call is made as the interpreter's own vectorcall, without a tuple: the
// notification should cost little more than the call.
void notifyCallable(PyObject *callable, uint8_t position, uint8_t wave) {
    try {
        // Small ints: the interpreter's cached objects, nothing allocated.
        PyObject *args[2] = {PyLong_FromUnsignedLong(position), PyLong_FromUnsignedLong(wave)};
        PyObject *result = nullptr;
        if (args[0] != nullptr && args[1] != nullptr) {
            result = PyObject_Vectorcall(callable, args, 2, nullptr);
        }
        Py_XDECREF(args[0]);
        Py_XDECREF(args[1]);
        if (result == nullptr) {
            // Report and keep clicking: nothing on this thread could catch it.
            py::error_already_set error;
            error.discard_as_unraisable("taktomat_pa beat callback");
        }
        Py_XDECREF(result);
    } catch (abi::__forced_unwind &) {
        throw; // the thread is being ended: it must go on unwinding
    } catch (...) {
        // Nothing may leave the audio callback.
        PyErr_Clear();
    }
}

} // namespace taktomat
