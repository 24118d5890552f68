// DenseMat: product-subtraction, Cholesky factorisation and the two solves.
//
// Two kinds of checks: the mathematics (factor residuals, solve residuals, agreement of the solves,
// exact small cases) and bit-for-bit agreement of the vectorised kernels with plain scalar loops that
// follow the documented rounding order, over shapes that reach every vector remainder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "lacc/dym.hpp"
#include "numerics_testing.hpp"

using namespace quandel;
using namespace quandel::test_support;

namespace {

// ---- Scalar references: the documented order, one operation at a time ----------------------------

double ref_dot(const double* x, const double* y, std::size_t m) {
    // Four running sums take the products in turn by k % 4, each fused into its sum, except the
    // lone last product of an odd length, which is rounded on its own and then added to s[0]. For
    // m = 3: k = 0 goes to s[0], k = 1 to s[1], and k = 2 is the lone last, so it is added to s[0]
    // again.
    double s[4] = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t k = 0; k < m; ++k) {
        if (m % 2 == 1 && k == m - 1)
            s[0] = s[0] + x[k] * y[k];
        else
            s[k % 4] = std::fma(x[k], y[k], s[k % 4]);
    }
    // The sums are joined in this fixed left-to-right order. Any other grouping rounds differently
    // and breaks the bit-for-bit comparisons.
    return ((s[0] + s[1]) + s[2]) + s[3];
}

// Computes z −= e·w entry by entry with a fused multiply-add. The lone last entry of an odd length
// is the exception: e·w is rounded first and then subtracted, just as in ref_dot.
void ref_row_update(double* z, double e, const double* w, std::size_t m) {
    for (std::size_t j = 0; j < m; ++j) {
        if (m % 2 == 1 && j == m - 1)
            z[j] = z[j] - e * w[j];
        else
            z[j] = std::fma(-e, w[j], z[j]);
    }
}

// The path follows b.cols. With one column, each row of c takes one dot product over a.cols, using
// b's data as a single contiguous column, and only column 0 of c is written. Otherwise each row of
// c takes row updates over c.cols entries, so extra columns of b are never read.
void ref_sub_mul(DenseMat& c, const DenseMat& a, const DenseMat& b) {
    if (b.cols == 1) {
        for (std::size_t i = 0; i < c.rows; ++i) c(i, 0) = c(i, 0) - ref_dot(a.row(i), b.data.data(), a.cols);
        return;
    }
    // k runs in ascending order, and each a(i, k)·b(k, ·) is applied to the row before the next
    // one. That order fixes the rounding the kernel must reproduce.
    for (std::size_t i = 0; i < c.rows; ++i)
        for (std::size_t k = 0; k < a.cols; ++k) ref_row_update(c.row(i), a(i, k), b.row(k), c.cols);
}

// Factors in place, row by row, reading only the lower triangle and writing only entries with j ≤
// i, so the upper triangle comes through untouched. For {4, 2, 2, 5}: a(0,0) = √4 = 2, a(1,0) =
// 2/2 = 1, a(1,1) = √(5 − 1) = 2. The upper 2 stays.
void ref_cholesky(DenseMat& a) {
    for (std::size_t i = 0; i < a.rows; ++i) {
        for (std::size_t j = 0; j < i; ++j) a(i, j) = (a(i, j) - ref_dot(a.row(i), a.row(j), j)) / a(j, j);
        // A zero pivot leaves 0 here, so later entries of the row divide by zero. A negative pivot
        // gives NaN from the square root. Neither stops the loop.
        a(i, i) = std::sqrt(a(i, i) - ref_dot(a.row(i), a.row(i), i));
    }
}

// First solves L y = b with dot products, one row at a time. Then solves Lᵀ x = y by columns: row
// r of L, read as column r of Lᵀ, is subtracted from the earlier entries. For L = {2, 0; 1, 2} and
// b = {6, 7}: y = {3, 2}, then x1 = 1, b0 = 3 − 1 = 2, x0 = 1.
void ref_cholesky_solve(const DenseMat& l, std::vector<double>& b) {
    const std::size_t n = l.rows;
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = b[i] - ref_dot(l.row(i), b.data(), i);
        b[i] = b[i] / l(i, i);
    }
    // The test r-- > 1 runs r from n − 1 down to 1. It ends without unsigned wrap-around when n is
    // 0 or 1.
    for (std::size_t r = n; r-- > 1;) {
        b[r] = b[r] / l(r, r);
        ref_row_update(b.data(), b[r], l.row(r), r);
    }
    // Row 0 has no earlier entries to update, so it only needs its division. The guard keeps an
    // empty factor from reading l(0, 0).
    if (n > 0) b[0] = b[0] / l(0, 0);
}

