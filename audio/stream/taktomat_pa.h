#pragma once

#include "../../engine/taktomat_base.h"
#include "../portaudio/portaudio_gateway.h"
#include "stream_state.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

// The engine with its PortAudio stream.
//
// The four audio methods and destruction are called with the interpreter lock
// held, release it before they take controlMutex and before any PortAudio call
// that can wait for the audio thread (which may itself be waiting for the lock
// in a beat notification). The audio thread never takes controlMutex.
class TaktomatPA : public TaktomatBase {
public:
    TaktomatPA();
    ~TaktomatPA();
    TaktomatPA(const TaktomatPA &) = delete;
    TaktomatPA &operator=(const TaktomatPA &) = delete;

    void initializeAudio(bool debug);
    void destroyAudio();
    void startMetronome();
    void stopMetronome();

    static int PAAudioCallback(const void *input,
                               void *output,
                               unsigned long frameCount,
                               const PaStreamCallbackTimeInfo *timeInfo,
                               PaStreamCallbackFlags statusFlags,
                               void *userData) noexcept;

    // Stops and closes the stream and ends this engine's PortAudio use; for
    // destroyAudio, destruction and the exit hook.
    void shutDownAudio();
    // The same for the exit hook, which waits for another thread's method
    // only so long: an engine it cannot have is left to PortAudio.
    void shutDownAudioAtExit();
    // Out of the registry, no notification, the audio shut down: what
    // deletion does before it frees the engine.
    void letGo();
    // A callback of a stream let go of was still rendering into the engine
    // past its bound, or the exit hook could not have the engine: never freed.
    bool leftToPortAudio() const noexcept {
        return exitLeftToPortAudio.load(std::memory_order_relaxed) || !streamState.mayFreeEngine();
    }
    PaStream *streamHandle() const noexcept { return streamState.handle(); }

    // True on a thread that is inside one of our stream callbacks.
    static bool onAudioThread() noexcept;

    // Blocks rendered since the engine was made, and whether one is being
    // rendered now (a slow callable is not a stalled device): the watcher's
    // signs of life.
    std::atomic<uint64_t> blocksRendered{0};
    std::atomic<bool> insideBlock{false};
    // Each start (the program's or the watcher's) has a number of its own in
    // the process; blocksAtStart were rendered before it.
    std::atomic<uint64_t> startSerial{0};
    std::atomic<uint64_t> blocksAtStart{0};
    // A start first renders until the device's buffer is full, whether or
    // not the device takes anything: this many blocks at most.
    std::atomic<uint32_t> fillBlocks{0};
    bool playedPastFill(uint64_t blocks) const noexcept {
        return blocks > blocksAtStart.load(std::memory_order_relaxed)
                            + fillBlocks.load(std::memory_order_relaxed);
    }
    // The watcher's restart is still inside PortAudio.
    std::atomic<bool> restartPending{false};
    // The stream watcher: a stalled stream started again, or ended as lost;
    // a restart still out looked at again.
    bool tryLockControl() noexcept { return controlMutex.try_lock(); }
    void unlockControl() noexcept { controlMutex.unlock(); }
    void recoverStalledLocked();

    // In a forked child, on its only thread, before Python runs again: the
    // stream and the PortAudio session are the parent's and are left alone.
    void forgetParentAudioAfterFork() noexcept;

private:
    void renderBlock(float *out) noexcept;
    void startClick() noexcept;
    void copyOut(float *out, uint32_t position, uint32_t count) const noexcept;

    // After the exit hook: "the interpreter is shutting down", once per engine.
    void sayExitingOnce(const char *prefix);
    // Into lost, said once: "PortAudio error: the audio output was lost", and why.
    void loseOutputLocked(PaError why);

    // controlMutex held:
    void closeStreamLocked();
    void terminateLocked();
    // Notices a stream its device or server ended, releases what PortAudio
    // can release of it and says so once. False while the output is lost.
    bool checkOutputLocked();
    bool streamServerGoneLocked() const;
    // Abandoned: left to PortAudio, and the session with it.
    void leaveStreamLocked();
    // A PortAudio call on the stream, for at most its bound; when it does
    // not come back, kNoAnswer and the stream is abandoned: left, never
    // touched again (the gateway finishes it if it ever comes back).
    PaError streamCallLocked(taktomat::pa::StreamOp op);
    // A start, the program's or the watcher's: its number and where it began.
    void noteStartLocked();
    // The watcher's restart, once its stop is back: the stream closed and
    // opened again on the same device; once that is back, the start.
    void beginRestartReopenLocked();
    void beginRestartStartLocked();
    // The watcher's restart, if one is out: its result taken once it is back
    // within `wait` (true), the stream said lost where it failed.
    bool settleRestartLocked(std::chrono::milliseconds wait);
    // An audio method's wait for it: up to its bound, then the stream is
    // abandoned and said lost (false).
    bool awaitRestartLocked();
    // Closes the stream, or leaves it where its JACK server has gone; the
    // stop's or abort's result.
    PaError releaseStreamLocked(bool abort);
    // Stops a started stream without waiting on a device that plays nothing.
    PaError haltStreamLocked();
    // What shutDownAudio does once it has the engine.
    void shutDownLocked();

    std::mutex controlMutex;
    taktomat::StreamState streamState{running}; // controlMutex
    bool portAudioInitialised = false;          // this engine's own Pa_Initialize
    bool exitReported = false;                  // a method after the exit hook said why, once
    // The watcher started the stream again since the last startMetronome.
    bool restartedByWatcher = false;
    std::shared_ptr<taktomat::PortAudioCall> restartInFlight; // the watcher's, still out
    // The watcher's restart, in the order its calls are made.
    enum class RestartStep { aborting, reopening, starting };
    RestartStep restartStep = RestartStep::starting;   // the call that is out
    std::shared_ptr<taktomat::pa::Reopening> reopened; // the reopening's, while it is out
    std::atomic<bool> exitLeftToPortAudio{false};      // the exit hook could not have it
};

namespace taktomat {
// Deletes an engine. On one of our audio threads (the last reference to an
// engine dropped inside a beat callable) it cannot wait for its stream there:
// the callable is dropped at once and the rest is left to a helper thread.
void deleteEngine(TaktomatPA *engine) noexcept;
} // namespace taktomat

// The binding's holder is std::unique_ptr<TaktomatPA>; route its deletion.
template <>
struct std::default_delete<TaktomatPA> {
    void operator()(TaktomatPA *engine) const noexcept { taktomat::deleteEngine(engine); }
};
