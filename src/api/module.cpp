// Module creation: the module object, then Arena, then Nexus. The entry (entry.cpp) calls it once the
// processor is known to have AVX2 and FMA.
#include "api/classes.hpp"
#include "api/entry.hpp"
#include "api/py.hpp"
#include "lacc/fatal.hpp"

namespace quandel::api {
namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "quandel", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Appends the class name to __all__, then sets the attribute.
void add_class(PyObject* module, const char* name, PyTypeObject* type) {
    using py::Ref;
    if (PyType_Ready(type) < 0) throw py::PyError{};
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::PyError{};
        PyErr_Clear();
        all = Ref::check(PyList_New(0));
        if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw py::PyError{};
    }
    if (!PyList_Check(all.get())) py::raise_cannot_convert(all.get(), "PyList");
    Ref text = Ref::check(PyUnicode_FromString(name));
    if (PyList_Append(all.get(), text.get()) < 0) {
        PyErr_Clear();
        fatal("could not append __name__ to __all__");
    }
    if (PyObject_SetAttrString(module, name, reinterpret_cast<PyObject*>(type)) < 0) throw py::PyError{};
}

}  // namespace

PyObject* create_module() {
    PyObject* module = PyModule_Create2(&module_def, 1013);
    if (module == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        return nullptr;
    }
    PyObject* result = py::boundary([&]() -> PyObject* {
        add_class(module, "Arena", arena_type());
        add_class(module, "Nexus", nexus_type());
        return module;
    });
    if (result == nullptr) Py_DECREF(module);
    return result;
}

}  // namespace quandel::api
