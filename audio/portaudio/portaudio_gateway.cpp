#include "portaudio_gateway.h"

#include "../../engine/debug_print.h"
#include "../stream/stream_state.h"
#include "jack_server.h"

#include <condition_variable>
#include <dlfcn.h>
#include <mutex>
#include <new>
#include <portaudio.h>
#include <string>
#include <type_traits>

namespace taktomat::pa {

static_assert(kNoError == paNoError && kBadStreamPtr == paBadStreamPtr
              && kUnanticipatedHostError == paUnanticipatedHostError && kContinue == paContinue);
static_assert(std::is_same_v<Callback, PaStreamCallback>);

namespace {

using Clock = std::chrono::steady_clock;

// PortAudio's turn. Not a mutex: a call begun and not waited for holds it
// from another thread, and gives it back from the thread it ran on.
struct TurnState {
    std::mutex mutex;
    std::condition_variable freed;
    bool held = false;         // mutex
    bool byCall = false;       // mutex: held by a begun call, not a thread
    uint64_t holder = 0;       // mutex: that call's number
    uint64_t calls = 0;        // mutex
    Clock::time_point until{}; // mutex: that call's bound
};
// Never destroyed: a call that comes back late gives it back at exit too.
TurnState &gTurn = *new TurnState();
// Turns this thread holds (a late finish inside a call already in turn).
thread_local int tTurns = 0;

class Turn {
public:
    // takingOver: the number of a begun call whose turn this thread takes
    // over as it is, to wait for that call in turn.
    explicit Turn(uint64_t takingOver = 0) {
        if (tTurns++ > 0) {
            return;
        }
        std::unique_lock<std::mutex> lock(gTurn.mutex);
        for (;;) {
            const bool overTaken
                = gTurn.held && gTurn.byCall && takingOver != 0 && gTurn.holder == takingOver;
            if (!gTurn.held || overTaken) {
                gTurn.held = true;
                gTurn.byCall = false;
                return;
            }
            if (!gTurn.byCall) {
                gTurn.freed.wait(lock); // a thread's few calls, each bounded
                continue;
            }
            const Clock::time_point until = gTurn.until;
            if (Clock::now() >= until) {
                gTurn.held = false; // past its bound: PortAudio's for good
                continue;
            }
            gTurn.freed.wait_until(lock, until);
        }
    }
    ~Turn() {
        if (handed_ || --tTurns > 0) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(gTurn.mutex);
            gTurn.held = false;
        }
        gTurn.freed.notify_all();
    }
    Turn(const Turn &) = delete;
    Turn &operator=(const Turn &) = delete;

