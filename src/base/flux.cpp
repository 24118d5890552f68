/*
 * Defines the flux iterator over run-time point lists. It hands out the three Whitney functions,
 * then the low family, then the gradients. It carries each vector to physical coordinates with J⁻ᵀ
 * and numbers it through the counters. The reference rows serve only the first two stages.
 */
#include "base/flux.hpp"

#include <algorithm>
#include <utility>


namespace quandel {

FluxBasisIter<>::FluxBasisIter(std::uint32_t p, std::uint32_t edge_start, std::int32_t inner_start,
                               std::span<const double> s, std::span<const double> t, const InvJacT& map)
    : ref_x(1, s.size()),
      ref_y(1, s.size()),
      low_tri(TriBernsteinIter<>::over_points(static_cast<std::int32_t>(p), s, t).tri),
      grad_tri(NonVertexIter<>::over_points(static_cast<std::int32_t>(p) + 1, s, t)),
      map(map),
      counters(flux_detail::flux_counters(p, edge_start, inner_start)) {
    std::copy(s.begin(), s.end(), ref_x.data.begin());
    // The copy keeps s in ref_x while 1 − s is formed in place.
    RowMat one_minus_s = ref_x;
    one_minus_s.one_minus_in_place();
    std::copy(t.begin(), t.end(), ref_y.data.begin());
    // ref_y ends as t(1 − s); for example, s = 0.5 and t = 0.4 give Y = 0.2.
    ref_y.mul_in_place(one_minus_s);
}

std::optional<FluxItem<>> FluxBasisIter<>::next_over_points() {
    std::optional<FluxItem<>> item(std::in_place);
    FluxItem<>& f = *item;
    std::int32_t slot = 0;
    bool found = false;
    if (low_tri) {
        const std::uint64_t n = ref_x.cols;
        if (phase < 3) {
            f.vx = RowMat(1, n);
            f.vy = RowMat(1, n);
            flux_detail::whitney(phase, n, ref_x.row(0), ref_y.row(0), f.vx.row(0), f.vy.row(0));
            // The slot is the edge index, so each Whitney function takes its edge's first number.
            slot = static_cast<std::int32_t>(phase++);
            found = true;
        } else if (std::optional<TriBernsteinItem<>> b = low_tri->next_over_points(); b && b->cls != 2) {
            f.vx = RowMat(1, n);
            f.vy = RowMat(1, n);
            // The null derivative and rot pointers skip the rot pass, so only values are formed.
            flux_detail::low_family(b->cls, n, ref_x.row(0), ref_y.row(0), b->value.row(0), nullptr, nullptr,
                                    f.vx.row(0), f.vy.row(0), nullptr, 1.0);
            slot = 3;
            found = true;
        } else {
            // Later calls skip straight to the gradients.
            low_tri.reset();
            ref_x = RowMat();
            ref_y = RowMat();
        }
    }
    // This also runs on the call that ended the low family, so that call still returns a gradient.
    if (!found) {
        std::optional<NonVertexItem<>> g = grad_tri.next_over_points();
        if (!g) return std::nullopt;
        f.vx = std::move(g->dx);
        f.vy = std::move(g->dy);
        slot = g->site;
    }
    mat2_apply_rows<std::dynamic_extent>(f.vx.data, f.vy.data, map);
    f.local = counters.take(slot);
    return item;
}

}  // namespace quandel
