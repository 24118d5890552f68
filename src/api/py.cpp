/*
 * Python-facing helpers for the module's classes: raising errors as C++ exceptions, converting
 * arguments, matching positional and keyword arguments, building result objects, guarding borrows
 * of an object's record, and turning C++ exceptions back into Python errors. A failure sets the
 * Python error indicator first and then throws PyError, so the C++ stack unwinds without returning
 * null through every frame. boundary_failed is the other end of that path: called from a catch
 * handler, it turns the exception in flight into the indicator and returns nullptr. Both
 * match_args overloads fill an out array of argument pointers in the order of the parameter names.
 */
#include "api/py.hpp"

#include <climits>
#include <new>
#include <stdexcept>

#include "lacc/fatal.hpp"

namespace quandel::py {

// The indicator is set before the throw, so the boundary that catches PyError finds an error to
// report.
void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw PyError{};
}

// Any failure here is cleared and tp_name used instead, so building an error message never leaves
// a second error pending.
std::string type_name(PyObject* o) {
    Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__qualname__"));
    if (!name) {
        PyErr_Clear();
        return Py_TYPE(o)->tp_name;
    }
    const char* text = PyUnicode_Check(name.get()) ? PyUnicode_AsUTF8(name.get()) : nullptr;
    if (text == nullptr) {
        PyErr_Clear();
        return Py_TYPE(o)->tp_name;
    }
    return text;
}

void raise_cannot_convert(PyObject* o, const char* target) {
    raise(PyExc_TypeError, "'" + type_name(o) + "' object cannot be converted to '" + target + "'");
}

// PyNumber_Index accepts ints and objects with __index__ but rejects floats. Where long is 64
// bits, 3000000000 converts without error yet exceeds INT32_MAX, so the explicit range check
// raises OverflowError.
std::int32_t to_i32(PyObject* o) {
    Ref index = Ref::check(PyNumber_Index(o));
    const long value = PyLong_AsLong(index.get());
    if (value == -1 && PyErr_Occurred()) throw PyError{};
    if (value > INT32_MAX || value < INT32_MIN) raise(PyExc_OverflowError, "Python int too large to convert to C int");
    return static_cast<std::int32_t>(value);
}

// Negative ints fail inside PyLong_AsUnsignedLongLong with OverflowError; the all-ones result
// counts as a failure only when an error is also set, since it is a valid value.
std::uint64_t to_u64(PyObject* o) {
    Ref index = Ref::check(PyNumber_Index(o));
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyError{};
    return value;
}

// -1.0 is a valid float, so failure is told apart only by a pending error.
double to_f64(PyObject* o) {
    const double value = PyFloat_AsDouble(o);
    if (value == -1.0 && PyErr_Occurred()) throw PyError{};
    return value;
}

// PyDict_Items takes a list snapshot first, so the pairs do not depend on later changes to the
// dict.
std::vector<std::pair<Ref, Ref>> dict_items(PyObject* o) {
    if (!PyDict_Check(o)) raise_cannot_convert(o, "PyDict");
    Ref items = Ref::check(PyDict_Items(o));
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    std::vector<std::pair<Ref, Ref>> pairs;
    pairs.reserve(std::size_t(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        pairs.emplace_back(Ref::borrow(PyTuple_GET_ITEM(pair, 0)), Ref::borrow(PyTuple_GET_ITEM(pair, 1)));
    }
    return pairs;
}

namespace {

// Joins names as the interpreter's call errors do: ['a'] gives 'a', ['a','b'] gives 'a' and 'b',
// ['a','b','c'] gives 'a', 'b', and 'c'.
std::string quoted_list(const std::vector<const char*>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += names.size() > 2 ? ", " : " ";
        if (i > 0 && i + 1 == names.size()) text += "and ";
        text += "'";
        text += names[i];
        text += "'";
    }
    return text;
}

[[noreturn]] void raise_call(const char* cls, const char* method, const std::string& rest) {
    raise(PyExc_TypeError, std::string(cls) + "." + method + "() " + rest);
}

// Stores a keyword argument; `key` must be a str.
void match_keyword(const char* cls, const char* method, const char* const* names, std::size_t count,
                   PyObject* key, PyObject* value, PyObject** out) {
    // A key that is not a str never matches a name and falls through to the unexpected-keyword
    // error.
    for (std::size_t i = 0; i < count; ++i) {
        if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, names[i]) == 0) {
            // Set already, either by a positional argument or by an earlier keyword with the same
            // name.
            if (out[i] != nullptr)
                raise_call(cls, method, std::string("got multiple values for argument '") + names[i] + "'");
            out[i] = value;
            return;
        }
    }
    // Formatted by the interpreter, so any str (lone surrogates included) shows as given.
    Ref text = Ref::check(PyUnicode_FromFormat(PyUnicode_Check(key) ? "%s.%s() got an unexpected keyword argument '%U'"
                                                                    : "%s.%s() got an unexpected keyword argument '%S'",
                                               cls, method, key));
    PyErr_SetObject(PyExc_TypeError, text.get());
    throw PyError{};
}

