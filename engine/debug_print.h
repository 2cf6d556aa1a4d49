#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>

namespace taktomat {

inline void appendDebug(std::string &line, const char *text) { line += text; }
inline void appendDebug(std::string &line, const std::string &text) { line += text; }
// An unsigned 8-bit value is a character, as a stream would write it.
inline void appendDebug(std::string &line, uint8_t byte) { line += static_cast<char>(byte); }
template <class Int, std::enable_if_t<std::is_integral_v<Int>, int> = 0>
void appendDebug(std::string &line, Int value) {
    line += std::to_string(value);
}

// Writes the parts with nothing between them, a newline, then flushes.
template <class... Args>
void writeDebugLine(const Args &...args) {
    std::string line;
    (appendDebug(line, args), ...);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// Where standard error really is, while another engine's initialisation has
// muted it; defined beside the mute.
void writeToStandardError(const std::string &line);

// Error lines go to standard error whatever the debug flag says, and are
// never lost to a mute.
inline void writeErrorLine(const char *prefix, const char *text) {
    std::string line = prefix;
    line += text ? text : "";
    line += '\n';
    writeToStandardError(line);
}

} // namespace taktomat
