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
#include <errno.h>
#include <internal/pycore_ceval.h>
#include <internal/pycore_interp.h>
#include <internal/pycore_pystate.h>
#include <internal/pycore_runtime.h>
#include <pthread.h>
#include <stdio.h>
#include <time.h>

// Audio threads inside a take of theirs (a count: one per engine's thread).
static int gAudioHolders = 0;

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

// Through the library's own reader of _PyRuntime: never a thread state's
// interpreter, which finalisation frees.
static int finalizing(void) { return _Py_IsFinalizing(); }

// take_gil from _ready on, both mutexes ours, the lock free and finalisation
// not begun (it is begun only by a holder of the lock). Only our own thread
// states are passed, all of the main interpreter.
static void finish_take(PyThreadState *tstate, struct _gil_runtime_state *gil, int audio) {
    PyInterpreterState *interp = _PyRuntime.interpreters.main;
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
        _PyEval_SignalAsyncExc(interp);
    }
    if (audio) {
        __atomic_add_fetch(&gAudioHolders, 1, __ATOMIC_RELAXED);
    }
    pthread_mutex_unlock(&gil->mutex);
    // PyEval_RestoreThread, after its take_gil.
    _PyThreadState_Swap(&_PyRuntime.gilstate, tstate);
}

int taktomat_try_take_interpreter_lock(PyThreadState *tstate, int audio) {
    // take_gil's first _PyThreadState_MustExit: during finalisation tstate
    // may be freed already; it is not touched before the look under the mutex.
    if (finalizing()) {
        return 0;
    }
    struct _gil_runtime_state *gil = &_PyRuntime.ceval.gil;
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
        finish_take(tstate, gil, audio);
        return 1;
    }
    return 0;
}

// ceval.c SET_GIL_DROP_REQUEST, gil->mutex held: never while an audio thread
// holds the lock (its release would wait in drop_gil for the switch). Audio
// threads count themselves in under that mutex.
static int ask_for_drop(void) {
    if (__atomic_load_n(&gAudioHolders, __ATOMIC_RELAXED) != 0) {
        return 0;
    }
    PyInterpreterState *interp = _PyRuntime.interpreters.main;
    _Py_atomic_store_relaxed(&interp->ceval.gil_drop_request, 1);
    _Py_atomic_store_relaxed(&interp->ceval.eval_breaker, 1);
    return 1;
}

static struct timespec monotonic_after(unsigned long usec) {
    // PyCOND_TIMEDWAIT: the condition runs on the monotonic clock.
    struct timespec at;
    clock_gettime(CLOCK_MONOTONIC, &at);
    at.tv_sec += (time_t) (usec / 1000000);
    at.tv_nsec += (long) (usec % 1000000) * 1000;
    if (at.tv_nsec >= 1000000000) {
        at.tv_sec += 1;
        at.tv_nsec -= 1000000000;
    }
    return at;
}

static int passed(const struct timespec *at) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > at->tv_sec || (now.tv_sec == at->tv_sec && now.tv_nsec >= at->tv_nsec);
}

// After asking: about 20 ms at the default interval, measured best on one
// CPU and on two (one interval is far worse on one, twenty no better).
enum { kIntervalsInPlace = 4 };

static unsigned long switch_interval(const struct _gil_runtime_state *gil) {
    return gil->interval >= 1 ? gil->interval : 1;
}

int taktomat_take_interpreter_lock_waiting(PyThreadState *tstate, int (*wanted)(void)) {
    if (finalizing()) {
        return 0;
    }
    const int err = errno;
    struct _gil_runtime_state *gil = &_PyRuntime.ceval.gil;
    pthread_mutex_lock(&gil->mutex);
    int asked = 0, given_up = 0;
    // take_gil asks after a whole interval with no switch, its interval begun
    // anew at every wake-up. For this thread that rule starves: a switch
    // between two other threads restarts its interval, and each wait that
    // times out puts it behind every waiter that is still queued, so a
    // release's hand-off reaches the others first. Its interval runs from its
    // own start of waiting instead; once it has asked, it waits in place for
    // a few intervals, keeping its turn for the next hand-off. (Asking again
    // at every interval re-queues it each time: on one CPU beats then waited
    // over a second.)
    struct timespec ask_at = monotonic_after(switch_interval(gil));
    while (_Py_atomic_load_relaxed(&gil->locked)) {
        const int r = pthread_cond_timedwait(&gil->cond, &gil->mutex, &ask_at);
        if (r != 0 && r != ETIMEDOUT) {
            Py_FatalError("PyCOND_WAIT(gil->cond) failed");
        }
        // Given up only where take_gil exits, or when no longer wanted and
        // nothing asked: a request made is followed by its take (gh-96387).
        if (finalizing()) {
            break;
        }
        if (!asked && !wanted()) {
            given_up = 1;
            break;
        }
        if (passed(&ask_at)) {
            if (_Py_atomic_load_relaxed(&gil->locked) && wanted()) {
                asked = ask_for_drop() || asked;
            }
            ask_at = monotonic_after(switch_interval(gil) * (asked ? kIntervalsInPlace : 1));
        }
    }
    // Free, and its mutex ours: finalisation cannot begin before we let go.
    if (given_up || _Py_atomic_load_relaxed(&gil->locked) || finalizing()) {
        pthread_mutex_unlock(&gil->mutex);
        // As take_gil on its way out: no holder left waiting in drop_gil.
        if (asked) {
            reset_drop_request(_PyRuntime.interpreters.main);
        }
        errno = err;
        return 0;
    }
    pthread_mutex_lock(&gil->switch_mutex);
    finish_take(tstate, gil, 0);
    errno = err;
    return 1;
}

