#include "stderr_mute.h"

#include "../../engine/debug_print.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <string>
#include <unistd.h>

namespace {
std::mutex gMutex;
int gSavedFd = -1; // where descriptor 2 pointed before the first mute
int gDepth = 0;    // nested mutes from several engines
} // namespace

// Keep a duplicate of descriptor 2 and put it back afterwards, rather than
// reopening a terminal: that would lose the user's redirection, and every later
// error line when there is no terminal.
extern "C" void mute_stderr() {
    std::lock_guard<std::mutex> lock(gMutex);
    if (gDepth++ > 0) {
        return;
    }
    std::fflush(stderr);
    gSavedFd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull >= 0) {
        dup2(devNull, STDERR_FILENO);
        close(devNull);
    }
}

extern "C" void unmute_stderr() {
    std::lock_guard<std::mutex> lock(gMutex);
    if (gDepth == 0 || --gDepth > 0) {
        return;
    }
    std::fflush(stderr);
    if (gSavedFd >= 0) {
        dup2(gSavedFd, STDERR_FILENO);
        close(gSavedFd);
        gSavedFd = -1;
    }
}

namespace taktomat {

void writeToStandardError(const std::string &line) {
    std::lock_guard<std::mutex> lock(gMutex);
    if (gDepth == 0 || gSavedFd < 0) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        return;
    }
    // Muted: only PortAudio's own writes are meant to go, never ours.
    size_t written = 0;
    while (written < line.size()) {
        const ssize_t n = write(gSavedFd, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        written += static_cast<size_t>(n);
    }
}

void restoreStderrAfterFork() noexcept {
    new (&gMutex) std::mutex();
    if (gDepth > 0 && gSavedFd >= 0) {
        dup2(gSavedFd, STDERR_FILENO);
        close(gSavedFd);
    }
    gSavedFd = -1;
    gDepth = 0;
}

} // namespace taktomat
