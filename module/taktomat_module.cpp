#include "../audio/process/interpreter_lock.h"
#include "../audio/process/process_hooks.h"
#include "../audio/stream/taktomat_pa.h"
#include "../engine/audio_thread_state.h"
#include "../engine/beat_delivery.h"
#include "../engine/interpreter_lock_take.h"
#include "../engine/notification_gate.h"
#include "engine_ref.h"
#include "garbage_collection.h"

#include <chrono>
#include <cstdint>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace py = pybind11;
using taktomat::EngineRef;

// The binding library's start-up takes the lock through the main
// interpreter's thread state: in a sub-interpreter, whose thread already holds
// it, that waits for ever. Refused there before it starts; the main
// interpreter's import runs exactly as before.
#undef PYBIND11_ENSURE_INTERNALS_READY
#define PYBIND11_ENSURE_INTERNALS_READY                                                           \
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {                                  \
        PyErr_SetString(PyExc_ImportError,                                                        \
                        "taktomat_pa cannot be imported in a sub-interpreter; import it in the "  \
                        "main interpreter");                                                      \
        return nullptr;                                                                           \
    }                                                                                             \
    pybind11::detail::get_internals();

namespace {

// Inside a beat notification the stream is waiting for the callable; stopping
// or closing it from there could only deadlock. A beat delivered late is
// refused the same, so that a callable behaves alike on either thread.
void refuseOnAudioThread(const char *method) {
    if (TaktomatPA::onAudioThread() || taktomat::onDeliveryThread()) {
        throw std::runtime_error(
            std::string(method)
            + "() cannot be called from the beat callback, which runs on the "
              "audio thread; hand the beat to another thread and call it there");
    }
}

// A stream left rendering (PortAudio never came back from its stop) may have
// its audio thread inside the callable. Finalisation would end that thread by
// unwinding it through PortAudio's callback, which aborts the process: let it
// finish first, for a while. Notifications are blocked, so none starts anew.
void waitForAudioCallablesForExit() {
    if (taktomat_audio_holders() == 0) {
        return;
    }
    PyThreadState *self = PyEval_SaveThread();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (taktomat_audio_holders() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    PyEval_RestoreThread(self);
}

// Runs while the interpreter still works, before it finalises: silences every
// engine so that no audio thread asks for the interpreter lock afterwards.
void stopEveryEngineAtExit() {
    taktomat::markExiting();
    taktomat::blockNotifications();
    for (TaktomatPA *engine : taktomat::listedStreamEngines()) {
        // Hold the instance while its stream closes without the lock.
        py::handle owner
            = py::detail::get_object_handle(engine, py::detail::get_type_info(typeid(TaktomatPA)));
        if (owner) {
            py::object keep = py::reinterpret_borrow<py::object>(owner);
            engine->shutDownAudioAtExit();
        }
    }
    // The delivery thread, and a helper thread still inside an audio method,
    // finish with the lock now, while they still can.
    taktomat::stopBeatDeliveryForExit();
    waitForAudioCallablesForExit();
    taktomat::closeLockReleasesForExit();
}

} // namespace

PYBIND11_MODULE(taktomat_pa, m) {
    // The audio thread reads and takes the interpreter lock through private
    // fields: never on an interpreter whose fields lie elsewhere.
    if (const char *why = taktomat_interpreter_layout_problem()) {
        throw py::import_error(why);
    }
    // Closed by the exit hook of an earlier interpreter in this process (an
    // embedding program that finalises and starts again); the audio side
    // keeps its own exit mark, so that program still gets no audio.
    taktomat::allowNotifications();
    py::class_<TaktomatBase>(
        m, "TaktomatBase", py::custom_type_setup(taktomat::enableGarbageCollection))
        .def("setBPM", [](EngineRef<TaktomatBase> self, uint16_t bpm) { self->setBPM(bpm); })
        .def("setClicks",
             [](EngineRef<TaktomatBase> self, const std::vector<uint8_t> &ids) {
                 self->setClicks(ids);
             })
        .def("setDivision",
             [](EngineRef<TaktomatBase> self, uint8_t division) { self->setDivision(division); })
        .def("assignFloatAudio",
             [](EngineRef<TaktomatBase> self, uint8_t id, const std::vector<float> &samples) {
                 self->assignFloatAudio(id, samples);
             })
        .def("setCallback", [](EngineRef<TaktomatBase> self, const py::function &callable) {
            self->setCallback(callable);
        });

    py::class_<TaktomatPA, TaktomatBase>(
        m, "TaktomatPA", py::custom_type_setup(taktomat::enableGarbageCollection))
        .def(py::init<>())
        .def("initializeAudio",
             [](EngineRef<TaktomatPA> self, bool debug) {
                 refuseOnAudioThread("initializeAudio");
                 self->initializeAudio(debug);
             })
        .def("destroyAudio",
             [](EngineRef<TaktomatPA> self) {
                 refuseOnAudioThread("destroyAudio");
                 self->destroyAudio();
             })
        .def("startMetronome",
             [](EngineRef<TaktomatPA> self) {
                 refuseOnAudioThread("startMetronome");
                 self->startMetronome();
             })
        .def("stopMetronome", [](EngineRef<TaktomatPA> self) {
            refuseOnAudioThread("stopMetronome");
            self->stopMetronome();
        });

    taktomat::prepareAudioThreadStates();
    taktomat::installForkHandler();
    py::module_::import("atexit").attr("register")(py::cpp_function(&stopEveryEngineAtExit));
    // A forked child that kept its callables needs a delivery thread of its own.
    py::module_::import("os").attr("register_at_fork")(
        py::arg("after_in_child") = py::cpp_function(&taktomat::restartBeatDeliveryAfterFork));
}
