/*
 * Keeps one triple buffer per wave id, made at the first assign: the writer fills and publishes a
 * version there, and copyTo takes the newest one without waiting.
 */
#include "wave_table.h"

#include <algorithm>
#include <cstring>

namespace taktomat {

WaveTable::~WaveTable() {
    for (auto &slot : slots_) {
        delete slot.load(std::memory_order_relaxed);
    }
}

void WaveTable::assign(uint8_t id, const float *samples, std::size_t count) {
    auto *entry = slots_[id].load(std::memory_order_relaxed);
    if (entry == nullptr) {
        entry = new TripleBuffer<Wave>(); // zero-filled: a new entry is silence
        // Pairs with the acquire load in copyTo: a reader that sees the pointer also sees the
        // zeroed buffer behind it.
        slots_[id].store(entry, std::memory_order_release);
    }
    Wave &wave = entry->beginWrite();
    std::copy_n(samples, std::min<std::size_t>(count, kWaveSize), wave.begin());
    entry->publish();
}

const Wave *WaveTable::latest(uint8_t id) const {
    const auto *entry = slots_[id].load(std::memory_order_relaxed);
    return entry ? &entry->latest() : nullptr;
}

void WaveTable::copyTo(uint8_t id, float *dst) noexcept {
    auto *entry = slots_[id].load(std::memory_order_acquire);
    if (entry == nullptr) {
        std::memset(dst, 0, sizeof(Wave));
        return;
    }
    std::memcpy(dst, entry->read().data(), sizeof(Wave));
}

} // namespace taktomat
