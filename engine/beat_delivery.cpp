#include "beat_delivery.h"

#include "beat_notification.h"
#include "interpreter_lock_peek.h"
#include "notification_gate.h"
#include "taktomat_base.h"

#include <Python.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <new>
#include <pthread.h>
#include <semaphore.h>
#include <thread>
#include <vector>

namespace taktomat {

namespace {

// The engines; held only for a moment, never while waiting for the lock.
std::mutex gEnginesMutex;
std::vector<TaktomatBase *> &engines() {
    static auto *list = new std::vector<TaktomatBase *>(); // outlives static destruction
    return *list;
}

sem_t gWake;
std::atomic<bool> gWakePosted{false};
std::atomic<bool> gStarted{false}; // set under the interpreter lock
bool gStarting = false;            // interpreter lock held
__thread bool tInsideCallable __attribute__((tls_model("initial-exec"))) = false;
std::atomic<int> gInterpreterUse{0}; // the thread asks for, or holds, the lock
PyInterpreterState *gInterpreter = nullptr;

// Interpreter lock held: hands over the oldest waiting beat of an engine.
// False when there is none.
bool deliverOne() {
    TaktomatBase *engine = nullptr;
    PendingBeat beat{};
    py::object callable;
    {
        std::lock_guard<std::mutex> lock(gEnginesMutex);
        for (TaktomatBase *candidate : engines()) {
            // Marked before the queue can look empty, so that the audio
            // thread never calls a later beat while this one is under way.
            candidate->delivering.store(true, std::memory_order_seq_cst);
            if (candidate->pendingBeats.pop(beat)) {
                engine = candidate;
                break;
            }
            candidate->delivering.store(false, std::memory_order_release);
        }
        if (engine == nullptr) {
            return false;
        }
        // The callable of the click's own time, or none: one set since then
        // never sees it, and neither does one dropped by destroyAudio.
        if (engine->visualCallback.generation() == beat.callable) {
            callable = engine->visualCallback.get();
        } else {
            engine->delivering.store(false, std::memory_order_release);
        }
    }
    if (callable) {
        notifyCallable(callable, beat.position, beat.wave);
        std::lock_guard<std::mutex> lock(gEnginesMutex);
        // The engine may be gone by now: only a listed one is touched.
        auto &list = engines();
        if (std::find(list.begin(), list.end(), engine) != list.end()) {
            engine->delivering.store(false, std::memory_order_release);
        }
    }
    return true;
}

sem_t gStateMade;

// Not noexcept: at interpreter exit CPython ends a thread that asks for the
// lock by unwinding it, which must not meet a noexcept frame.
void deliveryLoop() {
    // Made on this thread, so that it is this thread's own state: a callable
    // that (through a C extension) asks for the lock again gets it back.
    PyThreadState *state = PyThreadState_New(gInterpreter);
    sem_post(&gStateMade);
    tInsideCallable = true; // every callable this thread runs
    for (;;) {
        while (sem_wait(&gWake) != 0 && errno == EINTR) {
        }
        gWakePosted.store(false, std::memory_order_seq_cst);
        gInterpreterUse.fetch_add(1, std::memory_order_seq_cst);
        // Against the exit hook's block-then-look, all four in one order
        // (seq_cst, as is the gate): one of the two sees the other.
        if (state != nullptr && notificationsAllowed()) {
            PyEval_RestoreThread(state);
            // Never inside a collection, which lets go of the lock while it
            // frees: what it is clearing must not be called. It ends soon.
            while (taktomat_collection_under_way()) {
                PyEval_SaveThread();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                PyEval_RestoreThread(state);
            }
            while (notificationsAllowed() && deliverOne()) {
                if (taktomat_collection_under_way()) {
                    break; // another thread's collection let go of the lock meanwhile
                }
            }
            const bool more = taktomat_collection_under_way();
            PyEval_SaveThread();
            if (more && !gWakePosted.exchange(true, std::memory_order_seq_cst)) {
                sem_post(&gWake);
            }
        }
        gInterpreterUse.fetch_sub(1, std::memory_order_seq_cst);
    }
}

void *deliveryMain(void *) {
    deliveryLoop();
    return nullptr;
}

} // namespace

void addDeliveryEngine(TaktomatBase *engine) {
    std::lock_guard<std::mutex> lock(gEnginesMutex);
    engines().push_back(engine);
}

void removeDeliveryEngine(TaktomatBase *engine) noexcept {
    std::lock_guard<std::mutex> lock(gEnginesMutex);
    auto &list = engines();
    list.erase(std::remove(list.begin(), list.end(), engine), list.end());
}

void startBeatDelivery() noexcept {
    // The lock is let go below: another caller must not start a second thread.
    if (gStarting || gStarted.load(std::memory_order_relaxed)) {
        return;
    }
    gStarting = true;
    struct Done {
        ~Done() { gStarting = false; }
    } done;
    gInterpreter = PyInterpreterState_Get();
    if (sem_init(&gWake, 0, 0) != 0 || sem_init(&gStateMade, 0, 0) != 0) {
        return;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const bool made = pthread_create(&thread, &attr, &deliveryMain, nullptr) == 0;
    pthread_attr_destroy(&attr);
    if (!made) {
        sem_destroy(&gWake); // no thread: beats wait, and past the bound are dropped
        return;
    }
    // Its thread state exists before this returns, as any other thread's would
    // after threading.Thread.start(); making one needs no interpreter lock.
    PyThreadState *self = PyEval_SaveThread();
    while (sem_wait(&gStateMade) != 0 && errno == EINTR) {
    }
    PyEval_RestoreThread(self);
    gStarted.store(true, std::memory_order_release);
}

bool onDeliveryThread() noexcept { return tInsideCallable; }

void wakeBeatDelivery() noexcept {
    if (!gStarted.load(std::memory_order_acquire)) {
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
    // never asks for the lock again. Let go of the lock so that it can get out.
    PyThreadState *self = PyEval_SaveThread();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (gInterpreterUse.load(std::memory_order_seq_cst) != 0
           && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    PyEval_RestoreThread(self);
}

void resetBeatDeliveryAfterFork() noexcept {
    new (&gEnginesMutex) std::mutex();
    for (TaktomatBase *engine : engines()) {
        engine->pendingBeats.clear();
        engine->delivering.store(false, std::memory_order_relaxed);
    }
    gStarted.store(false, std::memory_order_relaxed); // the next setCallback makes one
    gStarting = false;
    gWakePosted.store(false, std::memory_order_relaxed);
    gInterpreterUse.store(0, std::memory_order_relaxed);
}

} // namespace taktomat
