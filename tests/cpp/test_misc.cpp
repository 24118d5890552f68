// Vector kernels and parallel vector operations: bit-exact against a scalar reference that applies
// the rounding rule literally (groups of four and a pair fused, a single last element rounded).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "lacc/fatal.hpp"
#include "lacc/misc.hpp"
#include "numerics_testing.hpp"

using namespace quandel;
using test_support::bits;

namespace {

using Vec = std::vector<double>;

// Whether element i of a piece of n is the single last element that is rounded separately.
bool rounded_single(std::size_t i, std::size_t n) { return i + 1 == n && (n % 4 == 1 || n % 4 == 3); }

// a·s + t, fused or with the product rounded first.
double mul_add(double a, double s, double t, bool fused) { return fused ? std::fma(a, s, t) : a * s + t; }

double ref_dot(const double* x, const double* y, std::size_t n) {
    double s[4] = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t lane = i < n / 4 * 4 ? i % 4 : (i - n / 4 * 4) % 2;
        s[lane] = mul_add(x[i], y[i], s[lane], !rounded_single(i, n));
    }
    return ((s[0] + s[1]) + s[2]) + s[3];
}

// x[i] = a·s[i] + t[i] by the rule, s and t given as "x" or "y" through the flags.
void ref_fused_update(double* x, double a, const double* y, std::size_t n, bool scale_x, bool fuse_all = false,
                      bool fuse_none = false) {
    for (std::size_t i = 0; i < n; ++i) {
        const bool fused = fuse_all || (!fuse_none && !rounded_single(i, n));
        x[i] = scale_x ? mul_add(a, x[i], y[i], fused) : mul_add(a, y[i], x[i], fused);
    }
}

void expect_same_bits(const Vec& actual, const Vec& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    test_support::expect_same_bits(actual, expected, actual.size());
}

// Data whose products are inexact and whose sums cancel, so that fusing or not shows in the last bits.
Vec factors(std::size_t n, int shift) {
    Vec v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = 1.0 + double(i + shift) * 0x1p-27;
    return v;
}
// 1 + (2i + 1)·2^-27: the product with `scale` has an odd multiple of 2^-54 and is never exact.
Vec odd_factors(std::size_t n) {
    Vec v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = 1.0 + double(2 * i + 1) * 0x1p-27;
    return v;
}
Vec cancelling(std::size_t n) {
    Vec v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = -(1.0 + double(i + 5) * 0x1p-26);
    return v;
}
constexpr double scale = 1.0 + 3 * 0x1p-27;

// One fused kernel: how it runs, and how the reference computes it.
struct FusedKernel {
    const char* name;
    std::function<void(double*, double, const double*, std::size_t)> run;
    double a_sign;  // the reference computes a_sign·a
    bool scale_x;
};
const FusedKernel fused_kernels[] = {
    {"vec_add_scaled", vec_add_scaled, 1.0, false},
    {"vec_sub_scaled", vec_sub_scaled, -1.0, false},
    {"vec_scale_add", vec_scale_add, 1.0, true},
};

}  // namespace

TEST(VecKernels, ReductionsMatchTheRoundingRuleForShortPieces) {
    for (std::size_t n = 0; n <= 9; ++n) {
        SCOPED_TRACE(testing::Message() << "length " << n);
        const Vec x = factors(n, 1), y = cancelling(n);
        EXPECT_EQ(bits(vec_dot(x.data(), y.data(), n)), bits(ref_dot(x.data(), y.data(), n)));
        EXPECT_EQ(bits(vec_norm_sq(x.data(), n)), bits(ref_dot(x.data(), x.data(), n)));
    }
}