// Checked before any copy into out, which has only count slots: with count 2 and nargs 3 the
// message is "takes 2 positional arguments but 3 were given".
void match_positional(const char* cls, const char* method, std::size_t count, Py_ssize_t nargs) {
    if (std::size_t(nargs) > count)
        raise_call(cls, method, "takes " + std::to_string(count) + " positional arguments but " +
                                    std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given");
}

// Every unset slot is reported, in parameter order; the out slots must start as nullptr for this
// to work.
void check_missing(const char* cls, const char* method, const char* const* names, std::size_t count, PyObject** out) {
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < count; ++i)
        if (out[i] == nullptr) missing.push_back(names[i]);
    if (missing.empty()) return;
    raise_call(cls, method, "missing " + std::to_string(missing.size()) + " required positional " +
                                (missing.size() == 1 ? "argument: " : "arguments: ") + quoted_list(missing));
}

}  // namespace

// Vectorcall form: the keyword values follow the positional ones in args, and kwnames holds their
// names.
void match_args(const char* cls, const char* method, const char* const* names, std::size_t count,
                PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
    match_positional(cls, method, count, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t j = 0; j < nkw; ++j)
            match_keyword(cls, method, names, count, PyTuple_GET_ITEM(kwnames, j), args[nargs + j], out);
    }
    check_missing(cls, method, names, count, out);
}

// Tuple-and-dict form, as tp_new receives it; either may be null.
void match_args(const char* cls, const char* method, const char* const* names, std::size_t count,
                PyObject* tuple, PyObject* dict, PyObject** out) {
    const Py_ssize_t nargs = tuple ? PyTuple_GET_SIZE(tuple) : 0;
    match_positional(cls, method, count, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(tuple, i);
    if (dict != nullptr) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(dict, &pos, &key, &value)) match_keyword(cls, method, names, count, key, value, out);
    }
    check_missing(cls, method, names, count, out);
}

// Only a TypeError is rewritten, as "argument 'name': " plus its original text, keeping its cause;
// any other error is restored unchanged.
void rewrap_type_error(const char* name) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (type != PyExc_TypeError) {
        PyErr_Restore(type, value, traceback);
        return;
    }
    PyErr_NormalizeException(&type, &value, &traceback);
    Ref first_type = Ref::steal(type), first = Ref::steal(value), first_traceback = Ref::steal(traceback);
    Ref text = Ref::steal(PyObject_Str(first.get()));
    if (!text) return;  // an error while formatting is what the caller sees
    // Joined as str objects: a message that has no UTF-8 form (a lone surrogate) is kept as it is.
    Ref message = Ref::steal(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
    if (!message) return;
    Ref rewrapped = Ref::steal(PyObject_CallOneArg(PyExc_TypeError, message.get()));
    if (!rewrapped) return;
    if (PyObject* cause = PyException_GetCause(first.get())) PyException_SetCause(rewrapped.get(), cause);
    PyErr_SetObject(PyExc_TypeError, rewrapped.get());
}

