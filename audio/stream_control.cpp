#include "../engine/engine_list.h"
#include "engine_registry.h"
#include "interpreter_lock.h"
#include "jack_liveness.h"
#include "stderr_redirect.h"
#include "stream_watcher.h"
#include "taktomat_pa.h"

#include <mutex>
#include <new>
#include <string>

using taktomat::InterpreterLockRelease;
using taktomat::writeErrorLine;

namespace {
// PortAudio's initialisation and device scans are not thread-safe; engines on
// different Python threads take turns. Never taken by the audio thread.
std::mutex gPortAudioMutex;

// Set once a PortAudio session whose JACK server died was left initialised.
// PortAudio counts initialisations, so from then on no Pa_Terminate ever
// reaches the dead JACK host, and every other one is safe. gPortAudioMutex.
bool gSessionLeft = false;
int gInitialisations = 0; // ours, outstanding; gPortAudioMutex
// In a forked child: PortAudio still holds the parent's session (its count,
// its host APIs, a JACK client whose threads stayed behind). gPortAudioMutex.
bool gParentSession = false;

constexpr const char *kLost = "the audio output was lost";

// "PortAudio error: the audio output was lost", with PortAudio's own words for
// why where it has them.
void reportLoss(PaError why) {
    std::string text = kLost;
    const PaHostErrorInfo *host = Pa_GetLastHostErrorInfo();
    if (why == paUnanticipatedHostError && host != nullptr && host->errorText != nullptr
        && host->errorText[0] != '\0') {
        text += std::string(" (") + host->errorText + ")";
    } else if (why != paNoError) {
        text += std::string(" (") + Pa_GetErrorText(why) + ")";
    }
    writeErrorLine("PortAudio error: ", text.c_str());
}
} // namespace

TaktomatPA::TaktomatPA() { taktomat::listEngine(this); }

TaktomatPA::~TaktomatPA() {
    taktomat::unlistEngine(this);
    visualCallback.clear(); // no notification from here on
    shutDownAudio();
}

bool TaktomatPA::streamServerGoneLocked() const {
    return streamOnJack && !taktomat::jackClientAlive();
}

void TaktomatPA::leaveStreamLocked() {
    // Its process thread is gone with the server and never calls back; every
    // PortAudio call on it would wait or assert, and so would Pa_Terminate,
    // which closes the streams still open: the session stays too. One stream
    // per loss, one session in all.
    stream = nullptr;
    running.store(false, std::memory_order_relaxed);
    if (portAudioInitialised) {
        portAudioInitialised = false; // counted in gInitialisations for good
        gSessionLeft = true;
    }
}

PaError TaktomatPA::releaseStreamLocked(bool abort) {
    if (streamServerGoneLocked()) {
        leaveStreamLocked();
        return paNoError;
    }
    const PaError stopped = abort ? Pa_AbortStream(stream) : haltStreamLocked();
    Pa_CloseStream(stream);
    stream = nullptr; // never hand PortAudio a closed handle
    running.store(false, std::memory_order_relaxed);
    return stopped;
}

PaError TaktomatPA::haltStreamLocked() {
    // PortAudio's ALSA host drops the device's buffer on either call; they
    // differ in how its thread is ended. A stop waits for the thread to come
    // round its loop, which on a device that plays nothing (a server that
    // takes no samples) takes 2048 empty polls, seconds; an abort ends it at
    // its next poll.
    return streamOnAlsa ? Pa_AbortStream(stream) : Pa_StopStream(stream);
}

PaDeviceIndex TaktomatPA::outputDevice() {
    // PortAudio's default output, save one case. ALSA's own default
    // ("default") unusable, that is whatever other ALSA device answered its
    // scan: with the ALSA plugins package its "jack" PCM, a JACK client of its
    // own that connects to ports a PipeWire graph (pw-jack) does not have, and
    // plays nothing. Where a JACK server answered PortAudio too, its own host
    // is the output.
    const PaDeviceIndex fallback = Pa_GetDefaultOutputDevice();
    const PaDeviceInfo *device = fallback == paNoDevice ? nullptr : Pa_GetDeviceInfo(fallback);
    const PaHostApiInfo *host = device == nullptr ? nullptr : Pa_GetHostApiInfo(device->hostApi);
    if (host == nullptr || host->type != paALSA || device->name == nullptr
        || std::string(device->name) == "default") {
        return fallback;
    }
    const PaHostApiIndex jackHost = Pa_HostApiTypeIdToHostApiIndex(paJACK);
    const PaHostApiInfo *jack = jackHost < 0 ? nullptr : Pa_GetHostApiInfo(jackHost);
    return jack == nullptr || jack->defaultOutputDevice == paNoDevice ? fallback
                                                                      : jack->defaultOutputDevice;
}

