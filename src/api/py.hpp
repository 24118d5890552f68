// The Python boundary: owned references, argument matching and conversion, the borrow flag, and the
// one wrapper that turns every C++ failure into the right Python exception.
//
// Every method of Arena and Nexus follows one contract: check the type of self, borrow the object
// (shared or exclusive), match and convert the arguments, run the body, release the borrow on every
// path. A Python error raised during conversion travels as `PyError` (the Python error indicator is
// already set); a fatal condition of the core travels as `quandel::Fatal`.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quandel::py {

// Thrown after a Python exception has been set.
struct PyError {};

[[noreturn]] void raise(PyObject* type, const std::string& message);

// An owned (strong) reference.
class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject* o) { return Ref(o); }
    static Ref borrow(PyObject* o) { Py_XINCREF(o); return Ref(o); }
    // Takes ownership of a new reference, throwing PyError when it is NULL.
    static Ref check(PyObject* o) {
        if (o == nullptr) throw PyError{};
        return Ref(o);
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(object_);
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(object_); }

    PyObject* get() const { return object_; }
    PyObject* release() { return std::exchange(object_, nullptr); }
    explicit operator bool() const { return object_ != nullptr; }

private:
    explicit Ref(PyObject* o) : object_(o) {}
    PyObject* object_ = nullptr;
};

// The `__qualname__` of the type of `o`.
std::string type_name(PyObject* o);
// TypeError "'{type}' object cannot be converted to '{target}'".
[[noreturn]] void raise_cannot_convert(PyObject* o, const char* target);

// --- scalar conversions (the interpreter's own errors) --------------------------------------------
std::int32_t to_i32(PyObject* o);
std::uint64_t to_u64(PyObject* o);
double to_f64(PyObject* o);

// --- container conversions ------------------------------------------------------------------------
// A reported length only sizes a reservation, up to this cap; iteration grows the list.
inline constexpr std::size_t reserve_cap = std::size_t{1} << 16;

// Any object passing the sequence protocol test, read by iteration.
template <class Convert>
auto seq_of(PyObject* o, Convert&& convert) {
    using Item = decltype(convert(std::declval<PyObject*>()));
    if (!PySequence_Check(o)) raise_cannot_convert(o, "Sequence");
    std::vector<Item> items;
    const Py_ssize_t hint = PyObject_Size(o);
    if (hint < 0) PyErr_Clear();
    else items.reserve(std::min<std::size_t>(std::size_t(hint), reserve_cap));
    Ref iter = Ref::check(PyObject_GetIter(o));
    while (Ref item = Ref::steal(PyIter_Next(iter.get()))) items.push_back(convert(item.get()));
    if (PyErr_Occurred()) throw PyError{};
    return items;
}

// A sequence of exactly N items, each converted.
template <std::size_t N, class Convert>
auto seq_fixed(PyObject* o, Convert&& convert) {
    using Item = decltype(convert(std::declval<PyObject*>()));
    if (!PySequence_Check(o)) raise_cannot_convert(o, "Sequence");
    const Py_ssize_t n = PySequence_Size(o);
    if (n < 0) throw PyError{};
    if (std::size_t(n) != N)
        raise(PyExc_ValueError, "expected a sequence of length " + std::to_string(N) + " (got " +
                                    std::to_string(n) + ")");
    std::array<Item, N> items{};
    for (std::size_t i = 0; i < N; ++i) {
        Ref item = Ref::check(PySequence_GetItem(o, Py_ssize_t(i)));
        items[i] = convert(item.get());
    }
    return items;
}

// A tuple (or subclass) of exactly N items; returns new references to the items.
template <std::size_t N>
std::array<Ref, N> tuple_fixed(PyObject* o) {
    if (!PyTuple_Check(o)) raise_cannot_convert(o, "PyTuple");
    const Py_ssize_t n = PyTuple_GET_SIZE(o);
    if (std::size_t(n) != N)
        raise(PyExc_ValueError, "Expected tuple of length " + std::to_string(N) + ", but got tuple of length " +
                                    std::to_string(n) + ".");
    std::array<Ref, N> items;
    for (std::size_t i = 0; i < N; ++i) items[i] = Ref::borrow(PyTuple_GET_ITEM(o, Py_ssize_t(i)));
    return items;
}

// A set (or subclass; not a frozenset), each member converted, in iteration order.
template <class Convert>
auto set_of(PyObject* o, Convert&& convert) {
    using Item = decltype(convert(std::declval<PyObject*>()));
    if (!PySet_Check(o)) raise_cannot_convert(o, "PySet");
    std::vector<Item> items;
    items.reserve(std::min<std::size_t>(std::size_t(PySet_GET_SIZE(o)), reserve_cap));
    Ref iter = Ref::check(PyObject_GetIter(o));
    while (Ref item = Ref::steal(PyIter_Next(iter.get()))) items.push_back(convert(item.get()));
    if (PyErr_Occurred()) throw PyError{};
    return items;
}

// The (key, value) pairs of a dict (or subclass), snapshotted first: converting a key may run user
// code that mutates the dict.
std::vector<std::pair<Ref, Ref>> dict_items(PyObject* o);

