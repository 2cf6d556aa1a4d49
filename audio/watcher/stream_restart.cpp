#include "../portaudio/portaudio_gateway.h"
#include "../process/process_hooks.h"
#include "../stream/taktomat_pa.h"
#include "stream_watcher.h"

#include <algorithm>
#include <memory>

namespace pa = taktomat::pa;
using taktomat::kNoAnswer;

// The watcher's restart of a stalled stream. ALSA's alone (PipeWire's and
// PulseAudio's plugins included): there a start prepares the device, which is
// what brings one back that was suspended while the machine slept. JACK's
// host waits for its server in every call, so a stalled one is left to
// itself, as a lost one is.

namespace {
// How long the watcher waits for its restart with the engine's lock held; a
// restart still out then is waited for by the next audio method.
constexpr std::chrono::milliseconds kWatcherWait{300};
} // namespace

void TaktomatPA::noteStartLocked() {
    blocksAtStart.store(blocksRendered.load(std::memory_order_relaxed), std::memory_order_relaxed);
    startSerial.store(taktomat::nextStartSerial(), std::memory_order_release);
}

void TaktomatPA::recoverStalledLocked() {
    if (restartInFlight) {
        settleRestartLocked(std::chrono::milliseconds(0));
        return;
    }
    if (streamState.phase() != taktomat::StreamPhase::started || !streamState.onAlsa()
        || taktomat::exiting()) {
        return;
    }
    // Every call of the restart holds PortAudio's turn until it is back or
    // past its bound, whoever waits for it meanwhile.
    const PaError active = streamCallLocked(pa::StreamOp::isActive);
    if (active == kNoAnswer) {
        loseOutputLocked(kNoAnswer);
        return;
    }
    if (active == 0) {
        // PortAudio ended it itself: lost, and said now rather than at the
        // next audio method.
        loseOutputLocked(releaseStreamLocked(true));
        return;
    }
    const uint64_t blocks = blocksRendered.load(std::memory_order_relaxed);
    if (restartedByWatcher && !playedPastFill(blocks)) {
        // Started again and still nothing past the device's first fill:
        // this output takes no samples (a sound server whose buffer is set
        // smaller than a period, say). Trying on would only spin; it is
        // lost, and said so once.
        if (releaseStreamLocked(true) == kNoAnswer) {
            loseOutputLocked(kNoAnswer); // what the user then needs to know
            return;
        }
        streamState.lose("the audio output was lost (it takes no samples)");
        return;
    }
    restartedByWatcher = true;
    noteStartLocked();
    // Two calls, each back before the next: the stream's thread ended and
    // joined, then the start.
    restartInFlight = pa::begin(pa::StreamOp::abort, streamState.ref());
    restartStep = RestartStep::aborting;
    restartPending.store(true, std::memory_order_relaxed);
    settleRestartLocked(kWatcherWait);
}

void TaktomatPA::beginRestartReopenLocked() {
    // A suspended device can refuse to be prepared for a while after the
    // wake, and PortAudio's start into one never returns, its stream never
    // closable again. An open prepares the device too, but fails cleanly:
    // closed and opened again (same device, same link: the old stream calls
    // it no more), the start comes only where the device took the prepare.
    auto into = std::make_shared<pa::Reopening>();
    into->old = streamState.handle();
    reopened = into;
    restartInFlight = pa::beginReopen(into,
                                      streamState.output(),
                                      sampleRate,
                                      framesPerBuffer,
                                      &TaktomatPA::PAAudioCallback,
                                      streamState.link());
}

void TaktomatPA::beginRestartStartLocked() {
    // The pattern starts again at position 1, as at any start.
    restartRequested.store(true, std::memory_order_release);
    restartInFlight = pa::begin(pa::StreamOp::start, streamState.ref());
}

bool TaktomatPA::settleRestartLocked(std::chrono::milliseconds wait) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (restartInFlight) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (!restartInFlight->waitFor(
                std::max(milliseconds(0), duration_cast<milliseconds>(left)))) {
            return false;
        }
        const PaError again = restartInFlight->result();
        if (restartStep == RestartStep::aborting) { // whatever it said, as before a start
            restartStep = RestartStep::reopening;
            beginRestartReopenLocked();
            continue;
        }
        if (restartStep == RestartStep::reopening && reopened->closed) {
            PaStream *const opened = reopened->opened;
            reopened.reset();
            if (again == pa::kNoError) {
                streamState.reopen(opened);
                restartStep = RestartStep::starting;
                beginRestartStartLocked();
                continue;
            }
            restartInFlight.reset();
            restartPending.store(false, std::memory_order_relaxed);
            restartStep = RestartStep::starting;
            streamState.close(); // by the reopening: nothing calls its record
            loseOutputLocked(again);
            return true;
        }
        restartInFlight.reset();
        restartPending.store(false, std::memory_order_relaxed);
        restartStep = RestartStep::starting;
        reopened.reset(); // a close that failed leaves the old stream ours
        if (again != pa::kNoError) {
            const PaError released = releaseStreamLocked(true);
            loseOutputLocked(released == kNoAnswer ? released : again);
            return true;
        }
        debugPrint("Metronome restarted: its audio output had stalled");
    }
    return true;
}

bool TaktomatPA::awaitRestartLocked() {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    // Never came back: lost, as a dead server's stream is. Let go of in
    // PortAudio's turn, before the gateway can finish it.
    const auto letGo = [this] {
        restartInFlight.reset();
        if (restartStep == RestartStep::reopening) {
            reopened.reset(); // the stream closed, or PortAudio's for good; so is what it opens
            // No later initialisation calls in beside it.
            pa::openNeverReturned();
        }
        restartStep = RestartStep::starting;
        restartPending.store(false, std::memory_order_relaxed);
        leaveStreamLocked();
    };
    // Each step waited for in PortAudio's turn, all of them within one bound.
    const auto deadline = std::chrono::steady_clock::now() + pa::kCallBound;
    while (restartInFlight) {
        const auto left = duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!pa::awaitBegun(restartInFlight, std::max(milliseconds(0), left), letGo)) {
            loseOutputLocked(kNoAnswer);
            return false;
        }
        settleRestartLocked(milliseconds(0)); // its result taken; the next step begun
    }
    return true;
}
