// Bernstein bases on segments and triangles, as iterators that hand out one function at a time.
//
// Two families of the same iterators:
//   - at the N points of a stored rule (`BernsteinIter<N>`, `TriBernsteinIter<N>`, `NonVertexIter<N>`):
//     fixed-length rows, no heap, items returned by value; these feed every element kernel;
//   - over run-time point lists (`BernsteinIter<>`, `TriBernsteinIter<>`, `NonVertexIter<>`, the extent
//     left dynamic as for std::span): `RowMat` rows on the heap, every item owning fresh rows; these
//     serve post-processing.
//
// A triangle point is given in collapsed coordinates (x, eta): reference coordinates X = x and
// Y = eta (1 − x), barycentric coordinates λA = 1 − X − Y, λB = Y, λC = X. The triangle function
// β(i, j, k) = n!/(i! j! k!) λC^i λB^j λA^k is b(i, n)(x) · b(j, n − i)(eta), so a triangle iterator
// runs an outer one-parameter iterator over x and, inside it, an inner one over eta restarted for each
// row i. That order (i outer, j inner) and the class of each function fix the local degree-of-freedom
// numbering of every element: corner A first, corner B ending the first row, corner C last; on every
// edge the functions run from its first-named corner towards its second.
//
// The one-parameter recurrence b(i + 1, n) = b(i, n) · t/(1 − t) · (n − i)/(i + 1) carries the
// derivative along by the product rule; integer powers are formed only when a row starts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "lacc/dyr.hpp"
#include "lacc/myr.hpp"
#include "lacc/quad.hpp"

namespace quandel {

// Class of a triangle Bernstein function: 0, 1, 2 the corners A, B, C; 3, 4, 5 the edges (A, B),
// (A, C), (B, C); 6 the interior. On a segment: 0 the first function, 1 an inner one, 2 the last.
using BasisClass = std::int32_t;

// Class of function `index` among the functions 0..degree of a segment (a degree-0 function has 0).
constexpr BasisClass segment_class(std::int32_t index, std::int32_t degree) {
    return index == 0 ? 0 : index < degree ? 1 : 2;
}

// Class of a triangle function from the segment classes of its row (outer) and of its place in the
// row (inner). In the last row the inner degree is 0, so only (2, 0) occurs there.
constexpr BasisClass triangle_class(BasisClass outer, BasisClass inner) {
    constexpr BasisClass first_row[3] = {0, 3, 1};
    constexpr BasisClass middle_row[3] = {4, 6, 5};
    if (outer == 0 && inner >= 0 && inner <= 2) return first_row[inner];
    if (outer == 1 && inner >= 0 && inner <= 2) return middle_row[inner];
    if (outer == 2 && inner == 0) return 2;
    return 6;
}

// Local degree-of-freedom numbers handed out along one pass over a basis: the next number of each
// edge (A, B), (A, C), (B, C), which grows, and the next interior number, which falls.
struct LocalCounters {
    std::array<std::int32_t, 3> edge_next;
    std::int32_t inner_next;

    // Counters of the displacement basis of degree n: edges from 3, 3 + m, 3 + 2m with m = n − 1
    // inner functions per edge (0 if negative), interior from −1.
    static constexpr LocalCounters displacement(std::int32_t degree) {
        const std::int32_t m = degree > 1 ? degree - 1 : 0;
        return {{3, 3 + m, 3 + 2 * m}, -1};
    }

    // Number for a function of place `slot`: 0, 1, 2 an edge, 3 the interior.
    constexpr std::int32_t take(std::int32_t slot) { return slot < 3 ? edge_next[slot]++ : inner_next--; }

    // Number of a displacement function of class c: a corner keeps its class as its number.
    constexpr std::int32_t take_class(BasisClass c) { return c < 3 ? c : take(c - 3); }
};

// ---- At the N points of a rule --------------------------------------------------------------------

template <std::size_t N = std::dynamic_extent>
struct BernsteinItem {
    // The rows are left for the iterator to fill: no zeroing of N-point arrays per item. Each row
    // starts on a 32-byte boundary, so no four-point vector straddles a cache line.
    BernsteinItem() {}

