#include "elems/norms.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/bezier.hpp"
#include "base/disp.hpp"
#include "base/flux.hpp"
#include "elems/tri.hpp"
#include "lacc/fatal.hpp"
#include "lacc/misc.hpp"
#include "lacc/quad.hpp"

namespace quandel {

namespace {

// The exact field at the rule points of the element: every node's value row then holds N values.
template <std::size_t N>
void eval_at_rule(const Elem& e, ExprField& field) {
    const RulePoints<N> pts = tri_rule_points<N>({e.x0, e.y0, e.x1, e.y1, e.x2, e.y2});
    field.arena.eval_values(pts.px, pts.py);
}

// The N values of an output slot evaluated at the rule points.
template <std::size_t N>
const double* rule_values(const RowMat& slot) {
    QUANDEL_ASSERT(slot.cols == N && slot.data.size() >= N);
    return slot.data.data();
}

// acc ← c · src + acc at the N rule points, fused (every rule has an even point count).
template <std::size_t N>
inline void axpy_points(std::array<double, N>& acc, double c, const std::array<double, N>& src) {
    for (std::size_t k = 0; k < N; ++k) acc[k] = std::fma(c, src[k], acc[k]);
}

// Σ w_q (row_q − exact_q)² over the rule points; the row is overwritten by the squared differences.
template <std::size_t N>
double weighted_sq_diff(std::array<double, N>& row, const double* exact) {
    for (std::size_t k = 0; k < N; ++k) {
        const double diff = row[k] - exact[k];
        row[k] = diff * diff;
    }
    return vec_dot(tri_rule<N>.w.data(), row.data(), N);
}

template <int P>
double disp_err_of_kind(const Elem& e, ExprField& field) {
    constexpr std::size_t N = tri_points<P>;
    eval_at_rule<N>(e, field);

    // u_h = Σ c_l β_l over the Bernstein basis of degree p + 1; the derivative rows are not needed.
    alignas(32) std::array<double, N> u{};
    alignas(32) std::array<double, N> value, dx, dy;
    TriBernsteinIter<N> basis(P + 1, tri_rule<N>);
    LocalCounters numbers = LocalCounters::displacement(P + 1);
    while (const std::optional<BasisClass> cls = basis.next_into(value, dx, dy))
        axpy_points<N>(u, elem_coef(e, numbers.take_class(*cls)), value);

    const double sum = weighted_sq_diff<N>(u, rule_values<N>(field.output(0)));
    return element_map(e).abs_det * sum;
}

template <int P>
double flux_err_of_kind(const Elem& e, ExprField& field) {
    constexpr std::size_t N = tri_points<P>;
    eval_at_rule<N>(e, field);
    const ElemMap g = element_map(e);

    alignas(32) std::array<double, N> sx{}, sy{};
    for (FluxBasisIter<N> basis(P, 3 * (P + 1), -(1 + P * (P - 1) / 2), g.inv_det, g.map);
         const std::optional<FluxItem<N>> item = basis.next();) {
        const double c = elem_coef(e, item->local);
        axpy_points<N>(sx, c, item->vx);
        axpy_points<N>(sy, c, item->vy);
    }

    // Output 1 is read by position: a field naming fewer than two nodes fails here rather than
    // leaving a component uncompared.
    const double sum_x = weighted_sq_diff<N>(sx, rule_values<N>(field.output(0)));
    const double sum_y = weighted_sq_diff<N>(sy, rule_values<N>(field.output(1)));
    return g.abs_det * sum_x + g.abs_det * sum_y;
}

template <int P>
double energy_of_kind(const Elem& e, double c0, double c1, double c2) {
    constexpr std::size_t N = tri_points<P>;
    const TriRule<N>& rule = tri_rule<N>;
    const ElemMap g = element_map(e);

    // ∇u_h, σ_h and rot σ_h at the rule points.
    alignas(32) std::array<double, N> gx{}, gy{}, sx{}, sy{}, rot{};
    for (DispBasisIter<N> basis(rule, P, g.map); const std::optional<DispItem<N>> item = basis.next();) {
        const double c = elem_coef(e, item->local);
        axpy_points<N>(gx, c, item->gx);
        axpy_points<N>(gy, c, item->gy);
    }
    for (FluxBasisIter<N> basis(P, 3 * (P + 1), -(1 + P * (P - 1) / 2), g.inv_det, g.map);
         const std::optional<FluxItem<N>> item = basis.next();) {
        const double c = elem_coef(e, item->local);
        axpy_points<N>(sx, c, item->vx);
        axpy_points<N>(sy, c, item->vy);
        axpy_points<N>(rot, c, item->rot);
    }

    // The weight goes onto the left factor of each product, once.
    alignas(32) std::array<double, N> w, wgx, wgy, wsx, wsy, rot_sq;
    for (std::size_t k = 0; k < N; ++k) {
        w[k] = g.abs_det * rule.w[k];
        wgx[k] = w[k] * gx[k];
        wgy[k] = w[k] * gy[k];
        wsx[k] = w[k] * sx[k];
        wsy[k] = w[k] * sy[k];
        rot_sq[k] = rot[k] * rot[k];
    }
    const double grad_grad = vec_dot(wgx.data(), gx.data(), N) + vec_dot(wgy.data(), gy.data(), N);
    const double grad_flux = vec_dot(wgx.data(), sx.data(), N) + vec_dot(wgy.data(), sy.data(), N);
    const double flux_flux = vec_dot(wsx.data(), sx.data(), N) + vec_dot(wsy.data(), sy.data(), N);
    const double rot_rot = vec_dot(w.data(), rot_sq.data(), N);
    return ((c0 * grad_grad - (c0 + c0) * grad_flux) + c1 * flux_flux) + c2 * rot_rot;
}

using ErrKernel = double (*)(const Elem&, ExprField&);

// √ of the sum of kernel(element) over the selected triangles, in chunks, one field copy per chunk.
double error_norm(const Nexus& model, const ExprField& field, std::span<const std::uint64_t> cells,
                  ErrKernel kernel) {
    std::vector<std::uint64_t> list(cells.begin(), cells.end());
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());

