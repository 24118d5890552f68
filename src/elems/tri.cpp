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

ExprField& find_group(FieldMap& fields, std::int32_t group,
                      std::source_location where = std::source_location::current()) {
    const auto it = fields.find(group);
    if (it == fields.end()) fatal("undefined group!", where);
    return it->second;
}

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
LoadRows eval_loads(const Elem& e, FieldMap& forces, FieldMap& moments) {
    ExprField& force = find_group(forces, e.force_group);
    ExprField& moment = find_group(moments, e.moment_group);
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

// ---- Integration of the element form ---------------------------------------------------------------

// Where the contribution of a (row, column) pair and of a load row lands (see tri.hpp).
class Target {
public:
    Target(LocalBlocks& blocks, LocalLoads& loads) {
        for (std::size_t b = 0; b < 4; ++b) {
            block_[b] = blocks[b].data.data();
            stride_[b] = blocks[b].cols;
        }
        load_[0] = loads[0].data.data();
        load_[1] = loads[1].data.data();
    }

    double& at(std::int32_t r, std::int32_t c) const {
        const std::size_t b = 2 * std::size_t(r < 0) + std::size_t(c < 0);
        return block_[b][slot(r) * stride_[b] + slot(c)];
    }
    double& load(std::int32_t r) const { return load_[r < 0][slot(r)]; }

private:
    // Local index → row or column: i for i ≥ 0, −i − 1 for an interior index.
    static std::uint64_t slot(std::int32_t i) {
        return i >= 0 ? std::uint64_t(i) : std::uint64_t(-(std::int64_t(i) + 1));
    }

    double* block_[4];
    std::uint64_t stride_[4];
    double* load_[2];
};

enum class RowSet { all, interior };

// Test functions in flight at once. Each block of them is weighted once and then met by one fresh
// pass over each column family, so the column iterators run once per block instead of once per row.
constexpr std::size_t ROW_BLOCK = 4;

// Fills `block` with the next test functions of the pass `rows` that the row set keeps, each prepared
// by `take`, and returns how many; 0 once the pass is over (an iterator keeps reporting its end).
template <RowSet Rows, class Iter, class Block, class Take>
std::size_t take_rows(Iter& rows, Block& block, Take&& take) {
    std::size_t n = 0;
    while (n < block.size()) {
        const auto item = rows.next();
        if (!item) break;
        if (Rows == RowSet::interior && item->local >= 0) continue;
        take(block[n++], *item);
    }
    return n;
}

// Integrates the element form into `out`: every row of the local system, or only the interior rows
// (those with a negative local index), always over every column. Each (row, column) pair is formed
// on its own, nothing is mirrored; a vector product is the x sum plus the y sum, and each finished
// sum is scaled once (by c0 |d|, or |d|). Every entry gets one sum, whichever block its row is in, so
// the block size changes no bit. Entries are accumulated, so `out` starts zeroed.
template <int P, RowSet Rows>
void integrate(const ElemMap& g, const LoadRows& loads, double c0, double c1, double c2, const Target& out) {
    using K = Kind<P>;
    constexpr std::size_t N = K::N;
    const TriRule<N>& rule = tri_rule<N>;
    const std::array<double, N>& w = rule.w;
    const double abs_det = g.abs_det;
    const double c0_det = c0 * abs_det;
    auto disp_basis = [&] { return DispBasisIter<N>(rule, P, g.map); };
    auto flux_basis = [&] {
        return FluxBasisIter<N>(P, K::flux_edge_start, K::flux_inner_start, g.inv_det, g.map);
    };

    // A test function in flight: its local index and its rows weighted at the rule points, the vector
    // (wx, wy) and the scalar ws: the gradient and value of a displacement function, or a flux
    // function and its rot.
    struct TestRow {
        std::int32_t r;
        alignas(32) std::array<double, N> wx, wy, ws;
    };
    auto weigh_row = [&](TestRow& t, std::int32_t r, const std::array<double, N>& x,
                         const std::array<double, N>& y, const std::array<double, N>& scalar) {
        t.r = r;
        weigh(w, x, t.wx);
        weigh(w, y, t.wy);
        weigh(w, scalar, t.ws);
    };

    // The sums of a test function against a column function.
    auto with_grad = [](const TestRow& t, const DispItem<N>& u) {
        const auto [x, y] = dots<N, 2>({t.wx.data(), t.wy.data()}, {u.gx.data(), u.gy.data()});
        return x + y;
    };
    auto with_vec = [](const TestRow& t, const FluxItem<N>& s) {
        const auto [x, y] = dots<N, 2>({t.wx.data(), t.wy.data()}, {s.vx.data(), s.vy.data()});
        return x + y;
    };
    // The flux-flux entry: the vector sum (x part first) and the rot sum.
    auto with_vec_rot = [](const TestRow& t, const FluxItem<N>& s) {
        const auto [x, y, r] =
            dots<N, 3>({t.wx.data(), t.wy.data(), t.ws.data()}, {s.vx.data(), s.vy.data(), s.rot.data()});
        return std::array<double, 2>{x + y, r};
    };

    std::array<TestRow, ROW_BLOCK> block;

    // Displacement test functions v: c0 (∇u, ∇v) − c0 (σ, ∇v) and (f, v).
    auto take_disp = [&](TestRow& t, const DispItem<N>& v) { weigh_row(t, v.local, v.gx, v.gy, v.value); };
    for (auto rows = disp_basis(); const std::size_t n = take_rows<Rows>(rows, block, take_disp);) {
        for (std::size_t b = 0; b < n; ++b) out.load(block[b].r) += abs_det * dot<N>(block[b].ws.data(), loads.f);
        for (auto cols = disp_basis(); const auto u = cols.next();)
            for (std::size_t b = 0; b < n; ++b) out.at(block[b].r, u->local) += c0_det * with_grad(block[b], *u);
        for (auto cols = flux_basis(); const auto s = cols.next();)
            for (std::size_t b = 0; b < n; ++b) out.at(block[b].r, s->local) -= c0_det * with_vec(block[b], *s);
    }

    // Flux test functions τ: −c0 (∇u, τ) + c1 (σ, τ) + c2 (rot σ, rot τ) and (m, τ).
    auto take_flux = [&](TestRow& t, const FluxItem<N>& f) { weigh_row(t, f.local, f.vx, f.vy, f.rot); };
    for (auto rows = flux_basis(); const std::size_t n = take_rows<Rows>(rows, block, take_flux);) {
        for (std::size_t b = 0; b < n; ++b) {
            const TestRow& t = block[b];
            if (loads.my != nullptr) {
                const auto [x, y] = dots<N, 2>({t.wx.data(), t.wy.data()}, {loads.mx, loads.my});
                out.load(t.r) += abs_det * (x + y);
            } else if (loads.mx != nullptr) {
                out.load(t.r) += abs_det * dot<N>(t.wx.data(), loads.mx);
            }
        }
        for (auto cols = disp_basis(); const auto u = cols.next();)
            for (std::size_t b = 0; b < n; ++b) out.at(block[b].r, u->local) -= c0_det * with_grad(block[b], *u);
        for (auto cols = flux_basis(); const auto s = cols.next();)
            for (std::size_t b = 0; b < n; ++b) {
                const auto [vec, rot] = with_vec_rot(block[b], *s);
                out.at(block[b].r, s->local) += abs_det * (c2 * rot + c1 * vec);
            }
    }
}

// ---- Kernels of one kind ---------------------------------------------------------------------------

template <int P>
void build_local(const Elem& e, LocalBlocks& blocks, LocalLoads& loads, double c0, double c1, double c2,
                 FieldMap& forces, FieldMap& moments) {
    using K = Kind<P>;
    const ElemMap g = element_map(e);
    const LoadRows rows = eval_loads<K::N>(e, forces, moments);
    blocks[0].assign_zero(K::ns, K::ns);
    blocks[1].assign_zero(K::ns, K::ni);
    blocks[2].assign_zero(K::ni, K::ns);
    blocks[3].assign_zero(K::ni, K::ni);
    loads[0].assign_zero(K::ns, 1);
    loads[1].assign_zero(K::ni, 1);
    integrate<P, RowSet::all>(g, rows, c0, c1, c2, Target(blocks, loads));
}

template <int P>
void set_vals_of_kind(Elem& e, const std::vector<double>& solution, const std::vector<double>& prescribed,
                      double c0, double c1, double c2, FieldMap& forces, FieldMap& moments) {
    using K = Kind<P>;
    DenseMat skel;
    skel.data = gather_skel_vals(e, solution, prescribed);
    skel.rows = K::ns;
    skel.cols = 1;
    if constexpr (P == 0) {
        e.skel_vals = std::move(skel);
        e.inner_vals = DenseMat(0, 1);
    } else {
        const ElemMap g = element_map(e);
        const LoadRows rows = eval_loads<K::N>(e, forces, moments);
        // Only the interior rows: blocks[2] (K_is), blocks[3] (K_ii) and loads[1]; the skeleton
        // buffers stay empty and are never addressed.
        LocalBlocks blocks;
        LocalLoads loads;
        blocks[2] = DenseMat(K::ni, K::ns);
        blocks[3] = DenseMat(K::ni, K::ni);
        loads[1] = DenseMat(K::ni, 1);
        integrate<P, RowSet::interior>(g, rows, c0, c1, c2, Target(blocks, loads));
        DenseMat& inner = loads[1];
        inner.sub_mul(blocks[2], skel);
        blocks[3].cholesky();
        blocks[3].cholesky_solve(inner);
        e.skel_vals = std::move(skel);
        e.inner_vals = std::move(inner);
    }
}

}  // namespace

