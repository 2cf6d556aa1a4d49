#include "portaudio_gateway.h"
#include "taktomat_pa.h"

#include <string>

namespace pa = taktomat::pa;
using taktomat::kNoAnswer;
using taktomat::writeErrorLine;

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
