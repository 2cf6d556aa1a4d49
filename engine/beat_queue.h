#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace taktomat {

// A beat whose notification waits for the interpreter lock.
struct PendingBeat {
    uint8_t position;
    uint8_t wave;
    uint64_t callable; // the callable's generation when the click was decided
};

// The beats the audio thread could not hand over at once, oldest first: one
// producer (the engine's audio thread), one consumer (the delivery thread).
// Fixed size, so the audio thread never allocates; when it is full the oldest
// beat is dropped and counted. Each slot is one atomic word, so a slot the
// producer reuses while the consumer reads it is seen whole or not taken.
class BeatQueue {
public:
    // 256: a second of beats at 256 clicks a second, or six at 32nd notes at
    // 300 bpm, far longer than a collection or a C call keeps the lock; past
    // that, a late light is worth less than the newest one.
    static constexpr uint32_t kCapacity = 256;

    // Producer.
    void push(const PendingBeat &beat) noexcept {
        const uint64_t tail = tail_.load(std::memory_order_relaxed);
        uint64_t head = head_.load(std::memory_order_acquire);
        while (tail - head >= kCapacity) {
            // Full: drop the oldest, unless the consumer just took it.
            if (head_.compare_exchange_weak(
                    head, head + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
                dropped_.fetch_add(1, std::memory_order_relaxed);
                break;
            }
        }
        slots_[tail % kCapacity].store(pack(beat), std::memory_order_release);
        tail_.store(tail + 1, std::memory_order_release);
    }

    // Consumer: the oldest beat, if any.
    bool pop(PendingBeat &beat) noexcept {
        uint64_t head = head_.load(std::memory_order_acquire);
        for (;;) {
            if (head == tail_.load(std::memory_order_acquire)) {
                return false;
            }
            const uint64_t word = slots_[head % kCapacity].load(std::memory_order_acquire);
            // Fails when the producer dropped this one meanwhile: take the next.
            if (head_.compare_exchange_weak(
                    head, head + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
                beat = unpack(word);
                return true;
            }
        }
    }

    // Either side.
    bool empty() const noexcept {
        return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_acquire);
    }
    uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

    // With neither side running (a forked child, before Python runs again).
    void clear() noexcept { head_.store(tail_.load(std::memory_order_relaxed)); }

private:
    static uint64_t pack(const PendingBeat &b) noexcept {
        return (b.callable << 16) | (uint64_t{b.position} << 8) | b.wave;
    }
    static PendingBeat unpack(uint64_t word) noexcept {
        return {static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word), word >> 16};
    }

    std::array<std::atomic<uint64_t>, kCapacity> slots_{};
    std::atomic<uint64_t> head_{0};
    std::atomic<uint64_t> tail_{0};
    std::atomic<uint64_t> dropped_{0};
};

} // namespace taktomat
