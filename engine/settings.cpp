/*
 * Applies the settings Python makes while the renderer may be running. Tempo and division each
 * store their own value, then work out the click period from it and the other's stored value, so
 * either order of calls ends with the same period. The pattern and the waves are published as
 * whole versions instead.
 */
#include "beat_delivery.h"
#include "taktomat_base.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace taktomat {

uint32_t clickPeriod(uint16_t bpm, uint8_t division) noexcept {
    const float secondsPerBeat = 60.0F / static_cast<float>(bpm);
    // Division 4 is one click per beat and 8 is two: 120 bpm at 8 gives 0.5 / 2 * 48000 = 12000
    // frames.
    const double frames = static_cast<double>(secondsPerBeat) / (division * 0.25)
                          * static_cast<double>(TaktomatBase::sampleRate);
    // 60/90 in single precision lies just above 2/3, so the product lands just over 32000 and
    // rounds up to 32001.
    const double whole = std::ceil(frames);
    // Zero tempo or division gives infinity: saturate instead of overflowing.
    if (!(whole < 4294967296.0)) {
        return UINT32_MAX;
    }
    return static_cast<uint32_t>(whole);
}

} // namespace taktomat

void TaktomatBase::setBPM(uint16_t newBpm) {
    bpm.store(newBpm, std::memory_order_relaxed);
    const uint32_t frames
        = taktomat::clickPeriod(newBpm, division.load(std::memory_order_relaxed));
    framesPerClick.store(frames, std::memory_order_relaxed);
    debugPrint("calculating new frames", frames);
}

void TaktomatBase::setDivision(uint8_t newDivision) {
    division.store(newDivision, std::memory_order_relaxed);
    // In digits: as a raw byte it would print a control character.
    debugPrint("new division", static_cast<unsigned>(newDivision));
    const uint32_t frames
        = taktomat::clickPeriod(bpm.load(std::memory_order_relaxed), newDivision);
    framesPerClick.store(frames, std::memory_order_relaxed);
    debugPrint("calculating new frames", frames);
}

void TaktomatBase::setClicks(const std::vector<uint8_t> &ids) {
    taktomat::ClickPattern &next = clicks.beginWrite();
    // Clamped before the copy, so a longer list cannot overrun the array; an empty list publishes
    // a count of 0.
    next.count = static_cast<uint8_t>(std::min<std::size_t>(ids.size(), maxClicks));
    std::copy_n(ids.begin(), next.count, next.ids.begin());
    clicks.publish();
}

void TaktomatBase::assignFloatAudio(uint8_t id, const std::vector<float> &samples) {
    if (samples.size() > waveSize) {
        debugPrint("Wave file too long, have ",
                   static_cast<uint64_t>(samples.size()),
                   " but max size is ",
                   static_cast<unsigned>(waveSize),
                   ", truncating");
    }
    // The cut itself happens in assign; the message above only reports it.
    waves.assign(id, samples.data(), samples.size());
}

void TaktomatBase::setCallback(const pybind11::function &callable) {
    visualCallback.set(callable);
    taktomat::startBeatDelivery(); // a callable may have to wait for the lock
}
