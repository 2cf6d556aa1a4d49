#include "jack_liveness.h"

#include <cstdlib>
#include <dlfcn.h>
#include <portaudio.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace taktomat {

namespace {

struct ServerIdentity {
    bool known = false;
    std::string socket;
    dev_t device = 0;
    ino_t inode = 0;
    timespec made{}; // an inode number can come back for a new socket
};

ServerIdentity gServer; // callers hold PortAudio's lock

bool sameSocket(const struct stat &info) {
    return info.st_dev == gServer.device && info.st_ino == gServer.inode
           && info.st_ctim.tv_sec == gServer.made.tv_sec
           && info.st_ctim.tv_nsec == gServer.made.tv_nsec;
}

std::string env(const char *name, const char *fallback) {
    const char *value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? value : fallback;
}

// As libjack names its server: JACK_DEFAULT_SERVER, or "default" only when it
// is unset; slashes become underscores.
std::string jackServerName() {
    const char *set = std::getenv("JACK_DEFAULT_SERVER");
    std::string name = set != nullptr ? set : "default";
    for (char &c : name) {
        if (c == '/' || c == '\\') {
            c = '_';
        }
    }
    return name;
}

// Where the server this process's libjack reaches listens: JACK 2's request
// socket, or PipeWire's when its JACK layer (pw-jack) stands in for libjack.
std::string serverSocket() {
    void *jack = dlopen("libjack.so.0", RTLD_LAZY | RTLD_NOLOAD);
    void *open = jack != nullptr ? dlsym(jack, "jack_client_open") : nullptr;
    Dl_info where{};
    if (open != nullptr && dladdr(open, &where) != 0 && where.dli_fname != nullptr
        && std::string(where.dli_fname).find("pipewire") != std::string::npos) {
        return env("PIPEWIRE_RUNTIME_DIR", env("XDG_RUNTIME_DIR", "/tmp").c_str()) + "/"
               + env("PIPEWIRE_REMOTE", "pipewire-0");
    }
    // A server shared between users (JACK_PROMISCUOUS_SERVER, any value)
    // listens without the user id in its name; libjack looks nowhere else.
    if (std::getenv("JACK_PROMISCUOUS_SERVER") != nullptr) {
        return "/dev/shm/jack_" + jackServerName() + "_0";
    }
    return "/dev/shm/jack_" + jackServerName() + "_" + std::to_string(geteuid()) + "_0";
}

} // namespace

bool sessionHasJack() noexcept {
    // Looked up: the PortAudio test double has no JACK host.
    void *pa = dlopen("libportaudio.so.2", RTLD_LAZY | RTLD_NOLOAD);
    auto *hostIndex = reinterpret_cast<PaHostApiIndex (*)(PaHostApiTypeId)>(
        pa != nullptr ? dlsym(pa, "Pa_HostApiTypeIdToHostApiIndex") : nullptr);
    return hostIndex != nullptr && hostIndex(paJACK) >= 0;
}

void noteJackServer() noexcept {
    gServer = ServerIdentity{};
    if (!sessionHasJack()) {
        return;
    }
    gServer.socket = serverSocket();
    struct stat info {};
    if (stat(gServer.socket.c_str(), &info) == 0) {
        gServer.known = true;
        gServer.device = info.st_dev;
        gServer.inode = info.st_ino;
        gServer.made = info.st_ctim;
    }
}

bool jackClientAlive() noexcept {
    if (!gServer.known) {
        return true;
    }
    struct stat info {};
    if (stat(gServer.socket.c_str(), &info) != 0 || !sameSocket(info)) {
        return false; // gone, or a new server in its place
    }
    // A killed server leaves its socket behind: is anyone listening?
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (gServer.socket.size() >= sizeof(address.sun_path)) {
        return true;
    }
    gServer.socket.copy(address.sun_path, gServer.socket.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return true;
    }
    const bool listening
        = connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0;
    close(fd);
    return listening;
}

} // namespace taktomat
