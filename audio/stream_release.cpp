#include "jack_server.h"
#include "portaudio_call.h"
#include "portaudio_session.h"
#include "taktomat_pa.h"

using taktomat::kNoAnswer;

#include <functional>
#include <memory>
#include <mutex>

// How a stream is let go: stopped and closed where PortAudio can do it, left
// where it cannot (its JACK server died, or PortAudio never came back).

bool TaktomatPA::streamServerGoneLocked() const {
    return streamOnJack && !taktomat::jackClientAlive();
}

void TaktomatPA::leaveStreamLocked() {
    // Every PortAudio call on it would wait or assert, and so would
    // Pa_Terminate, which closes the streams still open: the session stays
    // too. One stream per loss, one session in all.
    stream = nullptr;
    cutLinkLocked();
    running.store(false, std::memory_order_relaxed);
    if (portAudioInitialised) {
        portAudioInitialised = false; // counted for good
        taktomat::leaveSessionInitialised();
    }
}

std::function<void(PaError)> TaktomatPA::finishWhenBackLocked(PaError (*call)(PaStream *),
                                                              bool starts) const {
    // Back after its bound, its stream left by the engine: finished here, in
    // turn with every other PortAudio call and each call within its bound,
    // so that no stream stays open per loss. A JACK stream is not closed:
    // its server may be gone, and its host would assert.
    PaStream *const target = stream;
    taktomat::StreamLink *const record = link;
    const bool closes = !streamOnJack;
    if (call == &Pa_CloseStream) {
        // The close itself: its handle is gone, and may be the next stream's.
        return [record](PaError late) {
            std::lock_guard<std::mutex> pa(taktomat::portAudioLock());
            if (late == paNoError) {
                delete record;
            }
        };
    }
    return [target, record, starts, closes](PaError late) {
        std::lock_guard<std::mutex> pa(taktomat::portAudioLock());
        // Started after all: nobody controls it any more.
        if (starts && late == paNoError && taktomat::callWithinBound([target] {
                                               return Pa_AbortStream(target);
                                           }) == kNoAnswer) {
            return;
        }
        if (closes && taktomat::callWithinBound([target] {
                          return Pa_CloseStream(target);
                      }) == paNoError) {
            delete record; // PortAudio calls it no more
        }
    };
}

PaError TaktomatPA::streamCallLocked(PaError (*call)(PaStream *), bool starts) {
    PaStream *const target = stream;
    const PaError answer = taktomat::callWithinBound([target, call] { return call(target); },
                                                     finishWhenBackLocked(call, starts));
    if (answer == kNoAnswer) {
        abandonStreamLocked();
    }
    return answer;
}

void TaktomatPA::abandonStreamLocked() {
    // Its callback may yet run one day, into a cut link.
    leaveStreamLocked();
}

void TaktomatPA::cutLinkLocked() {
    if (link == nullptr) {
        return;
    }
    // Kept: a small record per stream PortAudio never gave back.
    if (!link->cut(taktomat::kPortAudioCallBound)) {
        // Still inside a block (a beat callable that does not return): this
        // engine is never freed.
        streamLeftToPortAudio.store(true, std::memory_order_relaxed);
    }
    link = nullptr;
}

void TaktomatPA::freeLinkLocked() {
    delete link; // its stream is closed: PortAudio calls it no more
    link = nullptr;
}

PaError TaktomatPA::releaseStreamLocked(bool abort) {
    if (streamServerGoneLocked()) {
        leaveStreamLocked(); // its process thread is gone with the server
        return paNoError;
    }
    const PaError stopped = abort ? streamCallLocked(&Pa_AbortStream) : haltStreamLocked();
    if (stopped == kNoAnswer) {
        return kNoAnswer;
    }
    if (streamCallLocked(&Pa_CloseStream) == kNoAnswer) {
        return kNoAnswer;
    }
    stream = nullptr; // never hand PortAudio a closed handle
    freeLinkLocked();
    running.store(false, std::memory_order_relaxed);
    return stopped;
}

PaError TaktomatPA::haltStreamLocked() {
    // PortAudio's ALSA host drops the device's buffer on either call; they
    // differ in how its thread is ended. A stop waits for the thread to come
    // round its loop, which on a device that plays nothing (a server that
    // takes no samples) takes 2048 empty polls, seconds; an abort ends it at
    // its next poll.
    return streamCallLocked(streamOnAlsa ? &Pa_AbortStream : &Pa_StopStream);
}

void TaktomatPA::closeStreamLocked() {
    if (stream == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> pa(taktomat::portAudioLock());
    if (releaseStreamLocked(false) == kNoAnswer && !outputLost) {
        outputLost = true;
        reportLoss(kNoAnswer);
    }
}

void TaktomatPA::terminateLocked() {
    if (!portAudioInitialised) {
        return;
    }
    std::lock_guard<std::mutex> pa(taktomat::portAudioLock());
    portAudioInitialised = false;
    taktomat::endInitialisation();
}