    alignas(32) std::array<double, N> value;  // b(i, n) at the points
    BasisClass cls;               // segment class of i
    alignas(32) std::array<double, N> deriv;  // its derivative in t
};

template <std::size_t N>
struct BernsteinStarts;

// The n + 1 Bernstein polynomials of degree n in one parameter t, at N parameter values.
template <std::size_t N = std::dynamic_extent>
struct BernsteinIter {
    std::span<const double, N> points;  // the parameter values t; a rule table, alive for the whole run
    DualRow<N> ratio;                   // t/(1 − t), with its derivative 1/(1 − t)²
    DualRow<N> term;                    // b(index, degree) with its derivative in t
    std::int32_t index;                 // the function handed out next
    std::int32_t degree;
    const BernsteinStarts<N>* starts = nullptr;  // the rows prepared once for these points, if any

    // A degree-0 iterator is built exhausted (it starts at index 1).
    BernsteinIter(std::int32_t degree, std::span<const double, N> points)
        : points(points),
          ratio(ratio_row(points)),
          term(first_term(points, degree)),
          index(degree >= 1 ? 0 : 1),
          degree(degree) {}

    // The same iterator over the points of `starts`, whose prepared rows it copies instead of forming
    // them (the same bits); `starts` must outlive it.
    BernsteinIter(std::int32_t degree, const BernsteinStarts<N>& starts)
        : points(starts.points),
          ratio(starts.ratio),
          term(starts.first_term(degree)),
          index(degree >= 1 ? 0 : 1),
          degree(degree),
          starts(&starts) {}

    // Restarts over the same points with a new degree, at index 0 whatever the degree: a restart
    // with degree 0 hands out the constant 1, one with degree −1 nothing. The ratio row does not
    // change while stepping, so only the first term is formed again.
    void reset(std::int32_t new_degree) {
        term = starts != nullptr ? starts->first_term(new_degree) : first_term(points, new_degree);
        index = 0;
        degree = new_degree;
    }

    // t/(1 − t) formed as t · (1/(1 − t)) with the derivatives of the rows (t, 1) and (1 − t, −1).
    static DualRow<N> ratio_row(std::span<const double, N> points) {
        DualRow<N> param;
        for (std::size_t k = 0; k < N; ++k) {
            param.value[k] = points[k];
            param.deriv[k] = 1.0;
        }
        param.div_assign(first_term(points, 1));
        return param;
    }

    // b(0, degree) = (1 − t)^degree with its derivative, by `DualRow::powi` from (1 − t, −1).
    static DualRow<N> first_term(std::span<const double, N> points, std::int32_t degree) {
        DualRow<N> term;
        for (std::size_t k = 0; k < N; ++k) {
            term.value[k] = 1.0 - points[k];
            term.deriv[k] = -1.0;
        }
        term.powi(degree);
        return term;
    }

    bool exhausted() const { return index > degree; }

    // Every path returns the one named optional (emptied at the end), so the item is built in the
    // caller's storage and its rows are never copied; the same holds for every `next` below.
    std::optional<BernsteinItem<N>> next() {
        std::optional<BernsteinItem<N>> item;
        if (exhausted()) return item;
        item.emplace();
        item->value = term.value;
        item->cls = segment_class(index, degree);
        item->deriv = term.deriv;
        advance();
        return item;
    }

    // term ← term · ratio · (degree − index)/(index + 1), the scaling after the product; index + 1.
    // After the last function the factor is 0 and the term becomes zero, which nothing reads.
    void advance() {
        step(term.value.data(), term.deriv.data(), ratio.value.data(), ratio.deriv.data(), step_scale());
        ++index;
    }

    // The scaling h = (degree − index)/(index + 1) of the next step.
    double step_scale() const {
        return static_cast<double>(static_cast<std::int64_t>(degree) - index) / (static_cast<double>(index) + 1.0);
    }