TEST(VecKernels, ReductionDataTellsFusedFromRoundedProducts) {
    // Only elements 0 and k are non-zero, both in partial sum s0, with products +(1 + 2^-27)² and
    // −(1 + 2^-27)² = −(1 + 2^-26 + 2^-54): the sum is 0 when element k's product is rounded first
    // and −2^-54 when it is fused. k is the single last element, or element 4 when it is fused.
    auto dot_of_pair = [](std::size_t n, std::size_t k) {
        Vec u(n, 0.0), v(n, 0.0);
        u[0] = v[0] = u[k] = 1.0 + 0x1p-27;
        v[k] = -v[0];
        return vec_dot(u.data(), v.data(), n);
    };
    for (std::size_t n : {3, 5, 7, 9}) EXPECT_EQ(dot_of_pair(n, n - 1), 0.0) << "length " << n;
    for (std::size_t n : {6, 7, 8, 9}) EXPECT_EQ(dot_of_pair(n, 4), -0x1p-54) << "length " << n;
}

TEST(VecKernels, SevenElementsFuseGroupAndPairAndRoundTheLast) {
    // s0 = 1·(−1) after element 0; element 6 adds (1 + 2^-27)², whose exact value 1 + 2^-26 + 2^-54
    // loses its last term when rounded before the addition.
    Vec x(7, 0.0), y(7, 0.0);
    x[0] = 1.0, y[0] = -1.0;
    x[4] = 0x1p-20, y[4] = 0x1p-20;  // goes into s0 by fma, exactly
    x[6] = y[6] = 1.0 + 0x1p-27;
    EXPECT_EQ(vec_dot(x.data(), y.data(), 7), (0x1p-26 + 0x1p-40));
    EXPECT_NE(std::fma(x[6], y[6], -1.0 + 0x1p-40), 0x1p-26 + 0x1p-40);
    // A single element: 0.0 + v·v with the product rounded.
    const double v = 1.0 + 0x1p-30;
    EXPECT_EQ(bits(vec_norm_sq(&v, 1)), bits(0.0 + v * v));
}

TEST(VecKernels, FusedUpdatesMatchTheRoundingRuleForShortPieces) {
    for (const FusedKernel& k : fused_kernels) {
        for (std::size_t n = 0; n <= 9; ++n) {
            SCOPED_TRACE(testing::Message() << k.name << ", length " << n);
            // The products a·s are inexact and the other term is their rounded negative, so the
            // result is the product's rounding error when fused and 0 when not.
            const double a = k.a_sign * scale;
            Vec x0 = odd_factors(n), y = odd_factors(n);
            for (std::size_t i = 0; i < n; ++i) (k.scale_x ? y[i] : x0[i]) = -(a * (k.scale_x ? x0[i] : y[i]));
            Vec actual = x0, expected = x0, all_fused = x0, none_fused = x0;
            k.run(actual.data(), scale, y.data(), n);
            ref_fused_update(expected.data(), a, y.data(), n, k.scale_x);
            expect_same_bits(actual, expected);
            ref_fused_update(all_fused.data(), a, y.data(), n, k.scale_x, true);
            ref_fused_update(none_fused.data(), a, y.data(), n, k.scale_x, false, true);
            if (n % 4 == 1 || n % 4 == 3) {
                EXPECT_NE(bits(expected.back()), bits(all_fused.back()));
            }
            if (n >= 2) {
                EXPECT_NE(bits(expected[0]), bits(none_fused[0]));
            }
        }
    }
}

TEST(VecKernels, ElementwiseKernelsRoundEachOperationOnce) {
    for (std::size_t n = 0; n <= 9; ++n) {
        SCOPED_TRACE(testing::Message() << "length " << n);
        const Vec x0 = cancelling(n), y = factors(n, 3), w = factors(n, 7);
        Vec copy(n, -7.0), add = x0, sub = x0, mul_assign = x0, mul(n, -7.0);
        vec_copy(copy.data(), y.data(), n);
        vec_add_assign(add.data(), y.data(), n);
        vec_sub_assign(sub.data(), y.data(), n);
        vec_mul_assign(mul_assign.data(), y.data(), n);
        vec_mul(mul.data(), y.data(), w.data(), n);
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_EQ(bits(copy[i]), bits(y[i]));
            EXPECT_EQ(bits(add[i]), bits(x0[i] + y[i]));
            EXPECT_EQ(bits(sub[i]), bits(x0[i] - y[i]));
            EXPECT_EQ(bits(mul_assign[i]), bits(x0[i] * y[i]));
            EXPECT_EQ(bits(mul[i]), bits(y[i] * w[i]));
        }
    }
}

