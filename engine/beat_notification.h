#pragma once

#include <cstdint>
#include <pybind11/pybind11.h>

namespace taktomat {

// Interpreter lock held: calls callable(position, wave); what it raises goes
// to sys.unraisablehook. Never throws.
void notifyCallable(const pybind11::object &callable, uint8_t position, uint8_t wave) noexcept;

} // namespace taktomat
