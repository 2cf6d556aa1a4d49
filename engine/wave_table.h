#pragma once

#include "triple_buffer.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace taktomat {

inline constexpr uint16_t kWaveSize = 2048;
using Wave = std::array<float, kWaveSize>;

// One slot per possible wave id, so that adding a sound never changes a
// structure the renderer is reading: a slot's storage is made once, published
// with a release store, and lives as long as the table.
class WaveTable {
public:
    WaveTable() = default;
    WaveTable(const WaveTable &) = delete;
    WaveTable &operator=(const WaveTable &) = delete;
    ~WaveTable();

    // Writer side (callers serialise writers). Copies at most kWaveSize samples
    // over the start of the entry; the rest keeps its previous samples.
    void assign(uint8_t id, const float *samples, std::size_t count);
    // Writer side: the newest version of an entry, or null without one.
    const Wave *latest(uint8_t id) const;

    // Reader side: copies the wave of `id` to dst, or silence without an entry.
    void copyTo(uint8_t id, float *dst) noexcept;

private:
    std::array<std::atomic<TripleBuffer<Wave> *>, 256> slots_{};
};

} // namespace taktomat
