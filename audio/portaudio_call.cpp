/*
 * Runs a blocking PortAudio call on a detached thread and lets the caller stop waiting for it.
 * Caller and thread share one State, whose mutex settles whether the call came back first or was
 * abandoned first. Only in the second case does the thread hand the late result to ifAbandoned.
 */
#include "portaudio_call.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace taktomat {

// Shared with the thread, which may outlive every wait for it.
struct PortAudioCall::State {
    std::mutex mutex;
    std::condition_variable cameBack;
    std::function<PaError()> call;
    std::function<void(PaError)> ifAbandoned;
    bool done = false;          // mutex
    bool abandoned = false;     // mutex
    PaError result = paNoError; // mutex, once done

    void run() {
        const PaError answer = call();
        std::function<void(PaError)> late;
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
            result = answer;
            // Moved out under the lock but run after it, so a slow clean-up never holds the mutex
            // against result() or waitFor().
            if (abandoned) {
                late = std::move(ifAbandoned);
            }
        }
        cameBack.notify_all();
        // Empty when the call was not abandoned, or when no ifAbandoned was given.
        if (late) {
            late(answer);
        }
    }
};

std::shared_ptr<PortAudioCall> PortAudioCall::begin(std::function<PaError()> call,
                                                    std::function<void(PaError)> ifAbandoned) {
    auto state = std::make_shared<State>();
    state->call = std::move(call);
    state->ifAbandoned = std::move(ifAbandoned);
    try {
        // The lambda's own copy of state keeps it alive however long the call hangs.
        std::thread([state] { state->run(); }).detach();
    } catch (const std::system_error &) {
        // No thread to be had: made here, unbounded, as it always was before.
        state->run();
    }
    return std::make_shared<PortAudioCall>(state);
}

bool PortAudioCall::waitFor(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->cameBack.wait_for(lock, limit, [this] { return state_->done; });
}

PaError PortAudioCall::result() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // kNoAnswer (-1) before the call is back, so it cannot be taken for paNoError (0).
    return state_->done ? state_->result : kNoAnswer;
}

bool PortAudioCall::abandonUnlessBack() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->done) {
        state_->abandoned = true;
    }
    return state_->abandoned;
}

PaError callWithinBound(std::function<PaError()> call, std::function<void(PaError)> ifAbandoned) {
    const auto made = PortAudioCall::begin(std::move(call), std::move(ifAbandoned));
    if (made->waitFor(kPortAudioCallBound)) {
        return made->result();
    }
    // A call back at 1001 ms, just after the wait gave up but before the abandoning, still yields
    // its own result.
    return made->abandonUnlessBack() ? kNoAnswer : made->result();
}

} // namespace taktomat
