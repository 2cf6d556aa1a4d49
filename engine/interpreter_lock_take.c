// The interpreter lock's own state lives in CPython's private runtime structs,
// readable only through its internal headers, laid out for one patch release:
// the import checks that the running interpreter is that release and that the
// fields read here are where the build expects them.
//
// Each step below is CPython 3.11's own (Python/ceval_gil.h take_gil, the
// inline helpers of Python/ceval.c it calls, PyEval_RestoreThread); only the
// waits differ: a mutex that is busy, or a lock that is held, is a "no".
#define Py_BUILD_CORE 1
#include "interpreter_lock_take.h"

#include "spin_hint.h"

#include <Python.h>
#include <internal/pycore_ceval.h>
#include <internal/pycore_interp.h>
#include <internal/pycore_pystate.h>
#include <internal/pycore_runtime.h>
#include <pthread.h>
#include <stdio.h>

// Audio threads inside a take of theirs (a count: one per engine's thread).
static int gAudioHolders = 0;
// The drop request was made by us and no take has followed it yet.
static int gDropRequested = 0;

// ceval.c COMPUTE_EVAL_BREAKER: what the holding thread must break for.
static void compute_eval_breaker(PyInterpreterState *interp) {
    struct _ceval_runtime_state *ceval = &interp->runtime->ceval;
    struct _ceval_state *ceval2 = &interp->ceval;
    _Py_atomic_store_relaxed(&ceval2->eval_breaker,
                             _Py_atomic_load_relaxed(&ceval2->gil_drop_request)
                                 | (_Py_atomic_load_relaxed(&ceval->signals_pending)
                                    && _Py_ThreadCanHandleSignals(interp))
                                 | (_Py_atomic_load_relaxed(&ceval2->pending.calls_to_do)
                                    && _Py_ThreadCanHandlePendingCalls())
                                 | ceval2->pending.async_exc);
}

// ceval.c RESET_GIL_DROP_REQUEST.
static void reset_drop_request(PyInterpreterState *interp) {
    _Py_atomic_store_relaxed(&interp->ceval.gil_drop_request, 0);
    compute_eval_breaker(interp);
}

// With the lock free and its mutex ours, switch_mutex can be held only by
// the thread that just let go, in drop_gil, from its look at the drop request
// to its wait on switch_cond: a few instructions that need no other lock.
// That is exactly when a drop request is answered, and a take that gave up
// there would leave the lock to whoever waits in take_gil; so it looks again,
// a few microseconds at most.
static int try_switch_mutex(struct _gil_runtime_state *gil) {
    for (int tries = 0; tries < 256; ++tries) {
        if (pthread_mutex_trylock(&gil->switch_mutex) == 0) {
            return 1;
        }
        spinHint();
    }
    return 0;
}

static int finalizing(void) { return _PyRuntimeState_GetFinalizing(&_PyRuntime) != NULL; }

int taktomat_try_take_interpreter_lock(PyThreadState *tstate, int audio) {
    // take_gil's first _PyThreadState_MustExit: during finalisation tstate's
    // interpreter may be freed already; nothing of it is read.
    if (finalizing()) {
        return 0;
    }
    PyInterpreterState *interp = tstate->interp;
    struct _gil_runtime_state *gil = &interp->runtime->ceval.gil;
    if (!_Py_atomic_load_relaxed(&gil->locked) && pthread_mutex_trylock(&gil->mutex) == 0) {
        // Looked at again under the mutex: finalisation is begun only by a
        // holder of the lock, so with it free this answer holds until we let go.
        if (_Py_atomic_load_relaxed(&gil->locked) || finalizing()) {
            pthread_mutex_unlock(&gil->mutex);
            return 0;
        }
        // take_gil's _ready: switch_mutex before last_holder (see drop_gil).
        if (!try_switch_mutex(gil)) {
            pthread_mutex_unlock(&gil->mutex);
            return 0;
        }
        _Py_atomic_store_relaxed(&gil->locked, 1);
        if (tstate != (PyThreadState *) _Py_atomic_load_relaxed(&gil->last_holder)) {
            _Py_atomic_store_relaxed(&gil->last_holder, (uintptr_t) tstate);
            ++gil->switch_number;
        }
        // A holder waiting in drop_gil for a switch: this was one.
        if (pthread_cond_signal(&gil->switch_cond) != 0) {
            Py_FatalError("PyCOND_SIGNAL(gil->switch_cond) failed");
        }
        pthread_mutex_unlock(&gil->switch_mutex);
        if (_Py_atomic_load_relaxed(&interp->ceval.gil_drop_request)) {
            reset_drop_request(interp);
        } else {
            compute_eval_breaker(interp);
        }
        if (tstate->async_exc != NULL) {
            _PyEval_SignalAsyncExc(tstate->interp);
        }
        // A drop request of ours is answered: whoever takes next resets it.
        __atomic_store_n(&gDropRequested, 0, __ATOMIC_RELAXED);
        if (audio) {
            __atomic_add_fetch(&gAudioHolders, 1, __ATOMIC_RELAXED);
        }
        pthread_mutex_unlock(&gil->mutex);
        // PyEval_RestoreThread, after its take_gil.
        _PyThreadState_Swap(&tstate->interp->runtime->gilstate, tstate);
        return 1;
    }
    return 0;
}

