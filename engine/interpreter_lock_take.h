#pragma once

#include <Python.h>

#ifdef __cplusplus
extern "C" {
#endif

// Takes the interpreter lock for tstate if that can be done without waiting:
// CPython 3.11's own take_gil and PyEval_RestoreThread, step for step, with
// each mutex tried instead of waited for. 0, with nothing touched, when a
// mutex is busy, the lock is held or the interpreter is finalising. Let go of
// it with PyEval_SaveThread, as of any lock taken the usual way. An audio
// thread passes audio = 1: from then until taktomat_audio_let_go() no drop
// request of ours is made, which its release would have to wait out.
int taktomat_try_take_interpreter_lock(PyThreadState *tstate, int audio);

// Audio thread, after PyEval_SaveThread: the take above is over.
void taktomat_audio_let_go(void);

// How many audio threads are between a take and their let-go: inside a
// callable, or waiting inside one for the lock it let go of.
int taktomat_audio_holders(void);

// Takes the interpreter lock for tstate (the delivery thread's, which is not
// real time) as take_gil does: it waits on the lock's condition, so that a
// release's forced switch can hand the lock to it, and asks the holder to let
// go once it has waited a whole switch interval, counted from its own start
// of waiting (switches among other threads do not start it again), never
// while an audio thread holds it, nor once wanted() says no. 1 when taken; 0
// when the interpreter is finalising (a request of its withdrawn, as take_gil
// does on its way out), or when wanted() said no before anything was asked,
// even if the lock was free by then.
int taktomat_take_interpreter_lock_waiting(PyThreadState *tstate, int (*wanted)(void));

// In a forked child, on its only thread: the parent's audio threads, counted
// in the moment after they let go, are not there.
void taktomat_forget_lock_takes_after_fork(void);

// Module import, interpreter lock held: NULL when this interpreter's private
// runtime state is laid out as the one this module was built against, else
// why not, in words for an ImportError.
const char *taktomat_interpreter_layout_problem(void);

#ifdef __cplusplus
}
#endif
