#include "elems/tri.hpp"

#include <immintrin.h>

#include <array>
#include <cstddef>
#include <optional>
#include <source_location>
#include <string>

#include "base/disp.hpp"
#include "base/flux.hpp"
#include "elems/vals.hpp"
#include "lacc/fatal.hpp"
#include "lacc/quad.hpp"

namespace quandel {

namespace {

// ---- Sums over the rule points ---------------------------------------------------------------------

// The K sums Σ_k a_q[k] b_q[k] (q < K) over the N points of a rule, fused, formed side by side on
// four-point vectors with two running sums each; the two-point tail of the rules of 6, 42, 66 and 78
// points is fused into the low half. The order is fixed, so equal rows give equal sums wherever they
// are formed: assembly and recovery agree to the bit.
template <std::size_t N, std::size_t K>
[[gnu::always_inline]] inline std::array<double, K> dots(const std::array<const double*, K>& a,
                                                         const std::array<const double*, K>& b) {
    static_assert(N % 2 == 0, "every rule has an even point count");
    __m256d s0[K], s1[K];
    for (std::size_t q = 0; q < K; ++q) s0[q] = s1[q] = _mm256_setzero_pd();
    std::size_t k = 0;
    for (; k + 8 <= N; k += 8)
        for (std::size_t q = 0; q < K; ++q) {
            s0[q] = _mm256_fmadd_pd(_mm256_loadu_pd(a[q] + k), _mm256_loadu_pd(b[q] + k), s0[q]);
            s1[q] = _mm256_fmadd_pd(_mm256_loadu_pd(a[q] + k + 4), _mm256_loadu_pd(b[q] + k + 4), s1[q]);
        }
    if constexpr (N % 8 >= 4) {
        for (std::size_t q = 0; q < K; ++q)
            s0[q] = _mm256_fmadd_pd(_mm256_loadu_pd(a[q] + k), _mm256_loadu_pd(b[q] + k), s0[q]);
        k += 4;
    }
    std::array<double, K> out;
    for (std::size_t q = 0; q < K; ++q) {
        const __m256d s = _mm256_add_pd(s0[q], s1[q]);
        __m128d lo = _mm256_castpd256_pd128(s);
        const __m128d hi = _mm256_extractf128_pd(s, 1);
        if constexpr (N % 4 == 2) lo = _mm_fmadd_pd(_mm_loadu_pd(a[q] + k), _mm_loadu_pd(b[q] + k), lo);
        const __m128d t = _mm_add_pd(lo, hi);
        out[q] = _mm_cvtsd_f64(_mm_add_sd(t, _mm_unpackhi_pd(t, t)));
    }
    return out;
}

template <std::size_t N>
[[gnu::always_inline]] inline double dot(const double* a, const double* b) {
    return dots<N, 1>({a}, {b})[0];
}

// out = w · a, point by point (rounded products: the weights enter once, on the row side).
template <std::size_t N>
inline void weigh(const std::array<double, N>& w, const std::array<double, N>& a,
                  std::array<double, N>& out) {
    for (std::size_t k = 0; k < N; ++k) out[k] = w[k] * a[k];
}

// ---- Kinds -----------------------------------------------------------------------------------------

template <int P>
struct Kind {
    static constexpr std::size_t N = TRI_RULE_POINTS[P];
    static constexpr std::uint64_t ns = 6 * (P + 1);
    static constexpr std::uint64_t ni = DOF_TABLE[P];
    static constexpr std::uint32_t flux_edge_start = 3 * (P + 1);
    static constexpr std::int32_t flux_inner_start = -(1 + P * (P - 1) / 2);
};

// ---- Loads -----------------------------------------------------------------------------------------

// The load rows at the rule points; a component the moment field does not supply is null.
struct LoadRows {
    const double* f = nullptr;
    const double* mx = nullptr;
    const double* my = nullptr;
};

// Row 0 of an output slot evaluated at the N rule points.
template <std::size_t N>
const double* rule_values(const RowMat& slot, std::source_location where = std::source_location::current()) {
    if (slot.cols > slot.data.size())
        fatal("range end index " + std::to_string(slot.cols) + " out of range for slice of length " +
                  std::to_string(slot.data.size()),
              where);
    QUANDEL_ASSERT(slot.cols == N);
    return slot.data.data();
}

// Looks up the element's force group, then its moment group, evaluates both fields at the rule
// points (force first) and picks the force's first output and up to two moment outputs, every id
// tested before it is read.
template <std::size_t N>
LoadRows eval_loads(const Elem& e, LoadFields& fields) {
    ExprField& force = fields.force(e.force_group);
    ExprField& moment = fields.moment(e.moment_group);
    const std::array<double, 6> corners = {e.x0, e.y0, e.x1, e.y1, e.x2, e.y2};
    const RulePoints<N> pts = tri_rule_points<N>(corners);
    force.arena.eval_values(pts.px, pts.py);
    moment.arena.eval_values(pts.px, pts.py);

    LoadRows rows;
    rows.f = rule_values<N>(force.output(0));
    const double** component[2] = {&rows.mx, &rows.my};
    std::size_t taken = 0;
    for (const RowMat& slot : moment.outputs()) {
        *component[taken] = rule_values<N>(slot);
        if (++taken == 2) break;
    }
    return rows;
}

// ---- Reference tables of a kind -------------------------------------------------------------------
//
// The map is affine, so a physical vector part (the gradient of a displacement function, a flux
// vector) is G v̂ with the constant G = J⁻ᵀ, and a physical rot is ŝ / d. Every matrix entry is then
//   |d| Σ w (G v̂_i) · (G v̂_j) = |d| (M_xx V^xx_ij + M_yy V^yy_ij + M_xy (V^xy_ij + V^yx_ij)),  M = GᵀG,
//   |d| Σ w (ŝ_i / d)(ŝ_j / d) = (1 / |d|) R_ij,
// with V^ab_ij = Σ w v̂_i,a v̂_j,b and R_ij = Σ w ŝ_i ŝ_j summed once per kind on the reference
// triangle. The rule integrates these products exactly, so this is the same matrix as the entry by
// entry sums up to rounding. An element's matrix costs one pass over the four tables.

// The reference triangle of the map P = A + X (C − A) + Y (B − A): A = (0, 0), B = (0, 1), C = (1, 0),
// d = 1; its iterators hand out the reference rows (every mapped entry is then the reference value).
constexpr InvJacT REFERENCE_MAP{1.0, 0.0, 0.0, 1.0};

// The tables of kind P, in full order: skeleton index j at j, interior index −(i + 1) at ns + i.
template <int P>
struct KindTables {
    using K = Kind<P>;
    static constexpr std::size_t N = K::N;
    static constexpr std::size_t ns = K::ns;
    static constexpr std::size_t ni = K::ni;
    static constexpr std::size_t n = ns + ni;
    static constexpr std::size_t skel_disp = 3 * (P + 1);      // skeleton displacement functions come first
    static constexpr std::size_t inner_disp = P * (P - 1) / 2;  // so do the interior ones
    static constexpr std::size_t width = (n + 3) & ~std::size_t{3};

