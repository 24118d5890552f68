// The flux basis of a triangle: edge elements of the first kind of index p, (p + 1)(p + 3) functions,
// p + 1 on each edge and p(p + 1) inside, whose tangential components are continuous across edges.
//
// Every function is formed on the reference triangle; its physical vector is J⁻ᵀ v̂ (the `InvJacT`)
// and its physical rot the reference rot times 1/d. For an edge vector t = J t̂ this gives
// v · t = v̂ · t̂, so two triangles that see an edge under the same corner pair get the same edge
// traces on the physical edge as on the reference one.
//
// Order and local numbers, edges e = 0, 1, 2 being (A, B), (A, C), (B, C):
//   1. the Whitney functions w_SE = λS ∇λE − λE ∇λS of the three edges, w_SE taking the first number
//      3(p + 1) + (p + 1) e of its edge;
//   2. the low family: B · (the cyclic Whitney functions opposite the corners present in B) for every
//      degree-p Bernstein function B except λC^p, in triangle order, numbered as interior functions
//      from −(1 + p(p − 1)/2) downwards;
//   3. the gradients of the degree-(p + 1) Bernstein functions of the edges (the k-th of edge e,
//      k = 1..p, taking 3(p + 1) + (p + 1) e + k) and of the interior (continuing downwards).
// w_SE has tangential component 1 along its own edge from S to E and 0 along the others; an edge
// gradient has a tangential component only along its own edge; the rest have none on any edge.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

#include "base/bezier.hpp"
#include "base/disp.hpp"
#include "lacc/dyr.hpp"
#include "lacc/quad.hpp"

