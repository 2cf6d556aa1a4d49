#include "../engine/engine_list.h"
#include "engine_registry.h"
#include "interpreter_lock.h"
#include "portaudio_session.h"
#include "stderr_mute.h"
#include "stream_watcher.h"
#include "taktomat_pa.h"

#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

using taktomat::InterpreterLockRelease;
using taktomat::kNoAnswer;
using taktomat::writeErrorLine;

namespace {
// The longest a method holds an engine.
constexpr auto kExitWaitForMethod = taktomat::kInitializeAudioBound;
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
    outputLost = false;

    std::lock_guard<std::mutex> pa(taktomat::portAudioLock());
    if (taktomat::sessionIsParentsJack()) {
        // Its JACK client is the parent's, with the parent's threads and
        // server connection: nothing of it can be used here.
        writeErrorLine("PortAudio error: ",
                       "this process was forked from one using JACK through PortAudio; open the "
                       "audio in a process of its own (multiprocessing's \"spawn\")");
        return;
    }
    if (const char *stuck = taktomat::sessionStuck()) {
        writeErrorLine("PortAudio error: ",
                       (std::string("PortAudio never returned from ") + stuck
                        + "; open the audio in a new process")
                           .c_str());
        return;
    }
    // A stopped sound server never lets it return: made on a thread of its
    // own and waited for up to its bound.
    const auto initialise = [] {
        return taktomat::callWithinBound(
            [] { return Pa_Initialize(); }, {}, taktomat::kInitialiseBound);
    };
    PaError initError = paNoError;
    if (debug) {
        initError = initialise();
    } else {
        // Its device scan prints to standard error. Muted with the lock held,
        // so that no other Python thread writes there, or forks, meanwhile:
        // for the scan's time, and never past its bound.
        unlocked.withLockHeld([&initError, &initialise] {
            taktomat::StderrMute quiet;
            initError = initialise();
        });
    }
    if (initError == kNoAnswer) {
        taktomat::sessionStuckIn("starting its session");
        writeErrorLine("PortAudio error: ",
                       ("PortAudio did not return from its initialisation within "
                        + std::to_string(taktomat::kInitialiseBound.count())
                        + " ms (is the sound server stopped?)")
                           .c_str());
        return;
    }
    if (initError != paNoError) {
        writeErrorLine("PortAudio error: ", Pa_GetErrorText(initError));
        return;
    }
    portAudioInitialised = true;
    taktomat::sessionInitialised();

    PaStream *opened = nullptr;
    const PaDeviceIndex device = outputDevice();
    const PaDeviceInfo *info = device == paNoDevice ? nullptr : Pa_GetDeviceInfo(device);
    PaError openError = paDeviceUnavailable; // what Pa_OpenDefaultStream says without one
    if (info != nullptr) {
        // As Pa_OpenDefaultStream opens its device: its high latency, no flags.
        const PaStreamParameters output{
            device, 1, paFloat32, info->defaultHighOutputLatency, nullptr};
        // Opened into a handle of the call's own: one that comes back late
        // is PortAudio's for good.
        auto into = std::make_shared<PaStream *>(nullptr);
        link = new taktomat::StreamLink(this);
        openError = taktomat::callWithinBound(
            [into, output, made = link, this] {
                return Pa_OpenStream(into.get(),
                                     nullptr,
                                     &output,
                                     sampleRate,
                                     framesPerBuffer,
                                     paNoFlag,
                                     &TaktomatPA::PAAudioCallback,
                                     made);
            },
            {},
            taktomat::kOpenBound);
        if (openError != kNoAnswer) {
            opened = *into;
        }
    }
    if (openError == kNoAnswer) {
        // Whatever it opens may call in: into a cut link. No Pa_Terminate of
        // ours closes it under PortAudio's feet.
        opened = nullptr;
        cutLinkLocked();
        portAudioInitialised = false;
        taktomat::sessionStuckIn("opening a stream");
        writeErrorLine("PortAudio error opening stream: ",
                       ("PortAudio did not return from it within "
                        + std::to_string(taktomat::kOpenBound.count()) + " ms")
                           .c_str());
        return;
    }
    if (openError != paNoError) {
        freeLinkLocked(); // nothing was opened with it
        writeErrorLine("PortAudio error opening stream: ", Pa_GetErrorText(openError));
        return;
    }
    stream = opened;
    openedWith = PaStreamParameters{device, 1, paFloat32, info->defaultHighOutputLatency, nullptr};
    const PaHostApiInfo *host = Pa_GetHostApiInfo(info->hostApi);
    streamOnJack = host != nullptr && host->type == paJACK;
    streamOnAlsa = host != nullptr && host->type == paALSA;
    // A start renders until the device's buffer is full, whether or not the
    // device then takes anything: that many blocks, with room to spare, say
    // nothing of a device that plays.
    const PaStreamInfo *streamInfo = Pa_GetStreamInfo(opened);
    const double latency = streamInfo != nullptr ? streamInfo->outputLatency : 0.0;
    fillBlocks.store(
        static_cast<uint32_t>(std::ceil(2.0 * latency * sampleRate / framesPerBuffer)),
        std::memory_order_relaxed);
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
    if (stream == nullptr) {
        writeErrorLine("PortAudio error starting stream: ", Pa_GetErrorText(paBadStreamPtr));
        return;
    }
    // The renderer resets its own position, pattern index and buffer at the
    // start of its first block, so no field is written under its feet.
    restartRequested.store(true, std::memory_order_release);
    stopRequested.store(false, std::memory_order_release);
    noteStartLocked();
    PaError startError = paNoError;
    {
        std::lock_guard<std::mutex> pa(taktomat::portAudioLock());
        startError = streamCallLocked(&Pa_StartStream, true);
    }
    if (startError == kNoAnswer) {
        // Found lost by this very start: said, and why it did not start.
        outputLost = true;
        reportLoss(kNoAnswer);
        writeErrorLine("PortAudio error starting stream: ",
                       "the audio output was lost; initializeAudio opens it again");
        return;
    }
    if (startError != paNoError) {
        writeErrorLine("PortAudio error starting stream: ", Pa_GetErrorText(startError));
        return;
    }
    restartedByWatcher = false;
    running.store(true, std::memory_order_relaxed);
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
    PaError stopError = paNoError;
    if (stream != nullptr) {
        std::lock_guard<std::mutex> pa(taktomat::portAudioLock());
        if (Pa_IsStreamActive(stream) != 0) {
            // A stopped sound server never lets a stop return: bounded, as
            // every call on a stream is.
            stopError = haltStreamLocked();
            wasActive = true;
        }
    }
    running.store(false, std::memory_order_relaxed);
    if (stopError == kNoAnswer) {
        outputLost = true;
        reportLoss(kNoAnswer);
        return;
    }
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
            streamLeftToPortAudio.store(true, std::memory_order_relaxed);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard<std::mutex> lock(controlMutex, std::adopt_lock);
    shutDownLocked();
}

void TaktomatPA::shutDownLocked() {
    parentStreamLeft = false; // let go for good: no need to say so
    checkOutputLocked();
    closeStreamLocked();
    terminateLocked();
    outputLost = false;
}
