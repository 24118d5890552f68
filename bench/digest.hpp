// A running 64-bit FNV-1a hash of raw bytes, for the benchmarks that prove a change kept every bit of
// an output: two builds print the same digest exactly when they wrote the same bytes. With `raw` set,
// the bytes also go to that file, so a mismatch can be located.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>

struct Digest {
    std::uint64_t h = 1469598103934665603ull;
    std::FILE* raw = nullptr;

    void bytes(const void* p, std::size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
        if (raw != nullptr) std::fwrite(p, 1, n, raw);
    }
    void doubles(std::span<const double> v) { bytes(v.data(), v.size() * sizeof(double)); }
    void integer(std::int64_t i) { bytes(&i, sizeof i); }
    template <class T>
    void value(T v) { bytes(&v, sizeof v); }
};
