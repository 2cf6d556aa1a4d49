#include "portaudio_session.h"
#include "taktomat_pa.h"

using taktomat::writeErrorLine;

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