// Lengths that run serially, that straddle the serial limit, and that run on the pool.
class ParOps : public testing::TestWithParam<std::size_t> {};
INSTANTIATE_TEST_SUITE_P(Lengths, ParOps,
                         testing::Values(0, 1, 7, 1000, serial_vec_len - 1, serial_vec_len, 100003));

TEST_P(ParOps, MatchChunkedReference) {
    const std::size_t n = GetParam();
    const std::size_t len = chunk_len(n);
    const Vec x0 = cancelling(n), y = factors(n, 1), w = factors(n, 4);
    auto per_chunk = [&](auto&& body) {
        for (std::size_t b = 0; b < n; b += len) body(b, std::min(n, b + len));
    };

    double dot = 0.0, norm = 0.0;
    per_chunk([&](std::size_t b, std::size_t e) {
        dot += ref_dot(x0.data() + b, y.data() + b, e - b);
        norm += ref_dot(x0.data() + b, x0.data() + b, e - b);
    });
    EXPECT_EQ(bits(par_dot(x0, y)), bits(dot));
    EXPECT_EQ(bits(par_norm_sq(x0)), bits(norm));

    for (const double a : {scale, -2.5}) {
        Vec add = x0, sub = x0, scl = x0, e_add = x0, e_sub = x0, e_scl = x0;
        par_add_scaled(add, a, y);
        par_sub_scaled(sub, a, y);
        par_scale_add(scl, a, y);
        per_chunk([&](std::size_t b, std::size_t e) {
            ref_fused_update(e_add.data() + b, a, y.data() + b, e - b, false);
            ref_fused_update(e_sub.data() + b, -a, y.data() + b, e - b, false);
            ref_fused_update(e_scl.data() + b, a, y.data() + b, e - b, true);
        });
        expect_same_bits(add, e_add);
        expect_same_bits(sub, e_sub);
        expect_same_bits(scl, e_scl);
    }

    Vec copy(n, 3.0), diff = x0, prod = x0, prod3(n, 3.0);
    par_copy(copy, y);
    par_sub(diff, y);
    par_mul_assign(prod, y);
    par_mul(prod3, y, w);
    for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(bits(copy[i]), bits(y[i]));
        ASSERT_EQ(bits(diff[i]), bits(x0[i] - y[i]));
        ASSERT_EQ(bits(prod[i]), bits(x0[i] * y[i]));
        ASSERT_EQ(bits(prod3[i]), bits(y[i] * w[i]));
    }
}

TEST_P(ParOps, ResultsRepeatBitForBit) {
    const std::size_t n = GetParam();
    const Vec x = cancelling(n), y = factors(n, 2);
    const double first = par_dot(x, y);
    for (int k = 0; k < 20; ++k) ASSERT_EQ(bits(par_dot(x, y)), bits(first));
}

TEST(ParOps, ScaleShortcutsForZeroAndOne) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const Vec x0 = {-0.0, 1.5, -2.0, 3.25, 0.0};
    const Vec y = {inf, -inf, nan, 1.0, 2.0};

    // a = 0 (either sign) leaves x untouched, signed zeros included, where 0·∞ would give NaN.
    for (const double zero : {0.0, -0.0}) {
        Vec add = x0, sub = x0;
        par_add_scaled(add, zero, y);
        par_sub_scaled(sub, zero, y);
        expect_same_bits(add, x0);
        expect_same_bits(sub, x0);
        // scale_add with a = 0 copies y exactly, also over infinities and NaNs in x.
        Vec scl = {nan, inf, -inf, nan, 1.0};
        par_scale_add(scl, zero, y);
        expect_same_bits(scl, y);
    }
    // a = NaN takes the general kernel: every entry becomes NaN.
    Vec add = x0, sub = x0, scl = x0;
    par_add_scaled(add, nan, y);
    par_sub_scaled(sub, nan, y);
    par_scale_add(scl, nan, y);
    for (std::size_t i = 0; i < x0.size(); ++i) {
        EXPECT_TRUE(std::isnan(add[i]) && std::isnan(sub[i]) && std::isnan(scl[i])) << i;
    }
    // a = 1 adds or subtracts.
    const Vec u = {1.0, 2.0, 3.0}, v = {0.5, 0.25, 0x1p-60};
    Vec add1 = u, sub1 = u, scl1 = u;
    par_add_scaled(add1, 1.0, v);
    par_sub_scaled(sub1, 1.0, v);
    par_scale_add(scl1, 1.0, v);
    for (std::size_t i = 0; i < u.size(); ++i) {
        EXPECT_EQ(bits(add1[i]), bits(u[i] + v[i]));
        EXPECT_EQ(bits(sub1[i]), bits(u[i] - v[i]));
        EXPECT_EQ(bits(scl1[i]), bits(u[i] + v[i]));
    }
}