    const std::vector<Elem>& elems = model.elems;
    const bool all = list.empty();
    const std::size_t n = all ? elems.size() : list.size();
    const double total = chunked_sum(n, chunk_len(n), [&](std::size_t begin, std::size_t end) {
        // Evaluation writes into the tape, so every chunk evaluates a copy of its own.
        ExprField copy = field.clone();
        double sum = 0.0;
        for (std::size_t i = begin; i < end; ++i) {
            std::uint64_t index = i;
            if (!all) {
                index = list[i];
                check_index(elems.size(), index);
            }
            sum += kernel(elems[index], copy);
        }
        return sum;
    });
    return std::sqrt(total);
}

}  // namespace

double elem_coef(const Elem& elem, std::int32_t local) {
    const bool skeleton = local >= 0;
    const DenseMat& table = skeleton ? elem.skel_vals : elem.inner_vals;
    // −(l + 1) in 64 bits: no overflow at INT32_MIN.
    const std::uint64_t row = skeleton ? std::uint64_t(local) : std::uint64_t(-(std::int64_t(local) + 1));
    const std::uint64_t position = row * table.cols;
    check_index(table.data.size(), position);
    return table.data[position];
}

void axpy_row_pair(RowMat& acc_x, RowMat& acc_y, double c, const RowMat& src_x, const RowMat& src_y) {
    const auto axpy_rows = [c](RowMat& acc, const RowMat& src) {
        QUANDEL_ASSERT(acc.data.size() >= acc.size() && src.data.size() >= acc.size());
        for (std::uint64_t r = 0; r < acc.typ; ++r)
            vec_add_scaled(acc.row(r), c, src.data.data() + r * acc.cols, acc.cols);
    };
    axpy_rows(acc_x, src_x);
    axpy_rows(acc_y, src_y);
}

double elem_disp_err(const Elem& elem, ExprField& field) {
    return with_kind(elem.kind, [&](auto kind) { return disp_err_of_kind<kind()>(elem, field); });
}

double elem_flux_err(const Elem& elem, ExprField& field) {
    return with_kind(elem.kind, [&](auto kind) { return flux_err_of_kind<kind()>(elem, field); });
}

double elem_energy(const Elem& elem, double c0, double c1, double c2) {
    return with_kind(elem.kind, [&](auto kind) { return energy_of_kind<kind()>(elem, c0, c1, c2); });
}

double disp_err(const Nexus& model, const ExprField& field, std::span<const std::uint64_t> cells) {
    return error_norm(model, field, cells, elem_disp_err);
}

double flux_err(const Nexus& model, const ExprField& field, std::span<const std::uint64_t> cells) {
    return error_norm(model, field, cells, elem_flux_err);
}

double energy_sum(std::span<const Elem> elems, double c0, double c1, double c2) {
    return chunked_sum(elems.size(), chunk_len(elems.size()), [&](std::size_t begin, std::size_t end) {
        double sum = 0.0;
        for (std::size_t i = begin; i < end; ++i) sum += elem_energy(elems[i], c0, c1, c2);
        return sum;
    });
}

double energy(const Nexus& model) { return 0.5 * energy_sum(model.elems, model.c0, model.c1, model.c2); }

}  // namespace quandel