void taktomat_audio_let_go(void) { __atomic_sub_fetch(&gAudioHolders, 1, __ATOMIC_RELAXED); }

int taktomat_audio_holders(void) { return __atomic_load_n(&gAudioHolders, __ATOMIC_SEQ_CST); }

int taktomat_request_interpreter_lock_drop(void) {
    struct _gil_runtime_state *gil = &_PyRuntime.ceval.gil;
    PyInterpreterState *interp = _PyRuntime.interpreters.main;
    if (finalizing() || pthread_mutex_trylock(&gil->mutex) != 0) {
        return 0;
    }
    // Read under the mutex, which every take holds while it counts itself in:
    // an audio thread that holds the lock is never asked (its release would
    // wait in drop_gil for the switch).
    int asked = 0;
    if (_Py_atomic_load_relaxed(&gil->locked)
        && __atomic_load_n(&gAudioHolders, __ATOMIC_RELAXED) == 0) {
        // ceval.c SET_GIL_DROP_REQUEST.
        _Py_atomic_store_relaxed(&interp->ceval.gil_drop_request, 1);
        _Py_atomic_store_relaxed(&interp->ceval.eval_breaker, 1);
        __atomic_store_n(&gDropRequested, 1, __ATOMIC_RELAXED);
        asked = 1;
    }
    pthread_mutex_unlock(&gil->mutex);
    return asked;
}

void taktomat_withdraw_interpreter_lock_drop(void) {
    if (__atomic_exchange_n(&gDropRequested, 0, __ATOMIC_RELAXED)) {
        reset_drop_request(_PyRuntime.interpreters.main);
    }
}

void taktomat_forget_lock_takes_after_fork(void) {
    __atomic_store_n(&gAudioHolders, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&gDropRequested, 0, __ATOMIC_RELAXED);
}

const char *taktomat_interpreter_layout_problem(void) {
    static char why[320];
    const unsigned long built = PY_VERSION_HEX >> 8, running = (unsigned long) Py_Version >> 8;
    if (built != running) {
        snprintf(why,
                 sizeof why,
                 "taktomat_pa was built against CPython %lu.%lu.%lu, whose private runtime "
                 "layout it reads, and cannot run on %lu.%lu.%lu; rebuild it for this interpreter",
                 built >> 16,
                 (built >> 8) & 0xff,
                 built & 0xff,
                 running >> 16,
                 (running >> 8) & 0xff,
                 running & 0xff);
        return why;
    }
    // The import holds the lock, on a thread of the main interpreter: each
    // field read elsewhere must say so where the build expects it.
    PyThreadState *self = PyThreadState_Get();
    PyInterpreterState *interp = PyInterpreterState_Get();
    const struct _gil_runtime_state *gil = &_PyRuntime.ceval.gil;
    const char *field = NULL;
    if (self->interp != interp) {
        field = "a thread state's interpreter";
    } else if (_PyRuntime.interpreters.main != interp || interp->runtime != &_PyRuntime) {
        field = "the main interpreter";
    } else if ((PyThreadState *) _Py_atomic_load_relaxed(&_PyRuntime.gilstate.tstate_current)
               != self) {
        field = "the current thread state";
    } else if (_Py_atomic_load_relaxed(&gil->locked) != 1) {
        field = "the interpreter lock's flag";
    } else if ((PyThreadState *) _Py_atomic_load_relaxed(&gil->last_holder) != self) {
        field = "the interpreter lock's holder";
    } else if (gil->interval != _PyEval_GetSwitchInterval()) {
        field = "the switch interval";
    } else if (_PyRuntimeState_GetFinalizing(&_PyRuntime) != NULL) {
        field = "the finalising thread";
    } else if (interp->gc.collecting != 0 && interp->gc.collecting != 1) {
        field = "the collector's state";
    }
    if (field == NULL) {
        return NULL;
    }
    snprintf(why,
             sizeof why,
             "taktomat_pa was built against CPython %lu.%lu.%lu, but this interpreter's private "
             "runtime layout differs from it (%s is not where the build reads it); rebuild it "
             "for this interpreter",
             built >> 16,
             (built >> 8) & 0xff,
             built & 0xff,
             field);
    return why;
}