void taktomat_audio_let_go(void) { __atomic_sub_fetch(&gAudioHolders, 1, __ATOMIC_RELAXED); }

int taktomat_audio_holders(void) { return __atomic_load_n(&gAudioHolders, __ATOMIC_SEQ_CST); }

void taktomat_forget_lock_takes_after_fork(void) {
    __atomic_store_n(&gAudioHolders, 0, __ATOMIC_RELAXED);
}

// Interpreter lock held, at import. Each look below has the library itself
// change a field, then reads it where the build says it is: a word that is
// not the field (zero, say) does not change with it.

// A take by another thread state counts a switch and names it the holder.
static int holder_switch_counted(PyInterpreterState *interp) {
    struct _gil_runtime_state *gil = &_PyRuntime.ceval.gil;
    PyThreadState *other = PyThreadState_New(interp);
    if (other == NULL) {
        return 0;
    }
    const unsigned long before = gil->switch_number;
    PyThreadState *self = PyEval_SaveThread();
    PyEval_RestoreThread(other);
    const int counted = gil->switch_number != before
                        && (PyThreadState *) _Py_atomic_load_relaxed(&gil->last_holder) == other;
    PyEval_SaveThread();
    PyEval_RestoreThread(self);
    PyThreadState_Clear(other);
    PyThreadState_Delete(other);
    return counted;
}

// PyThreadState_SetAsyncExc on this thread, then withdrawn before any Python
// runs to see it.
static int async_exc_seen(PyThreadState *self, PyInterpreterState *interp) {
    const unsigned long id = PyThread_get_thread_ident();
    if (self->async_exc != NULL) {
        return 1; // someone's own, on its way: not ours to touch
    }
    if (PyThreadState_SetAsyncExc(id, PyExc_RuntimeError) != 1) {
        PyThreadState_SetAsyncExc(id, NULL);
        return 1; // another state of this thread's id: nothing to look at
    }
    const int seen = self->async_exc == PyExc_RuntimeError && interp->ceval.pending.async_exc
                     && _Py_atomic_load_relaxed(&interp->ceval.eval_breaker);
    PyThreadState_SetAsyncExc(id, NULL);
    if (self->async_exc != NULL) {
        return 0;
    }
    // ceval.c UNSIGNAL_ASYNC_EXC, which the evaluation loop would have done.
    interp->ceval.pending.async_exc = 0;
    compute_eval_breaker(interp);
    return seen;
}

static int no_call(void *arg) {
    (void) arg;
    return 0;
}

// A pending call raises calls_to_do (and the breaker, on the main thread),
// until the evaluation loop runs it, soon after import.
static int pending_call_seen(PyInterpreterState *interp) {
    if (Py_AddPendingCall(&no_call, NULL) != 0) {
        return 1; // the queue is full: nothing to look at
    }
    return _Py_atomic_load_relaxed(&interp->ceval.pending.calls_to_do) == 1
           && (!_PyOS_IsMainThread() || _Py_atomic_load_relaxed(&interp->ceval.eval_breaker));
}

// The collector's switch, turned both ways and put back.
static int collector_enabled_seen(PyInterpreterState *interp) {
    const int was = PyGC_Enable();
    const int on = interp->gc.enabled == 1 && interp->gc.collecting == 0;
    PyGC_Disable();
    const int off = interp->gc.enabled == 0;
    if (was) {
        PyGC_Enable();
    }
    return on && off;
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
    } else if (_PyRuntime.main_thread == 0
               || (PyThread_get_thread_ident() == _PyRuntime.main_thread)
                      != (_PyOS_IsMainThread() != 0)) {
        field = "the main thread";
    } else if (!holder_switch_counted(interp)) {
        field = "the interpreter lock's switch count";
    } else if (!async_exc_seen(self, interp)) {
        field = "the asynchronous exception";
    } else if (!pending_call_seen(interp)) {
        field = "the pending calls";
    } else if (!collector_enabled_seen(interp)) {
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
