#pragma once

#include <pybind11/pybind11.h>

namespace taktomat {

// `self` as the bound methods take it: a pointer to an engine object that
// __init__ really made. pybind11's own caster hands out freshly allocated,
// never-constructed storage for an instance that skipped __init__.
template <class T>
class EngineRef {
public:
    EngineRef() = default;
    explicit EngineRef(T *engine) : engine_(engine) {}
    T *operator->() const { return engine_; }
    T &operator*() const { return *engine_; }

private:
    T *engine_ = nullptr;
};

// The engine owned by a Python instance, or null if __init__ never made one.
// The collector may traverse an instance before pybind11 has laid it out: the
// first instance of a new Python subclass is tracked, still zeroed, while
// pybind11 makes the subclass's type cache (a weak reference, which can start
// a collection). Zeroed, it says it has the non-simple layout with no status
// bytes: no engine yet.
template <class T>
T *constructedEngine(PyObject *self) {
    auto *inst = reinterpret_cast<pybind11::detail::instance *>(self);
    if (!inst->simple_layout && inst->nonsimple.status == nullptr) {
        return nullptr;
    }
    const auto vh = inst->get_value_and_holder();
    return vh.holder_constructed() ? static_cast<T *>(vh.value_ptr()) : nullptr;
}

} // namespace taktomat

namespace pybind11 {
namespace detail {

template <class T>
struct type_caster<taktomat::EngineRef<T>> {
    static constexpr auto name = make_caster<T>::name;
    template <typename>
    using cast_op_type = taktomat::EngineRef<T>;
    explicit operator taktomat::EngineRef<T>() const { return value; }

    bool load(handle src, bool convert) {
        if (!isinstance<T>(src)) {
            return false;
        }
        if (taktomat::constructedEngine<T>(src.ptr()) == nullptr) {
            throw type_error(std::string(Py_TYPE(src.ptr())->tp_name)
                             + " object is not initialised: its __init__ was never called");
        }
        make_caster<T> inner;
        if (!inner.load(src, convert)) {
            return false;
        }
        value = taktomat::EngineRef<T>(&cast_op<T &>(inner));
        return true;
    }

private:
    taktomat::EngineRef<T> value;
};

} // namespace detail
} // namespace pybind11
