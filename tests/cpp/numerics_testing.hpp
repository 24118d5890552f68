// Helpers shared by the tests of the value rows, dense kernels, quadrature rules and rule-point fields.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "arena_testing.hpp"

namespace quandel::test_support {

// Deterministic uniform numbers in [lo, hi).
class Uniform {
public:
    explicit Uniform(std::uint64_t seed) : engine_(seed) {}
    double operator()(double lo = -1.0, double hi = 1.0) { return std::uniform_real_distribution<double>(lo, hi)(engine_); }
    std::vector<double> vector(std::size_t n, double lo = -1.0, double hi = 1.0) {
        std::vector<double> v(n);
        for (double& x : v) x = (*this)(lo, hi);
        return v;
    }

private:
    std::mt19937_64 engine_;
};

// The same bits in every entry (so −0.0 ≠ 0.0 and NaNs compare by payload).
template <class A, class B>
void expect_same_bits(const A& got, const B& want, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        EXPECT_EQ(bits(got[i]), bits(want[i])) << "entry " << i << ": " << got[i] << " vs " << want[i];
}

}  // namespace quandel::test_support
