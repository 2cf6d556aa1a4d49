#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <portaudio.h>

namespace taktomat {

// Some PortAudio calls on a stream never return: ALSA's start, when the
// device refuses to be prepared, ends its callback thread with that thread's
// mutex still locked and then waits to take it. Calls on a stream therefore
// run on a thread of their own, and no audio method waits for one longer than
// kPortAudioCallBound (PortAudio's own wait for a callback thread to start is
// one second; a start slower than that fails in PortAudio anyway).
constexpr std::chrono::milliseconds kPortAudioCallBound{1000};

// PortAudio's initialisation scans every host's devices (about 1.3 s on a
// machine with none); with a sound server stopped it never returns.
constexpr std::chrono::milliseconds kInitialiseBound{5000};
// Opening a stream connects to its server, with the same hazard.
constexpr std::chrono::milliseconds kOpenBound{2000};

// A JACK server's answer to whether PortAudio's client is still its own.
constexpr std::chrono::milliseconds kServerProbeBound{500};

// What the calls add up to: each audio method's longest path on one thread.
// (Another engine's method inside PortAudio meanwhile adds its own time
// there: they take turns.)
// The output looked at: a watcher's restart still out waited for, and where
// it failed, the stream aborted and closed.
constexpr auto kOutputCheckBound = 3 * kPortAudioCallBound;
// A stream let go of (its server asked, stopped, closed), then the session
// (its server asked, ended).
constexpr auto kReleaseBound = 2 * kServerProbeBound + 3 * kPortAudioCallBound;
// Start and stop: the look, then one call (or, after a failed restart, none).
constexpr auto kStartStopBound = kOutputCheckBound;
// destroyAudio: the look where it came back in one call, then the release.
constexpr auto kDestroyBound = kPortAudioCallBound + kReleaseBound;
// initializeAudio: what destroyAudio does, then initialisation, the server
// noted, the stream opened.
constexpr auto kInitializeAudioBound
    = kDestroyBound + kInitialiseBound + kServerProbeBound + kOpenBound;

// What a stream call says when it did not come back within its bound.
constexpr PaError kNoAnswer = -1; // no PortAudio error has this value

class PortAudioCall {
public:
    // Starts call on a thread of its own (here, with no thread to be had).
    // Should the call be abandoned, ifAbandoned gets its result on that
    // thread once it comes back, if it ever does.
    static std::shared_ptr<PortAudioCall> begin(std::function<PaError()> call,
                                                std::function<void(PaError)> ifAbandoned = {});
    // True once it came back, waiting for it up to `limit`.
    bool waitFor(std::chrono::milliseconds limit);
    // Its result, once back.
    PaError result();
    // Never waited for again, unless it is back already (false): whatever it
    // works on must not be touched again.
    bool abandonUnlessBack();

    struct State;
    explicit PortAudioCall(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<State> state_;
};

// In a forked child, on its only thread: the parent's waiting thread is not there.
void resetPortAudioCallsAfterFork() noexcept;

// A call made and waited for up to kPortAudioCallBound: its result, or
// kNoAnswer, and then it is abandoned.
PaError callWithinBound(std::function<PaError()> call,
                        std::function<void(PaError)> ifAbandoned = {},
                        std::chrono::milliseconds bound = kPortAudioCallBound);

} // namespace taktomat
