#include "portaudio_session.h"

#include "../engine/debug_print.h"
#include "jack_server.h"
#include "portaudio_call.h"

#include <new>
#include <portaudio.h>
#include <string>

namespace taktomat {

namespace {
std::mutex gPortAudioMutex;
bool gSessionLeft = false;           // some initialisation stays counted for good
int gInitialisations = 0;            // ours, outstanding
bool gParentSession = false;         // in a forked child: the parent's session is in PortAudio
const char *gSessionStuck = nullptr; // what PortAudio never came back from
} // namespace

std::mutex &portAudioLock() { return gPortAudioMutex; }

void sessionInitialised() {
    if (gInitialisations++ == 0) {
        noteJackServer(); // a new session: its JACK host, if any, is new
    }
}

void leaveSessionInitialised() { gSessionLeft = true; }

void endInitialisation() {
    if (!gSessionLeft && !jackClientAlive()) {
        gSessionLeft = true;
        return;
    }
    // A stopped sound server's host may never let it return (PipeWire's
    // JACK layer waits on its loop): bounded, and then counted for good.
    if (callWithinBound([] { return Pa_Terminate(); }) == kNoAnswer) {
        gSessionLeft = true;
        gSessionStuck = "ending its session";
        writeErrorLine("PortAudio error: ",
                       ("PortAudio did not return from ending its session within "
                        + std::to_string(kPortAudioCallBound.count()) + " ms")
                           .c_str());
        return;
    }
    --gInitialisations;
}

const char *sessionStuck() { return gSessionStuck; }

void sessionStuckIn(const char *what) {
    gSessionLeft = true;
    gSessionStuck = what;
}

bool sessionIsParentsJack() { return gParentSession && sessionHasJack(); }

void forgetParentSessionAfterFork() noexcept {
    new (&gPortAudioMutex) std::mutex();
    // The parent's count stays in PortAudio for good, so that no Pa_Terminate
    // of ours closes the parent's streams (that waits on their locks).
    if (gInitialisations > 0 || gSessionLeft) {
        gParentSession = true;
        gSessionLeft = true;
    }
    gInitialisations = 0;
}

} // namespace taktomat