    // Counts a step whose point loop a caller has run inside its own, with the operations of `step`.
    void count_fused_step() { ++index; }

private:
    // The product rule of `DualRow::mul_assign` (d ← fma(r′, v, d · r), v ← v · r) and the scaling
    // by h in one pass over the points.
    static void step(double* __restrict v, double* __restrict d, const double* __restrict r,
                     const double* __restrict dr, double h) {
        for (std::size_t k = 0; k < N; ++k) {
            const double old = v[k];
            d[k] = h * std::fma(dr[k], old, d[k] * r[k]);
            v[k] = h * (old * r[k]);
        }
    }
};

// The rows a one-parameter iterator starts from, prepared once for a rule's parameter values by the
// iterator's own formulas: the ratio row and the first terms of the degrees 0..max_degree (the
// degrees of the element bases). Other degrees are formed at each start as before.
template <std::size_t N>
struct BernsteinStarts {
    static constexpr std::int32_t max_degree = 10;

    std::span<const double, N> points;
    DualRow<N> ratio;
    std::array<DualRow<N>, max_degree + 1> terms;

    explicit BernsteinStarts(std::span<const double, N> points)
        : points(points), ratio(BernsteinIter<N>::ratio_row(points)) {
        for (std::int32_t n = 0; n <= max_degree; ++n) terms[std::size_t(n)] = BernsteinIter<N>::first_term(points, n);
    }

    DualRow<N> first_term(std::int32_t degree) const {
        if (degree >= 0 && degree <= max_degree) return terms[std::size_t(degree)];
        return BernsteinIter<N>::first_term(points, degree);
    }
};

// The prepared rows of a triangle rule: the starts over x and over eta, and 1/(1 − x).
template <std::size_t N>
struct TriRuleStarts {
    BernsteinStarts<N> x;
    BernsteinStarts<N> eta;
    alignas(32) std::array<double, N> inv_one_minus_x;

    explicit TriRuleStarts(const TriRule<N>& rule) : x(rule.x), eta(rule.eta) {
        for (std::size_t k = 0; k < N; ++k) inv_one_minus_x[k] = 1.0 / (1.0 - rule.x[k]);
    }
};

// The prepared rows of the built-in rule of N points, formed on first use (thread-safe).
template <std::size_t N>
const TriRuleStarts<N>& tri_rule_starts() {
    static const TriRuleStarts<N> starts(tri_rule<N>);
    return starts;
}

template <std::size_t N = std::dynamic_extent>
struct TriBernsteinItem {
    // The rows are left for the iterator to fill: no zeroing of N-point arrays per item. Each row
    // starts on a 32-byte boundary, so no four-point vector straddles a cache line.
    TriBernsteinItem() {}

    alignas(32) std::array<double, N> value;  // β at the rule points
    BasisClass cls;
    alignas(32) std::array<double, N> dx;  // ∂β/∂X
    alignas(32) std::array<double, N> dy;  // ∂β/∂Y
};

// The (n + 1)(n + 2)/2 Bernstein polynomials of degree n on the triangle, at the points of a rule,
// with their derivatives in the reference coordinates X and Y.
template <std::size_t N = std::dynamic_extent>
struct TriBernsteinIter {
    BernsteinIter<N> outer;  // over x; its index is the row i, its term b(i, n)(x)
    BernsteinIter<N> inner;  // over eta; degree n − i while row i is handed out
    alignas(32) std::array<double, N> inv_one_minus_x;  // ∂eta/∂Y = 1/(1 − x)
    alignas(32) std::array<double, N> eta;

    // Over the built-in rule the prepared rows are copied; over any other rule they are formed.
    TriBernsteinIter(std::int32_t degree, const TriRule<N>& rule)
        : TriBernsteinIter(degree, rule, &rule == &tri_rule<N> ? &tri_rule_starts<N>() : nullptr) {}

    std::optional<TriBernsteinItem<N>> next() {
        std::optional<TriBernsteinItem<N>> item(std::in_place);
        const std::optional<BasisClass> cls = next_into(item->value, item->dx, item->dy);
        if (!cls) {
            item.reset();
            return item;
        }
        item->cls = *cls;
        return item;
    }

    // Writes the next function's value and reference derivatives into the given rows and returns its
    // class, or returns nothing at the end (the rows are then left alone).
    std::optional<BasisClass> next_into(std::span<double, N> value, std::span<double, N> dx,
                                        std::span<double, N> dy) {
        return next_with([&](BasisClass, const DualRow<N>& bi, const DualRow<N>& bj) {
            combine(bi, bj, inv_one_minus_x.data(), eta.data(), value.data(), dx.data(), dy.data());
        });
    }

