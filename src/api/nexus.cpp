// The Python class Nexus: the finite-element model.
#include "api/classes.hpp"
#include "api/py.hpp"

namespace quandel::api {
namespace {

struct NexusStub {};

PyMethodDef methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyObject* nexus_new(PyTypeObject* type, PyObject*, PyObject*) {
    return py::boundary([&] { return py::new_object(type, NexusStub{}); });
}

}  // namespace

PyTypeObject* nexus_type() {
    static PyTypeObject* type = nullptr;
    if (type == nullptr) {
        PyTypeObject* created = py::create_type("builtins.Nexus", "Nexus", sizeof(py::Object<NexusStub>),
                                                py::dealloc_object<NexusStub>, nexus_new, methods);
        if (type == nullptr) type = created;
    }
    return type;
}

}  // namespace quandel::api
