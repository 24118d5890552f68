#include "elems/sample.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "base/bezier.hpp"
#include "lacc/delaunay.hpp"
#include "lacc/misc.hpp"

namespace quandel {

std::vector<double> param_list(std::uint64_t n) {
    std::vector<double> l;
    if (n < 2) return l;
    reserve_checked(l, param_count(n));
    const double denom = static_cast<double>(n);
    for (std::uint64_t i = 1; i < n; ++i) l.push_back(static_cast<double>(i) / denom);
    return l;
}

// n − 1 wraps to 2^64 − 1 for n = 0, and the product with n = 0 is still 0.
std::uint64_t lattice_capacity(std::uint64_t n) { return size_mul(n - 1, n) / 2; }

std::uint64_t lattice_points(std::uint64_t n) { return n < 3 ? 0 : size_mul(n - 1, n - 2) / 2; }

Lattice sample_lattice(std::uint64_t n, std::span<const double> l) {
    // The double nearest to 1 − 10^−10: i/n + j/n with i + j = n never rounds below it.
    constexpr double threshold = 0.9999999999;
    Lattice lattice;
    const std::uint64_t capacity = lattice_capacity(n);
    reserve_checked(lattice.s, capacity);
    reserve_checked(lattice.t, capacity);
    for (const double u : l) {
        const double one_minus_u = 1.0 - u;
        // l ascends and rounding is monotone, so once a sum reaches the threshold so do the rest.
        for (const double w : l) {
            if (!(u + w < threshold)) break;
            lattice.s.push_back(u);
            lattice.t.push_back(w / one_minus_u);
        }
    }
    return lattice;
}

MappedPoints map_tri_samples(const Elem& elem, std::span<const double> s, std::span<const double> t) {
    const std::size_t m = s.size();
    QUANDEL_ASSERT(t.size() == m);
    std::vector<double> weights(3 * m);
    double* wa = weights.data();
    double* wb = wa + m;
    double* wc = wb + m;
    for (std::size_t k = 0; k < m; ++k) {
        const double a = 1.0 - s[k];
        const double b = 1.0 - t[k];
        wa[k] = a * b;
        wb[k] = a * (1.0 - b);
        wc[k] = 1.0 - a;
    }
    MappedPoints out{RowMat(1, m), RowMat(1, m)};
    const double corners[3][2] = {{elem.x0, elem.y0}, {elem.x1, elem.y1}, {elem.x2, elem.y2}};
    const double* corner_weights[3] = {wa, wb, wc};
    for (int c = 0; c < 3; ++c) {
        vec_add_scaled(out.x.row(0), corners[c][0], corner_weights[c], m);
        vec_add_scaled(out.y.row(0), corners[c][1], corner_weights[c], m);
    }
    return out;
}

CurveSamples sample_curve(const Edge& edge, std::span<const double> t) {
    const std::size_t n = t.size();
    if (edge.kind == 0 || n == 0) return {};
    CurveSamples out{RowMat(1, n), RowMat(1, n), RowMat(1, n)};

    // The point as a degree-1 Bézier curve through the two ends.
    BernsteinIter<> ends = BernsteinIter<>::over_points(1, t);
    for (const std::array<double, 2> end : {std::array{edge.x0, edge.y0}, std::array{edge.x1, edge.y1}}) {
        const std::optional<BernsteinItem<>> weight = ends.next_over_points();
        vec_add_scaled(out.x.row(0), end[0], weight->value.row(0), n);
        vec_add_scaled(out.y.row(0), end[1], weight->value.row(0), n);
    }

    // Before set_vals the vector is empty and the value stays 0.0.
    BernsteinIter<> basis = BernsteinIter<>::over_points(edge.kind + 1, t);
    for (const double c : edge.vals) {
        const std::optional<BernsteinItem<>> item = basis.next_over_points();
        if (!item) break;
        vec_add_scaled(out.v.row(0), c, item->value.row(0), n);
    }
    return out;
}

double vertex_value(const Vertex& vertex) {
    check_index(vertex.vals.data.size(), std::uint64_t{0});
    return vertex.vals.data[0];
}

std::vector<Triple> sample_triangles(std::span<const double> xs, std::span<const double> ys, double det) {
    const std::size_t n = xs.size();
    QUANDEL_ASSERT(ys.size() == n);
    std::vector<PlanePoint> points(n);
    for (std::size_t k = 0; k < n; ++k) points[k] = {xs[k], ys[k]};
    const std::vector<std::uint64_t> corners = triangulate(points).triangles;

    const double threshold = 1e-10 * std::min(1.0, std::abs(det));
    std::vector<Triple> kept;
    kept.reserve(corners.size() / 3);
    for (std::size_t h = 0; h + 3 <= corners.size(); h += 3) {
        Triple abc = {corners[h], corners[h + 1], corners[h + 2]};
        if (abc[0] > abc[1]) std::swap(abc[0], abc[1]);
        if (abc[1] > abc[2]) std::swap(abc[1], abc[2]);
        if (abc[0] > abc[1]) std::swap(abc[0], abc[1]);
        check_index(n, abc[2]);
        const PlanePoint pa = points[abc[0]], pb = points[abc[1]], pc = points[abc[2]];
        // Twice the signed area through the exact-sign predicate: its magnitude stays within a small
        // factor of the truth even for slivers of thin elements, where the plain products cancel.
        const double area2 = orient2d(pa, pb, pc);
        if (std::abs(area2) > threshold) kept.push_back(abc);
    }
    std::sort(kept.begin(), kept.end());
    return kept;
}

}  // namespace quandel