    static constexpr bool is_flux(std::size_t f) { return f < ns ? f >= skel_disp : f - ns >= inner_disp; }
    static std::size_t full_index(std::int32_t local) {
        return local >= 0 ? std::size_t(local) : ns + std::size_t(-(std::int64_t(local) + 1));
    }

    // Row f: the planes V^xx, V^yy, V^xy + V^yx and R, each `width` long, entry j in column j. The
    // tables are symmetric to the bit, so the element matrix is.
    std::vector<double> planes;
    // The reference vector part of function f at the points (a displacement function's gradient in
    // X, Y; a flux function's vector), and w · value for a displacement function (zero for a flux one).
    std::vector<std::array<double, N>> vec_x, vec_y, weighted_value;

    KindTables() : planes(n * 4 * width, 0.0), vec_x(n), vec_y(n), weighted_value(n) {
        const TriRule<N>& rule = tri_rule<N>;
        std::vector<std::array<double, N>> rot(n);
        for (DispBasisIter<N> it(rule, P, REFERENCE_MAP); const auto v = it.next();) {
            const std::size_t f = full_index(v->local);
            vec_x[f] = v->gx;
            vec_y[f] = v->gy;
            weigh(rule.w, v->value, weighted_value[f]);
            rot[f].fill(0.0);
        }
        for (FluxBasisIter<N> it(P, K::flux_edge_start, K::flux_inner_start, 1.0, REFERENCE_MAP);
             const auto s = it.next();) {
            const std::size_t f = full_index(s->local);
            vec_x[f] = s->vx;
            vec_y[f] = s->vy;
            weighted_value[f].fill(0.0);
            rot[f] = s->rot;
        }
        // Long double sums, each formed once for i ≤ j and stored on both sides.
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = i; j < n; ++j) {
                long double xx = 0, yy = 0, xy = 0, rr = 0;
                for (std::size_t k = 0; k < N; ++k) {
                    const long double w = rule.w[k];
                    const long double xi = vec_x[i][k], yi = vec_y[i][k], xj = vec_x[j][k], yj = vec_y[j][k];
                    xx += w * xi * xj;
                    yy += w * yi * yj;
                    xy += w * (xi * yj + yi * xj);
                    rr += w * (long double)rot[i][k] * rot[j][k];
                }
                const double sums[4] = {double(xx), double(yy), double(xy), double(rr)};
                for (std::size_t plane = 0; plane < 4; ++plane) {
                    planes[(i * 4 + plane) * width + j] = sums[plane];
                    planes[(j * 4 + plane) * width + i] = sums[plane];
                }
            }
    }
};

// Formed on first use, once per process (thread-safe).
template <int P>
const KindTables<P>& kind_tables() {
    static const KindTables<P> tables;
    return tables;
}

// ---- Integration of the element form ---------------------------------------------------------------

// The weights of the four planes for one pair of function families.
struct PlaneWeights {
    double xx, yy, xy, rot;
};

// out[j] = rot R[j] + (xy S[j] + (yy Y[j] + xx X[j])), fused from the first product, for j < len,
// the rot term only `WithRot`. Every entry takes the same operations wherever it lies, so equal table
// entries (the two sides of the diagonal) give equal results.
template <bool WithRot>
[[gnu::always_inline]] inline void combine_planes(const double* __restrict row, std::size_t width,
                                                  std::size_t begin, std::size_t len, const PlaneWeights& c,
                                                  double* __restrict out) {
    const double* x = row + begin;
    const double* y = x + width;
    const double* s = y + width;
    const double* r = s + width;
    const __m256d cx = _mm256_set1_pd(c.xx), cy = _mm256_set1_pd(c.yy), cs = _mm256_set1_pd(c.xy),
                  cr = _mm256_set1_pd(c.rot);
    const std::size_t vector_end = len & ~std::size_t{3};
    for (std::size_t j = 0; j < vector_end; j += 4) {
        __m256d v = _mm256_mul_pd(cx, _mm256_loadu_pd(x + j));
        v = _mm256_fmadd_pd(cy, _mm256_loadu_pd(y + j), v);
        v = _mm256_fmadd_pd(cs, _mm256_loadu_pd(s + j), v);
        if constexpr (WithRot) v = _mm256_fmadd_pd(cr, _mm256_loadu_pd(r + j), v);
        _mm256_storeu_pd(out + j, v);
    }
    for (std::size_t j = vector_end; j < len; ++j) {
        double v = c.xx * x[j];
        v = std::fma(c.yy, y[j], v);
        v = std::fma(c.xy, s[j], v);
        if constexpr (WithRot) v = std::fma(c.rot, r[j], v);
        out[j] = v;
    }
}

enum class RowSet { all, interior };

// Integrates the element form into the blocks and loads, which have their shapes: every row of the
// local system, or only the interior rows (full index ≥ ns), always over every column. Each matrix
// entry is written once, from the tables; the loads keep the entry-by-entry sums over the rule
// points (w on the test side, the x sum plus the y sum, scaled once by |d|) and are accumulated, so
// they start zeroed.
template <int P, RowSet Rows>
void integrate(const ElemMap& g, const LoadRows& loads, double c0, double c1, double c2, LocalBlocks& blocks,
               LocalLoads& local_loads) {
    using T = KindTables<P>;
    constexpr std::size_t N = T::N, ns = T::ns, n = T::n;
    const T& tab = kind_tables<P>();
    const std::array<double, N>& w = tri_rule<N>.w;
    const InvJacT& q = g.map;
    const double abs_det = g.abs_det;

    // M = GᵀG, G = [[q0, q2], [q1, q3]].
    const double mxx = std::fma(q.q1, q.q1, q.q0 * q.q0);
    const double myy = std::fma(q.q3, q.q3, q.q2 * q.q2);
    const double mxy = std::fma(q.q1, q.q3, q.q0 * q.q2);
    const double c0_det = c0 * abs_det, c1_det = c1 * abs_det;
    // [row is flux][column is flux]: c0 (∇u, ∇v), −c0 (σ, ∇v) and −c0 (∇u, τ), c1 (σ, τ) + c2 (rot σ, rot τ).
    const PlaneWeights disp_disp{c0_det * mxx, c0_det * myy, c0_det * mxy, 0.0};
    const PlaneWeights mixed{-disp_disp.xx, -disp_disp.yy, -disp_disp.xy, 0.0};
    const PlaneWeights flux_flux{c1_det * mxx, c1_det * myy, c1_det * mxy, c2 * (abs_det * (g.inv_det * g.inv_det))};
    const PlaneWeights* weights[2][2] = {{&disp_disp, &mixed}, {&mixed, &flux_flux}};

    constexpr std::size_t first = Rows == RowSet::all ? 0 : ns;
    for (std::size_t f = first; f < n; ++f) {
        const bool interior = f >= ns;
        const std::size_t r = interior ? f - ns : f;
        double* skel_out = blocks[2 * interior].row(r);
        double* inner_out = blocks[2 * interior + 1].row(r);
        const double* row = tab.planes.data() + f * 4 * T::width;
        const PlaneWeights* const* by_col = weights[T::is_flux(f)];
        combine_planes<false>(row, T::width, 0, T::skel_disp, *by_col[0], skel_out);
        combine_planes<false>(row, T::width, ns, T::inner_disp, *by_col[0], inner_out);
        if (T::is_flux(f)) {
            combine_planes<true>(row, T::width, T::skel_disp, ns - T::skel_disp, *by_col[1], skel_out + T::skel_disp);
            combine_planes<true>(row, T::width, ns + T::inner_disp, T::ni - T::inner_disp, *by_col[1],
                                 inner_out + T::inner_disp);
        } else {
            combine_planes<false>(row, T::width, T::skel_disp, ns - T::skel_disp, *by_col[1],
                                  skel_out + T::skel_disp);
            combine_planes<false>(row, T::width, ns + T::inner_disp, T::ni - T::inner_disp, *by_col[1],
                                  inner_out + T::inner_disp);
        }

        double& load = local_loads[interior].data[r];
        if (!T::is_flux(f)) {
            load += abs_det * dot<N>(tab.weighted_value[f].data(), loads.f);
            continue;
        }
        // (m, τ) with τ carried by the map as the flux iterator carries it, then weighted.
        alignas(32) std::array<double, N> wx, wy;
        const std::array<double, N>& vx = tab.vec_x[f];
        const std::array<double, N>& vy = tab.vec_y[f];
        for (std::size_t k = 0; k < N; ++k) {
            wx[k] = w[k] * std::fma(q.q2, vy[k], q.q0 * vx[k]);
            wy[k] = w[k] * std::fma(q.q3, vy[k], q.q1 * vx[k]);
        }
        if (loads.my != nullptr) {
            const auto [x, y] = dots<N, 2>({wx.data(), wy.data()}, {loads.mx, loads.my});
            load += abs_det * (x + y);
        } else if (loads.mx != nullptr) {
            load += abs_det * dot<N>(wx.data(), loads.mx);
        }
    }
}

// ---- Kernels of one kind ---------------------------------------------------------------------------

// Gives a reused buffer its shape; every entry is written afterwards.
void reshape(DenseMat& m, std::uint64_t rows, std::uint64_t cols) {
    m.rows = rows;
    m.cols = cols;
    m.data.resize(rows * cols);
}

template <int P>
void build_local(const Elem& e, LocalBlocks& blocks, LocalLoads& loads, double c0, double c1, double c2,
                 LoadFields& fields) {
    using K = Kind<P>;
    const ElemMap g = element_map(e);
    const LoadRows rows = eval_loads<K::N>(e, fields);
    reshape(blocks[0], K::ns, K::ns);
    reshape(blocks[1], K::ns, K::ni);
    reshape(blocks[2], K::ni, K::ns);
    reshape(blocks[3], K::ni, K::ni);
    loads[0].assign_zero(K::ns, 1);
    loads[1].assign_zero(K::ni, 1);
    integrate<P, RowSet::all>(g, rows, c0, c1, c2, blocks, loads);
}

template <int P>
void set_vals_of_kind(Elem& e, const std::vector<double>& solution, const std::vector<double>& prescribed,
                      double c0, double c1, double c2, LoadFields& fields, ValsScratch& scratch) {
    using K = Kind<P>;
    DenseMat& skel = scratch.skel;
    gather_skel_vals(e, solution, prescribed, skel.data);
    skel.rows = K::ns;
    skel.cols = 1;
    // The element is written only once nothing can fail any more; copying into its storage reuses it.
    if constexpr (P == 0) {
        e.skel_vals = skel;
        reshape(e.inner_vals, 0, 1);
    } else {
        const ElemMap g = element_map(e);
        const LoadRows rows = eval_loads<K::N>(e, fields);
        // Only the interior rows: blocks[2] (K_is) and blocks[3] (K_ii), which the integration writes
        // whole, and loads[1], which it adds to; the skeleton buffers are never addressed.
        LocalBlocks& blocks = scratch.blocks;
        LocalLoads& loads = scratch.loads;
        reshape(blocks[2], K::ni, K::ns);
        reshape(blocks[3], K::ni, K::ni);
        loads[1].assign_zero(K::ni, 1);
        integrate<P, RowSet::interior>(g, rows, c0, c1, c2, blocks, loads);
        DenseMat& inner = loads[1];
        inner.sub_mul(blocks[2], skel);
        blocks[3].cholesky();
        blocks[3].cholesky_solve(inner);
        e.skel_vals = skel;
        e.inner_vals = inner;
    }
}

}  // namespace

