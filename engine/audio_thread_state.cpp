#include "audio_thread_state.h"

#include "notification_gate.h"

#include <Python.h>
#include <atomic>
#include <new>
#include <pthread.h>

namespace taktomat {

namespace {

struct KeptState {
    PyThreadState *state;
    KeptState *next; // in the list of ended threads
};

PyInterpreterState *gInterpreter = nullptr;
pthread_key_t gThreadEnd;
std::atomic<KeptState *> gEnded{nullptr};

// Initial-exec: a dynamic TLS model would malloc this thread's block at its
// first access, on the audio thread.
__thread KeptState *tKept __attribute__((tls_model("initial-exec"))) = nullptr;

// Runs on the ending thread. Its record of "this thread's state" dies with it,
// so the state can now be freed from any thread that holds the lock.
void threadEnded(void *value) {
    auto *kept = static_cast<KeptState *>(value);
    KeptState *head = gEnded.load(std::memory_order_relaxed);
    do {
        kept->next = head;
    } while (!gEnded.compare_exchange_weak(
        head, kept, std::memory_order_release, std::memory_order_relaxed));
}

} // namespace

void prepareAudioThreadStates() {
    gInterpreter = PyInterpreterState_Get();
    static const bool keyMade = pthread_key_create(&gThreadEnd, threadEnded) == 0;
    (void) keyMade;
}

PyThreadState *audioThreadState() noexcept {
    if (KeptState *kept = tKept) {
        return kept->state;
    }
    // Someone else's state for this thread (another extension keeping one):
    // use it for this call, never keep or free it.
    if (PyThreadState *theirs = PyGILState_GetThisThreadState()) {
        return theirs;
    }
    // The first notification on this thread: the one time it allocates.
    auto *kept = new (std::nothrow) KeptState{nullptr, nullptr};
    if (kept == nullptr) {
        return nullptr;
    }
    // Registers itself as this thread's state, so that PyGILState_Check()
    // holds in the callable and a nested PyGILState_Ensure reuses it.
    kept->state = PyThreadState_New(gInterpreter);
    if (kept->state == nullptr) {
        delete kept;
        return nullptr;
    }
    tKept = kept;
    pthread_setspecific(gThreadEnd, kept);
    return kept->state;
}

void releaseEndedThreadStates() noexcept {
    if (gEnded.load(std::memory_order_relaxed) == nullptr || interpreterFinalizing()) {
        return; // at exit the interpreter frees every state itself
    }
    KeptState *kept = gEnded.exchange(nullptr, std::memory_order_acquire);
    while (kept != nullptr) {
        KeptState *next = kept->next;
        PyThreadState_Clear(kept->state);
        PyThreadState_Delete(kept->state);
        delete kept;
        kept = next;
    }
}

void forgetAudioThreadStatesAfterFork() noexcept {
    gEnded.store(nullptr, std::memory_order_relaxed); // their records leak, a few bytes
}

} // namespace taktomat
