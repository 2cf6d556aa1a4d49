#pragma once

#include <Python.h>
#include <cstdint>

namespace taktomat {

// Interpreter lock held: calls callable(position, wave), on the audio thread
// or the delivery thread alike; what it raises goes to sys.unraisablehook.
// Not noexcept: at interpreter exit CPython ends a thread that asks for the
// lock back by unwinding it (pthread_exit), which must pass through here.
void notifyCallable(PyObject *callable, uint8_t position, uint8_t wave);

} // namespace taktomat
