// The two Python classes of the module.
#pragma once

#include "api/py.hpp"

namespace quandel {
class Arena;
}

namespace quandel::api {

// The cached type objects (created on first use, never released).
PyTypeObject* arena_type();
PyTypeObject* nexus_type();

// Converts an `arena` argument: a deep copy of the tape of an Arena object. The object must not be
// exclusively borrowed at that moment.
Arena clone_arena(PyObject* o);

}  // namespace quandel::api
