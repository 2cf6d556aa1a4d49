#include "garbage_collection.h"

#include "../audio/stream/taktomat_pa.h"
#include "engine_ref.h"

namespace taktomat {

namespace {

int traverseEngine(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (auto *engine = constructedEngine<TaktomatPA>(self)) {
        return engine->visualCallback.traverse(visit, arg);
    }
    return 0;
}

int clearEngine(PyObject *self) {
    // Under the interpreter lock, which a notification holds for its whole
    // length: the audio thread never sees the callable go mid-call.
    if (auto *engine = constructedEngine<TaktomatPA>(self)) {
        engine->visualCallback.clear();
    }
    return 0;
}

} // namespace

void enableGarbageCollection(PyHeapTypeObject *heapType) {
    auto *type = &heapType->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = traverseEngine;
    type->tp_clear = clearEngine;
}

} // namespace taktomat
