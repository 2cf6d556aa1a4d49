#include "portaudio_session.h"

#include "jack_liveness.h"

#include <new>
#include <portaudio.h>

namespace taktomat {

namespace {
std::mutex gPortAudioMutex;
bool gSessionLeft = false;   // some initialisation stays counted for good
int gInitialisations = 0;    // ours, outstanding
bool gParentSession = false; // in a forked child: the parent's session is in PortAudio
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
    --gInitialisations;
    Pa_Terminate();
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
