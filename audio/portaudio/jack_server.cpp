#include "jack_server.h"

#include "portaudio_call.h"
#include "portaudio_gateway.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <dlfcn.h>
#include <memory>
#include <mutex>
#include <string>

namespace taktomat {

namespace {

// libjack as PortAudio loaded it (jackd's, or PipeWire's under pw-jack),
// looked up so that the module needs no JACK of its own.
struct Jack {
    void *(*clientOpen)(const char *, int, int *, ...) = nullptr;
    int (*clientClose)(void *) = nullptr;
    char *(*uuidFor)(void *, const char *) = nullptr;
    void (*release)(void *) = nullptr;
};

constexpr int kJackNoStartServer = 0x01;

Jack jackLibrary() {
    Jack jack;
    void *lib = dlopen("libjack.so.0", RTLD_LAZY | RTLD_NOLOAD);
    if (lib == nullptr) {
        return jack;
    }
    jack.clientOpen = reinterpret_cast<decltype(jack.clientOpen)>(dlsym(lib, "jack_client_open"));
    jack.clientClose
        = reinterpret_cast<decltype(jack.clientClose)>(dlsym(lib, "jack_client_close"));
    jack.uuidFor
        = reinterpret_cast<decltype(jack.uuidFor)>(dlsym(lib, "jack_get_uuid_for_client_name"));
    jack.release = reinterpret_cast<decltype(jack.release)>(dlsym(lib, "jack_free"));
    return jack;
}

// The server's id for a client of that name, or "" when it has none (or no
// server answers at all).
std::string askServer(const std::string &client) {
    const Jack jack = jackLibrary();
    if (jack.clientOpen == nullptr || jack.clientClose == nullptr || jack.uuidFor == nullptr) {
        return "";
    }
    int status = 0;
    void *probe = jack.clientOpen("taktomat-probe", kJackNoStartServer, &status);
    if (probe == nullptr) {
        return "";
    }
    std::string id;
    if (char *uuid = jack.uuidFor(probe, client.c_str())) {
        id = uuid;
        if (jack.release != nullptr) {
            jack.release(uuid);
        }
    }
    jack.clientClose(probe);
    return id;
}

// PortAudio's lock held for these.
struct Noted {
    bool jack = false;
    std::string client; // PortAudio's client's name
    std::string id;     // the server's id for it at the session's start
};
Noted gNoted;

// One probe out at a time: a server that never answers holds one thread,
// not one per call.
std::atomic<bool> gProbeOut{false};

// The answer within the bound, or nothing (false) when none came.
bool probe(const std::string &client, std::string *id) {
    bool expected = false;
    if (!gProbeOut.compare_exchange_strong(expected, true)) {
        return false; // the last one is still waiting for the server
    }
    auto answer = std::make_shared<std::string>();
    const PaError back = callWithinBound(
        [client, answer] {
            // Cleared however the question ends, or no probe is made again.
            struct Back {
                ~Back() { gProbeOut.store(false); }
            } back;
            *answer = askServer(client);
            return pa::kNoError;
        },
        pa::kServerProbeBound);
    if (back == kNoAnswer) {
        return false;
    }
    *id = *answer;
    return true;
}

} // namespace

void noteJackServer(bool sessionHasJack, const std::string &client) noexcept {
    try {
        gNoted = Noted{};
        if (!sessionHasJack) {
            return;
        }
        gNoted.jack = true;
        gNoted.client = client;
        if (!gNoted.client.empty()) {
            probe(gNoted.client, &gNoted.id);
        }
    } catch (...) {
        // No memory: judged gone at the first question, left rather than closed.
    }
}

bool jackClientAlive() noexcept {
    if (!gNoted.jack) {
        return true;
    }
    if (gNoted.id.empty()) {
        return false; // never known to its server: nothing of it is safe to close
    }
    try {
        std::string id;
        // Not there, or another client of that name in its place (the
        // server started again).
        return probe(gNoted.client, &id) && id == gNoted.id;
    } catch (...) {
        return false;
    }
}

} // namespace taktomat
