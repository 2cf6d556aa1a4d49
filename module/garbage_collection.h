#pragma once

#include <Python.h>

namespace taktomat {

// Lets the collector see the engine's reference to its callable, so that an
// owner whose bound method is the callable does not keep both alive forever.
void enableGarbageCollection(PyHeapTypeObject *heapType);

} // namespace taktomat
