#include "base/bezier.hpp"

#include <algorithm>
#include <string>

#include "lacc/fatal.hpp"

namespace quandel {

namespace {

RowMat one_row(std::span<const double> values) {
    RowMat m(1, values.size());
    std::copy(values.begin(), values.end(), m.data.begin());
    return m;
}

// The parameter t with its derivative 1, as rows (t; 1).
RowMat seeded_param(std::span<const double> t) {
    return RowMat::seed_var_new(VarSeed{t.data(), t.size(), 1, 2});
}

// Row r of m as a one-row RowMat of its own.
RowMat row_copy(const RowMat& m, std::uint64_t r) {
    RowMat out(1, m.cols);
    std::copy_n(m.row(r), m.cols, out.data.begin());
    return out;
}

RowMat times(RowMat a, const RowMat& b) {
    a.mul_in_place(b);
    return a;
}

void check_same_length(std::span<const double> s, std::span<const double> t) {
    if (s.size() != t.size()) fatal("point lists differ in length");
}

}  // namespace

// ---- One parameter ----------------------------------------------------------------------------

// ratio = t · (1/(1 − t)) over the parameter rows p (t alone, or (t; 1) with the derivative); with
// u = 1/(1 − t) the derivative is fma(u², t, u) = 1/(1 − t)². Then term = (1 − t)^degree.
BernsteinIter<> BernsteinIter<>::over_param(std::int32_t degree, std::span<const double> t, RowMat param,
                                           std::int32_t first) {
    BernsteinIter it;
    it.points = t;
    RowMat inv = param;
    inv.one_minus_in_place();
    inv.inv_in_place();
    param.mul_in_place(inv);
    it.ratio = std::move(param);
    it.index = first;
    it.degree = degree;
    it.start_term();
    return it;
}

BernsteinIter<> BernsteinIter<>::over_points(std::int32_t degree, std::span<const double> t) {
    return over_param(degree, t, one_row(t), degree <= 0 ? 1 : 0);
}

BernsteinIter<> BernsteinIter<>::over_points_deriv(std::int32_t degree, std::span<const double> t) {
    return over_param(degree, t, seeded_param(t), 0);
}

void BernsteinIter<>::start_term() {
    if (with_deriv()) {
        term = seeded_param(points);
    } else {
        term = one_row(points);
    }
    term.one_minus_in_place();
    term.powi_in_place(degree);
}

// The ratio row does not change while stepping, so only the first term is formed again.
void BernsteinIter<>::restart(std::int32_t new_degree) {
    index = 0;
    degree = new_degree;
    start_term();
}

void BernsteinIter<>::advance() {
    term.mul_in_place(ratio);
    const double h = static_cast<double>(static_cast<std::int64_t>(degree) - index) /
                     (static_cast<double>(index) + 1.0);
    for (double& v : term.data) v = v * h;
    ++index;
}

std::optional<BernsteinItem<>> BernsteinIter<>::next_over_points() {
    if (exhausted()) return std::nullopt;
    std::optional<BernsteinItem<>> item(std::in_place);
    item->value = row_copy(term, 0);
    item->cls = segment_class(index, degree);
    advance();
    return item;
}

BernsteinItem<> BernsteinIter<>::split_value_deriv() const {
    const std::uint64_t c = term.cols;
    const std::uint64_t len = term.data.size();
    // 2c cannot overflow: c ≤ len, and no vector holds 2^63 entries.
    if (len < c) fatal_range(c, len);
    if (len < 2 * c) fatal_range(2 * c, len);
    BernsteinItem<> item;
    item.value = RowMat(1, c);
    std::copy_n(term.data.begin(), c, item.value.data.begin());
    item.deriv = RowMat(1, c);
    std::copy_n(term.data.begin() + static_cast<std::ptrdiff_t>(c), c, item.deriv.data.begin());
    item.cls = segment_class(index, degree);
    return item;
}

std::optional<BernsteinItem<>> BernsteinIter<>::next_over_points_deriv() {
    if (exhausted()) return std::nullopt;
    std::optional<BernsteinItem<>> item(split_value_deriv());
    advance();
    return item;
}

// ---- Triangle -----------------------------------------------------------------------------------

CountedTriBernstein TriBernsteinIter<>::over_points(std::int32_t degree, std::span<const double> s,
                                                    std::span<const double> t) {
    check_same_length(s, t);
    TriBernsteinIter tri;
    tri.outer = BernsteinIter<>::over_points(degree, s);
    tri.inner = BernsteinIter<>::over_points(degree, t);
    return {std::move(tri), LocalCounters::displacement(degree)};
}

TriBernsteinIter<> TriBernsteinIter<>::over_points_deriv(std::int32_t degree, std::span<const double> s,
                                                         std::span<const double> t) {
    check_same_length(s, t);
    TriBernsteinIter tri;
    tri.outer = BernsteinIter<>::over_points_deriv(degree, s);
    tri.inner = BernsteinIter<>::over_points_deriv(degree, t);
    tri.inv_one_minus_x = one_row(s);
    tri.inv_one_minus_x.one_minus_in_place();
    tri.inv_one_minus_x.inv_in_place();
    tri.eta = one_row(t);
    return tri;
}

// The restart sets index 0 even for degree 0, so the single function of the last row (corner C)
// is handed out; after it the outer iterator runs past its degree and every call reports the end.
bool TriBernsteinIter<>::next_row() {
    while (inner.exhausted()) {
        if (outer.exhausted()) return false;
        outer.advance();
        inner.restart(inner.degree - 1);
    }
    return true;
}

std::optional<TriBernsteinItem<>> TriBernsteinIter<>::next_over_points() {
    if (!next_row()) return std::nullopt;
    std::optional<BernsteinItem<>> bj = inner.next_over_points();
    std::optional<TriBernsteinItem<>> item(std::in_place);
    item->cls = triangle_class(segment_class(outer.index, outer.degree), bj->cls);
    item->value = times(row_copy(outer.term, 0), bj->value);
    return item;
}

// The chain rule for X = s and eta = Y/(1 − X): ∂β/∂Y = b_i b_j′/(1 − s) and
// ∂β/∂X = b_i′ b_j + eta ∂β/∂Y, the last product fused.
std::optional<TriBernsteinItem<>> TriBernsteinIter<>::next_over_points_deriv() {
    if (!next_row()) return std::nullopt;
    std::optional<BernsteinItem<>> bj = inner.next_over_points_deriv();
    BernsteinItem<> bi = outer.split_value_deriv();
    std::optional<TriBernsteinItem<>> item(std::in_place);
    item->cls = triangle_class(bi.cls, bj->cls);
    item->dx = times(std::move(bi.deriv), bj->value);
    RowMat g = times(std::move(bj->deriv), bi.value);
    g.mul_in_place(inv_one_minus_x);
    item->dx.add_product(eta, g);
    item->value = times(std::move(bi.value), bj->value);
    item->dy = std::move(g);
    return item;
}

std::optional<NonVertexItem<>> NonVertexIter<>::next_over_points() {
    for (;;) {
        std::optional<TriBernsteinItem<>> item = tri.next_over_points_deriv();
        if (!item || item->cls == 2) return std::nullopt;
        if (item->cls >= 3) return NonVertexItem<>{item->cls - 3, std::move(item->dx), std::move(item->dy)};
    }
}

}  // namespace quandel
