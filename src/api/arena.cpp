// The Python class Arena: records expression tapes node by node.
#include <tuple>
#include <utility>

#include "api/classes.hpp"
#include "api/py.hpp"
#include "lacc/arena.hpp"

namespace quandel::api {
namespace {

// Converts one matched Python argument to a C++ parameter type. Only the uint64 and double
// versions are defined, so only Arena methods whose parameters are all of those two types can be
// recorded.
template <class T>
T convert_value(PyObject* o);
template <>
std::uint64_t convert_value<std::uint64_t>(PyObject* o) { return py::to_u64(o); }
template <>
double convert_value<double>(PyObject* o) { return py::to_f64(o); }

// Takes a pointer to an Arena member that returns a uint64 node id and gives its parameter types
// as a tuple, plus their count. Only that member shape is specialised.
template <class M>
struct RecordingTraits;
template <class... A>
struct RecordingTraits<std::uint64_t (Arena::*)(A...)> {
    using Args = std::tuple<A...>;
    static constexpr std::size_t count = sizeof...(A);
};

// Matches and converts the arguments in parameter order (the first failure stops the call, nothing is
// appended), then records.
template <auto Fn, std::size_t... I>
PyObject* record(Arena& tape, const char* method, const char* const* names, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames, std::index_sequence<I...>) {
    using Args = typename RecordingTraits<decltype(Fn)>::Args;
    constexpr std::size_t count = sizeof...(I);
    // The array has at least one slot, so a method with no parameters still declares a legal
    // array. The null initialisers mark argument slots that are not filled.
    PyObject* argv[count > 0 ? count : 1] = {};
    py::match_args("Arena", method, names, count, args, nargs, kwnames, argv);
    // Braced initialisation converts left to right.
    Args values{py::convert_arg(names[I], [&] { return convert_value<std::tuple_element_t<I, Args>>(argv[I]); })...};
    // Unpacks the converted values into the member call on the tape and hands the new node's id
    // back to Python as an int.
    return py::new_uint(std::apply([&](auto... v) { return (tape.*Fn)(v...); }, values));
}

// The Arena is borrowed exclusively for the whole call, because recording appends nodes to the
// tape.
template <auto Fn>
PyObject* fast_recording(PyObject* self, const char* method, const char* const* names, PyObject* const* args,
                         Py_ssize_t nargs, PyObject* kwnames) {
    return py::method<Arena, py::Borrow::exclusive>(self, arena_type, "Arena", [&](Arena& tape) {
        return record<Fn>(tape, method, names, args, nargs, kwnames,
                          std::make_index_sequence<RecordingTraits<decltype(Fn)>::count>{});
    });
}

// Binds a Python method name to the Arena member of the same name, with the given keyword names.
// For example, add(arg0, arg1) converts both arguments by Arena::add's own parameter types.
#define QUANDEL_RECORDING(name, ...)                                                                   \
    py::fast_entry(#name, [](PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) { \
        static constexpr const char* names[] = {__VA_ARGS__};                                          \
        return fast_recording<&Arena::name>(self, #name, names, args, nargs, kwnames);                 \
    })

// Takes no arguments and returns the id of a fresh variable node. The borrow is still exclusive,
// since this also appends to the tape.
PyObject* new_var(PyObject* self, PyObject*) {
    return py::method<Arena, py::Borrow::exclusive>(self, arena_type, "Arena",
                                                    [](Arena& tape) { return py::new_uint(tape.new_var()); });
}

// The method table ends with the all-null entry that CPython uses to find its end.
PyMethodDef methods[] = {
    py::noargs_entry("new_var", new_var),
    QUANDEL_RECORDING(new_cst, "val"),
    QUANDEL_RECORDING(inv, "arg"),
    QUANDEL_RECORDING(add, "arg0", "arg1"),
    QUANDEL_RECORDING(sub, "arg0", "arg1"),
    QUANDEL_RECORDING(mul, "arg0", "arg1"),
    QUANDEL_RECORDING(div, "arg0", "arg1"),
    QUANDEL_RECORDING(pow, "arg", "cst"),
    QUANDEL_RECORDING(add_f64, "arg", "cst"),
    QUANDEL_RECORDING(sub_f64, "arg", "cst"),
    QUANDEL_RECORDING(mul_f64, "arg", "cst"),
    QUANDEL_RECORDING(div_f64, "arg", "cst"),
    QUANDEL_RECORDING(rev_add_f64, "cst", "arg"),
    QUANDEL_RECORDING(rev_sub_f64, "cst", "arg"),
    QUANDEL_RECORDING(rev_mul_f64, "cst", "arg"),
    QUANDEL_RECORDING(rev_div_f64, "cst", "arg"),
    QUANDEL_RECORDING(neg, "arg"),
    QUANDEL_RECORDING(sqrt, "arg"),
    QUANDEL_RECORDING(sin, "arg"),
    QUANDEL_RECORDING(cos, "arg"),
    QUANDEL_RECORDING(tan, "arg"),
    QUANDEL_RECORDING(asin, "arg"),
    QUANDEL_RECORDING(acos, "arg"),
    QUANDEL_RECORDING(atan, "arg"),
    QUANDEL_RECORDING(sinh, "arg"),
    QUANDEL_RECORDING(cosh, "arg"),
    QUANDEL_RECORDING(tanh, "arg"),
    QUANDEL_RECORDING(asinh, "arg"),
    QUANDEL_RECORDING(acosh, "arg"),
    QUANDEL_RECORDING(atanh, "arg"),
    QUANDEL_RECORDING(exp, "arg"),
    QUANDEL_RECORDING(ln, "arg"),
    QUANDEL_RECORDING(log, "arg"),
    {nullptr, nullptr, 0, nullptr},
};

#undef QUANDEL_RECORDING

// Arena() reads none of its arguments.
PyObject* arena_new(PyTypeObject* type, PyObject*, PyObject*) {
    return py::boundary([&] { return py::new_object(type, Arena{}); });
}

}  // namespace

PyTypeObject* arena_type() { return py::class_type<Arena>("builtins.Arena", "Arena", arena_new, methods); }

// Copies the Arena out of a Python object of type Arena or any subclass. Any other type raises a
// conversion error.
Arena clone_arena(PyObject* o) {
    PyTypeObject* type = arena_type();
    if (Py_TYPE(o) != type && !PyType_IsSubtype(Py_TYPE(o), type)) py::raise_cannot_convert(o, "Arena");
    auto* object = reinterpret_cast<py::Object<Arena>*>(o);
    // A borrow value of -1 means a mutable borrow is active, so copying the tape now raises
    // instead of reading it.
    if (object->borrow == -1) py::raise(PyExc_RuntimeError, "Already mutably borrowed");
    return object->value.clone();
}

}  // namespace quandel::api
