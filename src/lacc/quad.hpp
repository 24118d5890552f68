// Triangle and edge quadrature rules, fixed when the module is built.
//
// A triangle with corners A, B, C is the image of the reference triangle X, Y ≥ 0, X + Y ≤ 1 under
// P(X, Y) = A + X (C − A) + Y (B − A), so X is the barycentric coordinate of C and Y that of B. A
// triangle rule stores each point in collapsed coordinates (x, eta) with X = x and Y = eta (1 − x),
// since the Bernstein recurrences run in x and in eta. The integral of f over a physical triangle is
// |d| Σ w[k] f(P_k), d being the determinant of the element map.
//
// Element kind p (0..9) uses the triangle rule of TRI_RULE_POINTS[p] points (kinds 4 and 5 share the
// 42-point rule) and the edge rule of 2(p + 1) points. Each kind's code is built for its fixed point
// count; no table of rules is indexed at run time.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace quandel {

// ---- Triangle rules -------------------------------------------------------------------------------

template <std::size_t N>
struct TriRule {
    std::array<double, N> x;    // X of each point (barycentric coordinate of C)
    std::array<double, N> eta;  // the collapsed coordinate Y / (1 − X)
    std::array<double, N> w;    // weights, positive, summing to 1/2
};

inline constexpr std::array<std::size_t, 10> TRI_RULE_POINTS = {6, 12, 16, 28, 42, 42, 60, 66, 78, 96};
// Polynomial degree each triangle rule integrates exactly, by kind.
inline constexpr std::array<int, 10> TRI_RULE_DEGREE = {4, 6, 8, 11, 14, 14, 17, 18, 20, 22};

template <int Kind>
inline constexpr std::size_t tri_points = TRI_RULE_POINTS[Kind];
template <int Kind>
inline constexpr std::size_t edge_points = 2 * (Kind + 1);

namespace quad_detail {

// How an orbit's members follow from its first member (A, B, C) = (a, b, c):
//   centroid: the single point (1/3, 1/3, 1/3);
//   full3:    a = c, members (a, b, a), (a, a, b), (b, a, a);
//   rot3:     a, b, c distinct, members (a, b, c), (b, c, a), (c, a, b) (rotational symmetry only);
//   six:      (a, b, c), (b, c, a), (c, a, b), (c, b, a), (b, a, c), (a, c, b).
enum class Orbit : std::uint8_t { centroid, full3, rot3, six };

struct OrbitRow {
    Orbit orbit;
    double a, b, c;  // barycentric coordinates of A, B, C of the first member
    double w;        // weight of every member
};

#include "lacc/quad_tables.inc"

// Point order: the centroid; then the three-point orbits in three blocks, block m holding member m of
// every such orbit in orbit order; then the six-point orbits likewise in six blocks.
// x = C and eta = B / (1 − C), in double.
template <std::size_t N, std::size_t M>
constexpr TriRule<N> expand_orbits(const OrbitRow (&rows)[M]) {
    TriRule<N> rule{};
    std::size_t k = 0;
    auto put = [&](double b, double c, double w) {
        if (k == N) throw "more points than the rule holds";
        rule.x[k] = c;
        rule.eta[k] = b / (1.0 - c);
        rule.w[k] = w;
        ++k;
    };
    for (const OrbitRow& r : rows)
        if (r.orbit == Orbit::centroid) put(r.b, r.c, r.w);
    for (int m = 0; m < 3; ++m)
        for (const OrbitRow& r : rows) {
            const double p[3] = {r.a, r.b, r.c};
            if (r.orbit == Orbit::full3) {
                constexpr int shift[3] = {0, 2, 1};  // (a, b, a) → (a, a, b) → (b, a, a)
                put(p[(1 + shift[m]) % 3], p[(2 + shift[m]) % 3], r.w);
            } else if (r.orbit == Orbit::rot3) {
                put(p[(1 + m) % 3], p[(2 + m) % 3], r.w);
            }
        }
    for (int m = 0; m < 6; ++m)
        for (const OrbitRow& r : rows)
            if (r.orbit == Orbit::six) {
                // Positions of (A, B, C) in (a, b, c) for each member.
                constexpr int member[6][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}, {1, 0, 2}, {0, 2, 1}};
                const double p[3] = {r.a, r.b, r.c};
                put(p[member[m][1]], p[member[m][2]], r.w);
            }
    if (k != N) throw "fewer points than the rule holds";
    return rule;
}

template <std::size_t N>
constexpr TriRule<N> build_tri_rule() {
    if constexpr (N == 6) return expand_orbits<N>(TRI_ORBITS_6);
    else if constexpr (N == 12) return expand_orbits<N>(TRI_ORBITS_12);
    else if constexpr (N == 16) return expand_orbits<N>(TRI_ORBITS_16);
    else if constexpr (N == 28) return expand_orbits<N>(TRI_ORBITS_28);
    else if constexpr (N == 42) return expand_orbits<N>(TRI_ORBITS_42);
    else if constexpr (N == 60) return expand_orbits<N>(TRI_ORBITS_60);
    else if constexpr (N == 66) return expand_orbits<N>(TRI_ORBITS_66);
    else if constexpr (N == 78) return expand_orbits<N>(TRI_ORBITS_78);
    else if constexpr (N == 96) return expand_orbits<N>(TRI_ORBITS_96);
    else static_assert(N == 0, "no triangle rule has this many points");
}

