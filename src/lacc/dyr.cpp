#include "lacc/dyr.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "lacc/fatal.hpp"

namespace quandel {

namespace {

// Number of points of a row that take the fused product: all but a last point left over singly
// when the row length is odd, which is rounded twice.
constexpr std::uint64_t fused_len(std::uint64_t cols) { return cols - (cols & 1); }

// The product rule over typ rows of cols points: for each derivative row r, d ← a′ · b over the row,
// then d ← fma(b′, a, d); the values a · b last. `out` may coincide with either operand.
void mul_core(double* out, std::uint64_t typ, std::uint64_t cols, const double* a, std::uint64_t a_cols,
              const double* b, std::uint64_t b_cols) {
    if (typ == 0) return;
    const std::uint64_t fused = fused_len(cols);
    for (std::uint64_t r = 1; r < typ; ++r) {
        double* d = out + r * cols;
        const double* da = a + r * a_cols;
        const double* db = b + r * b_cols;
        for (std::uint64_t j = 0; j < cols; ++j) d[j] = da[j] * b[j];
        for (std::uint64_t j = 0; j < fused; ++j) d[j] = std::fma(db[j], a[j], d[j]);
        if (fused < cols) d[fused] = d[fused] + db[fused] * a[fused];
    }
    for (std::uint64_t j = 0; j < cols; ++j) out[j] = a[j] * b[j];
}

}  // namespace

void RowMat::reshape(std::uint64_t rows, std::uint64_t points) {
    typ = rows;
    cols = points;
    data.resize(rows * points, 0.0);
}

RowMat RowMat::seed_var_new(const VarSeed& s) {
    RowMat m(s.rows, s.cols);
    m.seed_var(s);
    return m;
}

void RowMat::seed_var(const VarSeed& s) {
    if (typ == 0) return;
    QUANDEL_ASSERT(s.cols >= cols);
    std::copy_n(s.values, cols, row(0));
    for (std::uint64_t r = 1; r < typ; ++r) std::fill_n(row(r), cols, r == s.seed ? 1.0 : 0.0);
}

void RowMat::inv_in_place() { inv_rows(*this, *this); }

void inv_rows(RowMat& out, const RowMat& a) {
    QUANDEL_ASSERT(a.covers(out));
    if (out.typ == 0) return;
    double* v = out.row(0);
    const double* x = a.row(0);
    for (std::uint64_t j = 0; j < out.cols; ++j) v[j] = 1.0 / x[j];
    for (std::uint64_t r = 1; r < out.typ; ++r) {
        double* d = out.row(r);
        const double* dx = a.row(r);
        for (std::uint64_t j = 0; j < out.cols; ++j) d[j] = -((v[j] * v[j]) * dx[j]);
    }
}

void RowMat::sqr_in_place() {
    if (typ == 0) return;
    double* v = row(0);
    for (std::uint64_t r = 1; r < typ; ++r) {
        double* d = row(r);
        for (std::uint64_t j = 0; j < cols; ++j) d[j] = (v[j] + v[j]) * d[j];
    }
    for (std::uint64_t j = 0; j < cols; ++j) v[j] = v[j] * v[j];
}

// A loop on the exponent: n < 0 takes the reciprocal and continues with |n| (as unsigned, so
// INT_MIN works); 0 gives exactly 1 with zero derivatives; 1 stops; an even n squares and halves;
// an odd n saves a copy g of f, raises f to n − 1 and ends with f · g. So x⁵ = (x²)² · x and
// x⁷ = ((x²)² · x²) · x: the saved copies are multiplied back, last saved first.
void RowMat::powi_in_place(std::int32_t n) {
    std::uint32_t m = static_cast<std::uint32_t>(n);
    if (n < 0) {
        inv_in_place();
        m = 0u - m;
    }
    const std::uint64_t len = size();
    if (m == 0) {
        if (typ == 0) return;
        std::fill_n(row(0), cols, 1.0);
        std::fill_n(row(1), len - cols, 0.0);
        return;
    }
    // One saved copy per set bit below the highest, kept behind the live entries.
    const std::uint64_t saves = static_cast<std::uint64_t>(std::popcount(m)) - 1;
    data.resize(len * (1 + saves));
    std::uint64_t saved = 0;
    while (m > 1) {
        if (m & 1) {
            ++saved;
            std::copy_n(data.data(), len, data.data() + saved * len);
            --m;
        } else {
            sqr_in_place();
            m >>= 1;
        }
    }
    for (; saved > 0; --saved) {
        const double* g = data.data() + saved * len;
        mul_core(data.data(), typ, cols, data.data(), cols, g, cols);
    }
    data.resize(len);
}

void RowMat::mul_in_place(const RowMat& g) { mul_rows(*this, *this, g); }

void mul_rows(RowMat& out, const RowMat& a, const RowMat& b) {
    QUANDEL_ASSERT(a.covers(out) && b.covers(out));
    mul_core(out.data.data(), out.typ, out.cols, a.data.data(), a.cols, b.data.data(), b.cols);
}

void RowMat::one_minus_in_place() { rev_sub_rows(*this, 1.0, *this); }

void rev_sub_rows(RowMat& out, double c, const RowMat& a) {
    QUANDEL_ASSERT(a.covers(out));
    if (out.typ == 0) return;
    double* v = out.row(0);
    const double* x = a.row(0);
    for (std::uint64_t j = 0; j < out.cols; ++j) v[j] = c - x[j];
    // Negation flips the sign bit: 0.0 becomes −0.0 and a NaN keeps its payload.
    for (std::uint64_t r = 1; r < out.typ; ++r) {
        double* d = out.row(r);
        const double* dx = a.row(r);
        for (std::uint64_t j = 0; j < out.cols; ++j) d[j] = -dx[j];
    }
}

void RowMat::add_product(const RowMat& a, const RowMat& b) {
    if (!(typ == 1 && a.typ == 1 && b.typ == 1))
        fatal("assertion failed: self.typ == 1 && rhs.0.typ == 1 && rhs.1.typ == 1");
    QUANDEL_ASSERT(a.covers(*this) && b.covers(*this));
    double* v = row(0);
    const double* x = a.row(0);
    const double* y = b.row(0);
    const std::uint64_t fused = fused_len(cols);
    for (std::uint64_t j = 0; j < fused; ++j) v[j] = std::fma(x[j], y[j], v[j]);
    if (fused < cols) v[fused] = v[fused] + x[fused] * y[fused];
}

}  // namespace quandel
