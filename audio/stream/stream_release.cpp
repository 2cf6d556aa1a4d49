#include "../portaudio/portaudio_gateway.h"
#include "taktomat_pa.h"

#include <string>

namespace pa = taktomat::pa;
using pa::StreamOp;
using taktomat::kNoAnswer;
using taktomat::writeErrorLine;

// How a stream is let go: stopped and closed where PortAudio can do it, left
// where it cannot (its JACK server died, or PortAudio never came back).

bool TaktomatPA::streamServerGoneLocked() const {
    return streamState.onJack() && !pa::jackClientAlive();
}

void TaktomatPA::leaveStreamLocked() {
    // Every PortAudio call on it would wait or assert, and so would
    // Pa_Terminate, which closes the streams still open: the session stays
    // too, one per loss, until a late call closes the stream after all.
    taktomat::StreamLink *const record = streamState.link();
    if (portAudioInitialised) {
        portAudioInitialised = false; // counted, and ended with the stream
        pa::leaveSession(record);
    }
    streamState.abandon();
}

PaError TaktomatPA::streamCallLocked(StreamOp op) {
    // Where it does not come back, the stream is let go of before the
    // gateway can finish it: its record is then the gateway's.
    return pa::call(op, streamState.ref(), [this] { leaveStreamLocked(); });
}

PaError TaktomatPA::releaseStreamLocked(bool abort) {
    if (streamServerGoneLocked()) {
        leaveStreamLocked(); // its process thread is gone with the server
        return pa::kNoError;
    }
    const PaError stopped = abort ? streamCallLocked(StreamOp::abort) : haltStreamLocked();
    if (stopped == kNoAnswer) {
        return kNoAnswer;
    }
    if (streamCallLocked(StreamOp::close) == kNoAnswer) {
        return kNoAnswer;
    }
    streamState.close();
    return stopped;
}

PaError TaktomatPA::haltStreamLocked() {
    // PortAudio's ALSA host drops the device's buffer on either call; they
    // differ in how its thread is ended. A stop waits for the thread to come
    // round its loop, which on a device that plays nothing (a server that
    // takes no samples) takes 2048 empty polls, seconds; an abort ends it at
    // its next poll.
    return streamCallLocked(streamState.onAlsa() ? StreamOp::abort : StreamOp::stop);
}

void TaktomatPA::closeStreamLocked() {
    if (!streamState.live()) {
        return;
    }
    if (releaseStreamLocked(false) == kNoAnswer) {
        loseOutputLocked(kNoAnswer);
    }
}

void TaktomatPA::terminateLocked() {
    if (!portAudioInitialised) {
        return;
    }
    portAudioInitialised = false;
    pa::endSession();
}

// A lost output noticed, and the lines said of it.

bool TaktomatPA::checkOutputLocked() {
    if (streamState.fromParent()) {
        streamState.lose("the audio output was lost (it stays with the process this one was "
                         "forked from)");
        return false;
    }
    if (restartInFlight && !awaitRestartLocked()) {
        return false;
    }
    if (!streamState.live()) {
        return !streamState.lost();
    }
    // The renderer never ends a stream itself: a started stream that is no
    // longer active was ended by its device or server. A stopped one on JACK
    // shows nothing, so its server is asked.
    const bool started = streamState.phase() == taktomat::StreamPhase::started;
    const PaError active = started ? streamCallLocked(pa::StreamOp::isActive) : 1;
    if (active == kNoAnswer) {
        loseOutputLocked(kNoAnswer); // left by the call that did not come back
        return false;
    }
    const bool ended = started && active == 0;
    if (!ended && (started || !streamServerGoneLocked())) {
        return true;
    }
    PaError why = pa::kNoError;
    if (streamState.onJack()) {
        leaveStreamLocked(); // a JACK stream ends only with its server
    } else {
        why = releaseStreamLocked(true); // abort: draining a gone device could wait
    }
    loseOutputLocked(why);
    return false;
}

void TaktomatPA::loseOutputLocked(PaError why) {
    // "PortAudio error: the audio output was lost", with PortAudio's own words
    // for why where it has them.
    std::string text = "the audio output was lost";
    const std::string host = why == pa::kUnanticipatedHostError ? pa::hostErrorText() : "";
    if (why == kNoAnswer) {
        text += " (PortAudio did not return from it within "
                + std::to_string(pa::kCallBound.count()) + " ms)";
    } else if (!host.empty()) {
        text += " (" + host + ")";
    } else if (why != pa::kNoError) {
        text += std::string(" (") + pa::errorText(why) + ")";
    }
    streamState.lose(text);
}

void TaktomatPA::sayExitingOnce(const char *prefix) {
    // Once per engine: a thread may keep trying while the program ends.
    if (!exitReported) {
        exitReported = true;
        writeErrorLine(prefix, "the interpreter is shutting down");
    }
}
