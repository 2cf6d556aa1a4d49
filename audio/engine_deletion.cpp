#include "taktomat_pa.h"

#include <thread>

namespace taktomat {

namespace {
void letGoAndFree(TaktomatPA *engine) {
    engine->letGo();
    if (!engine->leftToPortAudio()) {
        delete engine;
    }
}
} // namespace

void deleteEngine(TaktomatPA *engine) noexcept {
    if (engine == nullptr) {
        return;
    }
    if (!TaktomatPA::onAudioThread()) {
        letGoAndFree(engine);
        return;
    }
    // Still under the interpreter lock here: drop the callable now, the helper
    // thread never touches Python.
    engine->visualCallback.clear();
    // Making a thread here allocates on the audio thread, once, on a path
    // that ends this stream anyway: the block in progress is already late.
    try {
        std::thread([engine] { letGoAndFree(engine); }).detach();
    } catch (...) {
        // No thread to be had: keeping the engine is better than freeing
        // memory its stream still renders from.
    }
}

} // namespace taktomat
