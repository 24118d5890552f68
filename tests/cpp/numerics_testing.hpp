// Helpers shared by the tests of the value rows, dense kernels, quadrature rules and rule-point fields.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <utility>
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

inline long double factorial(int n) {
    long double f = 1;
    for (int i = 2; i <= n; ++i) f *= i;
    return f;
}

// A polynomial Σ coef · x^i y^j as its terms ((i, j), coef).
using PlanePoly = std::vector<std::pair<std::array<int, 2>, double>>;

inline long double eval_poly(const PlanePoly& f, double x, double y) {
    long double s = 0;
    for (const auto& [pw, coef] : f) s += coef * std::pow(static_cast<long double>(x), pw[0]) * std::pow(static_cast<long double>(y), pw[1]);
    return s;
}

// ∫ f over the triangle with corners (xA, yA, xB, yB, xC, yC), in closed form: x and y are expanded in
// barycentric coordinates and ∫ λA^p λB^q λC^r = 2|T| p! q! r! / (p + q + r + 2)!.
inline long double triangle_integral(const std::array<double, 6>& corners, const PlanePoly& f) {
    using Poly3 = std::map<std::array<int, 3>, long double>;  // λ exponents → coefficient
    auto multiply = [](const Poly3& g, const Poly3& h) {
        Poly3 out;
        for (const auto& [e, c] : g)
            for (const auto& [k, d] : h) out[{e[0] + k[0], e[1] + k[1], e[2] + k[2]}] += c * d;
        return out;
    };
    const Poly3 x = {{{1, 0, 0}, corners[0]}, {{0, 1, 0}, corners[2]}, {{0, 0, 1}, corners[4]}};
    const Poly3 y = {{{1, 0, 0}, corners[1]}, {{0, 1, 0}, corners[3]}, {{0, 0, 1}, corners[5]}};
    const long double area2 =
        std::abs((static_cast<long double>(corners[4]) - corners[0]) * (corners[3] - corners[1]) -
                 (static_cast<long double>(corners[2]) - corners[0]) * (corners[5] - corners[1]));
    long double total = 0;
    for (const auto& [powers, coef] : f) {
        Poly3 term = {{{0, 0, 0}, coef}};
        for (int i = 0; i < powers[0]; ++i) term = multiply(term, x);
        for (int j = 0; j < powers[1]; ++j) term = multiply(term, y);
        for (const auto& [e, c] : term)
            total += c * area2 * factorial(e[0]) * factorial(e[1]) * factorial(e[2]) / factorial(e[0] + e[1] + e[2] + 2);
    }
    return total;
}

}  // namespace quandel::test_support
