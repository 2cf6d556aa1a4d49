#include "../../engine/audio_thread_state.h"
#include "../../engine/beat_delivery.h"
#include "../../engine/engine_list.h"
#include "../../engine/interpreter_lock_take.h"
#include "../portaudio/portaudio_gateway.h"
#include "../stream/taktomat_pa.h"
#include "../watcher/stream_watcher.h"
#include "interpreter_lock.h"
#include "process_hooks.h"
#include "stderr_mute.h"

#include <memory>
#include <mutex>
#include <new>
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
    pa::forgetParentPortAudioAfterFork();
    forEachStreamEngineAfterFork([](TaktomatPA *engine) { engine->forgetParentAudioAfterFork(); });
}
} // namespace

void installForkHandler() {
    static const bool installed = pthread_atfork(nullptr, nullptr, &childAfterFork) == 0;
    (void) installed;
}

} // namespace taktomat

// An engine in the child: what the parent's threads held is made anew.
void TaktomatPA::forgetParentAudioAfterFork() noexcept {
    new (&controlMutex) std::mutex();
    // A restart still out is the parent's thread's: its state may be locked.
    new (&restartInFlight) std::shared_ptr<taktomat::PortAudioCall>();
    restartStep = RestartStep::starting;
    restartPending.store(false, std::memory_order_relaxed);
    streamState.inheritAfterFork();
    portAudioInitialised = false;
}
