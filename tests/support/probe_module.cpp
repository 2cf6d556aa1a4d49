// Test-only view of engine state that Python cannot see. Reads fields of
// engines made by taktomat_pa; changes nothing but the debug flag.
#include "../../audio/stream/taktomat_pa.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace py = pybind11;

// Each call takes an engine reference from Python and reads its fields one by one, so a snapshot
// taken while the engine runs may mix values from different moments.
PYBIND11_MODULE(taktomat_probe, m) {
    m.def("state", [](TaktomatPA &engine) {
        py::dict d;
        d["framesPerClick"] = engine.framesPerClick.load();
        d["framePosition"] = engine.framePosition.load();
        d["running"] = engine.running.load();
        d["forceClick"] = engine.forceClick.load();
        d["debugEnabled"] = engine.debugEnabled.load();
        d["division"] = engine.division.load();
        d["bpm"] = engine.bpm.load();
        const auto &pattern = engine.clicks.latest();
        d["clickCount"] = pattern.count;
        // Copies all of ids without cutting it to count, so tests must apply clickCount
        // themselves.
        d["clicks"] = std::vector<int>(pattern.ids.begin(), pattern.ids.end());
        d["clickIndex"] = engine.clickIndex.load();
        d["currentWave"] = engine.currentWave.load();
        py::dict waves;
        // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
        // Ids with a null wave get no key.
        for (int id = 0; id < 256; ++id) {
            if (const auto *wave = engine.waves.latest(static_cast<uint8_t>(id))) {
                waves[py::int_(id)] = std::vector<float>(wave->begin(), wave->end());
            }
        }
        d["waves"] = waves;
        // Steal adopts the reference from acquire() without adding one, and callback's destructor
        // releases it; null becomes None.
        py::object callback = py::reinterpret_steal<py::object>(engine.visualCallback.acquire());
        d["visualCallback"] = callback ? callback : py::none();
        d["hasStream"] = engine.streamHandle() != nullptr;
        d["droppedBeats"] = engine.pendingBeats.dropped();
        return d;
    });
    m.def("set_debug", [](TaktomatPA &engine, bool on) { engine.debugEnabled.store(on); });
    m.def("engine_address",
          [](TaktomatPA &engine) { return reinterpret_cast<std::uintptr_t>(&engine); });
}