    // Moves to the next function and hands its class and its two factors, bi = b_i(x) and
    // bj = b_j(eta), to `kernel(cls, bi, bj)`, which forms whatever it needs of the function at the
    // points; then steps the inner factor. Returns the class, or nothing at the end (the kernel is
    // then not called).
    template <class Kernel>
    [[gnu::always_inline]] std::optional<BasisClass> next_with(Kernel&& kernel) {
        return next_stepping([&](BasisClass cls, const DualRow<N>& bi, BernsteinIter<N>& inner_factor) {
            kernel(cls, bi, inner_factor.term);
            return false;
        });
    }

    // As `next_with`, for kernels that may step the inner factor within their own pass over the
    // points: `kernel(cls, bi, inner)` returns true when it has done so (as `combine_mapped` does),
    // false to leave the step to this function.
    template <class Kernel>
    [[gnu::always_inline]] std::optional<BasisClass> next_stepping(Kernel&& kernel) {
        while (inner.exhausted()) {
            if (outer.exhausted()) return std::nullopt;
            outer.advance();
            inner.reset(inner.degree - 1);
        }
        const BasisClass cls =
            triangle_class(segment_class(outer.index, outer.degree), segment_class(inner.index, inner.degree));
        if (kernel(cls, outer.term, inner))
            inner.count_fused_step();
        else
            inner.advance();
        return cls;
    }

    // The function of the factors bi and bj = inner.term at the points, its reference gradient carried
    // to physical coordinates by `map` (an `InvJacT`), and the inner step, in one pass: the operations,
    // and so the bits, of `combine`, `mat2_apply_rows` and `BernsteinIter::advance`. The value is
    // formed only when `WithValue`. The caller counts the step (`next_stepping`).
    template <bool WithValue, class Map>
    void combine_mapped(const DualRow<N>& bi, BernsteinIter<N>& inner_factor, const Map& map, double* value,
                        double* gx, double* gy) const {
        DualRow<N>& bj = inner_factor.term;
        combine_mapped_points<WithValue>(bi.value.data(), bi.deriv.data(), bj.value.data(), bj.deriv.data(),
                                         inner_factor.ratio.value.data(), inner_factor.ratio.deriv.data(),
                                         inner_factor.step_scale(), inv_one_minus_x.data(), eta.data(), map.q0,
                                         map.q1, map.q2, map.q3, value, gx, gy);
    }

private:
    TriBernsteinIter(std::int32_t degree, const TriRule<N>& rule, const TriRuleStarts<N>* starts)
        : outer(starts != nullptr ? BernsteinIter<N>(degree, starts->x) : BernsteinIter<N>(degree, rule.x)),
          inner(starts != nullptr ? BernsteinIter<N>(degree, starts->eta) : BernsteinIter<N>(degree, rule.eta)),
          eta(rule.eta) {
        if (starts != nullptr) {
            inv_one_minus_x = starts->inv_one_minus_x;
        } else {
            for (std::size_t k = 0; k < N; ++k) inv_one_minus_x[k] = 1.0 / (1.0 - rule.x[k]);
        }
    }

    template <bool WithValue>
    static void combine_mapped_points(const double* __restrict bi_value, const double* __restrict bi_deriv,
                                      double* __restrict bj_value, double* __restrict bj_deriv,
                                      const double* __restrict ratio, const double* __restrict d_ratio, double h,
                                      const double* __restrict inv_one_minus_x, const double* __restrict eta,
                                      double q0, double q1, double q2, double q3, double* __restrict value,
                                      double* __restrict gx, double* __restrict gy) {
        for (std::size_t k = 0; k < N; ++k) {
            const double v = bj_value[k], d = bj_deriv[k];
            if constexpr (WithValue) value[k] = v * bi_value[k];
            const double g = (d * bi_value[k]) * inv_one_minus_x[k];
            const double dx = std::fma(eta[k], g, v * bi_deriv[k]);
            gx[k] = std::fma(q2, g, q0 * dx);
            gy[k] = std::fma(q3, g, q1 * dx);
            bj_deriv[k] = h * std::fma(d_ratio[k], v, d * ratio[k]);
            bj_value[k] = h * (v * ratio[k]);
        }
    }

