#include "stream_state.h"
#include "taktomat_pa.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace {
// Initial-exec: the default model for a loaded module mallocs each thread's
// block at its first access, which would be in an audio thread's first block.
__thread const TaktomatPA *tRendering __attribute__((tls_model("initial-exec"))) = nullptr;

struct RenderingScope {
    explicit RenderingScope(const TaktomatPA *engine) : previous(tRendering) {
        tRendering = engine;
    }
    ~RenderingScope() { tRendering = previous; }
    RenderingScope(const RenderingScope &) = delete;
    RenderingScope &operator=(const RenderingScope &) = delete;
    const TaktomatPA *previous;
};
} // namespace

bool TaktomatPA::onAudioThread() noexcept { return tRendering != nullptr; }

int TaktomatPA::PAAudioCallback(const void * /*input*/,
                                void *output,
                                unsigned long frameCount,
                                const PaStreamCallbackTimeInfo * /*timeInfo*/,
                                PaStreamCallbackFlags /*statusFlags*/,
                                void *userData) noexcept {
    auto *link = static_cast<taktomat::StreamLink *>(userData);
    // Sequentially consistent with cut(): either it sees this callback inside,
    // or this callback sees the link cut.
    link->inside.fetch_add(1, std::memory_order_seq_cst);
    TaktomatPA *engine = link->engine.load(std::memory_order_seq_cst);
    if (engine == nullptr) {
        std::memset(output, 0, frameCount * sizeof(float));
    } else {
        RenderingScope scope(engine);
        engine->insideBlock.store(true, std::memory_order_relaxed);
        engine->renderBlock(static_cast<float *>(output));
        engine->insideBlock.store(false, std::memory_order_relaxed);
    }
    link->inside.fetch_sub(1, std::memory_order_seq_cst);
    return taktomat::pa::kContinue;
}

bool taktomat::StreamLink::cut(std::chrono::milliseconds limit) noexcept {
    engine.store(nullptr, std::memory_order_seq_cst);
    // A block in progress ends within a beat callable's time.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (inside.load(std::memory_order_seq_cst) != 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void TaktomatPA::renderBlock(float *out) noexcept {
    blocksRendered.fetch_add(1, std::memory_order_relaxed);
    if (restartRequested.load(std::memory_order_relaxed)
        && restartRequested.exchange(false, std::memory_order_acquire)) {
        framePosition.store(0, std::memory_order_relaxed);
        clickIndex.store(1, std::memory_order_relaxed);
        forceClick.store(true, std::memory_order_relaxed);
        // No silencing needed: the forced click rewrites the whole wave region.
    }
    if (silenceRequested.load(std::memory_order_relaxed)
        && silenceRequested.exchange(false, std::memory_order_acquire)) {
        // Only the first waveSize samples are ever written; the rest is 0.0.
        std::memset(playBuffer.data(), 0, waveSize * sizeof(float));
    }
    if (stopRequested.load(std::memory_order_acquire)) {
        std::memset(out, 0, framesPerBuffer * sizeof(float));
        return;
    }

    uint32_t i = framePosition.load(std::memory_order_relaxed);
    uint32_t j = 0;
    while (j < framesPerBuffer) {
        uint32_t period = framesPerClick.load(std::memory_order_relaxed);
        if (i == 0 || i >= period || forceClick.load(std::memory_order_relaxed)) {
            framePosition.store(0, std::memory_order_relaxed);
            startClick();
            i = 0;
            period = framesPerClick.load(std::memory_order_relaxed); // the callable may set it
        }
        // Frames until the click test can hold again: at least this one.
        const uint32_t untilClick = i < period ? period - i : 1;
        const uint32_t n = std::min(untilClick, framesPerBuffer - j);
        copyOut(out + j, i, n);
        i += n; // never wraps: i + n <= max(period, 1)
        j += n;
    }
    framePosition.store(i, std::memory_order_relaxed);
}

void TaktomatPA::startClick() noexcept {
    const taktomat::ClickPattern &pattern = clicks.read();
    uint8_t index = clickIndex.load(std::memory_order_relaxed);
    if (index == 0 || index > pattern.count) {
        index = 1;
    }
    const uint8_t wave = pattern.ids[index - 1];
    currentWave.store(wave, std::memory_order_relaxed);
    waves.copyTo(wave, playBuffer.data());
    callVisualCallback(index, wave);
    forceClick.store(false, std::memory_order_relaxed);
    clickIndex.store(static_cast<uint8_t>(index + 1), std::memory_order_relaxed);
}

void TaktomatPA::copyOut(float *out, uint32_t position, uint32_t count) const noexcept {
    // Only the first waveSize samples of the play buffer are ever written; past
    // them it holds silence, and past its end a long period plays silence too.
    uint32_t fromBuffer = 0;
    if (position < waveSize) {
        fromBuffer = std::min(count, waveSize - position);
        std::memcpy(out, playBuffer.data() + position, fromBuffer * sizeof(float));
    }
    if (fromBuffer < count) {
        std::memset(out + fromBuffer, 0, (count - fromBuffer) * sizeof(float));
    }
}
