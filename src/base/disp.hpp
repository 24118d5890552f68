// The element map of a triangle and its displacement basis.
//
// A triangle with corners A, B, C (the cell's vertices in the caller's order) is the image of the
// reference triangle X, Y ≥ 0, X + Y ≤ 1 under P(X, Y) = A + X (C − A) + Y (B − A). The basis classes
// and local numbers depend on this map, so it is kept exactly: X is the barycentric coordinate of C,
// Y that of B. Gradients and flux vectors go from reference to physical coordinates with J⁻ᵀ (the
// `InvJacT`); |d| = |det J| (twice the area) scales every integral.
//
// The displacement basis of kind p is the Bernstein basis of degree p + 1, numbered by class as it
// comes: corners 0, 1, 2; the k-th inner function of edge e = 0, 1, 2 ((A, B), (A, C), (B, C)) takes
// 3 + p·e + k, counted from the edge's first-named corner; interior functions −1, −2, … in order.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/bezier.hpp"
#include "lacc/quad.hpp"

namespace quandel {

struct ElemMap;

// J⁻ᵀ of the reference map, stored column by column. Applied to a reference pair (a, b), a gradient
// in (X, Y) or a reference vector, it gives (q0 a + q2 b, q1 a + q3 b).
struct InvJacT {
    double q0;  // (yB − yA)/d
    double q1;  // −(xB − xA)/d
    double q2;  // −(yC − yA)/d
    double q3;  // (xC − xA)/d

    // d = (yB − yA)(xC − xA) − (xB − xA)(yC − yA), two rounded products and one subtraction; the
    // entries are the differences times r = 1/d. A degenerate triangle gives d = 0 and non-finite
    // entries, which nothing tests.
    static ElemMap from_corners(double xa, double ya, double xb, double yb, double xc, double yc);

    // One product, then the second term added by a fused multiply-add.
    std::array<double, 2> apply(double a, double b) const { return {std::fma(q2, b, q0 * a), std::fma(q3, b, q1 * a)}; }
};

// The element context of one triangle: its map and the determinant d, 1/d and |d|. d < 0 when A, B, C
// run counter-clockwise.
struct ElemMap {
    InvJacT map;
    double det;
    double inv_det;
    double abs_det;
};

// Maps a pair of rows (a, b) in place, point by point and from the old values: a ← q0 a + q2 b,
// b ← q1 a + q3 b, each as in `InvJacT::apply`. The extent is fixed for rule points, dynamic for
// point lists.
template <std::size_t N>
void mat2_apply_rows(std::span<double, N> a, std::span<double, N> b, const InvJacT& map) {
    double* __restrict ra = a.data();
    double* __restrict rb = b.data();
    const std::size_t n = a.size();
    const double q0 = map.q0, q1 = map.q1, q2 = map.q2, q3 = map.q3;
    for (std::size_t k = 0; k < n; ++k) {
        const double x = ra[k], y = rb[k];
        ra[k] = std::fma(q2, y, q0 * x);
        rb[k] = std::fma(q3, y, q1 * x);
    }
}

template <std::size_t N>
struct DispItem {
    // The rows are left for the iterator to fill: no zeroing of N-point arrays per item. Each row
    // starts on a 32-byte boundary, so no four-point vector straddles a cache line.
    DispItem() {}

    alignas(32) std::array<double, N> value;  // the basis function at the rule points
    std::int32_t local;           // local degree-of-freedom number
    alignas(32) std::array<double, N> gx;     // physical ∂/∂x
    alignas(32) std::array<double, N> gy;     // physical ∂/∂y
};

// The displacement basis of kind p at the N points of the kind's rule, with physical gradients.
// It borrows the triangle's map for its whole life.
template <std::size_t N>
struct DispBasisIter {
    TriBernsteinIter<N> tri;  // degree p + 1
    const InvJacT& map;
    LocalCounters counters;   // edges from 3, 3 + p, 3 + 2p; interior from −1

    DispBasisIter(const TriRule<N>& rule, std::int32_t p, const InvJacT& map)
        : tri(p + 1, rule), map(map), counters(LocalCounters::displacement(p + 1)) {}

    std::optional<DispItem<N>> next() {
        std::optional<DispItem<N>> item(std::in_place);
        const std::optional<BasisClass> cls =
            tri.next_stepping([&](BasisClass, const DualRow<N>& bi, BernsteinIter<N>& inner) {
                tri.template combine_mapped<true>(bi, inner, map, item->value.data(), item->gx.data(),
                                                  item->gy.data());
                return true;
            });
        if (!cls) {
            item.reset();  // the named optional on every path: built in place, never copied
            return item;
        }
        item->local = counters.take_class(*cls);
        return item;
    }
};

}  // namespace quandel