namespace quandel {

namespace flux_detail {

// Reference Whitney function of edge `slot` at n points (X, Y), and its reference rot.
//   (A, B): w_AB = (Y, 1 − X), rot −2;  (A, C): w_AC = (1 − Y, X), rot +2;  (B, C): w_BC = (Y, −X), rot −2.
inline constexpr double whitney_rot[3] = {-2.0, 2.0, -2.0};

inline void whitney(std::uint32_t slot, std::size_t n, const double* __restrict x, const double* __restrict y,
                    double* __restrict r1, double* __restrict r2) {
    switch (slot) {
        case 0:
            for (std::size_t k = 0; k < n; ++k) r1[k] = y[k], r2[k] = 1.0 - x[k];
            break;
        case 1:
            for (std::size_t k = 0; k < n; ++k) r1[k] = 1.0 - y[k], r2[k] = x[k];
            break;
        default:
            for (std::size_t k = 0; k < n; ++k) r1[k] = y[k], r2[k] = -x[k];
            break;
    }
}

// The low-family function of a Bernstein function B of class C is r = B · (f1, f2), with rot
// s = f2 · B_X − f1 · B_Y + rot_b · B (rot_b · B is exact: −2B = −(B + B)).
template <BasisClass C>
struct LowFactors;
template <>
struct LowFactors<0> {  // corner A: w_BC
    static double f1(double, double y) { return y; }
    static double f2(double x, double) { return -x; }
    static constexpr double rot_b = -2.0;
};
template <>
struct LowFactors<1> {  // corner B: −w_AC
    static double f1(double, double y) { return y - 1.0; }
    static double f2(double x, double) { return -x; }
    static constexpr double rot_b = -2.0;
};
template <>
struct LowFactors<3> {  // edge (A, B): w_BC − w_AC
    static double f1(double, double y) { return (y + y) - 1.0; }
    static double f2(double x, double) { return -(x + x); }
    static constexpr double rot_b = -4.0;
};
template <>
struct LowFactors<4> {  // edge (A, C): w_BC + w_AB
    static double f1(double, double y) { return y + y; }
    static double f2(double x, double) { return 1.0 - (x + x); }
    static constexpr double rot_b = -4.0;
};
template <>
struct LowFactors<5> {  // edge (B, C): −w_AC + w_AB
    static double f1(double, double y) { return (y + y) - 1.0; }
    static double f2(double x, double) { return 1.0 - (x + x); }
    static constexpr double rot_b = -4.0;
};
template <>
struct LowFactors<6> {  // interior: w_BC − w_AC + w_AB
    static double f1(double, double y) { return 3.0 * y - 1.0; }
    static double f2(double x, double) { return 1.0 - 3.0 * x; }
    static constexpr double rot_b = -6.0;
};

// r at n points and, when `s` is given, its rot from the reference derivatives bx, by, multiplied
// by `rot_scale` (the triangle's 1/d) in the same pass.
template <BasisClass C>
void low_family(std::size_t n, const double* __restrict x, const double* __restrict y, const double* __restrict b,
                const double* __restrict bx, const double* __restrict by, double* __restrict r1,
                double* __restrict r2, double* __restrict s, double rot_scale) {
    using F = LowFactors<C>;
    for (std::size_t k = 0; k < n; ++k) {
        r1[k] = F::f1(x[k], y[k]) * b[k];
        r2[k] = F::f2(x[k], y[k]) * b[k];
    }
    if (s == nullptr) return;
    for (std::size_t k = 0; k < n; ++k) {
        const double f1 = F::f1(x[k], y[k]), f2 = F::f2(x[k], y[k]);
        s[k] = ((f2 * bx[k] - f1 * by[k]) + F::rot_b * b[k]) * rot_scale;
    }
}

// Dispatch on the class of B; class 2 (λC^p) has no low-family function and never reaches here.
inline void low_family(BasisClass c, std::size_t n, const double* x, const double* y, const double* b,
                       const double* bx, const double* by, double* r1, double* r2, double* s, double rot_scale) {
    switch (c) {
        case 0: return low_family<0>(n, x, y, b, bx, by, r1, r2, s, rot_scale);
        case 1: return low_family<1>(n, x, y, b, bx, by, r1, r2, s, rot_scale);
        case 3: return low_family<3>(n, x, y, b, bx, by, r1, r2, s, rot_scale);
        case 4: return low_family<4>(n, x, y, b, bx, by, r1, r2, s, rot_scale);
        case 5: return low_family<5>(n, x, y, b, bx, by, r1, r2, s, rot_scale);
        default: return low_family<6>(n, x, y, b, bx, by, r1, r2, s, rot_scale);
    }
}

// The low-family function of the Bernstein function B = bj · bi of class C, formed from the two
// factors in one pass that also steps bj (ratio rows r, r′, scaling h): B and its reference
// derivatives as the triangle iterator's `combine` forms them, r and s as `low_family` forms them
// (s times rot_scale), r carried by the map (q0, q1, q2, q3) as `mat2_apply_rows` carries it, and the
// step as `BernsteinIter::advance` takes it, so the bits are those of the four passes.
template <BasisClass C, std::size_t N>
void low_family_mapped(const double* __restrict bi_value, const double* __restrict bi_deriv,
                       double* __restrict bj_value, double* __restrict bj_deriv, const double* __restrict ratio,
                       const double* __restrict d_ratio, double h, const double* __restrict inv_one_minus_x,
                       const double* __restrict eta, const double* __restrict x, const double* __restrict y,
                       double q0, double q1, double q2, double q3, double rot_scale, double* __restrict vx,
                       double* __restrict vy, double* __restrict s) {
    using F = LowFactors<C>;
    for (std::size_t k = 0; k < N; ++k) {
        const double v = bj_value[k], d = bj_deriv[k];
        const double b = v * bi_value[k];
        const double by = (d * bi_value[k]) * inv_one_minus_x[k];
        const double bx = std::fma(eta[k], by, v * bi_deriv[k]);
        const double f1 = F::f1(x[k], y[k]), f2 = F::f2(x[k], y[k]);
        const double r1 = f1 * b, r2 = f2 * b;
        s[k] = ((f2 * bx - f1 * by) + F::rot_b * b) * rot_scale;
        vx[k] = std::fma(q2, r2, q0 * r1);
        vy[k] = std::fma(q3, r2, q1 * r1);
        bj_deriv[k] = h * std::fma(d_ratio[k], v, d * ratio[k]);
        bj_value[k] = h * (v * ratio[k]);
    }
}

// Dispatch on the class of B = bj · bi (bj the term of `inner`, stepped here), as `low_family`.
template <std::size_t N>
void low_family_mapped(BasisClass c, const DualRow<N>& bi, BernsteinIter<N>& inner, const double* inv_one_minus_x,
                       const double* eta, const double* x, const double* y, const InvJacT& map, double rot_scale,
                       double* vx, double* vy, double* s) {
    DualRow<N>& bj = inner.term;
    const double h = inner.step_scale();
    const auto run = [&](auto cls) {
        low_family_mapped<decltype(cls)::value, N>(bi.value.data(), bi.deriv.data(), bj.value.data(),
                                                   bj.deriv.data(), inner.ratio.value.data(),
                                                   inner.ratio.deriv.data(), h, inv_one_minus_x, eta, x, y, map.q0,
                                                   map.q1, map.q2, map.q3, rot_scale, vx, vy, s);
    };
    switch (c) {
        case 0: return run(std::integral_constant<BasisClass, 0>{});
        case 1: return run(std::integral_constant<BasisClass, 1>{});
        case 3: return run(std::integral_constant<BasisClass, 3>{});
        case 4: return run(std::integral_constant<BasisClass, 4>{});
        case 5: return run(std::integral_constant<BasisClass, 5>{});
        default: return run(std::integral_constant<BasisClass, 6>{});
    }
}

// The counters of a flux pass: edges from edge_start + (p + 1) e, interior from inner_start.
inline LocalCounters flux_counters(std::uint32_t p, std::uint32_t edge_start, std::int32_t inner_start) {
    const std::int32_t first = static_cast<std::int32_t>(edge_start);
    const std::int32_t per_edge = static_cast<std::int32_t>(p) + 1;
    return {{first, first + per_edge, first + 2 * per_edge}, inner_start};
}

}  // namespace flux_detail

template <std::size_t N = std::dynamic_extent>
struct FluxItem {
    // The rows are left for the iterator to fill: no zeroing of N-point arrays per item. Each row
    // starts on a 32-byte boundary, so no four-point vector straddles a cache line.
    FluxItem() {}

