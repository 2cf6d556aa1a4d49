// The interpreter lock's "locked" flag lives in the runtime's private state,
// readable only through CPython's internal headers, whose layout is that of
// one patch release: the import checks it (interpreter_lock_take.c).
#define Py_BUILD_CORE 1
#include "interpreter_lock_peek.h"

#include <Python.h>
#include <internal/pycore_interp.h>
#include <internal/pycore_runtime.h>

int taktomat_interpreter_lock_taken(void) {
    // -1 while the lock has not been made: as good as taken.
    return _Py_atomic_load_relaxed(&_PyRuntime.ceval.gil.locked) != 0;
}

// Not a peek as the above: it reads this thread's interpreter, so the caller
// needs a current thread state (the delivery thread, holding the lock).
int taktomat_collection_under_way(void) { return PyInterpreterState_Get()->gc.collecting != 0; }
