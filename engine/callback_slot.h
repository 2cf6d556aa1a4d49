#pragma once

#include <atomic>
#include <cstdint>
#include <pybind11/pybind11.h>

namespace taktomat {

namespace py = pybind11;

// The strong reference to the beat callable. The pointer is atomic so the
// audio thread may peek at it without the interpreter lock; it is only
// replaced, and only dereferenced, under that lock, so a callable that is in
// use can never be released underneath its caller.
class CallbackSlot {
public:
    CallbackSlot() = default;
    CallbackSlot(const CallbackSlot &) = delete;
    CallbackSlot &operator=(const CallbackSlot &) = delete;
    ~CallbackSlot() { clear(); }

    // Any thread, no lock: is a callable set at all?
    bool armed() const noexcept { return ptr_.load(std::memory_order_acquire) != nullptr; }

    // Interpreter lock held for all of the following.
    void set(const py::handle &callable) {
        if (callable.ptr() == ptr_.load(std::memory_order_relaxed)) {
            return;
        }
        Py_XINCREF(callable.ptr());
        PyObject *old = ptr_.exchange(callable.ptr(), std::memory_order_acq_rel);
        generation_.fetch_add(1, std::memory_order_release);
        Py_XDECREF(old); // may run the old callable's finaliser
    }
    void clear() noexcept {
        PyObject *old = ptr_.exchange(nullptr, std::memory_order_acq_rel);
        if (old != nullptr) {
            generation_.fetch_add(1, std::memory_order_release);
        }
        Py_XDECREF(old);
    }
    // Any thread: changes with every replacement, so that a beat remembers
    // which callable it was for (kept to the bits a queued beat holds).
    uint64_t generation() const noexcept {
        return generation_.load(std::memory_order_acquire) & kGenerationMask;
    }
    // A new reference to the callable, or null.
    PyObject *acquire() const noexcept {
        PyObject *held = ptr_.load(std::memory_order_acquire);
        Py_XINCREF(held);
        return held;
    }
    int traverse(visitproc visit, void *arg) const {
        PyObject *held = ptr_.load(std::memory_order_relaxed);
        Py_VISIT(held);
        return 0;
    }

private:
    static constexpr uint64_t kGenerationMask = (uint64_t{1} << 48) - 1;
    std::atomic<PyObject *> ptr_{nullptr};
    std::atomic<uint64_t> generation_{0};
};

} // namespace taktomat
