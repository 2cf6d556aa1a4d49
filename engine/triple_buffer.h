#pragma once

#include <atomic>
#include <cstdint>

namespace taktomat {

// Lock-free hand-over of a value from one writer to one reader. The writer
// fills its private slot and swaps it with the shared middle slot; the reader
// swaps the middle slot into its own only when the writer has published since.
// Neither side ever waits, and the reader always sees a whole value: the one
// it held before, or the newest published one.
template <class T>
class TripleBuffer {
public:
    TripleBuffer() = default;
    TripleBuffer(const TripleBuffer &) = delete;
    TripleBuffer &operator=(const TripleBuffer &) = delete;

    // Writer side: writers must be serialised by the caller.
    // Starts a new version as a copy of the newest one.
    T &beginWrite() {
        slots_[back_] = slots_[latest_];
        return slots_[back_];
    }
    void publish() {
        latest_ = back_;
        back_ = static_cast<uint8_t>(
            middle_.exchange(static_cast<uint8_t>(back_ | kFresh), std::memory_order_acq_rel)
            & kIndexMask);
    }
    // The newest published version, as the writer sees it.
    const T &latest() const { return slots_[latest_]; }

    // Reader side: one reader at a time.
    const T &read() {
        if (middle_.load(std::memory_order_relaxed) & kFresh) {
            front_ = static_cast<uint8_t>(middle_.exchange(front_, std::memory_order_acq_rel)
                                          & kIndexMask);
        }
        return slots_[front_];
    }

private:
    static constexpr uint8_t kIndexMask = 0x3;
    static constexpr uint8_t kFresh = 0x4;

    T slots_[3]{};
    std::atomic<uint8_t> middle_{1};
    uint8_t back_ = 2;   // writer's
    uint8_t latest_ = 0; // writer's; never equal to back_
    uint8_t front_ = 0;  // reader's
};

} // namespace taktomat
