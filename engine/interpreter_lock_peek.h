#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Whether some thread holds the interpreter lock at this instant: one atomic
// load of the interpreter's own flag, no lock, no system call. A look, not a
// promise: the lock can be taken just after it says free.
int taktomat_interpreter_lock_taken(void);

// Interpreter lock held: whether a collection is under way. The collector
// lets go of the lock while it frees (an engine's teardown does), and the
// objects it is clearing must not be called meanwhile.
int taktomat_collection_under_way(void);

#ifdef __cplusplus
}
#endif
