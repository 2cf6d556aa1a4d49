#include "beat_delivery.h"

#include "allowed_cpus.h"
#include "beat_call.h"
#include "engine_list.h"
#include "interpreter_lock_peek.h"
#include "interpreter_lock_take.h"
#include "notification_gate.h"
#include "taktomat_base.h"

#include <Python.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <pthread.h>
#include <semaphore.h>
#include <thread>

namespace taktomat {

namespace {

sem_t gWake;
std::atomic<bool> gWakePosted{false};
std::atomic<bool> gStarted{false}; // set under the interpreter lock
bool gStarting = false;            // interpreter lock held
__thread bool tInsideCallable __attribute__((tls_model("initial-exec"))) = false;
std::atomic<int> gInterpreterUse{0}; // the thread asks for, or holds, the lock
bool gSemaphoresMade = false;        // interpreter lock held
// Bumped at exit: a thread of an earlier interpreter (an embedding program
// may finalise and start again) leaves, its state freed with that interpreter.
std::atomic<unsigned> gGeneration{0};

int stillWanted() { return notificationsAllowed() ? 1 : 0; }

// The lock, for this thread's state, waited for as a Python thread waits for
// it; false only when the interpreter is finalising, or notifications are
// blocked before anything was asked.
bool takeLock(PyThreadState *state) {
    return taktomat_take_interpreter_lock_waiting(state, &stillWanted) != 0;
}

// Interpreter lock held: hands over the oldest waiting beat of an engine.
// False when there is none.
bool deliverOne() {
    const TaktomatBase *engine = nullptr;
    PendingBeat beat{};
    PyObject *callable = nullptr; // no destructor: see notifyCallable
    forEachListedEngine([&](TaktomatBase *candidate) {
        if (engine != nullptr || candidate->pendingBeats.empty()) {
            return;
        }
        // Marked before the queue can look empty, so that the audio thread
        // never calls a later beat while this one is under way. The audio
        // thread drops the oldest when the queue is full: the pop may find none.
        candidate->delivering.store(true, std::memory_order_seq_cst);
        if (!candidate->pendingBeats.pop(beat)) {
            candidate->delivering.store(false, std::memory_order_release);
            return;
        }
        engine = candidate;
        // The callable of the click's own time, or none: one set since then
        // never sees it, and neither does one dropped by destroyAudio.
        if (candidate->visualCallback.generation() == beat.callable) {
            callable = candidate->visualCallback.acquire();
        }
        if (callable == nullptr) {
            candidate->delivering.store(false, std::memory_order_release);
        }
    });
    if (engine == nullptr) {
        return false;
    }
    if (callable != nullptr) {
        notifyCallable(callable, beat.position, beat.wave);
        Py_DECREF(callable);
        // The engine may be gone by now: only a listed one is touched.
        withListedEngine(engine, [](TaktomatBase *listed) {
            listed->delivering.store(false, std::memory_order_release);
        });
    }
    return true;
}

bool anyBeatPending() {
    bool pending = false;
    forEachListedEngine(
        [&pending](TaktomatBase *engine) { pending = pending || !engine->pendingBeats.empty(); });
    return pending;
}

sem_t gStateMade;

// Not noexcept, nor anything it calls on the way to a callable: at
// interpreter exit CPython ends a thread that asks for the lock back by
// unwinding it, which a noexcept frame or a swallowing catch would abort.
void deliveryLoop(PyInterpreterState *interpreter) {
    // Made on this thread, so that it is this thread's own state: a callable
    // that (through a C extension) asks for the lock again gets it back.
    PyThreadState *state = PyThreadState_New(interpreter);
    const unsigned generation = gGeneration.load(std::memory_order_seq_cst);
    sem_post(&gStateMade);
    tInsideCallable = true; // every callable this thread runs
    for (;;) {
        while (sem_wait(&gWake) != 0 && errno == EINTR) {
        }
        if (gGeneration.load(std::memory_order_seq_cst) != generation) {
            sem_post(&gWake); // the wake-up may have been the next thread's
            return;
        }
        gWakePosted.store(false, std::memory_order_seq_cst);
        lookAtAllowedCpus(); // off the audio thread, which reads the answer
        gInterpreterUse.fetch_add(1, std::memory_order_seq_cst);
        // Against the exit hook's block-then-look, all four in one order
        // (seq_cst, as is the gate): one of the two sees the other.
        if (state != nullptr && notificationsAllowed() && takeLock(state)) {
            // Never inside a collection, which lets go of the lock while it
            // frees: what it is clearing must not be called. It ends soon.
            bool held = true;
            while (held && taktomat_collection_under_way()) {
                PyEval_SaveThread();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                held = takeLock(state);
            }
            if (held) {
                while (notificationsAllowed() && deliverOne()) {
                    if (taktomat_collection_under_way()) {
                        break; // another thread's collection let go of the lock meanwhile
                    }
                }
                // Looked at again under the lock: a collection that ended since
                // the break, or beats that came meanwhile, must not wait for a
                // wake-up the audio thread already gave.
                const bool more = notificationsAllowed() && anyBeatPending();
                PyEval_SaveThread();
                if (more && !gWakePosted.exchange(true, std::memory_order_seq_cst)) {
                    sem_post(&gWake);
                }
            }
        }
        gInterpreterUse.fetch_sub(1, std::memory_order_seq_cst);
    }
}

void *deliveryMain(void *interpreter) {
    deliveryLoop(static_cast<PyInterpreterState *>(interpreter));
    return nullptr;
}

} // namespace

void startBeatDelivery() noexcept {
    lookAtAllowedCpus();
    // The lock is let go below: another caller must not start a second thread.
    // Nor one once the exit hook has let the last go.
    if (gStarting || gStarted.load(std::memory_order_relaxed) || !notificationsAllowed()) {
        return;
    }
    gStarting = true;
    struct Done {
        ~Done() { gStarting = false; }
    } done;
    // Made once: a thread of an earlier interpreter may still be waiting on them.
    if (!gSemaphoresMade) {
        if (sem_init(&gWake, 0, 0) != 0 || sem_init(&gStateMade, 0, 0) != 0) {
            return;
        }
        gSemaphoresMade = true;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const bool made = pthread_create(&thread, &attr, &deliveryMain, PyInterpreterState_Get()) == 0;
    pthread_attr_destroy(&attr);
    if (!made) {
        return; // no thread: beats wait, and past the bound are dropped
    }
    // Its thread state exists before this returns, as any other thread's would
    // after threading.Thread.start(); making one needs no interpreter lock.
    PyThreadState *self = PyEval_SaveThread();
    while (sem_wait(&gStateMade) != 0 && errno == EINTR) {
    }
    PyEval_RestoreThread(self);
    gStarted.store(true, std::memory_order_seq_cst);
    // A beat deferred before this found the thread not started and did not wake it.
    wakeBeatDelivery();
}

bool onDeliveryThread() noexcept { return tInsideCallable; }

void wakeBeatDelivery() noexcept {
    if (!gStarted.load(std::memory_order_seq_cst)) {
        return;
    }
    // One post per round of delivery: a system call only on this, the busy, path.
    if (!gWakePosted.exchange(true, std::memory_order_seq_cst)) {
        sem_post(&gWake);
    }
}

void stopBeatDeliveryForExit() {
    if (!gStarted.load(std::memory_order_relaxed)) {
        return;
    }
    // Notifications are blocked: once the thread is out of the interpreter it
    // does not ask for the lock again. Let go of the lock so that it can get out.
    PyThreadState *self = PyEval_SaveThread();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (gInterpreterUse.load(std::memory_order_seq_cst) != 0
           && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    PyEval_RestoreThread(self);
    // Its state goes with this interpreter: a later one makes its own thread.
    gGeneration.fetch_add(1, std::memory_order_seq_cst);
    gStarted.store(false, std::memory_order_seq_cst);
    sem_post(&gWake);
}

void resetBeatDeliveryAfterFork() noexcept {
    for (TaktomatBase *engine : enginesAfterFork()) {
        engine->pendingBeats.clear();
        engine->delivering.store(false, std::memory_order_relaxed);
    }
    // The thread is made again once Python runs (restartBeatDeliveryAfterFork).
    gStarted.store(false, std::memory_order_relaxed);
    gStarting = false;
    gSemaphoresMade = false; // no thread waits on them in the child
    gWakePosted.store(false, std::memory_order_relaxed);
    gInterpreterUse.store(0, std::memory_order_relaxed);
}

void restartBeatDeliveryAfterFork() noexcept {
    bool armed = false;
    forEachListedEngine(
        [&armed](TaktomatBase *engine) { armed = armed || engine->visualCallback.armed(); });
    if (armed) {
        startBeatDelivery();
    }
}

} // namespace taktomat