    // The turn goes to a call about to begin, for up to `bound`: what it
    // runs on gives it back once it is back (backFrom).
    uint64_t handToCall(std::chrono::milliseconds bound) {
        if (tTurns > 1) {
            return 0; // inside an outer turn of this thread's: kept there
        }
        handed_ = true;
        --tTurns;
        std::lock_guard<std::mutex> lock(gTurn.mutex);
        gTurn.byCall = true;
        gTurn.holder = ++gTurn.calls;
        gTurn.until = Clock::now() + bound;
        return gTurn.holder;
    }
    static void backFrom(uint64_t call) {
        {
            std::lock_guard<std::mutex> lock(gTurn.mutex);
            if (call == 0 || !gTurn.held || !gTurn.byCall || gTurn.holder != call) {
                return;
            }
            gTurn.held = false;
            gTurn.byCall = false;
        }
        gTurn.freed.notify_all();
    }

private:
    bool handed_ = false;
};

// The session: all in turn.
bool gSessionLeft = false;           // some initialisation stays counted for good
int gInitialisations = 0;            // ours, outstanding
bool gParentSession = false;         // in a forked child: the parent's session is in PortAudio
const char *gSessionStuck = nullptr; // what PortAudio has not come back from
int gSessionCallsOut = 0;            // session calls given up on, not back yet

bool sessionHasJack() { return Pa_HostApiTypeIdToHostApiIndex(paJACK) >= 0; }

std::string portAudioClientName() {
    // Looked up: the PortAudio test double has no JACK host.
    void *lib = dlopen("libportaudio.so.2", RTLD_LAZY | RTLD_NOLOAD);
    auto *name = reinterpret_cast<PaError (*)(const char **)>(
        lib != nullptr ? dlsym(lib, "PaJack_GetClientName") : nullptr);
    const char *found = nullptr;
    if (name == nullptr || name(&found) != paNoError || found == nullptr) {
        return "";
    }
    return found;
}

std::string msText(std::chrono::milliseconds bound) { return std::to_string(bound.count()); }

constexpr const char *kStuckStarting = "starting its session";
constexpr const char *kStuckEnding = "ending its session";
constexpr const char *kStuckOpening = "opening a stream";

// A call on the session given up on: said at every later initialisation
// instead of calling in beside it, until it is back (backAfterAll).
void givenUp(const char *what) {
    gSessionLeft = true;
    gSessionStuck = what;
    ++gSessionCallsOut;
}
void backAfterAll() {
    if (gSessionCallsOut > 0 && --gSessionCallsOut == 0) {
        gSessionStuck = nullptr;
    }
}

// PortAudio shut down once, within its bound: one of our initialisations
// (`counted`) or one that came up after it was given up on. One that comes
// back late is counted off then.
void terminateOnce(bool counted) {
    const PaError answer = callWithinBound([] { return Pa_Terminate(); },
                                           kCallBound,
                                           [counted](PaError late) {
                                               Turn turn;
                                               backAfterAll();
                                               if (late == paNoError && counted) {
                                                   --gInitialisations;
                                               }
                                           });
    if (answer == kNoAnswer) {
        // A stopped sound server's host may never let it return (PipeWire's
        // JACK layer waits on its loop).
        givenUp(kStuckEnding);
        writeErrorLine("PortAudio error: ",
                       ("PortAudio did not return from ending its session within "
                        + msText(kCallBound) + " ms")
                           .c_str());
        return;
    }
    if (counted) {
        --gInitialisations;
    }
}

// The device lookups below read the tables PortAudio made at initialisation
// and call no host: in turn, with no bound.
PaDeviceIndex outputDevice() {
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

PaError (*streamCall(StreamOp op))(PaStream *) {
    switch (op) {
        case StreamOp::start:
            return &Pa_StartStream;
        case StreamOp::stop:
            return &Pa_StopStream;
        case StreamOp::abort:
            return &Pa_AbortStream;
        case StreamOp::close:
            return &Pa_CloseStream;
        case StreamOp::isActive:
            break;
    }
    return &Pa_IsStreamActive;
}

// What is done with a stream once a call on it that was given up on comes
// back: in turn with every other call and each within its bound, so that no
// stream stays open per loss. Aborted if it started after all (nobody
// controls it any more), then closed and its record freed; a late close only
// frees the record (its handle is gone, and may be the next stream's). A JACK
// stream is not closed: its server may be gone, and its host would assert.
// A stream left to PortAudio closed after all, in turn: PortAudio calls its
// record no more, and the initialisation left with it ends.
void closedAfterAll(StreamLink *record) {
    const bool ends = record->endsSession;
    delete record;
    if (ends) {
        terminateOnce(true);
    }
}

std::function<void(PaError)> finishWhenBack(StreamOp op, const Stream &stream) {
    PaStream *const target = stream.handle;
    StreamLink *const record = stream.link;
    if (op == StreamOp::close) {
        return [record](PaError late) {
            Turn turn;
            if (late == paNoError) {
                closedAfterAll(record);
            }
        };
    }
    const bool starts = op == StreamOp::start;
    const bool closes = !stream.onJack;
    return [target, record, starts, closes](PaError late) {
        Turn turn;
        if (starts && late == paNoError
            && callWithinBound([target] { return Pa_AbortStream(target); }, kCallBound)
                   == kNoAnswer) {
            return;
        }
        if (closes
            && callWithinBound([target] { return Pa_CloseStream(target); }, kCallBound)
                   == paNoError) {
            closedAfterAll(record);
        }
    };
}

} // namespace

std::string startSession(const std::function<void(const std::function<void()> &)> &around) {
    Turn turn;
    if (gParentSession && sessionHasJack()) {
        // Its JACK client is the parent's, with the parent's threads and
        // server connection: nothing of it can be used here.
        return "this process was forked from one using JACK through PortAudio; open the "
               "audio in a process of its own (multiprocessing's \"spawn\")";
    }
    if (gSessionStuck != nullptr) {
        return std::string("PortAudio never returned from ") + gSessionStuck
               + "; open the audio in a new process";
    }
    PaError error = paNoError;
    // Back after all (this turn over by then): shut down again, and later
    // initialisations called once more.
    const auto late = [](PaError back) {
        Turn turn;
        backAfterAll();
        if (back == paNoError) {
            terminateOnce(false);
        }
    };
    around([&error, &late] {
        error = callWithinBound([] { return Pa_Initialize(); }, kInitialiseBound, late);
    });
    if (error == kNoAnswer) {
        givenUp(kStuckStarting);
        return "PortAudio did not return from its initialisation within "
               + msText(kInitialiseBound) + " ms (is the sound server stopped?)";
    }
    if (error != paNoError) {
        return Pa_GetErrorText(error);
    }
    if (gInitialisations++ == 0) {
        // A new session: its JACK host, if any, is new.
        const bool jack = sessionHasJack();
        noteJackServer(jack, jack ? portAudioClientName() : std::string());
    }
    return "";
}

void endSession() {
    Turn turn;
    if (!gSessionLeft && !jackClientAlive()) {
        gSessionLeft = true;
        return;
    }
    terminateOnce(true);
}

void leaveSession(StreamLink *with) {
    Turn turn;
    gSessionLeft = true;
    if (with != nullptr) {
        with->endsSession = true;
    }
}

void openNeverReturned() {
    Turn turn;
    givenUp(kStuckOpening);
}

bool jackClientAlive() {
    Turn turn;
    return taktomat::jackClientAlive();
}

bool sessionIsParentsJack() {
    Turn turn;
    return gParentSession && sessionHasJack();
}

Opened openOutput(double rate, unsigned long frames, Callback *callback, StreamLink *link) {
    Turn turn;
    Opened opened;
    const PaDeviceIndex device = outputDevice();
    const PaDeviceInfo *info = device == paNoDevice ? nullptr : Pa_GetDeviceInfo(device);
    if (info == nullptr) {
        opened.error = paDeviceUnavailable; // what Pa_OpenDefaultStream says without one
        return opened;
    }
    // As Pa_OpenDefaultStream opens its device: its high latency, no flags.
    opened.output = Output{device, info->defaultHighOutputLatency};
    const PaStreamParameters output{device, 1, paFloat32, opened.output.latency, nullptr};
    // Opened into a handle of the call's own: one that comes back late is
    // PortAudio's for good. Its latency read in the same call.
    struct Into {
        PaStream *handle = nullptr;
        double latency = 0.0;
    };
    auto into = std::make_shared<Into>();
    const PaHostApiInfo *host = Pa_GetHostApiInfo(info->hostApi);
    const bool onJack = host != nullptr && host->type == paJACK;
    // Back after all (this turn over by then). Opened, and never started:
    // closed, save on JACK, whose server may be gone; its record is cut and
    // kept. The initialisation its engine let go of then ends.
    const auto late = [into, onJack](PaError back) {
        Turn turn;
        backAfterAll();
        if (back == paNoError
            && (onJack
                || callWithinBound([target = into->handle] { return Pa_CloseStream(target); },
                                   kCallBound)
                       != paNoError)) {
            return; // left open: counted for good
        }
        terminateOnce(true);
    };
    opened.error = callWithinBound(
        [into, output, rate, frames, callback, link] {
            const PaError error = Pa_OpenStream(
                &into->handle, nullptr, &output, rate, frames, paNoFlag, callback, link);
            if (error == paNoError) {
                const PaStreamInfo *streamInfo = Pa_GetStreamInfo(into->handle);
                into->latency = streamInfo != nullptr ? streamInfo->outputLatency : 0.0;
            }
            return error;
        },
        kOpenBound,
        late);
    if (opened.error == kNoAnswer) {
        // Said at every later initialisation, in this very turn.
        givenUp(kStuckOpening);
    }
    if (opened.error != paNoError) {
        return opened;
    }
    opened.handle = into->handle;
    opened.outputLatency = into->latency;
    opened.onJack = onJack;
    opened.onAlsa = host != nullptr && host->type == paALSA;
    opened.hostName = host != nullptr && host->name != nullptr ? host->name : "";
    return opened;
}

PaError call(StreamOp op, const Stream &stream, const std::function<void()> &ifNoAnswer) {
    Turn turn;
    PaStream *const target = stream.handle;
    PaError (*const made)(PaStream *) = streamCall(op);
    const PaError answer = callWithinBound(
        [target, made] { return made(target); }, kCallBound, finishWhenBack(op, stream));
    if (answer == kNoAnswer) {
        ifNoAnswer();
    }
    return answer;
}

std::shared_ptr<PortAudioCall> begin(StreamOp op, const Stream &stream) {
    Turn turn;
    PaStream *const target = stream.handle;
    PaError (*const made)(PaStream *) = streamCall(op);
    const uint64_t number = turn.handToCall(kCallBound);
    auto begun = PortAudioCall::begin([target, made] { return made(target); },
                                      finishWhenBack(op, stream),
                                      [number] { Turn::backFrom(number); });
    begun->turn = number;
    return begun;
}

std::shared_ptr<PortAudioCall> beginReopen(const std::shared_ptr<Reopening> &into,
                                           Output output,
                                           double rate,
                                           unsigned long frames,
                                           Callback *callback,
                                           StreamLink *link) {
    Turn turn;
    const PaStreamParameters parameters{output.device, 1, paFloat32, output.latency, nullptr};
    const uint64_t number = turn.handToCall(kCallBound);
    auto begun = PortAudioCall::begin(
        [into, parameters, rate, frames, callback, link] {
            const PaError closed = Pa_CloseStream(into->old);
            if (closed != paNoError) {
                return closed;
            }
            into->closed = true;
            return Pa_OpenStream(
                &into->opened, nullptr, &parameters, rate, frames, paNoFlag, callback, link);
        },
        [into](PaError late) {
            // Opened after all, and never started: closed in turn with the
            // other calls. Its record is cut and kept.
            if (late == paNoError && into->opened != nullptr) {
                Turn turn;
                callWithinBound([target = into->opened] { return Pa_CloseStream(target); },
                                kCallBound);
            }
        },
        [number] { Turn::backFrom(number); });
    begun->turn = number;
    return begun;
}

bool awaitBegun(std::shared_ptr<PortAudioCall> call,
                std::chrono::milliseconds limit,
                const std::function<void()> &letGo) {
    // Its own turn taken over: nothing else is called beside it meanwhile.
    Turn turn(call->turn);
    if (call->waitFor(limit) || !call->abandonUnlessBack()) {
        return true;
    }
    letGo();
    return false;
}

const char *errorText(PaError error) { return Pa_GetErrorText(error); }

std::string hostErrorText() {
    Turn turn;
    const PaHostErrorInfo *host = Pa_GetLastHostErrorInfo();
    return host != nullptr && host->errorText != nullptr ? host->errorText : "";
}

void forgetParentPortAudioAfterFork() noexcept {
    new (&gTurn) TurnState();
    tTurns = 0;
    resetPortAudioCallsAfterFork();
    // The parent's count stays in PortAudio for good, so that no Pa_Terminate
    // of ours closes the parent's streams (that waits on their locks).
    if (gInitialisations > 0 || gSessionLeft) {
        gParentSession = true;
        gSessionLeft = true;
    }
    gInitialisations = 0;
}

} // namespace taktomat::pa
