#pragma once

#include "portaudio_call.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace taktomat {
struct StreamLink;
}

// The one way into PortAudio. Every call is made here, in turn with every
// other (PortAudio's initialisation and device scans are not thread-safe, and
// engines live on different Python threads), and each call that can block
// runs on a thread of its own for at most its bound. No other file includes
// portaudio.h. A call that did not come back is finished here once it does:
// its stream closed, its record freed.
//
// The turn is held by a thread for a few calls in a row, or by a call that
// was begun and not waited for (the watcher's restart) until it is back or
// its bound has passed: a call past its bound is PortAudio's for good, and
// the others go on beside it.
namespace taktomat::pa {

// Bounds. Some calls on a stream never return: ALSA's start, when the device
// refuses to be prepared, ends its callback thread with that thread's mutex
// still locked and then waits to take it. Every call on a stream (start,
// stop, abort, close, whether it is active), and PortAudio's shutdown, gets
// kCallBound (PortAudio's own wait for a callback thread to start is one
// second; a start slower than that fails in PortAudio anyway).
constexpr std::chrono::milliseconds kCallBound{1000};
// PortAudio's initialisation scans every host's devices (about 1.3 s on a
// machine with none); with a sound server stopped it never returns.
constexpr std::chrono::milliseconds kInitialiseBound{5000};
// Opening a stream (and reading its latency) connects to its server, with
// the same hazard.
constexpr std::chrono::milliseconds kOpenBound{2000};
// A JACK server's answer to whether PortAudio's client is still its own.
constexpr std::chrono::milliseconds kServerProbeBound{500};
// A stream's record cut: a block in progress ends within a beat callable's time.
constexpr std::chrono::milliseconds kCutBound{1000};

// What the calls add up to: each audio method's longest path on one thread.
// (Another engine's method inside PortAudio meanwhile adds its own time
// there: they take turns.)
// A stream left to PortAudio: its record cut.
constexpr auto kLeaveBound = kCutBound;
// A call on a stream that may not come back, and then the stream left.
constexpr auto kStreamCallBound = kCallBound + kLeaveBound;
// A stream let go of: its server asked, stopped, closed (either left at the
// first call that does not come back).
constexpr auto kReleaseBound = kServerProbeBound + kCallBound + kStreamCallBound;
// The output looked at, where it is found lost: a watcher's restart still
// out waited for, whether it is active, and the stream released.
constexpr auto kLostCheckBound = kCallBound + kCallBound + kReleaseBound - kServerProbeBound;
// Where it is found usable: the restart waited for, whether it is active.
constexpr auto kUsableCheckBound = 2 * kCallBound;
// Start: the look, then one call (none after a loss).
constexpr auto kStartBound = std::max(kLostCheckBound, kUsableCheckBound + kStreamCallBound);
// Stop: the look, then whether it is active and the stop.
constexpr auto kStopBound
    = std::max(kLostCheckBound, kUsableCheckBound + kCallBound + kStreamCallBound);
// The session ended: its server asked, PortAudio shut down.
constexpr auto kEndSessionBound = kServerProbeBound + kCallBound;
// destroyAudio: the look, the release, the session ended.
constexpr auto kDestroyBound
    = std::max(kLostCheckBound, kUsableCheckBound + kReleaseBound) + kEndSessionBound;
// initializeAudio: what destroyAudio does, then initialisation, the server
// noted, the stream opened (its record cut where the open did not come back).
constexpr auto kInitializeAudioBound
    = kDestroyBound + kInitialiseBound + kServerProbeBound + kOpenBound + kCutBound;

// As the README and the contract state them.
static_assert(kStartBound == std::chrono::milliseconds(5000)
              && kStopBound == std::chrono::milliseconds(5000)
              && kDestroyBound == std::chrono::milliseconds(7000)
              && kInitializeAudioBound == std::chrono::milliseconds(15500));

// The session, shared by every engine of the process. PortAudio counts
// initialisations.
//
// A new initialisation: "" when it began, else the line that says why not
// (after one that never came back, PortAudio is not called in beside it).
// `around` runs the initialisation (muted, say) and must call what it is handed.
std::string startSession(const std::function<void(const std::function<void()> &)> &around);
// Ends one initialisation of ours, or leaves it where the session's JACK
// server died (its host would assert in Pa_Terminate) or PortAudio never
// comes back from it (said).
void endSession();
// An initialisation is left counted for good: a stream of it cannot be closed
// (its JACK server died, or PortAudio never came back from it), and
// Pa_Terminate would close it.
// `with`: the record of the stream that holds it (null: none), whose close
// after all, by a late call, ends it then.
void leaveSession(StreamLink *with);
// A call that opens a stream never came back (the watcher's reopening; the
// gateway's own open notes it itself): said at every later initialisation
// instead of calling in beside it.
void openNeverReturned();
// True when the session has no JACK host, or its server still knows
// PortAudio's client (asked within kServerProbeBound).
bool jackClientAlive();

// The output a stream plays on, for opening it again.
struct Output {
    int device = -1;
    double latency = 0.0;
};

struct Opened {
    PaError error = kNoError; // kNoAnswer: the open never came back
    PaStream *handle = nullptr;
    Output output;
    bool onJack = false; // its host is JACK's
    bool onAlsa = false; // ALSA's: the watcher may start it again
    double outputLatency = 0.0;
    std::string hostName;
};
// Opens PortAudio's default output (save an ALSA fallback beside a JACK
// server: that server's), mono float32, its callback handed `link`. An open
// that never comes back is said at every later initialisation.
Opened openOutput(double rate, unsigned long frames, Callback *callback, StreamLink *link);

// A stream as a call on it needs it: what to finish when it comes back late.
struct Stream {
    PaStream *handle = nullptr;
    StreamLink *link = nullptr; // freed here when a late call closes the stream
    bool onJack = false;        // never closed late: its server may be gone
};
enum class StreamOp { start, stop, abort, close, isActive };

// A call on a stream, waited for up to kCallBound. Where it does not come
// back, ifNoAnswer runs in PortAudio's turn, before anything coming back late
// can touch the stream (it lets go of the stream: never touched again), and
// the answer is kNoAnswer. isActive answers 1 or 0.
PaError call(StreamOp op, const Stream &stream, const std::function<void()> &ifNoAnswer);

// A call on a stream begun and not waited for: it holds PortAudio's turn
// until it is back or kCallBound has passed.
std::shared_ptr<PortAudioCall> begin(StreamOp op, const Stream &stream);
// The watcher's reopening: the stream closed, then opened again on the same output.
struct Reopening {
    PaStream *old = nullptr;    // closed first
    bool closed = false;        // and it was
    PaStream *opened = nullptr; // then opened
};
std::shared_ptr<PortAudioCall> beginReopen(const std::shared_ptr<Reopening> &into,
                                           Output output,
                                           double rate,
                                           unsigned long frames,
                                           Callback *callback,
                                           StreamLink *link);
// Waits for a begun call up to `limit` in PortAudio's turn, taking over the
// call's own: true once it is back; else it is given up on (false), letGo
// running in the turn first, as ifNoAnswer does.
bool awaitBegun(std::shared_ptr<PortAudioCall> call,
                std::chrono::milliseconds limit,
                const std::function<void()> &letGo);

// PortAudio's words for an error: a table of constants, no lock needed.
const char *errorText(PaError error);
// The host's words for its last error, or "": PortAudio writes them in its
// calls, so read in turn.
std::string hostErrorText();

// In a forked child, on its only thread: PortAudio still holds the parent's
// session (its count, its host APIs, a JACK client whose threads stayed
// behind), which no Pa_Terminate of ours may end; the turn, the waiting
// thread and their locks are made anew.
void forgetParentPortAudioAfterFork() noexcept;
// In a forked child whose parent used JACK: nothing of that client can be used.
bool sessionIsParentsJack();

} // namespace taktomat::pa
