// The module's entry, compiled without AVX2 and FMA (see CMakeLists.txt) so that it runs on any x86-64
// processor: on one that lacks either feature the import fails with ImportError instead of an illegal
// instruction in the first vector operation. Nothing here may call inline or template code that the
// AVX2 side also instantiates, since the linker keeps a single copy of such code.
#include <Python.h>

#include "api/entry.hpp"

PyMODINIT_FUNC PyInit_quandel() {
    __builtin_cpu_init();
    const char* missing =
        quandel::api::missing_cpu_features(__builtin_cpu_supports("avx2"), __builtin_cpu_supports("fma"));
    if (missing != nullptr) {
        PyErr_SetString(PyExc_ImportError, missing);
        return nullptr;
    }
    return quandel::api::create_module();
}