// Multiplies by a rounded reciprocal instead of dividing. This rounds differently from the
// divisions in ref_cholesky_solve, so the vector and block solves agree only to round-off.
void ref_scale(double* z, double d, std::size_t m) {
    const double r = 1.0 / d;
    for (std::size_t j = 0; j < m; ++j) z[j] = z[j] * r;
}

// The same two sweeps as the vector solve, applied to whole rows of b. Forward elimination uses
// one row update per earlier row instead of a dot product, and every division becomes a reciprocal
// scale.
void ref_cholesky_solve_mat(const DenseMat& l, DenseMat& b) {
    const std::size_t n = l.rows, m = b.cols;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < i; ++j) ref_row_update(b.row(i), l(i, j), b.row(j), m);
        ref_scale(b.row(i), l(i, i), m);
    }
    for (std::size_t r = n; r-- > 1;) {
        ref_scale(b.row(r), l(r, r), m);
        for (std::size_t k = 0; k < r; ++k) ref_row_update(b.row(k), l(r, k), b.row(r), m);
    }
    if (n > 0) ref_scale(b.row(0), l(0, 0), m);
}

// ---- Fixtures ------------------------------------------------------------------------------------

DenseMat random_mat(Uniform& u, std::size_t rows, std::size_t cols) {
    DenseMat m(rows, cols);
    for (double& x : m.data) x = u();
    return m;
}

// The values become the row-major data exactly as given, with no size check. A shorter list
// therefore leaves a matrix whose data ends early, which the fatal-index tests depend on.
DenseMat from_rows(std::size_t rows, std::size_t cols, std::vector<double> values) {
    DenseMat m(rows, cols);
    m.data = std::move(values);
    return m;
}

// A = M Mᵀ + n I, well conditioned; the strict upper triangle is poisoned with NaN afterwards, since no
// operation may read it.
DenseMat random_spd(Uniform& u, std::size_t n) {
    const DenseMat m = random_mat(u, n, n);
    DenseMat a(n, n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j <= i; ++j) {
            double s = i == j ? static_cast<double>(n) : 0.0;
            for (std::size_t k = 0; k < n; ++k) s += m(i, k) * m(j, k);
            // Both triangles are filled. Any poisoning is left to poison_upper.
            a(i, j) = a(j, i) = s;
        }
    return a;
}

void poison_upper(DenseMat& a) {
    for (std::size_t i = 0; i < a.rows; ++i)
        for (std::size_t j = i + 1; j < a.cols; ++j) a(i, j) = std::numeric_limits<double>::quiet_NaN();
}

double frobenius(const DenseMat& a) {
    double s = 0.0;
    for (double x : a.data) s += x * x;
    return std::sqrt(s);
}

// Symmetric A times x from A's lower triangle.
std::vector<double> sym_times(const DenseMat& a, const std::vector<double>& x) {
    // Takes entries above the diagonal from their mirror below it, so the product is correct
    // whatever the upper triangle holds.
    std::vector<double> y(a.rows, 0.0);
    for (std::size_t i = 0; i < a.rows; ++i)
        for (std::size_t j = 0; j < a.rows; ++j) y[i] += (j <= i ? a(i, j) : a(j, i)) * x[j];
    return y;
}

// Size 0 covers the empty matrix. The rest mix odd and even sizes, from 1 up past 128.
const std::size_t kSpdSizes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 15, 16, 17, 33, 60, 126, 131};

}  // namespace

// ---- The worked examples --------------------------------------------------------------------------

TEST(Cholesky, TwoByTwoFactorKeepsUpperEntryAndSolvesBothWays) {
    DenseMat a = from_rows(2, 2, {4, 2, 2, 5});
    a.cholesky();
    EXPECT_EQ(a.data, (std::vector<double>{2, 2, 1, 2}));

    DenseMat b = from_rows(2, 1, {6, 7});
    a.cholesky_solve(b);
    EXPECT_EQ(b.data, (std::vector<double>{1, 1}));

    // The second column is twice the first, so row-major {1, 2, 1, 2} means x = (1, 1) and x = (2,
    // 2).
    DenseMat bm = from_rows(2, 2, {6, 12, 7, 14});
    a.cholesky_solve_mat(bm);
    EXPECT_EQ(bm.data, (std::vector<double>{1, 2, 1, 2}));
}

