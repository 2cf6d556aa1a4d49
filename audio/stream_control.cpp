#include "engine_registry.h"
#include "interpreter_lock.h"
#include "stderr_redirect.h"
#include "taktomat_pa.h"

#include <mutex>

using taktomat::InterpreterLockRelease;
using taktomat::writeErrorLine;

namespace {
// PortAudio's initialisation and device scans are not thread-safe; engines on
// different Python threads take turns. Never taken by the audio thread.
std::mutex gPortAudioMutex;
} // namespace

TaktomatPA::TaktomatPA() { taktomat::registerEngine(this); }

TaktomatPA::~TaktomatPA() {
    taktomat::unregisterEngine(this);
    visualCallback.clear(); // no notification from here on
    shutDownAudio();
}

void TaktomatPA::closeStreamLocked() {
    if (stream == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> pa(gPortAudioMutex);
    Pa_StopStream(stream);
    Pa_CloseStream(stream);
    stream = nullptr; // never hand PortAudio a closed handle
    running.store(false, std::memory_order_relaxed);
}

void TaktomatPA::terminateLocked() {
    if (!portAudioInitialised) {
        return;
    }
    std::lock_guard<std::mutex> pa(gPortAudioMutex);
    Pa_Terminate();
    portAudioInitialised = false;
}

void TaktomatPA::initializeAudio(bool debug) {
    debugEnabled.store(debug, std::memory_order_relaxed);
    if (taktomat::exiting()) {
        // The exit hook has closed every stream; none is opened after it.
        writeErrorLine("PortAudio error: ", "the interpreter is shutting down");
        return;
    }
    InterpreterLockRelease unlocked;
    std::lock_guard<std::mutex> lock(controlMutex);
    // A second initialisation replaces the stream and this engine's PortAudio
    // session rather than leaking them.
    closeStreamLocked();
    terminateLocked();

    std::lock_guard<std::mutex> pa(gPortAudioMutex);
    if (!debug) {
        mute_stderr();
    }
    const PaError initError = Pa_Initialize();
    if (!debug) {
        unmute_stderr();
    }
    if (initError != paNoError) {
        writeErrorLine("PortAudio error: ", Pa_GetErrorText(initError));
        return;
    }
    portAudioInitialised = true;

    PaStream *opened = nullptr;
    const PaError openError = Pa_OpenDefaultStream(
        &opened, 0, 1, paFloat32, sampleRate, framesPerBuffer, &TaktomatPA::PAAudioCallback, this);
    if (openError != paNoError) {
        writeErrorLine("PortAudio error opening stream: ", Pa_GetErrorText(openError));
        return;
    }
    stream = opened;
    const PaHostApiInfo *host = Pa_GetHostApiInfo(Pa_GetDefaultHostApi());
    debugPrint("PORTAUDIO używa backendu audio: ", host && host->name ? host->name : "");
}

void TaktomatPA::destroyAudio() {
    visualCallback.clear(); // first, so that no notification follows
    shutDownAudio();        // running goes with the stream
    debugPrint("PORTAUDIO backend destroyed");
}

void TaktomatPA::startMetronome() {
    InterpreterLockRelease unlocked;
    std::lock_guard<std::mutex> lock(controlMutex);
    if (running.load(std::memory_order_relaxed)) {
        debugPrint("Metronome already started");
        return;
    }
    if (stream == nullptr || taktomat::exiting()) {
        writeErrorLine("PortAudio error starting stream: ", Pa_GetErrorText(paBadStreamPtr));
        return;
    }
    // The renderer resets its own position, pattern index and buffer at the
    // start of its first block, so no field is written under its feet.
    restartRequested.store(true, std::memory_order_release);
    PaError startError = paNoError;
    {
        std::lock_guard<std::mutex> pa(gPortAudioMutex);
        startError = Pa_StartStream(stream);
    }
    if (startError != paNoError) {
        writeErrorLine("PortAudio error starting stream: ", Pa_GetErrorText(startError));
        return;
    }
    running.store(true, std::memory_order_relaxed);
    debugPrint("Metronome started with BPM: ", bpm.load(std::memory_order_relaxed));
}

void TaktomatPA::stopMetronome() {
    silenceRequested.store(true, std::memory_order_release); // the click in progress stops now
    InterpreterLockRelease unlocked;
    std::lock_guard<std::mutex> lock(controlMutex);
    bool wasActive = false;
    if (stream != nullptr) {
        std::lock_guard<std::mutex> pa(gPortAudioMutex);
        if (Pa_IsStreamActive(stream) != 0) {
            Pa_StopStream(stream);
            wasActive = true;
        }
    }
    running.store(false, std::memory_order_relaxed);
    if (wasActive) {
        debugPrint("Metronome stopped");
    }
}

void TaktomatPA::shutDownAudio() {
    InterpreterLockRelease unlocked;
    std::lock_guard<std::mutex> lock(controlMutex);
    closeStreamLocked();
    terminateLocked();
}