void tri_build_local(const Elem& elem, LocalBlocks& blocks, LocalLoads& loads, double c0, double c1,
                     double c2, FieldMap& forces, FieldMap& moments) {
    with_kind(elem.kind,
              [&](auto kind) { build_local<kind()>(elem, blocks, loads, c0, c1, c2, forces, moments); });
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
                  FieldMap& forces, FieldMap& moments) {
    tri_build_local(elem, blocks, loads, c0, c1, c2, forces, moments);
    tri_condense(blocks, loads);
}

std::vector<double> gather_skel_vals(const Elem& elem, const std::vector<double>& solution,
                                     const std::vector<double>& prescribed) {
    // Runs that do not give exactly 6(p + 1) numbers would misplace every value after the gap.
    std::int64_t count = 0;
    for (const DofRun& run : elem.dofs.runs)
        if (run.count > 0) count += run.count;
    if (count != 6 * (std::int64_t(elem.kind) + 1)) fatal("element runs do not match its power");
    std::vector<double> vals;
    vals.reserve(std::size_t(count));
    elem.dofs.for_each(
        [&](std::int32_t, std::int32_t d) { vals.push_back(dof_value(d, solution, prescribed)); });
    return vals;
}

void tri_set_vals(Elem& elem, const std::vector<double>& solution, const std::vector<double>& prescribed,
                  double c0, double c1, double c2, FieldMap& forces, FieldMap& moments) {
    with_kind(elem.kind, [&](auto kind) {
        set_vals_of_kind<kind()>(elem, solution, prescribed, c0, c1, c2, forces, moments);
    });
}

}  // namespace quandel