TEST(Cholesky, OneByOneDividesTwiceByTheRoot) {
    DenseMat a = from_rows(1, 1, {9});
    a.cholesky();
    EXPECT_EQ(a.data[0], 3.0);
    DenseMat b = from_rows(1, 1, {18});
    // The forward and backward sweeps each divide by 3: 18 → 6 → 2.
    a.cholesky_solve(b);
    EXPECT_EQ(b.data[0], 2.0);
}

TEST(Cholesky, EmptyFactorChangesNothing) {
    DenseMat a;
    a.cholesky();
    DenseMat b(0, 1), bm(0, 3);
    a.cholesky_solve(b);
    a.cholesky_solve_mat(bm);
    EXPECT_TRUE(a.data.empty() && b.data.empty() && bm.data.empty());
}

TEST(Cholesky, BadPivotsGiveInfinitiesAndNaNsWithoutStopping) {
    // a(0,0) = √0 = 0, then a(1,0) = 1/0 = ∞.
    DenseMat zero_pivot = from_rows(2, 2, {0, 0, 1, 1});
    zero_pivot.cholesky();
    EXPECT_EQ(zero_pivot(0, 0), 0.0);
    EXPECT_TRUE(std::isinf(zero_pivot(1, 0)));

    // √−1 gives NaN in the factor, and the solve carries it into b.
    DenseMat negative = from_rows(2, 2, {-1, 0, 0, 1});
    negative.cholesky();
    EXPECT_TRUE(std::isnan(negative(0, 0)));
    DenseMat b = from_rows(2, 1, {1, 1});
    negative.cholesky_solve(b);
    EXPECT_TRUE(std::isnan(b.data[0]));
}

TEST(Cholesky, DiagonalOutsideDataIsFatalAfterTheRowIsReduced) {
    // A 2 × 2 factor whose data stops right before L[1][1].
    const DenseMat l = from_rows(2, 2, {2, 0, 1});
    // Forward step: b0 = 6/2 = 3 and b1 becomes 4. The condition comes only when L(1,1), at
    // row-major index 1·2 + 1 = 3, is read.
    DenseMat b = from_rows(2, 1, {6, 7});
    expect_fatal([&] { l.cholesky_solve(b); }, "index out of bounds: the len is 3 but the index is 3");
    EXPECT_EQ(b.data[0], 3.0);
    EXPECT_EQ(b.data[1], 4.0);  // 7 − 1 · 3, replaced before the condition
}

TEST(Cholesky, DiagonalFarOutsideDataIsFatal) {
    const DenseMat l = from_rows(3, 3, {2, 0, 0});
    DenseMat b = from_rows(3, 1, {2, 2, 2});
    // The condition names index 4, the place of L(1,1) in a 3 × 3 row-major layout, although the
    // data already ends at index 3.
    expect_fatal([&] { l.cholesky_solve(b); }, "index out of bounds: the len is 3 but the index is 4");
}

// ---- Mathematics on random SPD matrices ----------------------------------------------------------

class SpdSize : public testing::TestWithParam<std::size_t> {};

// The residual is computed in long double from the lower triangles only. The NaN-poisoned upper
// triangle must still be NaN afterwards, which shows the factor never writes it.
TEST_P(SpdSize, FactorReproducesMatrixAndLeavesUpperTriangle) {
    const std::size_t n = GetParam();
    Uniform u(100 + n);
    DenseMat a = random_spd(u, n);
    poison_upper(a);
    DenseMat l = a;
    l.cholesky();

    DenseMat residual(n, n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j <= i; ++j) {
            long double s = 0;
            for (std::size_t k = 0; k <= j; ++k) s += static_cast<long double>(l(i, k)) * l(j, k);
            residual(i, j) = static_cast<double>(s - a(i, j));
        }
    // Zeroing the upper NaNs keeps the norm finite.
    DenseMat lower_a = a;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) lower_a(i, j) = 0.0;
    // For n = 0 both norms are 0, and the ratio would be 0/0.
    if (n > 0) {
        EXPECT_LT(frobenius(residual) / frobenius(lower_a), 1e-14 * static_cast<double>(n));
    }
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_GT(l(i, i), 0.0);
        for (std::size_t j = i + 1; j < n; ++j) EXPECT_TRUE(std::isnan(l(i, j)));
    }
}