void TaktomatPA::closeStreamLocked() {
    if (stream == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> pa(gPortAudioMutex);
    releaseStreamLocked(false);
}

void TaktomatPA::terminateLocked() {
    if (!portAudioInitialised) {
        return;
    }
    std::lock_guard<std::mutex> pa(gPortAudioMutex);
    portAudioInitialised = false;
    if (!gSessionLeft && !taktomat::jackClientAlive()) {
        gSessionLeft = true; // its JACK host would assert in Pa_Terminate
        return;
    }
    --gInitialisations;
    Pa_Terminate();
}

void TaktomatPA::forgetParentSessionAfterFork() noexcept {
    new (&gPortAudioMutex) std::mutex();
    // The parent's count stays in PortAudio for good, so that no Pa_Terminate
    // of ours closes the parent's streams (that waits on their locks).
    if (gInitialisations > 0 || gSessionLeft) {
        gParentSession = true;
        gSessionLeft = true;
    }
    gInitialisations = 0;
}

void TaktomatPA::forgetParentAudioAfterFork() noexcept {
    new (&controlMutex) std::mutex();
    parentStreamLeft = stream != nullptr;
    stream = nullptr;
    portAudioInitialised = false;
    running.store(false, std::memory_order_relaxed);
}

bool TaktomatPA::checkOutputLocked() {
    if (parentStreamLeft) {
        parentStreamLeft = false;
        outputLost = true;
        writeErrorLine("PortAudio error: ",
                       "the audio output was lost (it stays with the process this one was "
                       "forked from)");
        return false;
    }
    if (stream == nullptr) {
        return !outputLost;
    }
    std::lock_guard<std::mutex> pa(gPortAudioMutex);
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

void TaktomatPA::recoverStalledLocked() {
    // ALSA's alone (PipeWire's and PulseAudio's plugins included): there a
    // start prepares the device. JACK's host waits for its server in every
    // call, so a stalled one is left to itself, as a lost one is.
    if (stream == nullptr || !running.load(std::memory_order_relaxed) || !streamOnAlsa
        || taktomat::exiting()) {
        return;
    }
    std::lock_guard<std::mutex> pa(gPortAudioMutex);
    if (Pa_IsStreamActive(stream) == 0) {
        // PortAudio ended it itself: lost, and said now rather than at the
        // next audio method.
        outputLost = true;
        reportLoss(releaseStreamLocked(true));
        return;
    }
    const uint64_t blocks = blocksRendered.load(std::memory_order_relaxed);
    if (restartedByWatcher && blocks == blocksAtRestart) {
        // Started again and still not one block: this output takes no samples
        // (a sound server whose buffer is set smaller than a period, say).
        // Trying on would only spin; it is lost, and said so once.
        outputLost = true;
        releaseStreamLocked(true);
        writeErrorLine("PortAudio error: ", "the audio output was lost (it takes no samples)");
        return;
    }
    restartedByWatcher = true;
    blocksAtRestart = blocks;
    // Started again: PortAudio's start prepares the device, which is what
    // brings one back that was suspended while the machine slept. The
    // pattern starts again at position 1, as at any start.
    Pa_AbortStream(stream);
    restartRequested.store(true, std::memory_order_release);
    const PaError again = Pa_StartStream(stream);
    if (again != paNoError) {
        outputLost = true;
        releaseStreamLocked(true);
        reportLoss(again);
        return;
    }
    debugPrint("Metronome restarted: its audio output had stalled");
}

void TaktomatPA::sayExitingOnce(const char *prefix) {
    // Once per engine: a thread may keep trying while the program ends.
    if (!exitReported) {
        exitReported = true;
        writeErrorLine(prefix, "the interpreter is shutting down");
    }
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

    std::lock_guard<std::mutex> pa(gPortAudioMutex);
    if (gParentSession && taktomat::sessionHasJack()) {
        // Its JACK client is the parent's, with the parent's threads and
        // server connection: nothing of it can be used here.
        writeErrorLine("PortAudio error: ",
                       "this process was forked from one using JACK through PortAudio; open the "
                       "audio in a process of its own (multiprocessing's \"spawn\")");
        return;
    }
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
    if (gInitialisations++ == 0) {
        taktomat::noteJackServer(); // a new session: its JACK host, if any, is new
    }

    PaStream *opened = nullptr;
    const PaDeviceIndex device = outputDevice();
    const PaDeviceInfo *info = device == paNoDevice ? nullptr : Pa_GetDeviceInfo(device);
    PaError openError = paDeviceUnavailable; // what Pa_OpenDefaultStream says without one
    if (info != nullptr) {
        // As Pa_OpenDefaultStream opens its device: its high latency, no flags.
        const PaStreamParameters output{
            device, 1, paFloat32, info->defaultHighOutputLatency, nullptr};
        openError = Pa_OpenStream(&opened,
                                  nullptr,
                                  &output,
                                  sampleRate,
                                  framesPerBuffer,
                                  paNoFlag,
                                  &TaktomatPA::PAAudioCallback,
                                  this);
    }
    if (openError != paNoError) {
        writeErrorLine("PortAudio error opening stream: ", Pa_GetErrorText(openError));
        return;
    }
    stream = opened;
    const PaHostApiInfo *host = Pa_GetHostApiInfo(info->hostApi);
    streamOnJack = host != nullptr && host->type == paJACK;
    streamOnAlsa = host != nullptr && host->type == paALSA;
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
    PaError startError = paNoError;
    {
        std::lock_guard<std::mutex> pa(gPortAudioMutex);
        startError = Pa_StartStream(stream);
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
    silenceRequested.store(true, std::memory_order_release); // the click in progress stops now
    InterpreterLockRelease unlocked;
    std::lock_guard<std::mutex> lock(controlMutex);
    checkOutputLocked();
    bool wasActive = false;
    if (stream != nullptr) {
        std::lock_guard<std::mutex> pa(gPortAudioMutex);
        if (Pa_IsStreamActive(stream) != 0) {
            haltStreamLocked();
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
    parentStreamLeft = false; // let go for good: no need to say so
    checkOutputLocked();
    closeStreamLocked();
    terminateLocked();
    outputLost = false;
}