    alignas(32) std::array<double, N> vx;   // physical x-component at the rule points
    alignas(32) std::array<double, N> vy;   // physical y-component
    std::int32_t local;         // local degree-of-freedom number
    alignas(32) std::array<double, N> rot;  // ∂vy/∂x − ∂vx/∂y
};

// The flux basis of kind p at the N points of the rule of N points. Callers pass
// edge_start = 3(p + 1), inner_start = −(1 + p(p − 1)/2) and inv_det = 1/d of the triangle's map,
// which the iterator borrows for its whole life.
template <std::size_t N = std::dynamic_extent>
struct FluxBasisIter {
    alignas(32) std::array<double, N> ref_x;  // X of the rule points
    alignas(32) std::array<double, N> ref_y;  // Y = eta (1 − x)
    // The low family, degree p; dropped for good when it ends. Kind 0 builds it exhausted, so it
    // only gates the three Whitney functions.
    std::optional<TriBernsteinIter<N>> low_tri;
    std::uint32_t phase = 0;  // Whitney functions handed out so far
    NonVertexIter<N> grad_tri;  // degree p + 1
    const InvJacT& map;
    double inv_det;
    LocalCounters counters;

    FluxBasisIter(std::uint32_t p, std::uint32_t edge_start, std::int32_t inner_start, double inv_det,
                  const InvJacT& map)
        : low_tri(std::in_place, static_cast<std::int32_t>(p), tri_rule<N>),
          grad_tri(static_cast<std::int32_t>(p) + 1, tri_rule<N>),
          map(map),
          inv_det(inv_det),
          counters(flux_detail::flux_counters(p, edge_start, inner_start)) {
        const TriRule<N>& rule = tri_rule<N>;
        for (std::size_t k = 0; k < N; ++k) {
            ref_x[k] = rule.x[k];
            ref_y[k] = rule.eta[k] * (1.0 - rule.x[k]);
        }
    }

    std::optional<FluxItem<N>> next() {
        std::optional<FluxItem<N>> item(std::in_place);
        FluxItem<N>& f = *item;
        if (low_tri && phase < 3) {
            flux_detail::whitney(phase, N, ref_x.data(), ref_y.data(), f.vx.data(), f.vy.data());
            f.rot.fill(flux_detail::whitney_rot[phase] * inv_det);
            mat2_apply_rows<N>(f.vx, f.vy, map);
            f.local = counters.take(static_cast<std::int32_t>(phase++));
            return item;
        }
        if (low_tri) {
            TriBernsteinIter<N>& tri = *low_tri;
            const std::optional<BasisClass> cls =
                tri.next_stepping([&](BasisClass c, const DualRow<N>& bi, BernsteinIter<N>& inner) {
                    if (c == 2) return false;
                    flux_detail::low_family_mapped<N>(c, bi, inner, tri.inv_one_minus_x.data(), tri.eta.data(),
                                                      ref_x.data(), ref_y.data(), map, inv_det, f.vx.data(),
                                                      f.vy.data(), f.rot.data());
                    return true;
                });
            if (cls && *cls != 2) {
                f.local = counters.take(3);
                return item;
            }
            low_tri.reset();
        }
        const std::optional<std::int32_t> site = grad_tri.next_mapped(f.vx, f.vy, map);
        if (!site) {
            item.reset();  // the named optional on every path: built in place, never copied
            return item;
        }
        // A gradient's zero rot times 1/d: NaN on a degenerate triangle (0 · ∞), as IEEE gives it.
        f.rot.fill(0.0 * inv_det);
        f.local = counters.take(*site);
        return item;
    }
};

// ---- Over run-time point lists --------------------------------------------------------------------

// An item over point lists carries no rot.
template <>
struct FluxItem<std::dynamic_extent> {
    std::int32_t local = 0;
    RowMat vx;
    RowMat vy;
};

// The same basis, order and local numbers at the points (s[k], t[k]) in collapsed coordinates; the
// caller keeps both lists (of equal length) and the map alive for the iterator's whole life.
template <>
struct FluxBasisIter<std::dynamic_extent> {
    RowMat ref_x;  // X = s; released with the low family
    RowMat ref_y;  // Y = t (1 − s); released with the low family
    std::optional<TriBernsteinIter<>> low_tri;  // degree p, values only
    std::uint32_t phase = 0;
    NonVertexIter<> grad_tri;  // degree p + 1
    const InvJacT& map;
    LocalCounters counters;

    FluxBasisIter(std::uint32_t p, std::uint32_t edge_start, std::int32_t inner_start, std::span<const double> s,
                  std::span<const double> t, const InvJacT& map);

    static FluxBasisIter over_points(std::uint32_t p, std::uint32_t edge_start, std::int32_t inner_start,
                                     std::span<const double> s, std::span<const double> t, const InvJacT& map) {
        return FluxBasisIter(p, edge_start, inner_start, s, t, map);
    }

    std::optional<FluxItem<>> next_over_points();
};

}  // namespace quandel
