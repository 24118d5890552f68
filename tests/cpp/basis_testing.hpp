// Helpers shared by the tests of the Bernstein, displacement and flux bases: kinds and rule sizes as
// types, the triangles the bases are checked on, and independent closed forms of the Bernstein
// polynomials.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "base/disp.hpp"
#include "lacc/quad.hpp"

namespace quandel::test_support {

// Element kind p as a type, with its rule size N.
template <int P>
struct Kind {
    static constexpr int p = P;
    static constexpr std::size_t N = tri_points<P>;
};
using AllKinds = ::testing::Types<Kind<0>, Kind<1>, Kind<2>, Kind<3>, Kind<4>, Kind<5>, Kind<6>, Kind<7>,
                                  Kind<8>, Kind<9>>;

// A triangle rule size as a type, with the degree its rule integrates exactly.
template <std::size_t Points, int Degree>
struct Rule {
    static constexpr std::size_t N = Points;
    static constexpr int exact_degree = Degree;
};
using AllRules = ::testing::Types<Rule<6, 4>, Rule<12, 6>, Rule<16, 8>, Rule<28, 11>, Rule<42, 14>, Rule<60, 17>,
                                  Rule<66, 18>, Rule<78, 20>, Rule<96, 22>>;

struct Point {
    double x, y;
};

// Corners A, B, C in the cell's order.
struct Triangle {
    const char* name;
    Point a, b, c;

    ElemMap map() const { return InvJacT::from_corners(a.x, a.y, b.x, b.y, c.x, c.y); }
    std::array<double, 6> corners() const { return {a.x, a.y, b.x, b.y, c.x, c.y}; }
    // The point with barycentric coordinates (la, lb, lc).
    Point at(double la, double lb, double lc) const {
        return {la * a.x + lb * b.x + lc * c.x, la * a.y + lb * b.y + lc * c.y};
    }
    // Barycentric coordinates of a physical point, from the corners alone (Cramer's rule).
    std::array<double, 3> barycentric(Point p) const {
        const double det = (c.x - a.x) * (b.y - a.y) - (b.x - a.x) * (c.y - a.y);
        const double lc = ((p.x - a.x) * (b.y - a.y) - (p.y - a.y) * (b.x - a.x)) / det;
        const double lb = ((c.x - a.x) * (p.y - a.y) - (c.y - a.y) * (p.x - a.x)) / det;
        return {1.0 - lb - lc, lb, lc};
    }
};

// The reference triangle (d = 1), the same corners listed counter-clockwise (d = −1), and a skewed
// triangle away from the origin.
inline constexpr Triangle TRIANGLES[] = {
    {"reference", {0.0, 0.0}, {0.0, 1.0}, {1.0, 0.0}},
    {"reversed", {0.0, 0.0}, {1.0, 0.0}, {0.0, 1.0}},
    {"skewed", {0.31, -0.22}, {1.07, 0.48}, {-0.35, 0.81}},
};

// Multinomial coefficient n!/(i! j! k!).
inline double multinomial(int i, int j, int k) {
    double c = 1.0;
    int m = 0;
    for (int part : {i, j, k})
        for (int q = 1; q <= part; ++q) c = c * (++m) / q;
    return c;
}

// One triangle Bernstein function β(i, j, k) = n!/(i! j! k!) λC^i λB^j λA^k.
struct Multi {
    int i, j, k;
};

// The functions of degree n in iteration order (i outer, j inner), by a plain double loop.
inline std::vector<Multi> triangle_order(int n) {
    std::vector<Multi> out;
    if (n < 1) return out;
    for (int i = 0; i <= n; ++i)
        for (int j = 0; j <= n - i; ++j) out.push_back({i, j, n - i - j});
    return out;
}

// The class of β(i, j, k) from where its control point lies.
inline BasisClass expected_class(Multi m) {
    const int zeros = (m.i == 0) + (m.j == 0) + (m.k == 0);
    if (zeros == 2) return m.k > 0 ? 0 : m.j > 0 ? 1 : 2;  // corners A, B, C
    if (zeros == 1) return m.i == 0 ? 3 : m.j == 0 ? 4 : 5;  // edges (A, B), (A, C), (B, C)
    return 6;
}

// β(i, j, k) from the barycentric coordinates, with std::pow.
inline double bernstein(Multi m, double la, double lb, double lc) {
    return multinomial(m.i, m.j, m.k) * std::pow(lc, m.i) * std::pow(lb, m.j) * std::pow(la, m.k);
}

// Barycentric coordinates (λA, λB, λC) of the collapsed point (s, t): λA = (1 − s)(1 − t) is formed
// as a product, free of the cancellation in 1 − X − Y.
inline std::array<double, 3> collapsed_barycentric(double s, double t) {
    return {(1.0 - s) * (1.0 - t), (1.0 - s) * t, s};
}

// Reference coordinates (X, Y) of the rule points.
template <std::size_t N>
std::array<std::vector<double>, 2> reference_points(const TriRule<N>& rule) {
    std::array<std::vector<double>, 2> xy{std::vector<double>(N), std::vector<double>(N)};
    for (std::size_t k = 0; k < N; ++k) {
        xy[0][k] = rule.x[k];
        xy[1][k] = rule.eta[k] * (1.0 - rule.x[k]);
    }
    return xy;
}

// |got − want| ≤ tol · scale, with a message naming the point.
inline void expect_close(double got, double want, double tol, double scale, const std::string& what) {
    EXPECT_LE(std::fabs(got - want), tol * scale) << what << ": " << got << " vs " << want;
}

// The same bits in every entry of two rows.
template <class A, class B>
void expect_identical(const A& got, const B& want, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k)
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got[k]), std::bit_cast<std::uint64_t>(want[k]))
            << "entry " << k << ": " << got[k] << " vs " << want[k];
}

}  // namespace quandel::test_support
