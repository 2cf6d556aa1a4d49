#include "../../engine/engine_list.h"
#include "../portaudio/portaudio_gateway.h"
#include "../process/interpreter_lock.h"
#include "../process/process_hooks.h"
#include "../process/stderr_mute.h"
#include "../watcher/stream_watcher.h"
#include "taktomat_pa.h"

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace pa = taktomat::pa;
using taktomat::InterpreterLockRelease;
using taktomat::kNoAnswer;
using taktomat::writeErrorLine;

namespace {
// The longest a method holds an engine.
constexpr auto kExitWaitForMethod = pa::kInitializeAudioBound;
} // namespace

// The four audio methods, and what destruction and the exit hook share.

TaktomatPA::TaktomatPA() { taktomat::listEngine(this); }

TaktomatPA::~TaktomatPA() { letGo(); }

void TaktomatPA::letGo() {
    taktomat::unlistEngine(this);
    visualCallback.clear(); // no notification from here on
    shutDownAudio();
}

void TaktomatPA::initializeAudio(bool debug) {
    debugEnabled.store(debug, std::memory_order_relaxed);
    if (taktomat::exiting()) {
        // The exit hook has closed every stream; none is opened after it.
        sayExitingOnce("PortAudio error: ");
        return;
    }
    InterpreterLockRelease unlocked;
    std::lock_guard<std::mutex> lock(controlMutex);
    // A second initialisation replaces the stream and this engine's PortAudio
    // session rather than leaking them; a lost one is said and let go first.
    checkOutputLocked();
    closeStreamLocked();
    terminateLocked();
    streamState.forget();

    // Its device scan prints to standard error. Muted with the interpreter
    // lock held, so that no other Python thread writes there, or forks,
    // meanwhile: for the scan's time, and never past its bound.
    const std::string refused = pa::startSession([&](const std::function<void()> &initialise) {
        if (debug) {
            initialise();
            return;
        }
        unlocked.withLockHeld([&initialise] {
            taktomat::StderrMute quiet;
            initialise();
        });
    });
    if (!refused.empty()) {
        writeErrorLine("PortAudio error: ", refused.c_str());
        return;
    }
    portAudioInitialised = true;

    taktomat::StreamLink *const link = streamState.prepareOpen(this);
    const pa::Opened opened
        = pa::openOutput(sampleRate, framesPerBuffer, &TaktomatPA::PAAudioCallback, link);
    if (opened.error == kNoAnswer) {
        // Whatever it opens may call in: into a cut link. No Pa_Terminate of
        // ours closes it under PortAudio's feet.
        streamState.abandon();
        portAudioInitialised = false;
        writeErrorLine("PortAudio error opening stream: ",
                       ("PortAudio did not return from it within "
                        + std::to_string(pa::kOpenBound.count()) + " ms")
                           .c_str());
        return;
    }
    if (opened.error != pa::kNoError) {
        streamState.openFailed();
        writeErrorLine("PortAudio error opening stream: ", pa::errorText(opened.error));
        return;
    }
    streamState.open(opened);
    // A start renders until the device's buffer is full, whether or not the
    // device then takes anything: that many blocks, with room to spare, say
    // nothing of a device that plays.
    fillBlocks.store(static_cast<uint32_t>(
                         std::ceil(2.0 * opened.outputLatency * sampleRate / framesPerBuffer)),
                     std::memory_order_relaxed);
    debugPrint("PORTAUDIO używa backendu audio: ", opened.hostName.c_str());
}

void TaktomatPA::destroyAudio() {
    visualCallback.clear(); // first, so that no notification follows
    shutDownAudio();        // running goes with the stream
    debugPrint("PORTAUDIO backend destroyed");
}

void TaktomatPA::startMetronome() {
    InterpreterLockRelease unlocked;
    std::lock_guard<std::mutex> lock(controlMutex);
    const bool usable = checkOutputLocked();
    if (running.load(std::memory_order_relaxed)) {
        debugPrint("Metronome already started");
        return;
    }
    if (!usable) {
        writeErrorLine("PortAudio error starting stream: ",
                       "the audio output was lost; initializeAudio opens it again");
        return;
    }
    if (taktomat::exiting()) {
        sayExitingOnce("PortAudio error starting stream: ");
        return;
    }
    if (!streamState.live()) {
        writeErrorLine("PortAudio error starting stream: ", pa::errorText(pa::kBadStreamPtr));
        return;
    }
    // The renderer resets its own position, pattern index and buffer at the
    // start of its first block, so no field is written under its feet.
    restartRequested.store(true, std::memory_order_release);
    stopRequested.store(false, std::memory_order_release);
    noteStartLocked();
    const PaError startError = streamCallLocked(pa::StreamOp::start);
    if (startError == kNoAnswer) {
        // Found lost by this very start: said, and why it did not start.
        loseOutputLocked(kNoAnswer);
        writeErrorLine("PortAudio error starting stream: ",
                       "the audio output was lost; initializeAudio opens it again");
        return;
    }
    if (startError != pa::kNoError) {
        writeErrorLine("PortAudio error starting stream: ", pa::errorText(startError));
        return;
    }
    restartedByWatcher = false;
    streamState.start();
    taktomat::watchStartedStream();
    debugPrint("Metronome started with BPM: ", bpm.load(std::memory_order_relaxed));
}

void TaktomatPA::stopMetronome() {
    // The renderer falls silent now, the click in progress too, and stays so
    // until the next start, whenever the stop itself lands.
    stopRequested.store(true, std::memory_order_release);
    silenceRequested.store(true, std::memory_order_release);
    InterpreterLockRelease unlocked;
    std::lock_guard<std::mutex> lock(controlMutex);
    checkOutputLocked();
    bool wasActive = false;
    PaError stopError = pa::kNoError;
    if (streamState.live()) {
        const PaError active = streamCallLocked(pa::StreamOp::isActive);
        if (active == kNoAnswer) {
            stopError = kNoAnswer;
        } else if (active != 0) {
            // A stopped sound server never lets a stop return: bounded, as
            // every call on a stream is.
            stopError = haltStreamLocked();
            wasActive = true;
        }
    }
    if (stopError == kNoAnswer) {
        loseOutputLocked(kNoAnswer); // left by the call that did not come back
        return;
    }
    streamState.stop();
    if (wasActive) {
        debugPrint("Metronome stopped");
    }
}

void TaktomatPA::shutDownAudio() {
    InterpreterLockRelease unlocked;
    std::lock_guard<std::mutex> lock(controlMutex);
    shutDownLocked();
}

void TaktomatPA::shutDownAudioAtExit() {
    InterpreterLockRelease unlocked;
    // Another thread's method returns within its bounds; one that does not
    // is inside PortAudio for good, and its stream with it.
    // Looked at every millisecond rather than a timed lock, which the thread
    // checker cannot follow.
    const auto deadline = std::chrono::steady_clock::now() + kExitWaitForMethod;
    while (!controlMutex.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            exitLeftToPortAudio.store(true, std::memory_order_relaxed);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard<std::mutex> lock(controlMutex, std::adopt_lock);
    shutDownLocked();
}

void TaktomatPA::shutDownLocked() {
    if (streamState.fromParent()) {
        streamState.forget(); // let go for good: no need to say so
    }
    checkOutputLocked();
    closeStreamLocked();
    terminateLocked();
    streamState.forget();
}