// Each returns a new reference or throws PyError, so callers never check for null.
PyObject* new_int(std::int64_t v) { return Ref::check(PyLong_FromLongLong(v)).release(); }
PyObject* new_uint(std::uint64_t v) { return Ref::check(PyLong_FromUnsignedLongLong(v)).release(); }
PyObject* new_float(double v) { return Ref::check(PyFloat_FromDouble(v)).release(); }

// PyList_SET_ITEM steals each float; if one allocation throws, the Ref releases the partly filled
// list, whose empty slots are still null.
PyObject* float_list(const std::vector<double>& values) {
    Ref list = Ref::check(PyList_New(Py_ssize_t(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i)
        PyList_SET_ITEM(list.get(), Py_ssize_t(i), new_float(values[i]));
    return list.release();
}

// The flag is 0 when free, -1 while exclusively borrowed, and otherwise the count of shared
// borrows. For example, two shared borrows leave it at 2, and an exclusive request then fails with
// "Already borrowed".
BorrowGuard::BorrowGuard(std::int64_t& flag, Borrow kind) : flag_(&flag), kind_(kind) {
    if (kind == Borrow::exclusive) {
        if (flag != 0) raise(PyExc_RuntimeError, "Already borrowed");
        flag = -1;
    } else {
        if (flag == -1) raise(PyExc_RuntimeError, "Already mutably borrowed");
        flag += 1;
    }
}

// Created on first use and kept for the life of the process. On failure it returns nullptr with
// the creation error set, and callers then leave that error as the one reported.
PyObject* fatal_error_type() {
    static PyObject* type = nullptr;
    if (type == nullptr) {
        PyObject* created = PyErr_NewExceptionWithDoc(
            "quandel.FatalError",
            "Raised when a call into quandel meets a fatal condition. Like SystemExit, it derives from "
            "BaseException, so that it normally propagates through the whole stack and ends the interpreter.",
            PyExc_BaseException, nullptr);
        if (created == nullptr) return nullptr;
        if (type == nullptr) type = created;
        else Py_DECREF(created);
    }
    return type;
}

// Rethrows the current exception, so it may only be called inside a catch handler. PyError keeps
// the error already set; bad_alloc and length_error become MemoryError; Fatal, other standard
// exceptions and unknown throws become FatalError. It always returns nullptr.
PyObject* boundary_failed() {
    try {
        throw;
    } catch (const PyError&) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    } catch (const Fatal& failure) {
        failure.report();  // here, so that only the failure reaching Python is reported
        if (PyObject* type = fatal_error_type()) {
            Ref text = Ref::steal(PyUnicode_DecodeUTF8(failure.text().data(), Py_ssize_t(failure.text().size()),
                                                       "replace"));
            if (text) PyErr_SetObject(type, text.get());
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        PyErr_NoMemory();
    } catch (const std::exception& failure) {
        if (PyObject* type = fatal_error_type()) PyErr_SetString(type, failure.what());
    } catch (...) {
        if (PyObject* type = fatal_error_type()) PyErr_SetString(type, "unknown failure");
    }
    return nullptr;
}

// Without Py_TPFLAGS_BASETYPE the class cannot be subclassed from Python. A failure here prints
// the Python error and ends in fatal, since the module has no use without its classes.
PyTypeObject* create_type(const char* name, const char* class_name, Py_ssize_t basic_size, destructor dealloc,
                          newfunc tp_new, PyMethodDef* methods) {
    PyType_Slot slots[] = {
        {Py_tp_base, &PyBaseObject_Type},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
        {Py_tp_new, reinterpret_cast<void*>(tp_new)},
        {Py_tp_methods, methods},
        {0, nullptr},
    };
    PyType_Spec spec = {name, static_cast<int>(basic_size), 0, Py_TPFLAGS_DEFAULT, slots};
    PyObject* type = PyType_FromSpec(&spec);
    if (type == nullptr) {
        PyErr_PrintEx(0);
        fatal(std::string("An error occurred while initializing class ") + class_name);
    }
    return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace quandel::py
