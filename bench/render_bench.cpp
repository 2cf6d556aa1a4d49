// Renderer and notification costs, each beside a floor measured in the same run.
#include "../audio/stream/taktomat_pa.h"
#include "../engine/audio_thread_state.h"
#include "../engine/notification_gate.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <pybind11/embed.h>
#include <thread>
#include <vector>

namespace py = pybind11;
using Clock = std::chrono::steady_clock;

namespace {

volatile float gSink;

template <class F>
double bestNsPerOp(F &&body, long ops, int rounds = 7) {
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        const auto start = Clock::now();
        body(ops);
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        best = std::min(best, ns / static_cast<double>(ops));
    }
    return best;
}

std::unique_ptr<TaktomatPA> makeEngine(uint16_t bpm, uint8_t division) {
    auto engine = std::make_unique<TaktomatPA>();
    std::vector<float> wave(2048);
    for (size_t i = 0; i < wave.size(); ++i) {
        wave[i] = static_cast<float>(i % 97) / 97.0F;
    }
    engine->assignFloatAudio(1, wave);
    engine->assignFloatAudio(2, wave);
    engine->setDivision(division);
    engine->setBPM(bpm);
    return engine;
}

void render(TaktomatPA &engine, float *out, long blocks) {
    for (long b = 0; b < blocks; ++b) {
        TaktomatPA::PAAudioCallback(nullptr, out, 128, nullptr, 0, &engine);
    }
    gSink = out[0];
}

// Runs fn on a thread Python did not create, as PortAudio's would be.
template <class F>
double onForeignThread(F &&fn) {
    double result = 0;
    std::thread([&] { result = fn(); }).join();
    return result;
}

void row(const char *what,
         double value,
         const char *unit,
         const char *floorName,
         double floor,
         double target) {
    std::printf("| %-34s | %9.3f %s | %-45s | %9.3f %s | %5.2fx | <= %.1fx |\n",
                what,
                value,
                unit,
                floorName,
                floor,
                unit,
                value / floor,
                target);
}

} // namespace

int main() {
    py::scoped_interpreter interpreter;
    py::detail::get_internals(); // as a module import would, before any audio thread
    taktomat::prepareAudioThreadStates();
    alignas(64) float out[128];
    alignas(64) static float src[2048];
    alignas(64) static float dst[2048];
    for (int i = 0; i < 2048; ++i) {
        src[i] = static_cast<float>(i);
    }

    // 1. Blocks without a click, read from inside the play buffer: at tempo 20
    // the period fills the buffer, one click in 1125 blocks (0.1 ns a block).
    auto quiet = makeEngine(20, 4);
    render(*quiet, out, 100); // past the first click
    const double block = bestNsPerOp([&](long n) { render(*quiet, out, n); }, 2'000'000);
    const double copy128 = bestNsPerOp(
        [&](long n) {
            for (long i = 0; i < n; ++i) {
                std::memcpy(out, src, sizeof(out));
                asm volatile("" ::: "memory"); // keep every copy
                gSink = out[i & 127];
            }
        },
        2'000'000);

    // 2. A click without a callable: a one-frame period clicks at every frame.
    auto busy = makeEngine(65535, 255);
    const double click = bestNsPerOp([&](long n) { render(*busy, out, n); }, 20'000) / 128.0;
    const double copy2048 = bestNsPerOp(
        [&](long n) {
            for (long i = 0; i < n; ++i) {
                std::memcpy(dst, src, sizeof(dst));
                asm volatile("" ::: "memory");
                gSink = dst[i & 2047];
            }
        },
        200'000);

    // 3. A notification with an empty callable, from a foreign thread.
    py::object empty = py::eval("lambda position, wave: None");
    auto notified = makeEngine(120, 4);
    notified->setCallback(empty);
    PyObject *fn = empty.ptr();
    py::object one = py::int_(1), two = py::int_(2);
    PyThreadState *mainState = PyEval_SaveThread();
    const long calls = 200'000;
    const double notify = onForeignThread([&] {
        return bestNsPerOp(
            [&](long n) {
                for (long i = 0; i < n; ++i) {
                    notified->callVisualCallback(1, 2);
                }
            },
            calls,
            5);
    });
    // The floor: the cheapest call from a foreign thread that keeps one state.
    PyInterpreterState *interp = PyInterpreterState_Main();
    const double kept = onForeignThread([&] {
        PyThreadState *own = PyThreadState_New(interp);
        const double ns = bestNsPerOp(
            [&](long n) {
                for (long i = 0; i < n; ++i) {
                    PyEval_RestoreThread(own);
                    PyObject *r = PyObject_CallFunctionObjArgs(fn, one.ptr(), two.ptr(), nullptr);
                    Py_XDECREF(r);
                    PyEval_SaveThread();
                }
            },
            calls,
            5);
        PyEval_RestoreThread(own);
        PyThreadState_Clear(own);
        PyThreadState_DeleteCurrent();
        return ns;
    });
    PyEval_RestoreThread(mainState);

    std::printf("| figure                             |        value | floor, same run"
                "                              |        floor | ratio  | target  |\n");
    std::printf("|---|---:|---|---:|---:|---:|\n");
    row("block of 128 frames, no click", block, "ns", "memcpy of 128 floats", copy128, 2.0);
    row("click, no callable", click, "ns", "memcpy of 2048 floats", copy2048, 3.0);
    row("notification, empty callable",
        notify,
        "ns",
        "kept state: RestoreThread + call + SaveThread",
        kept,
        1.5);
    notified->setCallback(py::eval("print"));
    return 0;
}