// Each column is solved alone with cholesky_solve and compared with the block solve. The tolerance
// allows for their different rounding, since one divides and the other multiplies by reciprocals.
TEST_P(SpdSize, SolvesHaveSmallResidualsAndAgree) {
    const std::size_t n = GetParam();
    const std::size_t columns = 5;
    Uniform u(200 + n);
    const DenseMat a = random_spd(u, n);
    DenseMat l = a;
    poison_upper(l);
    l.cholesky();
    const DenseMat rhs = random_mat(u, n, columns);

    DenseMat x_block = rhs;
    l.cholesky_solve_mat(x_block);
    double norm_a = frobenius(a);
    for (std::size_t c = 0; c < columns; ++c) {
        DenseMat x(n, 1);
        for (std::size_t i = 0; i < n; ++i) x.data[i] = rhs(i, c);
        l.cholesky_solve(x);
        const std::vector<double> ax = sym_times(a, x.data);
        double res = 0.0, nx = 0.0, diff = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            res += (ax[i] - rhs(i, c)) * (ax[i] - rhs(i, c));
            nx += x.data[i] * x.data[i];
            diff = std::max(diff, std::abs(x.data[i] - x_block(i, c)));
        }
        // With n = 0 the norms vanish and the ratios would divide by zero.
        if (n == 0) continue;
        EXPECT_LT(std::sqrt(res) / (norm_a * std::sqrt(nx)), 1e-13) << "column " << c;
        EXPECT_LT(diff, 1e-12 * std::sqrt(nx)) << "column " << c;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, SpdSize, testing::ValuesIn(kSpdSizes));

TEST(SubMul, MatchesExtendedPrecisionProduct) {
    Uniform u(7);
    for (auto [rows, inner, cols] : {std::array<std::size_t, 3>{60, 126, 60}, {5, 7, 1}, {9, 13, 11}}) {
        DenseMat c = random_mat(u, rows, cols);
        const DenseMat a = random_mat(u, rows, inner), b = random_mat(u, inner, cols);
        DenseMat want = c;
        c.sub_mul(a, b);
        for (std::size_t i = 0; i < rows; ++i)
            for (std::size_t j = 0; j < cols; ++j) {
                long double s = want(i, j);
                for (std::size_t k = 0; k < inner; ++k) s -= static_cast<long double>(a(i, k)) * b(k, j);
                EXPECT_NEAR(c(i, j), static_cast<double>(s), 1e-14 * static_cast<double>(inner)) << i << "," << j;
            }
    }
}

// c has three columns but b has one, so the one-column path runs. Columns 1 and 2 must keep their
// exact bits.
TEST(SubMul, OneColumnPathWritesOnlyColumnZero) {
    Uniform u(8);
    DenseMat c = random_mat(u, 4, 3);
    const DenseMat before = c;
    c.sub_mul(random_mat(u, 4, 5), random_mat(u, 5, 1));
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_NE(c(i, 0), before(i, 0));
        EXPECT_EQ(bits(c(i, 1)), bits(before(i, 1)));
        EXPECT_EQ(bits(c(i, 2)), bits(before(i, 2)));
    }
}

TEST(SubMul, EmptyInnerDimensionChangesNothingOnEitherPath) {
    Uniform u(9);
    for (std::size_t b_cols : {1u, 3u}) {
        DenseMat c = random_mat(u, 3, 3);
        // Results are compared by bits, so this −0.0 must keep its sign when the inner dimension
        // is empty.
        c(0, 0) = -0.0;
        const DenseMat before = c;
        c.sub_mul(DenseMat(3, 0), DenseMat(0, b_cols));
        expect_same_bits(c.data, before.data, c.data.size());
    }
}

TEST(SubMul, DotOfThreeAddsTheOddProductToTheFirstSum) {
    // ((1e16 + (−1e16)) + 1) + 0 + 0 = 1; any other order loses the 1.
    DenseMat c(1, 1);
    // Traced through ref_dot: s[0] = 1e16, s[1] = 1, then the lone last −1e16 brings s[0] back to
    // 0. The dot is 1, and 0 − 1 = −1.
    c.sub_mul(from_rows(1, 3, {1, 1, 1}), from_rows(3, 1, {1e16, 1, -1e16}));
    EXPECT_EQ(c(0, 0), -1.0);
}

class SubMulColumns : public testing::TestWithParam<std::size_t> {};

