#include "portaudio_gateway.h"
#include "taktomat_pa.h"

namespace pa = taktomat::pa;
using pa::StreamOp;
using taktomat::kNoAnswer;

// How a stream is let go: stopped and closed where PortAudio can do it, left
// where it cannot (its JACK server died, or PortAudio never came back).

bool TaktomatPA::streamServerGoneLocked() const {
    return streamState.onJack() && !pa::jackClientAlive();
}

void TaktomatPA::leaveStreamLocked() {
    // Every PortAudio call on it would wait or assert, and so would
    // Pa_Terminate, which closes the streams still open: the session stays
    // too. One stream per loss, one session in all.
    streamState.abandon();
    if (portAudioInitialised) {
        portAudioInitialised = false; // counted for good
        pa::leaveSession();
    }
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