TEST(ParOps, EmptyVectorsAndUnequalLengths) {
    Vec empty;
    EXPECT_EQ(bits(par_norm_sq(empty)), bits(0.0));
    EXPECT_EQ(bits(par_dot(empty, empty)), bits(0.0));
    par_scale_add(empty, 2.0, empty);
    EXPECT_TRUE(empty.empty());
    Vec a(3, 1.0), b(4, 1.0);
    EXPECT_THROW(par_dot(a, b), Fatal);
    EXPECT_THROW(par_copy(a, b), Fatal);
    EXPECT_THROW(par_mul(a, a, b), Fatal);
}

TEST(ChunkRule, NoWorkersIsTheDivisionFailure) {
    for (const std::size_t items : {0, 1, 10})
        test_support::expect_fatal([&] { (void)chunk_len(items, 0); }, "attempt to divide by zero");
}

// Blocks finish out of order (the early ones of every chunk are made slow), so that their sums are
// added by other threads than the ones that computed them; the sums keep the bits of a chunked
// pass, and every element is written once.
class BlockPass : public testing::TestWithParam<std::size_t> {};
INSTANTIATE_TEST_SUITE_P(Lengths, BlockPass, testing::Values(0, 1, 7, 1000, 100003));

TEST_P(BlockPass, SumsHaveTheBitsOfAChunkedPassWhateverTheOrderBlocksFinish) {
    const std::size_t n = GetParam(), len = chunk_len(n);
    const Vec x = cancelling(n), y = factors(n, 3);
    for (const std::size_t k : {1, 2}) {
        double want[2] = {0.0, 0.0};
        for (std::size_t b = 0; b < n; b += len) {
            const std::size_t e = std::min(n, b + len);
            want[0] += ref_dot(x.data() + b, y.data() + b, e - b);
            want[1] += ref_dot(x.data() + b, x.data() + b, e - b);
        }
        for (const bool serial : {true, false}) {
            SCOPED_TRACE(testing::Message() << "k = " << k << ", serial " << serial);
            Vec z(n, -1.0);
            std::vector<int> writes(n, 0);
            double sums[2] = {-1.0, -1.0};
            block_chunk_sums(
                n, k, serial,
                [&](std::size_t b, std::size_t e) {
                    // Slower the nearer the block lies to the start of its chunk.
                    volatile double spin = 0.0;
                    for (std::size_t s = 0; s < 200 * (len - b % len); ++s) spin = spin + 1.0;
                    for (std::size_t i = b; i < e; ++i) {
                        z[i] = y[i];
                        ++writes[i];
                    }
                },
                [&](std::size_t b, std::size_t e, DotSum* partial) {
                    partial[0].add(x.data() + b, z.data() + b, e - b);
                    if (k == 2) partial[1].add(x.data() + b, x.data() + b, e - b);
                },
                sums);
            expect_same_bits(z, y);
            EXPECT_EQ(std::count(writes.begin(), writes.end(), 1), std::ptrdiff_t(n));
            EXPECT_EQ(bits(sums[0]), bits(want[0]));
            if (k == 2) EXPECT_EQ(bits(sums[1]), bits(want[1]));
            else EXPECT_EQ(sums[1], -1.0);
        }
    }
}
