#include "portaudio_call.h"
#include "taktomat_pa.h"

#include <string>

using taktomat::kNoAnswer;
using taktomat::writeErrorLine;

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