    // β = b_j · b_i; ∂β/∂Y = (b_j′ · b_i)/(1 − x); ∂β/∂X = b_j · b_i′ + eta · ∂β/∂Y, fused: the chain
    // rule for x = X and eta = Y/(1 − X).
    static void combine(const DualRow<N>& bi, const DualRow<N>& bj, const double* __restrict inv_one_minus_x,
                        const double* __restrict eta, double* __restrict value, double* __restrict dx,
                        double* __restrict dy) {
        for (std::size_t k = 0; k < N; ++k) {
            value[k] = bj.value[k] * bi.value[k];
            const double g = (bj.deriv[k] * bi.value[k]) * inv_one_minus_x[k];
            dy[k] = g;
            dx[k] = std::fma(eta[k], g, bj.value[k] * bi.deriv[k]);
        }
    }
};

template <std::size_t N = std::dynamic_extent>
struct NonVertexItem {
    // The rows are left for the iterator to fill: no zeroing of N-point arrays per item. Each row
    // starts on a 32-byte boundary, so no four-point vector straddles a cache line.
    NonVertexItem() {}

    alignas(32) std::array<double, N> dx;  // ∂β/∂X
    alignas(32) std::array<double, N> dy;  // ∂β/∂Y
    std::int32_t site;         // class − 3: 0, 1, 2 the edges (A, B), (A, C), (B, C); 3 the interior
    alignas(32) std::array<double, N> rot;  // all +0.0: the rot of a gradient field
};

// The reference gradients of the degree-n Bernstein functions that belong to an edge or to the
// interior, in the triangle iterator's order (corners left out).
template <std::size_t N = std::dynamic_extent>
struct NonVertexIter {
    TriBernsteinIter<N> tri;

    NonVertexIter(std::int32_t degree, const TriRule<N>& rule) : tri(degree, rule) {}

    std::optional<NonVertexItem<N>> next() {
        std::optional<NonVertexItem<N>> item(std::in_place);
        const std::optional<std::int32_t> site = next_into(item->dx, item->dy);
        if (!site) {
            item.reset();
            return item;
        }
        item->site = *site;
        item->rot.fill(0.0);
        return item;
    }

    // Writes the next gradient, carried to physical coordinates by `map` (an `InvJacT`), into
    // (gx, gy) and returns its site, or nothing at the end. The bits are those of `next_into` followed
    // by `mat2_apply_rows`; the corners are stepped over without being formed.
    template <class Map>
    std::optional<std::int32_t> next_mapped(std::span<double, N> gx, std::span<double, N> gy, const Map& map) {
        for (;;) {
            const std::optional<BasisClass> cls =
                tri.next_stepping([&](BasisClass c, const DualRow<N>& bi, BernsteinIter<N>& inner) {
                    if (c < 3) return false;
                    tri.template combine_mapped<false>(bi, inner, map, nullptr, gx.data(), gy.data());
                    return true;
                });
            if (!cls || *cls == 2) return std::nullopt;
            if (*cls >= 3) return *cls - 3;
        }
    }

    // Writes the next gradient into (dx, dy) and returns its site, or nothing at the end. Corner C is
    // always the triangle iterator's last function, so meeting it ends the filter.
    std::optional<std::int32_t> next_into(std::span<double, N> dx, std::span<double, N> dy) {
        alignas(32) std::array<double, N> value;
        for (;;) {
            const std::optional<BasisClass> cls = tri.next_into(value, dx, dy);
            if (!cls || *cls == 2) return std::nullopt;
            if (*cls >= 3) return *cls - 3;
        }
    }
};

// ---- Over run-time point lists --------------------------------------------------------------------
//
// The same functions, in the same order and with the same classes, at points known only at run time.
// The caller keeps its lists alive and unchanged for the iterator's whole life. Rows are `RowMat`s
// with one column per point and all arithmetic is the `RowMat` arithmetic. A triangle form takes two
// lists s and t of equal length: point k is (s[k], t[k]) in collapsed coordinates.

// An item of a one-parameter list form: `deriv` is empty (no rows) in the values-only form.
template <>
struct BernsteinItem<std::dynamic_extent> {
    RowMat value;
    BasisClass cls = 0;
    RowMat deriv;
};

// Over a list of parameters, values only (`over_points`) or with the derivative in t as a second row
// of `ratio` and `term` (`over_points_deriv`).
template <>
struct BernsteinIter<std::dynamic_extent> {
    std::span<const double> points;
    RowMat ratio;  // t/(1 − t); in the derivative form also 1/(1 − t)²
    RowMat term;   // b(index, degree); in the derivative form also its derivative
    std::int32_t index = 0;
    std::int32_t degree = 0;

