#include "portaudio_call.h"
#include "portaudio_session.h"
#include "taktomat_pa.h"

#include <string>

using taktomat::kNoAnswer;
using taktomat::writeErrorLine;

// A lost output noticed, and the lines said of it.

bool TaktomatPA::checkOutputLocked() {
    if (parentStreamLeft) {
        parentStreamLeft = false;
        outputLost = true;
        writeErrorLine("PortAudio error: ",
                       "the audio output was lost (it stays with the process this one was "
                       "forked from)");
        return false;
    }
    if (restartInFlight && !awaitRestartLocked()) {
        return false;
    }
    if (stream == nullptr) {
        return !outputLost;
    }
    std::lock_guard<std::mutex> pa(taktomat::portAudioLock());
    // The renderer never ends a stream itself: a started stream that is no
    // longer active was ended by its device or server. A stopped one on JACK
    // shows nothing, so its server is asked.
    const bool started = running.load(std::memory_order_relaxed);
    const bool ended = started && Pa_IsStreamActive(stream) == 0;
    if (!ended && (started || !streamServerGoneLocked())) {
        return true;
    }
    outputLost = true;
    PaError why = paNoError;
    if (streamOnJack) {
        leaveStreamLocked(); // a JACK stream ends only with its server
    } else {
        why = releaseStreamLocked(true); // abort: draining a gone device could wait
    }
    reportLoss(why);
    return false;
}

void TaktomatPA::reportLoss(PaError why) {
    // "PortAudio error: the audio output was lost", with PortAudio's own words
    // for why where it has them.
    std::string text = "the audio output was lost";
    const PaHostErrorInfo *host = why == kNoAnswer ? nullptr : Pa_GetLastHostErrorInfo();
    if (why == kNoAnswer) {
        text += " (PortAudio did not return from it within "
                + std::to_string(taktomat::kPortAudioCallBound.count()) + " ms)";
    } else if (why == paUnanticipatedHostError && host != nullptr && host->errorText != nullptr
               && host->errorText[0] != '\0') {
        text += std::string(" (") + host->errorText + ")";
    } else if (why != paNoError) {
        text += std::string(" (") + Pa_GetErrorText(why) + ")";
    }
    writeErrorLine("PortAudio error: ", text.c_str());
}

void TaktomatPA::sayExitingOnce(const char *prefix) {
    // Once per engine: a thread may keep trying while the program ends.
    if (!exitReported) {
        exitReported = true;
        writeErrorLine(prefix, "the interpreter is shutting down");
    }
}
