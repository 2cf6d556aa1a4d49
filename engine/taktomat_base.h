#pragma once

#include "beat_queue.h"
#include "callback_slot.h"
#include "debug_print.h"
#include "wave_table.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace taktomat {

struct ClickPattern {
    uint8_t count = 4;
    std::array<uint8_t, 32> ids{2, 1, 1, 1};
};

// Frames from one click to the next. The first quotient is taken in single
// precision on purpose: 90 bpm gives 32001, not 32000, and callers rely on it.
uint32_t clickPeriod(uint16_t bpm, uint8_t division) noexcept;

} // namespace taktomat

// The metronome's state and its settings.
//
// Sharing with the audio thread, without a lock the renderer could wait on:
// - scalars read or written across threads are std::atomic (relaxed is enough:
//   each is meaningful on its own);
// - the pattern and every wave go through a TripleBuffer, so a click sees one
//   whole version, old or new, and the setter never waits for the renderer;
// - the wave table has a fixed slot for every id whose storage is published
//   once and never moves or goes away while the object lives;
// - writers of the pattern and the waves are serialised by the interpreter lock;
// - framePosition, clickIndex, currentWave, forceClick and playBuffer belong to
//   the renderer; other threads ask it for a restart or silence via atomics;
// - the callable is an atomic pointer replaced only under the interpreter lock;
// - beats that wait for the lock go through a fixed lock-free queue to the
//   one delivery thread (beat_delivery.h).
class TaktomatBase {
public:
    static constexpr uint32_t sampleRate = 48000;
    static constexpr uint32_t framesPerBuffer = 128;
    static constexpr uint32_t bufferFrames = 144000;
    static constexpr uint16_t waveSize = taktomat::kWaveSize;
    static constexpr uint8_t maxClicks = 32;

    std::atomic<uint32_t> framesPerClick{24000};
    std::atomic<uint32_t> framePosition{0};
    std::atomic<bool> running{false};
    std::atomic<bool> forceClick{true};
    std::atomic<bool> debugEnabled{false};
    taktomat::WaveTable waves;
    std::atomic<uint8_t> division{4};
    std::atomic<uint16_t> bpm{120};
    taktomat::TripleBuffer<taktomat::ClickPattern> clicks; // holds clickCount too
    std::atomic<uint8_t> clickIndex{1};
    std::atomic<uint8_t> currentWave{1};
    std::array<float, bufferFrames> playBuffer{};
    taktomat::CallbackSlot visualCallback;

    // Beats waiting for the interpreter lock, and whether the delivery thread
    // is calling this engine's callable: either keeps later beats in line.
    taktomat::BeatQueue pendingBeats;
    std::atomic<bool> delivering{false};

    TaktomatBase();
    ~TaktomatBase();
    TaktomatBase(const TaktomatBase &) = delete;
    TaktomatBase &operator=(const TaktomatBase &) = delete;

    // Requests to the renderer, honoured at the start of its next block.
    std::atomic<bool> restartRequested{false};
    std::atomic<bool> silenceRequested{false};
    // Set by a stop, cleared by the next start: until then the renderer
    // renders silence, starts no click and notifies nobody, however many
    // blocks a device still asks for before the stop lands.
    std::atomic<bool> stopRequested{false};

    // Settings: Python threads, interpreter lock held.
    void setBPM(uint16_t newBpm);
    void setClicks(const std::vector<uint8_t> &ids);
    void setDivision(uint8_t newDivision);
    void assignFloatAudio(uint8_t id, const std::vector<float> &samples);
    void setCallback(const pybind11::function &callable);

    // Audio thread: tells Python of the click that starts now, at once when
    // the interpreter lock can be had within a quarter block, else by the
    // delivery thread (audio_thread_beat.cpp). Never waits on a lock.
    void callVisualCallback(uint8_t position, uint8_t wave) noexcept;
    void deferBeat(const taktomat::PendingBeat &beat) noexcept;

    template <class... Args>
    void debugPrint(const Args &...args) const {
        if (debugEnabled.load(std::memory_order_relaxed)) {
            taktomat::writeDebugLine(args...);
        }
    }
};