// --- argument matching ----------------------------------------------------------------------------
template <std::size_t N>
struct Params {
    const char* cls;
    const char* method;
    std::array<const char*, N> names;
};

// Matches a fast call's arguments; returns borrowed references in parameter order.
void match_args(const char* cls, const char* method, const char* const* names, std::size_t count,
                PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);
// Matches a (tuple, dict) call.
void match_args(const char* cls, const char* method, const char* const* names, std::size_t count,
                PyObject* tuple, PyObject* dict, PyObject** out);

template <std::size_t N, class... Call>
std::array<PyObject*, N> match(const Params<N>& params, Call... call) {
    std::array<PyObject*, N> out{};
    match_args(params.cls, params.method, params.names.data(), N, call..., out.data());
    return out;
}

// Converts argument `name`; a failure whose type is exactly TypeError becomes
// TypeError("argument '{name}': {message}") keeping the first error's cause.
void rewrap_type_error(const char* name);

template <class Convert>
auto convert_arg(const char* name, Convert&& convert) -> decltype(convert()) {
    try {
        return convert();
    } catch (const PyError&) {
        rewrap_type_error(name);
        throw;
    }
}

// --- results --------------------------------------------------------------------------------------
inline PyObject* none() { Py_RETURN_NONE; }
PyObject* new_int(std::int64_t v);
PyObject* new_uint(std::uint64_t v);
PyObject* new_float(double v);
// A list of floats.
PyObject* float_list(const std::vector<double>& values);

// --- objects and borrows --------------------------------------------------------------------------
template <class T>
struct Object {
    PyObject_HEAD
    std::int64_t borrow;
    T value;
};

enum class Borrow { shared, exclusive };

// Takes a borrow of `flag`, raising RuntimeError on a conflict; releases it on destruction.
class BorrowGuard {
public:
    BorrowGuard(std::int64_t& flag, Borrow kind);
    BorrowGuard(const BorrowGuard&) = delete;
    BorrowGuard& operator=(const BorrowGuard&) = delete;
    ~BorrowGuard() { *flag_ = kind_ == Borrow::exclusive ? 0 : *flag_ - 1; }

private:
    std::int64_t* flag_;
    Borrow kind_;
};

// The fatal-error exception type: derived directly from BaseException; not a module attribute.
PyObject* fatal_error_type();

// Runs `body` and returns its result; every C++ failure becomes a Python exception and NULL.
PyObject* boundary_failed();  // translates the active exception
template <class Body>
PyObject* boundary(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return boundary_failed();
    }
}

// A heap type built with PyType_FromSpec; the caller caches it for the life of the process.
PyTypeObject* create_type(const char* name, const char* class_name, Py_ssize_t basic_size, destructor dealloc,
                          newfunc tp_new, PyMethodDef* methods);

template <class T>
void dealloc_object(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    reinterpret_cast<Object<T>*>(self)->value.~T();
    type->tp_free(self);
    Py_DECREF(type);  // heap types own a reference from each instance
}

// The type object of class T, created on first use and kept for the life of the process; a creation
// that re-enters this function keeps the first stored object.
template <class T>
PyTypeObject* class_type(const char* name, const char* class_name, newfunc tp_new, PyMethodDef* methods) {
    static PyTypeObject* type = nullptr;
    if (type == nullptr) {
        PyTypeObject* created = create_type(name, class_name, sizeof(Object<T>), dealloc_object<T>, tp_new, methods);
        if (type == nullptr) type = created;
    }
    return type;
}

// Allocates an object of `type` and moves `value` into it.
template <class T>
PyObject* new_object(PyTypeObject* type, T&& value) {
    allocfunc alloc = type->tp_alloc ? type->tp_alloc : PyType_GenericAlloc;
    PyObject* self = alloc(type, 0);
    if (self == nullptr) throw PyError{};
    auto* object = reinterpret_cast<Object<std::remove_cvref_t<T>>*>(self);
    object->borrow = 0;
    new (&object->value) std::remove_cvref_t<T>(std::forward<T>(value));
    return self;
}

// The method contract: type check of self, borrow, then `body(record)`. The class's type object is
// fetched inside the boundary, since creating it can fail.
template <class T, Borrow kind, class Body>
PyObject* method(PyObject* self, PyTypeObject* (*type_of)(), const char* class_name, Body&& body) noexcept {
    return boundary([&]() -> PyObject* {
        PyTypeObject* type = type_of();
        if (Py_TYPE(self) != type && !PyType_IsSubtype(Py_TYPE(self), type)) raise_cannot_convert(self, class_name);
        auto* object = reinterpret_cast<Object<T>*>(self);
        BorrowGuard guard(object->borrow, kind);
        return body(object->value);
    });
}

// Signature of a METH_FASTCALL | METH_KEYWORDS method.
using FastMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

inline PyMethodDef fast_entry(const char* name, FastMethod f) {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)), METH_FASTCALL | METH_KEYWORDS, nullptr};
}
inline PyMethodDef noargs_entry(const char* name, PyCFunction f) { return {name, f, METH_NOARGS, nullptr}; }

}  // namespace quandel::py