    // Degree 0 or below hands out nothing, not even the constant 1.
    static BernsteinIter over_points(std::int32_t degree, std::span<const double> t);
    // Starts at index 0 for every degree: degree 0 hands out the constant 1 with derivative 0.
    static BernsteinIter over_points_deriv(std::int32_t degree, std::span<const double> t);

    std::optional<BernsteinItem<>> next_over_points();
    std::optional<BernsteinItem<>> next_over_points_deriv();
    // The current function of a derivative-form iterator as {value, cls, deriv}, without advancing.
    BernsteinItem<> split_value_deriv() const;

    bool exhausted() const { return index > degree; }
    // Restarts in place at index 0 with a new degree, in the iterator's own form.
    void restart(std::int32_t new_degree);
    // term ← term · ratio · (degree − index)/(index + 1), values and derivatives alike; index + 1.
    void advance();

private:
    static BernsteinIter over_param(std::int32_t degree, std::span<const double> t, RowMat param,
                                    std::int32_t first);
    bool with_deriv() const { return ratio.typ == 2; }
    // term ← (1 − t)^degree, with the derivative row −1 before the power in the derivative form.
    void start_term();
};

// An item of a triangle list form: `dx` and `dy` are empty in the values-only form.
template <>
struct TriBernsteinItem<std::dynamic_extent> {
    RowMat value;
    BasisClass cls = 0;
    RowMat dx;
    RowMat dy;
};

struct CountedTriBernstein;

// Over the point lists (s, t): values only (`over_points`, which comes with the displacement
// counters) or with the reference derivatives (`over_points_deriv`).
template <>
struct TriBernsteinIter<std::dynamic_extent> {
    BernsteinIter<> outer;    // over s, degree n
    BernsteinIter<> inner;    // over t, degree n − i in row i
    RowMat inv_one_minus_x;   // 1/(1 − s); derivative form only
    RowMat eta;               // a copy of t; derivative form only

    // Refuses lists of unequal length: rows over s are multiplied by rows over t.
    static CountedTriBernstein over_points(std::int32_t degree, std::span<const double> s,
                                           std::span<const double> t);
    static TriBernsteinIter over_points_deriv(std::int32_t degree, std::span<const double> s,
                                              std::span<const double> t);

    std::optional<TriBernsteinItem<>> next_over_points();
    std::optional<TriBernsteinItem<>> next_over_points_deriv();

private:
    // Moves to the next row while the current one is spent; false once the last row is spent.
    bool next_row();
};

// A values-only triangle iterator with the local-number counters of the displacement basis of its
// degree: the caller numbers each item with `counters.take_class(item.cls)`.
struct CountedTriBernstein {
    TriBernsteinIter<> tri;
    LocalCounters counters;
};

template <>
struct NonVertexItem<std::dynamic_extent> {
    std::int32_t site = 0;
    RowMat dx;
    RowMat dy;
};

// The non-vertex gradients over point lists: a derivative-form triangle iterator, filtered.
template <>
struct NonVertexIter<std::dynamic_extent> {
    TriBernsteinIter<> tri;

    static NonVertexIter over_points(std::int32_t degree, std::span<const double> s, std::span<const double> t) {
        return {TriBernsteinIter<>::over_points_deriv(degree, s, t)};
    }

    std::optional<NonVertexItem<>> next_over_points();
};

}  // namespace quandel
