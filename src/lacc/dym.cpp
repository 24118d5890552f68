// Dense kernels on AVX2 vectors, register-blocked over rows.
//
// Blocking only changes which entries are computed together, never the order of operations within
// one entry: a dot product keeps its four running sums in the four lanes of one vector, or, when the
// dot products of several rows run side by side, in four vectors holding one row per lane; every
// updated entry takes its products in the stated order. The results are therefore the same bits as
// the plain loops of the documented forms.
#include "lacc/dym.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "lacc/fatal.hpp"

#ifndef NDEBUG
#define QUANDEL_SHAPE_CHECK(cond) QUANDEL_ASSERT(cond)
#else
#define QUANDEL_SHAPE_CHECK(cond) ((void)0)
#endif

namespace quandel {
namespace {

using std::ptrdiff_t;
using std::size_t;

// GCC vector types take + − × / lane by lane, each rounded on its own; only fmadd is fused.
inline double fmadd(double a, double b, double c) { return std::fma(a, b, c); }
inline __m256d fmadd(__m256d a, __m256d b, __m256d c) { return _mm256_fmadd_pd(a, b, c); }

// ---- Dot products ---------------------------------------------------------------------------------

// Finishes a dot product of m terms whose first p terms (p a multiple of 4, p ≤ m) are in the running
// sums s: term k goes to sum k mod 4, fused, except that for odd m the last product is rounded alone
// and joins the first sum; returns ((s0 + s1) + s2) + s3. term(k) gives (x_k, y_k); T is double for one
// dot product, or a vector holding one dot product per lane.
template <class T, class Term>
[[gnu::always_inline]] inline T finish_dot(T s0, T s1, T s2, T s3, size_t p, size_t m, Term term) {
    auto add = [&](T& s, size_t k) {
        const auto [x, y] = term(k);
        s = fmadd(x, y, s);
    };
    size_t k = p;
    for (; k + 4 <= m; k += 4) {
        add(s0, k);
        add(s1, k + 1);
        add(s2, k + 2);
        add(s3, k + 3);
    }
    const size_t fused = (m & ~size_t{1}) - k;  // 0 or 2 once the full groups are in
    if (fused == 2) {
        add(s0, k);
        add(s1, k + 1);
    }
    if (m & 1) {
        const auto [x, y] = term(m - 1);
        s0 = s0 + x * y;
    }
    return ((s0 + s1) + s2) + s3;
}

double dot(const double* x, const double* y, size_t m) {
    const size_t p = m & ~size_t{3};
    __m256d acc = _mm256_setzero_pd();
    for (size_t k = 0; k < p; k += 4) acc = _mm256_fmadd_pd(_mm256_loadu_pd(x + k), _mm256_loadu_pd(y + k), acc);
    alignas(32) double s[4];
    _mm256_store_pd(s, acc);
    return finish_dot(s[0], s[1], s[2], s[3], p, m, [&](size_t k) { return std::pair{x[k], y[k]}; });
}

// Running sums over the first p terms (p a multiple of 4) of the four dot products x[r] · y.
void dot_rows4(const double* const (&x)[4], const double* y, size_t p, __m256d (&acc)[4]) {
    __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
    for (size_t k = 0; k < p; k += 4) {
        const __m256d yv = _mm256_loadu_pd(y + k);
        a0 = _mm256_fmadd_pd(_mm256_loadu_pd(x[0] + k), yv, a0);
        a1 = _mm256_fmadd_pd(_mm256_loadu_pd(x[1] + k), yv, a1);
        a2 = _mm256_fmadd_pd(_mm256_loadu_pd(x[2] + k), yv, a2);
        a3 = _mm256_fmadd_pd(_mm256_loadu_pd(x[3] + k), yv, a3);
    }
    acc[0] = a0;
    acc[1] = a1;
    acc[2] = a2;
    acc[3] = a3;
}

// The Cholesky panel: a block of kPanelRows rows stored column by column, for matrices of up to
// kPanelColumns rows (larger ones take the plain loop).
constexpr size_t kPanelRows = 8;
constexpr size_t kPanelColumns = 128;

// The dot products of the panel's eight rows with y over the first m columns, one lane per row, as two
// vectors of four rows: term k of every row goes to its group's running sum k mod 4, the documented order.
inline void panel_dots(const double* panel, const double* y, size_t m, __m256d& upper, __m256d& lower) {
    static_assert(kPanelRows == 8);
    __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0, b0 = a0, b1 = a0, b2 = a0, b3 = a0;
    auto step = [&](__m256d& a, __m256d& b, size_t k) {
        const __m256d yv = _mm256_broadcast_sd(y + k);
        a = _mm256_fmadd_pd(_mm256_load_pd(panel + k * kPanelRows), yv, a);
        b = _mm256_fmadd_pd(_mm256_load_pd(panel + k * kPanelRows + 4), yv, b);
    };
    const size_t p = m & ~size_t{3};
    for (size_t k = 0; k < p; k += 4) {
        step(a0, b0, k);
        step(a1, b1, k + 1);
        step(a2, b2, k + 2);
        step(a3, b3, k + 3);
    }
    auto term = [&](size_t offset) {
        return [&, offset](size_t k) {
            return std::pair{_mm256_load_pd(panel + k * kPanelRows + offset), _mm256_set1_pd(y[k])};
        };
    };
    upper = finish_dot(a0, a1, a2, a3, p, m, term(0));
    lower = finish_dot(b0, b1, b2, b3, p, m, term(4));
}

// The lanes of four rows' running sums regrouped: lane r of t[l] is lane l of acc_r.
struct Transposed {
    __m256d t0, t1, t2, t3;
};
inline Transposed transpose(__m256d a, __m256d b, __m256d c, __m256d d) {
    const __m256d ab_lo = _mm256_unpacklo_pd(a, b), ab_hi = _mm256_unpackhi_pd(a, b);
    const __m256d cd_lo = _mm256_unpacklo_pd(c, d), cd_hi = _mm256_unpackhi_pd(c, d);
    return {_mm256_permute2f128_pd(ab_lo, cd_lo, 0x20), _mm256_permute2f128_pd(ab_hi, cd_hi, 0x20),
            _mm256_permute2f128_pd(ab_lo, cd_lo, 0x31), _mm256_permute2f128_pd(ab_hi, cd_hi, 0x31)};
}

// Entry k of four rows as one vector (lane r from row r).
inline __m256d gather4(const double* const (&x)[4], size_t k) {
    return _mm256_set_pd(x[3][k], x[2][k], x[1][k], x[0][k]);
}

// The four dot products x[r] · y of length m, one per lane, from their running sums over the first p.
inline __m256d finish_dot4(const __m256d (&acc)[4], const double* const (&x)[4], const double* y, size_t p,
                           size_t m) {
    const Transposed t = transpose(acc[0], acc[1], acc[2], acc[3]);
    return finish_dot(t.t0, t.t1, t.t2, t.t3, p, m,
                      [&](size_t k) { return std::pair{gather4(x, k), _mm256_set1_pd(y[k])}; });
}

// ---- Row updates ----------------------------------------------------------------------------------

// z ← z − e · w over m entries: fused, except the last entry of an odd m.
void row_update(double* z, double e, const double* w, size_t m) {
    const __m256d ev = _mm256_set1_pd(e);
    size_t j = 0;
    for (; j + 4 <= m; j += 4)
        _mm256_storeu_pd(z + j, _mm256_fnmadd_pd(ev, _mm256_loadu_pd(w + j), _mm256_loadu_pd(z + j)));
    for (; j + 2 <= m; j += 2) {
        z[j] = std::fma(-e, w[j], z[j]);
        z[j + 1] = std::fma(-e, w[j + 1], z[j + 1]);
    }
    if (j < m) z[j] = z[j] - e * w[j];
}

// z ← z · (1/d) with the reciprocal formed once.
void row_scale_by_reciprocal(double* z, double d, size_t m) {
    const double r = 1.0 / d;
    const __m256d rv = _mm256_set1_pd(r);
    size_t j = 0;
    for (; j + 4 <= m; j += 4) _mm256_storeu_pd(z + j, _mm256_mul_pd(_mm256_loadu_pd(z + j), rv));
    for (; j < m; ++j) z[j] = z[j] * r;
}

// A strided view of a matrix operand: entry (i, k) at p[i × row + k × col].
struct Strided {
    const double* p;
    ptrdiff_t row;
    ptrdiff_t col;
    const double* at(size_t i, size_t k) const {
        return p + static_cast<ptrdiff_t>(i) * row + static_cast<ptrdiff_t>(k) * col;
    }
};

// c[r][0..4·NV) ← c[r] − Σ_k a(r, k) · b_k, for k = 0 .. kdim − 1 in order, each product fused into
// the entry; MR rows of c at stride cs, b_k the row of b at b + k × bs.
template <int MR, int NV>
void sub_mul_tile(double* c, ptrdiff_t cs, Strided a, const double* b, ptrdiff_t bs, size_t kdim) {
    __m256d acc[MR][NV];
#pragma GCC unroll 16
    for (int r = 0; r < MR; ++r)
#pragma GCC unroll 16
        for (int v = 0; v < NV; ++v) acc[r][v] = _mm256_loadu_pd(c + r * cs + 4 * v);
    const double* ak = a.p;
    const double* bk = b;
    for (size_t k = 0; k < kdim; ++k, ak += a.col, bk += bs) {
        __m256d bv[NV];
#pragma GCC unroll 16
        for (int v = 0; v < NV; ++v) bv[v] = _mm256_loadu_pd(bk + 4 * v);
#pragma GCC unroll 16
        for (int r = 0; r < MR; ++r) {
            const __m256d e = _mm256_broadcast_sd(ak + r * a.row);
#pragma GCC unroll 16
            for (int v = 0; v < NV; ++v) acc[r][v] = _mm256_fnmadd_pd(e, bv[v], acc[r][v]);
        }
    }
#pragma GCC unroll 16
    for (int r = 0; r < MR; ++r)
#pragma GCC unroll 16
        for (int v = 0; v < NV; ++v) _mm256_storeu_pd(c + r * cs + 4 * v, acc[r][v]);
}

template <int MR>
void sub_mul_tile_rows(int nv, double* c, ptrdiff_t cs, Strided a, const double* b, ptrdiff_t bs, size_t kdim) {
    switch (nv) {
    case 1: return sub_mul_tile<MR, 1>(c, cs, a, b, bs, kdim);
    case 2: return sub_mul_tile<MR, 2>(c, cs, a, b, bs, kdim);
    default: return sub_mul_tile<MR, 3>(c, cs, a, b, bs, kdim);
    }
}

// For each of `rows` rows i of c (stride cs) and k = 0 .. kdim − 1 in order: the row update
// c[i] ← c[i] − a(i, k) · b_k over m entries. Tiles of 4 rows × 12 columns stay in registers over k.
void sub_mul_rows(double* c, ptrdiff_t cs, size_t rows, size_t m, Strided a, const double* b, ptrdiff_t bs,
                  size_t kdim) {
    if (kdim == 0) return;
    const size_t vectors = m / 4;
    for (size_t i0 = 0; i0 < rows; i0 += 4) {
        const size_t mr = std::min<size_t>(4, rows - i0);
        double* ci = c + static_cast<ptrdiff_t>(i0) * cs;
        const Strided ai{a.at(i0, 0), a.row, a.col};
        for (size_t v0 = 0; v0 < vectors; v0 += 3) {
            const int nv = static_cast<int>(std::min<size_t>(3, vectors - v0));
            double* cij = ci + 4 * v0;
            const double* bj = b + 4 * v0;
            switch (mr) {
            case 1: sub_mul_tile_rows<1>(nv, cij, cs, ai, bj, bs, kdim); break;
            case 2: sub_mul_tile_rows<2>(nv, cij, cs, ai, bj, bs, kdim); break;
            case 3: sub_mul_tile_rows<3>(nv, cij, cs, ai, bj, bs, kdim); break;
            default: sub_mul_tile_rows<4>(nv, cij, cs, ai, bj, bs, kdim); break;
            }
        }
        // Columns past the last full vector: a fused pair, then a lone odd column rounded twice.
        const size_t j0 = 4 * vectors;
        if (j0 == m) continue;
        for (size_t r = 0; r < mr; ++r) {
            double* z = ci + static_cast<ptrdiff_t>(r) * cs;
            for (size_t k = 0; k < kdim; ++k)
                row_update(z + j0, *ai.at(r, k), b + static_cast<ptrdiff_t>(k) * bs + j0, m - j0);
        }
    }
}

}  // namespace

void DenseMat::sub_mul(const DenseMat& a, const DenseMat& b) {
    const size_t n = rows, inner = a.cols;
    QUANDEL_SHAPE_CHECK(data.size() == rows * cols && a.data.size() == a.rows * a.cols &&
                        b.data.size() == b.rows * b.cols);
    QUANDEL_SHAPE_CHECK(a.rows >= rows && b.rows >= inner);
    if (b.cols == 1) {
        QUANDEL_SHAPE_CHECK(cols >= 1 || rows == 0);
        const double* y = b.data.data();
        const size_t p = inner & ~size_t{3};
        for (size_t i0 = 0; i0 < n; i0 += 4) {
            const size_t r_count = std::min<size_t>(4, n - i0);
            const double* x[4];
            for (size_t r = 0; r < 4; ++r) x[r] = a.row(i0 + std::min(r, r_count - 1));
            __m256d sums[4];
            dot_rows4(x, y, p, sums);
            alignas(32) double s[4];
            _mm256_store_pd(s, finish_dot4(sums, x, y, p, inner));
            for (size_t r = 0; r < r_count; ++r) (*this)(i0 + r, 0) = (*this)(i0 + r, 0) - s[r];
        }
        return;
    }
    QUANDEL_SHAPE_CHECK(b.cols >= cols);
    sub_mul_rows(data.data(), static_cast<ptrdiff_t>(cols), n, cols,
                 Strided{a.data.data(), static_cast<ptrdiff_t>(a.cols), 1}, b.data.data(),
                 static_cast<ptrdiff_t>(b.cols), inner);
}

void DenseMat::cholesky() {
    QUANDEL_SHAPE_CHECK(rows == cols && data.size() == rows * cols);
    const size_t n = rows;
    if (n > kPanelColumns) {
        for (size_t i = 0; i < n; ++i) {
            double* a = row(i);
            for (size_t j = 0; j < i; ++j) a[j] = (a[j] - dot(a, row(j), j)) / row(j)[j];
            a[i] = std::sqrt(a[i] - dot(a, a, i));
        }
        return;
    }
    // Rows in blocks of kPanelRows, each finished column by column. The block's entries also live in a
    // panel, column k holding the block's rows side by side, so the dot products of all its rows with
    // row j run as vectors over the rows (one lane per row, four running sums per group of four rows)
    // and need no reduction across lanes. Within the block's own columns, row i0 + c takes its root
    // from the same vector before the rows below divide by it; the rows above leave the column alone.
    alignas(32) double panel[kPanelColumns * kPanelRows];
    constexpr size_t G = kPanelRows / 4;
    for (size_t i0 = 0; i0 < n; i0 += kPanelRows) {
        const size_t r_count = std::min(kPanelRows, n - i0);
        double* out[kPanelRows];
        for (size_t r = 0; r < kPanelRows; ++r) out[r] = row(i0 + std::min(r, r_count - 1));
        for (size_t j = 0; j < i0 + r_count; ++j) {
            const double* y = row(j);
            __m256d dots[G];
            panel_dots(panel, y, j, dots[0], dots[1]);
            // The given entries of column j; in the block's own columns the rows above the diagonal
            // are not read (their lanes are never written back).
            const size_t first = j < i0 ? 0 : j - i0;
            double* column = panel + j * kPanelRows;
            for (size_t g = 0; g < G; ++g) {
                const double* const o[4] = {out[4 * g], out[4 * g + 1], out[4 * g + 2], out[4 * g + 3]};
                __m256d given;
                if (first == 0) {
                    given = gather4(o, j);
                } else {
                    alignas(32) double lanes[4];
                    for (size_t l = 0; l < 4; ++l) lanes[l] = 4 * g + l >= first ? o[l][j] : 0.0;
                    given = _mm256_load_pd(lanes);
                }
                _mm256_store_pd(column + 4 * g, given - dots[g]);
            }
            // Left of the block the divisor is row j's diagonal; in the block's own column it is the
            // root just taken for row i0 + first.
            const double diag = j < i0 ? y[j] : std::sqrt(column[first]);
            for (size_t g = 0; g < G; ++g)
                _mm256_store_pd(column + 4 * g, _mm256_load_pd(column + 4 * g) / _mm256_set1_pd(diag));
            if (j >= i0) column[first] = diag;
            for (size_t r = first; r < r_count; ++r) out[r][j] = column[r];
        }
    }
}

void DenseMat::cholesky_solve(DenseMat& b) const {
    const size_t n = rows;
    const size_t len = data.size();
    QUANDEL_SHAPE_CHECK(b.data.size() >= n && (b.cols == 1 || n == 0));
    double* z = b.data.data();
    for (size_t i = 0; i < n; ++i) {
        const size_t diag = i * cols + i;
        // The entries of row i left of its diagonal lie inside `data` when the diagonal is at most one
        // past its end; only then is b[i] replaced before the index condition ends the call.
        if (diag > len) check_index(len, diag);
        z[i] = z[i] - dot(row(i), z, i);
        check_index(len, diag);
        z[i] = z[i] / data[diag];
    }
    for (size_t r = n; r-- > 1;) {
        z[r] = z[r] / (*this)(r, r);
        row_update(z, z[r], row(r), r);
    }
    if (n > 0) z[0] = z[0] / (*this)(0, 0);
}

void DenseMat::cholesky_solve_mat(DenseMat& b) const {
    const size_t n = rows, m = b.cols;
    QUANDEL_SHAPE_CHECK(data.size() >= n * cols && b.rows == n && b.data.size() == b.rows * b.cols);
    const ptrdiff_t ls = static_cast<ptrdiff_t>(cols), bs = static_cast<ptrdiff_t>(m);
    // Forward, by blocks of four rows: first the products with all rows above the block, held in
    // registers, then the block's own rows in order, each scaled once it is complete.
    for (size_t i0 = 0; i0 < n; i0 += 4) {
        const size_t i1 = std::min(n, i0 + 4);
        sub_mul_rows(b.row(i0), bs, i1 - i0, m, Strided{row(i0), ls, 1}, b.row(0), bs, i0);
        for (size_t i = i0; i < i1; ++i) {
            for (size_t j = i0; j < i; ++j) row_update(b.row(i), (*this)(i, j), b.row(j), m);
            row_scale_by_reciprocal(b.row(i), (*this)(i, i), m);
        }
    }
    // Backward, by blocks of four rows from the bottom: row k takes the products of rows r = n − 1
    // down to k + 1 with the column entries L[r][k], then its scaling.
    for (size_t i1 = n; i1 > 0;) {
        const size_t i0 = i1 >= 4 ? i1 - 4 : 0;
        if (i1 < n)
            sub_mul_rows(b.row(i0), bs, i1 - i0, m, Strided{row(n - 1) + i0, 1, -ls}, b.row(n - 1), -bs, n - i1);
        for (size_t k = i1; k-- > i0;) {
            for (size_t r = i1; r-- > k + 1;) row_update(b.row(k), (*this)(r, k), b.row(r), m);
            row_scale_by_reciprocal(b.row(k), (*this)(k, k), m);
        }
        i1 = i0;
    }
}

}  // namespace quandel
