#include "after_fork.h"

#include "../engine/audio_thread_state.h"
#include "../engine/beat_delivery.h"
#include "../engine/engine_list.h"
#include "../engine/interpreter_lock_take.h"
#include "engine_registry.h"
#include "interpreter_lock.h"
#include "portaudio_call.h"
#include "portaudio_session.h"
#include "stderr_redirect.h"
#include "stream_watcher.h"
#include "taktomat_pa.h"

#include <pthread.h>

namespace taktomat {

namespace {
// Runs in the child inside fork(), on the one thread it has, before Python
// runs again. The parent's other threads are gone: a lock one of them held
// stays held for good unless it is made anew here.
void childAfterFork() {
    remakeEngineListAfterFork();
    taktomat_forget_lock_takes_after_fork();
    forgetAudioThreadStatesAfterFork();
    resetBeatDeliveryAfterFork();
    resetLockReleasesAfterFork();
    resetStreamWatcherAfterFork();
    restoreStderrAfterFork();
    resetPortAudioCallsAfterFork();
    forgetParentSessionAfterFork();
    forEachStreamEngineAfterFork([](TaktomatPA *engine) { engine->forgetParentAudioAfterFork(); });
}
} // namespace

void installForkHandler() {
    static const bool installed = pthread_atfork(nullptr, nullptr, &childAfterFork) == 0;
    (void) installed;
}

} // namespace taktomat
