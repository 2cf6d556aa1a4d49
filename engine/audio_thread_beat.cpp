// The audio thread's side of a beat: after the renderer has started a click,
// a look at the callable, a take of the interpreter lock that cannot wait,
// then the call, or the beat handed to the delivery thread.
#include "allowed_cpus.h"
#include "audio_thread_state.h"
#include "beat_call.h"
#include "beat_delivery.h"
#include "interpreter_lock_peek.h"
#include "interpreter_lock_take.h"
#include "notification_gate.h"
#include "spin_hint.h"
#include "taktomat_base.h"

#include <chrono>

namespace {

// A Python thread holds the lock for moments between its waits (a sleep, a
// read, a queue): trying again for a little while keeps such beats on the
// audio thread. A quarter of a block, so that the block itself stays on time.
constexpr auto kTakeFor = std::chrono::microseconds(TaktomatBase::framesPerBuffer * 1000000
                                                    / TaktomatBase::sampleRate / 4);

bool tryTake(PyThreadState *state) noexcept {
    // The flag first: a held lock is not worth its mutex.
    return !taktomat_interpreter_lock_taken() && taktomat_try_take_interpreter_lock(state, 1);
}

// The lock, or false within kTakeFor; never waits on a mutex or a condition.
bool takeLockSoon(PyThreadState *state) noexcept {
    if (tryTake(state)) {
        return true;
    }
    // On one CPU the holder cannot run to let go while this thread looks.
    if (taktomat::onOneCpu()) {
        return false;
    }
    // steady_clock is read in user space (vDSO): no system call here either.
    const auto until = std::chrono::steady_clock::now() + kTakeFor;
    do {
        spinHint();
        if (tryTake(state)) {
            return true;
        }
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

void letGo() noexcept {
    // The ordinary release (drop_gil): it waits only when a drop request is
    // set and no other thread has taken the lock since, and none of ours is
    // made while an audio thread holds it.
    PyEval_SaveThread();
    taktomat_audio_let_go();
}

} // namespace

void TaktomatBase::deferBeat(const taktomat::PendingBeat &beat) noexcept {
    pendingBeats.push(beat);
    taktomat::wakeBeatDelivery();
}

void TaktomatBase::callVisualCallback(uint8_t position, uint8_t wave) noexcept {
    // Unlocked first look: no callable, no interpreter.
    if (!visualCallback.armed() || !taktomat::notificationsAllowed()) {
        return;
    }
    // The callable of this click's time: the beat is for it alone.
    const uint64_t generation = visualCallback.generation();
    // Behind a beat of this engine's still on its way: in line after it.
    if (!pendingBeats.empty() || delivering.load(std::memory_order_acquire)) {
        deferBeat({position, wave, generation});
        return;
    }
    PyThreadState *state = taktomat::audioThreadState();
    if (state == nullptr) {
        return;
    }
    if (!takeLockSoon(state)) {
        deferBeat({position, wave, generation});
        return;
    }
    if (taktomat_collection_under_way()) {
        // The lock came free in the middle of a collection, which lets go of
        // it while it frees: what it is clearing must not be called. Later.
        letGo();
        deferBeat({position, wave, generation});
        return;
    }
    if (!taktomat::notificationsAllowed()) {
        // The exit hook blocked them after the first look: nothing more is
        // called, or finalisation would end this thread inside the call.
        letGo();
        return;
    }
    // Under the lock, where the callable is replaced: one set since the click
    // never sees it, and the one it was for is gone.
    if (visualCallback.generation() == generation) {
        if (PyObject *callable = visualCallback.acquire()) {
            taktomat::notifyCallable(callable, position, wave);
            Py_DECREF(callable);
        }
    }
    letGo();
}
