#pragma once

#include "../portaudio/portaudio_gateway.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

class TaktomatPA;

namespace taktomat {

struct StreamLink;

// An engine's stream, and the only way it changes:
//
//   closed    -> opened     open: PortAudio opened it, its callback handed a record
//   opened    -> started    start (stopped -> started too)
//   started   -> stopped    stop
//   started   -> started    the watcher's reopening: a new handle, the same record
//   live      -> closed     close: PortAudio closed it, its record freed
//   live      -> abandoned  abandon: PortAudio may call it yet, its record cut
//   any       -> lost       lose: the loss said, once (never from lost)
//   any       -> closed     forget: a loss or a left stream let go of
//
// (live: opened, started or stopped.) The metronome runs exactly while the
// stream is started, and an engine may be freed only while no stream of it
// is inside a block: closed, or abandoned with its record cut in time.
enum class StreamPhase : uint8_t { closed, opened, started, stopped, lost, abandoned };

class StreamState {
public:
    explicit StreamState(std::atomic<bool> &running) : running_(running) {}
    StreamState(const StreamState &) = delete;
    StreamState &operator=(const StreamState &) = delete;

    StreamPhase phase() const noexcept { return phase_; }
    bool live() const noexcept {
        return phase_ == StreamPhase::opened || phase_ == StreamPhase::started
               || phase_ == StreamPhase::stopped;
    }
    bool lost() const noexcept { return phase_ == StreamPhase::lost; }
    bool onJack() const noexcept { return onJack_; }
    bool onAlsa() const noexcept { return onAlsa_; }
    PaStream *handle() const noexcept { return handle_; }
    StreamLink *link() const noexcept { return link_; }
    const pa::Output &output() const noexcept { return output_; }
    // What a call on the stream hands the gateway.
    pa::Stream ref() const noexcept { return {handle_, link_, onJack_}; }
    // No stream of this engine is inside a block, nor can one be again.
    bool mayFreeEngine() const noexcept { return !uncut_.load(std::memory_order_relaxed); }
    // The stream is the parent's, in a forked child: said at the next method.
    bool fromParent() const noexcept { return fromParent_; }

    // The record for an open about to be made (closed only), owned by the stream.
    StreamLink *prepareOpen(TaktomatPA *engine);
    // Each false, and nothing changed, from a phase it does not leave.
    bool open(const pa::Opened &opened);
    bool start();
    bool stop();
    bool reopen(PaStream *handle);
    bool close();
    // Also an open that never came back (closed, with its record prepared).
    bool abandon();
    // "PortAudio error: " and line; never said twice in a row.
    bool lose(const std::string &line);
    void forget();
    // A prepared record nothing was opened with.
    void openFailed();
    // In a forked child, on its only thread: the stream is the parent's,
    // left without a call, its record never called here.
    void inheritAfterFork() noexcept;

private:
    void setPhase(StreamPhase to) noexcept;

    std::atomic<bool> &running_; // the metronome's: exactly while started
    StreamPhase phase_ = StreamPhase::closed;
    PaStream *handle_ = nullptr;
    StreamLink *link_ = nullptr; // the stream's callback user data
    pa::Output output_{};
    bool onJack_ = false; // the stream's host API is JACK
    bool onAlsa_ = false; // ALSA: the watcher may start it again
    bool fromParent_ = false;
    std::atomic<bool> uncut_{false}; // a record cut while a block was still inside
};

// What a stream's callback is handed instead of its engine: owned by the
// stream, not the engine. A stream PortAudio never gave back may call it for
// good, so it is cut there and the callback renders silence into nothing:
// never into the engine, a new stream of it, or memory freed since.
struct StreamLink {
    explicit StreamLink(TaktomatPA *target) : engine(target) {}

    std::atomic<TaktomatPA *> engine;
    std::atomic<int> inside{0}; // callbacks between their look at engine and their end
    // In PortAudio's turn: the stream holds an initialisation left counted
    // for good, ended should the stream be closed after all.
    bool endsSession = false;

    // Cuts it and waits up to `limit` for a callback still rendering into the
    // engine: true once none is.
    bool cut(std::chrono::milliseconds limit) noexcept;
};

} // namespace taktomat
