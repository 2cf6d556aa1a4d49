#include "taktomat_pa.h"

#include <thread>

namespace taktomat {

void deleteEngine(TaktomatPA *engine) noexcept {
    if (engine == nullptr) {
        return;
    }
    if (!TaktomatPA::onAudioThread()) {
        delete engine;
        return;
    }
    // Still under the interpreter lock here: drop the callable now, the helper
    // thread never touches Python.
    engine->visualCallback.clear();
    // Making a thread here allocates on the audio thread, once, on a path
    // that ends this stream anyway: the block in progress is already late.
    try {
        std::thread([engine] { delete engine; }).detach();
    } catch (...) {
        // No thread to be had: keeping the engine is better than freeing
        // memory its stream still renders from.
    }
}

} // namespace taktomat