// Barycentric weights of the rule's points for corners A, B, C.
template <std::size_t N>
struct CornerWeights {
    std::array<double, N> a, b, c;
};

template <std::size_t N>
constexpr CornerWeights<N> build_corner_weights(const TriRule<N>& rule) {
    CornerWeights<N> cw{};
    for (std::size_t k = 0; k < N; ++k) {
        const double one_minus_x = 1.0 - rule.x[k];
        cw.a[k] = one_minus_x * (1.0 - rule.eta[k]);
        cw.b[k] = one_minus_x * rule.eta[k];
        cw.c[k] = rule.x[k];
    }
    return cw;
}

}  // namespace quad_detail

// The triangle rule of N points, N one of 6, 12, 16, 28, 42, 60, 66, 78, 96.
template <std::size_t N>
inline constexpr TriRule<N> tri_rule = quad_detail::build_tri_rule<N>();

template <std::size_t N>
struct RulePoints {
    std::array<double, N> px;  // physical x of each rule point, in table order
    std::array<double, N> py;  // physical y
};

// Physical positions of the rule's points on the triangle with corners
// (xA, yA, xB, yB, xC, yC) = corners: px[k] = a_k xA + b_k xB + c_k xC (likewise py) with the point's
// barycentric weights, accumulated from 0 by fused multiply-adds in the order A, B, C.
template <std::size_t N>
RulePoints<N> tri_rule_points(const std::array<double, 6>& corners) {
    static constexpr quad_detail::CornerWeights<N> cw = quad_detail::build_corner_weights(tri_rule<N>);
    const double xa = corners[0], ya = corners[1], xb = corners[2], yb = corners[3], xc = corners[4],
                 yc = corners[5];
    RulePoints<N> out;
    for (std::size_t k = 0; k < N; ++k) {
        out.px[k] = std::fma(cw.c[k], xc, std::fma(cw.b[k], xb, std::fma(cw.a[k], xa, 0.0)));
        out.py[k] = std::fma(cw.c[k], yc, std::fma(cw.b[k], yb, std::fma(cw.a[k], ya, 0.0)));
    }
    return out;
}

// ---- Edge rules -----------------------------------------------------------------------------------

// Gauss–Legendre nodes on [0, 1] (ascending) and weights (the usual ones halved, summing to 1).
template <std::size_t n>
struct GaussLegendre {
    std::array<double, n> t;
    std::array<double, n> w;
};

template <std::size_t n>
inline constexpr GaussLegendre<n> gauss_legendre{};

#include "lacc/gauss_tables.inc"

// The arrays of an n-point edge rule that the one-parameter Bernstein recurrence of an edge needs.
// Point k of the edge from S to E lies at (1 − t[k]) S + t[k] E; the integral along the edge is
// L Σ w[k] f(point k) with L the edge's length.
template <std::size_t n>
struct EdgeNodes {
    std::array<double, n> one_minus_t;  // 1 − t[k] in double (the nodes descending, up to the last bit)
    std::array<double, n> t;            // the nodes, ascending
    std::array<double, n> ratio;        // t / (1 − t): the ratio row of the Bernstein recurrence
    std::array<double, n> d_ratio;      // 1 / (1 − t)²: its derivative in t
};

template <std::size_t n>
struct EdgeRule : EdgeNodes<n> {
    std::array<double, n> w;
};

// Edge kind 1: the first Bernstein term (1 − t)² of degree 2 and its derivative, prepared.
template <>
struct EdgeRule<4> : EdgeNodes<4> {
    std::array<double, 4> w;
    std::array<double, 4> start;    // (1 − t)²
    std::array<double, 4> d_start;  // −2 (1 − t)
};

// Edge kind 0: both weights are 1/2 and are not stored; the first term of degree 1 is 1 − t itself.
template <>
struct EdgeRule<2> : EdgeNodes<2> {
    std::array<double, 2> start;    // 1 − t
    std::array<double, 2> d_start;  // −1
};

namespace quad_detail {

template <std::size_t n>
constexpr EdgeRule<n> build_edge_rule() {
    static_assert(n % 2 == 0 && n >= 2 && n <= 20, "edge rules have 2, 4, ..., 20 points");
    constexpr const GaussLegendre<n>& gl = gauss_legendre<n>;
    EdgeRule<n> rule{};
    for (std::size_t k = 0; k < n; ++k) {
        const double t = gl.t[k];
        const double u = 1.0 - t;
        rule.one_minus_t[k] = u;
        rule.t[k] = t;
        rule.ratio[k] = t / u;
        rule.d_ratio[k] = 1.0 / (u * u);
        if constexpr (n == 2) {
            rule.start[k] = u;
            rule.d_start[k] = -1.0;
        } else {
            rule.w[k] = gl.w[k];
        }
        if constexpr (n == 4) {
            rule.start[k] = u * u;
            rule.d_start[k] = -2.0 * u;
        }
    }
    return rule;
}

}  // namespace quad_detail

// The edge rule of n = 2(p + 1) points for an edge of kind p.
template <std::size_t n>
inline constexpr EdgeRule<n> edge_rule = quad_detail::build_edge_rule<n>();

}  // namespace quandel