void tri_build_local(const Elem& elem, LocalBlocks& blocks, LocalLoads& loads, double c0, double c1,
                     double c2, LoadFields& fields) {
    with_kind(elem.kind,
              [&](auto kind) { build_local<kind()>(elem, blocks, loads, c0, c1, c2, fields); });
}

void tri_condense(LocalBlocks& blocks, LocalLoads& loads) {
    if (blocks[3].data.empty()) return;
    blocks[3].cholesky();
    blocks[3].cholesky_solve_mat(blocks[2]);
    blocks[3].cholesky_solve(loads[1]);
    blocks[0].sub_mul(blocks[1], blocks[2]);
    loads[0].sub_mul(blocks[1], loads[1]);
}

void tri_assemble(const Elem& elem, LocalBlocks& blocks, LocalLoads& loads, double c0, double c1, double c2,
                  LoadFields& fields) {
    tri_build_local(elem, blocks, loads, c0, c1, c2, fields);
    tri_condense(blocks, loads);
}

void gather_skel_vals(const Elem& elem, const std::vector<double>& solution, const std::vector<double>& prescribed,
                      std::vector<double>& vals) {
    // Runs that do not give exactly 6(p + 1) numbers would misplace every value after the gap.
    std::int64_t count = 0;
    for (const DofRun& run : elem.dofs.runs)
        if (run.count > 0) count += run.count;
    if (count != 6 * (std::int64_t(elem.kind) + 1)) fatal("element runs do not match its power");
    vals.clear();
    elem.dofs.for_each(
        [&](std::int32_t, std::int32_t d) { vals.push_back(dof_value(d, solution, prescribed)); });
}

void tri_set_vals(Elem& elem, const std::vector<double>& solution, const std::vector<double>& prescribed,
                  double c0, double c1, double c2, LoadFields& fields) {
    ValsScratch scratch;
    tri_set_vals(elem, solution, prescribed, c0, c1, c2, fields, scratch);
}

void tri_set_vals(Elem& elem, const std::vector<double>& solution, const std::vector<double>& prescribed,
                  double c0, double c1, double c2, LoadFields& fields, ValsScratch& scratch) {
    with_kind(elem.kind, [&](auto kind) {
        set_vals_of_kind<kind()>(elem, solution, prescribed, c0, c1, c2, fields, scratch);
    });
}

}  // namespace quandel
