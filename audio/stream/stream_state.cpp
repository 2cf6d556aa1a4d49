#include "stream_state.h"

#include "../../engine/debug_print.h"

namespace taktomat {

void StreamState::setPhase(StreamPhase to) noexcept {
    phase_ = to;
    running_.store(to == StreamPhase::started, std::memory_order_relaxed);
}

StreamLink *StreamState::prepareOpen(TaktomatPA *engine) {
    if (phase_ != StreamPhase::closed || link_ != nullptr) {
        return nullptr;
    }
    link_ = new StreamLink(engine);
    return link_;
}

void StreamState::openFailed() {
    if (phase_ == StreamPhase::closed) {
        delete link_; // nothing was opened with it
        link_ = nullptr;
    }
}

bool StreamState::open(const pa::Opened &opened) {
    if (phase_ != StreamPhase::closed || link_ == nullptr || opened.handle == nullptr) {
        return false;
    }
    handle_ = opened.handle;
    output_ = opened.output;
    onJack_ = opened.onJack;
    onAlsa_ = opened.onAlsa;
    setPhase(StreamPhase::opened);
    return true;
}

bool StreamState::start() {
    if (phase_ != StreamPhase::opened && phase_ != StreamPhase::stopped) {
        return false;
    }
    setPhase(StreamPhase::started);
    return true;
}

bool StreamState::stop() {
    if (phase_ != StreamPhase::started) {
        return false;
    }
    setPhase(StreamPhase::stopped);
    return true;
}

bool StreamState::reopen(PaStream *handle) {
    if (phase_ != StreamPhase::started || handle == nullptr) {
        return false;
    }
    handle_ = handle; // the old one closed; the record goes on with the new
    return true;
}

bool StreamState::close() {
    if (!live()) {
        return false;
    }
    handle_ = nullptr; // never hand PortAudio a closed handle
    delete link_;      // PortAudio calls it no more
    link_ = nullptr;
    setPhase(StreamPhase::closed);
    return true;
}

bool StreamState::abandon() {
    const bool opening = phase_ == StreamPhase::closed && link_ != nullptr;
    if (!live() && !opening) {
        return false;
    }
    handle_ = nullptr; // never touched again
    // Kept: a small record per stream PortAudio never gave back, cut so that
    // it renders into nothing. Still inside a block past the bound (a beat
    // callable that does not return): the engine is never freed.
    if (!link_->cut(pa::kCutBound)) {
        uncut_.store(true, std::memory_order_relaxed);
    }
    link_ = nullptr;
    setPhase(StreamPhase::abandoned);
    return true;
}

bool StreamState::lose(const std::string &line) {
    // A stream is let go of first: closed, or left.
    if (phase_ != StreamPhase::closed && phase_ != StreamPhase::abandoned) {
        return false;
    }
    fromParent_ = false;
    setPhase(StreamPhase::lost);
    writeErrorLine("PortAudio error: ", line.c_str());
    return true;
}

void StreamState::forget() {
    if (live()) {
        return; // PortAudio's still: closed or abandoned first
    }
    fromParent_ = false;
    onJack_ = false;
    onAlsa_ = false;
    setPhase(StreamPhase::closed);
}

void StreamState::inheritAfterFork() noexcept {
    if (!live()) {
        return;
    }
    fromParent_ = true;
    handle_ = nullptr;
    link_ = nullptr; // the parent's stream's: never called here
    setPhase(StreamPhase::abandoned);
}

} // namespace taktomat
