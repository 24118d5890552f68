// What the module's entry needs: the processor check it makes first, and the module creation it hands
// over to once the check passes.
//
// The entry is compiled for the baseline x86-64 instruction set, everything else for AVX2 and FMA.
// This header is included on both sides, so it declares, and defines only a function with internal
// linkage: an inline definition shared by both sides could be merged by the linker into the AVX2 copy.
#pragma once

struct _object;  // PyObject: the header stays free of Python.h so the check can be tested without it

namespace quandel::api {

// Creates the module object and registers the classes. Runs AVX2 and FMA code.
_object* create_module();

// The ImportError text for a processor with or without each required feature; nullptr when none is
// missing.
static constexpr const char* missing_cpu_features(bool avx2, bool fma) {
    if (avx2 && fma) return nullptr;
    if (fma) return "quandel needs a processor with AVX2 and FMA; this one lacks AVX2";
    if (avx2) return "quandel needs a processor with AVX2 and FMA; this one lacks FMA";
    return "quandel needs a processor with AVX2 and FMA; this one lacks AVX2 and FMA";
}

}  // namespace quandel::api