// e · w = 1 + 2⁻²⁹ + 2⁻⁶⁰ exactly, and c = 1 + 2⁻²⁹: fused, c − e · w = −2⁻⁶⁰; with the product rounded
// first, c − (e · w) = 0. Every column of c is fused except a lone last one of an odd count, also
// when c has one column and b several (the many-column path).
TEST_P(SubMulColumns, FusesEveryEntryButTheLastOfAnOddRow) {
    const std::size_t cols = GetParam();
    const double e = 1.0 + std::ldexp(1.0, -30), z = 1.0 + std::ldexp(1.0, -29);
    for (std::size_t rows : {1u, 3u, 5u}) {
        // b has cols + 1 ≥ 2 columns, so every case here takes the many-column path.
        DenseMat c(rows, cols), a(rows, 1), b(1, cols + 1);
        std::fill(c.data.begin(), c.data.end(), z);
        std::fill(a.data.begin(), a.data.end(), e);
        std::fill(b.data.begin(), b.data.end(), e);
        c.sub_mul(a, b);
        for (std::size_t i = 0; i < rows; ++i)
            for (std::size_t j = 0; j < cols; ++j) {
                const bool lone_last = cols % 2 == 1 && j == cols - 1;
                EXPECT_EQ(bits(c(i, j)), bits(lone_last ? 0.0 : -std::ldexp(1.0, -60))) << i << "," << j;
            }
    }
}

INSTANTIATE_TEST_SUITE_P(Columns, SubMulColumns, testing::Values(1, 2, 3, 4, 5, 6, 7, 8, 9, 13));

// ---- Bit-for-bit agreement with the scalar references --------------------------------------------

TEST(DenseKernels, SubMulMatchesScalarOrderForEveryRemainder) {
    Uniform u(11);
    // Rows, inner sizes and 1 to 27 columns together reach every remainder of the row and dot
    // loops in the kernels.
    for (std::size_t rows : {0u, 1u, 2u, 3u, 4u, 5u, 9u})
        for (std::size_t inner : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 17u, 33u})
            for (std::size_t cols = 1; cols <= 27; ++cols) {
                SCOPED_TRACE(testing::Message() << rows << "x" << inner << "x" << cols);
                // b and a wider than needed: the bounds come from c and a.cols only.
                const DenseMat a = random_mat(u, rows + 1, inner), b = random_mat(u, inner + 1, cols + 2);
                DenseMat c = random_mat(u, rows, cols), want = c;
                const DenseMat* b_used = &b;
                DenseMat b_one;
                if (cols == 1) {  // the one-column path needs b of one column
                    b_one = random_mat(u, inner, 1);
                    b_used = &b_one;
                }
                c.sub_mul(a, *b_used);
                ref_sub_mul(want, a, *b_used);
                // Only c's bits are compared, because a and b are inputs and are never written.
                expect_same_bits(c.data, want.data, c.data.size());
            }
}

// The second call works on the c the first call already changed. Both paths are checked on large
// shapes in sequence.
TEST(DenseKernels, LargeSubMulMatchesScalarOrder) {
    Uniform u(12);
    const DenseMat a = random_mat(u, 60, 126), b = random_mat(u, 126, 60), b1 = random_mat(u, 126, 1);
    DenseMat c = random_mat(u, 60, 60), want = c;
    c.sub_mul(a, b);
    ref_sub_mul(want, a, b);
    expect_same_bits(c.data, want.data, c.data.size());
    c.sub_mul(a, b1);
    ref_sub_mul(want, a, b1);
    expect_same_bits(c.data, want.data, c.data.size());
}

TEST(DenseKernels, CholeskyAndSolvesMatchScalarOrder) {
    std::vector<std::size_t> sizes;
    for (std::size_t n = 0; n <= 41; ++n) sizes.push_back(n);
    sizes.insert(sizes.end(), {60, 63, 126, 127, 128, 129, 130});
    // Sizes 0 to 41 and sizes around 128 are run through the factor and then both solves. The
    // reference solves use the reference factor, so a factor mismatch shows first, at the factor's
    // own comparison.
    for (std::size_t n : sizes) {
        SCOPED_TRACE(testing::Message() << "n = " << n);
        Uniform u(300 + n);
        DenseMat a = random_spd(u, n);
        poison_upper(a);
        DenseMat want = a;
        a.cholesky();
        ref_cholesky(want);
        expect_same_bits(a.data, want.data, a.data.size());

        DenseMat b(n, 1);
        b.data = u.vector(n);
        std::vector<double> want_b = b.data;
        a.cholesky_solve(b);
        ref_cholesky_solve(want, want_b);
        expect_same_bits(b.data, want_b, n);

        // Column counts on both sides of 12 and 14, plus 60, exercise the block solve's row-update
        // remainders.
        for (std::size_t columns : {1u, 2u, 3u, 5u, 7u, 12u, 13u, 14u, 15u, 60u}) {
            DenseMat bm = random_mat(u, n, columns), want_bm = bm;
            a.cholesky_solve_mat(bm);
            ref_cholesky_solve_mat(want, want_bm);
            expect_same_bits(bm.data, want_bm.data, bm.data.size());
        }
    }
}
