#include "portaudio_call.h"

#include <condition_variable>
#include <mutex>
#include <new>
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
    std::function<void()> whenBack;
    bool done = false;             // mutex
    bool abandoned = false;        // mutex
    PaError result = pa::kNoError; // mutex, once done

    void run() {
        const PaError answer = call();
        std::function<void(PaError)> late;
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
            result = answer;
            if (abandoned) {
                late = std::move(ifAbandoned);
            }
        }
        cameBack.notify_all();
        if (whenBack) {
            whenBack();
        }
        if (late) {
            late(answer);
        }
    }
};

namespace {
// One thread kept waiting for the next call, so that a stop is handed over
// in a wake-up rather than a thread's making; more are made while it is busy
// (or lost inside a call that never returns).
struct Worker {
    std::mutex mutex;
    std::condition_variable wake;
    std::shared_ptr<PortAudioCall::State> job; // mutex
};

// Never destroyed: a call that comes back late hands its thread in here.
std::mutex &gPoolMutex = *new std::mutex();
std::shared_ptr<Worker> &gIdle = *new std::shared_ptr<Worker>(); // gPoolMutex

void work(const std::shared_ptr<Worker> &self) {
    for (;;) {
        std::shared_ptr<PortAudioCall::State> job;
        {
            std::unique_lock<std::mutex> lock(self->mutex);
            self->wake.wait(lock, [&] { return self->job != nullptr; });
            job = std::move(self->job);
        }
        job->run();
        std::lock_guard<std::mutex> pool(gPoolMutex);
        if (gIdle) {
            return; // one waiting thread is enough
        }
        gIdle = self;
    }
}
} // namespace

std::shared_ptr<PortAudioCall> PortAudioCall::begin(std::function<PaError()> call,
                                                    std::function<void(PaError)> ifAbandoned,
                                                    std::function<void()> whenBack) {
    auto state = std::make_shared<State>();
    state->call = std::move(call);
    state->ifAbandoned = std::move(ifAbandoned);
    state->whenBack = std::move(whenBack);
    std::shared_ptr<Worker> worker;
    {
        std::lock_guard<std::mutex> pool(gPoolMutex);
        worker = std::move(gIdle);
    }
    try {
        if (!worker) {
            worker = std::make_shared<Worker>();
            std::thread([worker] { work(worker); }).detach();
        }
        {
            std::lock_guard<std::mutex> lock(worker->mutex);
            worker->job = state;
        }
        worker->wake.notify_one();
    } catch (const std::system_error &) {
        // No thread to be had: made here, unbounded, as it always was before.
        state->run();
    }
    return std::make_shared<PortAudioCall>(state);
}

void resetPortAudioCallsAfterFork() noexcept {
    new (&gPoolMutex) std::mutex();
    new (&gIdle) std::shared_ptr<Worker>(); // the parent's thread is not here
}

bool PortAudioCall::waitFor(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->cameBack.wait_for(lock, limit, [this] { return state_->done; });
}

PaError PortAudioCall::result() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->done ? state_->result : kNoAnswer;
}

bool PortAudioCall::abandonUnlessBack() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->done) {
        state_->abandoned = true;
    }
    return state_->abandoned;
}

PaError callWithinBound(std::function<PaError()> call,
                        std::chrono::milliseconds bound,
                        std::function<void(PaError)> ifAbandoned) {
    const auto made = PortAudioCall::begin(std::move(call), std::move(ifAbandoned));
    if (made->waitFor(bound)) {
        return made->result();
    }
    return made->abandonUnlessBack() ? kNoAnswer : made->result();
}

} // namespace taktomat
