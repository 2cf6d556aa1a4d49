#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

// PortAudio's types as the rest of the module sees them, declared as
// portaudio.h declares them, so that only the gateway includes PortAudio
// itself: the renderer's callback signature and the handles the engine keeps.
// The gateway checks each constant against PortAudio's own.
typedef void PaStream;
typedef int PaError;
typedef unsigned long PaStreamCallbackFlags;
struct PaStreamCallbackTimeInfo;

namespace taktomat::pa {

using Callback = int(const void *input,
                     void *output,
                     unsigned long frameCount,
                     const PaStreamCallbackTimeInfo *timeInfo,
                     PaStreamCallbackFlags statusFlags,
                     void *userData);

constexpr PaError kNoError = 0;
constexpr PaError kBadStreamPtr = -9988;
constexpr PaError kUnanticipatedHostError = -9999;
constexpr int kContinue = 0; // what a callback returns to be called again

// What a call says when it did not come back within its bound.
constexpr PaError kNoAnswer = -1; // no PortAudio error has this value

} // namespace taktomat::pa

namespace taktomat {

// Calls into PortAudio that can block run on a thread of their own, so that
// no wait for one is longer than its bound (the bounds: portaudio_gateway.h).
// A call that did not come back within it is abandoned: whatever it works on
// is PortAudio's for good, and what comes back late is finished by
// ifAbandoned, on the call's thread.
using pa::kNoAnswer;

class PortAudioCall {
public:
    // Starts call on a thread of its own (here, with no thread to be had).
    // Should the call be abandoned, ifAbandoned gets its result on that
    // thread once it comes back, if it ever does.
    // whenBack runs on that thread as soon as it is back, before ifAbandoned.
    static std::shared_ptr<PortAudioCall> begin(std::function<PaError()> call,
                                                std::function<void(PaError)> ifAbandoned = {},
                                                std::function<void()> whenBack = {});
    // True once it came back, waiting for it up to `limit`.
    bool waitFor(std::chrono::milliseconds limit);
    // Its result, once back.
    PaError result();
    // Never waited for again, unless it is back already (false): whatever it
    // works on must not be touched again.
    bool abandonUnlessBack();

    // The number of PortAudio's turn it holds while it is out (0: none).
    uint64_t turn = 0;

    struct State;
    explicit PortAudioCall(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<State> state_;
};

// In a forked child, on its only thread: the parent's waiting thread is not there.
void resetPortAudioCallsAfterFork() noexcept;

// A call made and waited for up to bound: its result, or kNoAnswer, and then
// it is abandoned.
PaError callWithinBound(std::function<PaError()> call,
                        std::chrono::milliseconds bound,
                        std::function<void(PaError)> ifAbandoned = {});

} // namespace taktomat
