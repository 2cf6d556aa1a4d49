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

// Error lines go to standard error whatever the debug flag says.
inline void writeErrorLine(const char *prefix, const char *text) {
    std::string line = prefix;
    line += text ? text : "";
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

} // namespace taktomat
