// DualRow<N>: product, quotient and integer power with forward-mode derivatives, for every point
// count in use. Closed forms check the mathematics; scalar per-point references check the rounding
// order bit for bit, including the two-point vector tails of N = 6, 10, 14, 18, 42, 66 and 78.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "lacc/myr.hpp"
#include "numerics_testing.hpp"

using namespace quandel;
using namespace quandel::test_support;

namespace {

// Wraps a point count in a type so the typed tests run once per N in AllPointCounts.
template <std::size_t N>
using Points = std::integral_constant<std::size_t, N>;

using AllPointCounts = testing::Types<Points<2>, Points<4>, Points<6>, Points<8>, Points<10>, Points<12>, Points<14>,
                                      Points<16>, Points<18>, Points<20>, Points<28>, Points<42>, Points<60>,
                                      Points<66>, Points<78>, Points<96>>;

// Callers pick lo away from zero wherever the row serves as a divisor or a power base. Derivatives
// always come from [-2, 2).
template <std::size_t N>
DualRow<N> random_row(Uniform& u, double lo, double hi) {
    DualRow<N> r;
    for (std::size_t k = 0; k < N; ++k) {
        r.value[k] = u(lo, hi);
        r.deriv[k] = u(-2.0, 2.0);
    }
    return r;
}

// The power of one point by the documented recursion, one operation at a time.
void ref_pow_unsigned(double& v, double& d, std::uint32_t m) {
    if (m == 0) {
        v = 1.0;
        d = 0.0;
    } else if (m % 2 == 0) {
        d = (v + v) * d;
        v = v * v;
        ref_pow_unsigned(v, d, m / 2);
    } else if (m > 1) {
        const double sv = v, sd = d;
        ref_pow_unsigned(v, d, m - 1);
        d = std::fma(sd, v, d * sv);
        v = v * sv;
    }
}

// A negative n first takes the reciprocal r = 1/v with derivative -(r*r)*d, then 0u - m gives |n|
// in unsigned arithmetic. For INT32_MIN the cast gives 2^31, and 0u - 2^31 is again 2^31, which
// fits where -n would overflow.
void ref_powi(double& v, double& d, std::int32_t n) {
    std::uint32_t m = static_cast<std::uint32_t>(n);
    if (n < 0) {
        v = 1.0 / v;
        d = -((v * v) * d);
        m = 0u - m;
    }
    ref_pow_unsigned(v, d, m);
}

template <class P>
class DualRowTest : public testing::Test {
protected:
    static constexpr std::size_t N = P::value;
};
TYPED_TEST_SUITE(DualRowTest, AllPointCounts);

}  // namespace

// Divisors lie in [0.5, 3), so 1/b stays finite. The quotient is a times the reciprocal r, whose
// derivative is -(r*r)*b′, followed by the product rule. The bitwise checks hold that exact order,
// while the quotient-rule check only bounds the difference.
TYPED_TEST(DualRowTest, ProductAndQuotientFollowTheFusedRule) {
    constexpr std::size_t N = TestFixture::N;
    Uniform u(N);
    for (int trial = 0; trial < 20; ++trial) {
        const DualRow<N> a = random_row<N>(u, -3.0, 3.0), b = random_row<N>(u, 0.5, 3.0);
        DualRow<N> product = a, quotient = a;
        product.mul_assign(b);
        quotient.div_assign(b);
        for (std::size_t k = 0; k < N; ++k) {
            EXPECT_EQ(bits(product.value[k]), bits(a.value[k] * b.value[k]));
            EXPECT_EQ(bits(product.deriv[k]), bits(std::fma(b.deriv[k], a.value[k], a.deriv[k] * b.value[k])));
            const double r = 1.0 / b.value[k], dr = -((r * r) * b.deriv[k]);
            EXPECT_EQ(bits(quotient.value[k]), bits(a.value[k] * r));
            EXPECT_EQ(bits(quotient.deriv[k]), bits(std::fma(dr, a.value[k], a.deriv[k] * r)));
            // and the mathematics: (a/b)′ = (a′b − ab′)/b²
            const double want = (a.deriv[k] * b.value[k] - a.value[k] * b.deriv[k]) / (b.value[k] * b.value[k]);
            EXPECT_NEAR(quotient.deriv[k], want, 1e-13 * (1.0 + std::abs(want)));
        }
    }
}

TYPED_TEST(DualRowTest, PowerFollowsTheRecursionBitForBit) {
    constexpr std::size_t N = TestFixture::N;
    Uniform u(1000 + N);
    // The exponents cover zero, one, both recursion branches, negatives through the reciprocal,
    // and 31, whose odd steps nest deepest.
    for (std::int32_t n : {-7, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 31}) {
        SCOPED_TRACE(testing::Message() << "n = " << n);
        const DualRow<N> x = random_row<N>(u, 0.5, 1.5);
        DualRow<N> got = x;
        got.powi(n);
        for (std::size_t k = 0; k < N; ++k) {
            double v = x.value[k], d = x.deriv[k];
            ref_powi(v, d, n);
            EXPECT_EQ(bits(got.value[k]), bits(v)) << "point " << k;
            EXPECT_EQ(bits(got.deriv[k]), bits(d)) << "point " << k;
        }
    }
}

TYPED_TEST(DualRowTest, PowerMatchesClosedForms) {
    constexpr std::size_t N = TestFixture::N;
    Uniform u(2000 + N);
    for (std::int32_t n : {-3, -1, 0, 1, 2, 3, 5, 6, 7, 10}) {
        SCOPED_TRACE(testing::Message() << "n = " << n);
        const DualRow<N> x = random_row<N>(u, 0.1, 2.0);
        DualRow<N> got = x;
        got.powi(n);
        // The bound grows with |n| because each recursion step can add rounding. In the derivative
        // bound, 1e-300 keeps it above zero when n = 0.
        const double tol = 1e-14 * (1.0 + std::abs(n));
        for (std::size_t k = 0; k < N; ++k) {
            const double v = x.value[k], d = x.deriv[k];
            const double want_v = std::pow(v, n), want_d = n * std::pow(v, n - 1) * d;
            EXPECT_NEAR(got.value[k], want_v, tol * std::abs(want_v));
            EXPECT_NEAR(got.deriv[k], want_d, tol * (std::abs(n * std::pow(v, n - 1)) * 2.0 + 1e-300));
        }
    }
}

TYPED_TEST(DualRowTest, PowerZeroIsExactlyOneAndOneIsIdentity) {
    constexpr std::size_t N = TestFixture::N;
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    const double specials[] = {0.0, -0.0, inf, -inf, nan, 3.5, -1e300};
    DualRow<N> x;
    for (std::size_t k = 0; k < N; ++k) {
        // Cycling the seven specials with an offset of 3 pairs each value with a different special
        // derivative. So powi(1) must keep every bit, NaN and signed zero included, and powi(0)
        // must ignore the input entirely.
        x.value[k] = specials[k % 7];
        x.deriv[k] = specials[(k + 3) % 7];
    }
    DualRow<N> one = x;
    one.powi(1);
    expect_same_bits(one.value, x.value, N);
    expect_same_bits(one.deriv, x.deriv, N);
    DualRow<N> zero = x;
    zero.powi(0);
    for (std::size_t k = 0; k < N; ++k) {
        EXPECT_EQ(bits(zero.value[k]), bits(1.0));
        EXPECT_EQ(bits(zero.deriv[k]), bits(0.0));
    }
}

TYPED_TEST(DualRowTest, MostNegativeExponentEnds) {
    constexpr std::size_t N = TestFixture::N;
    DualRow<N> x;
    x.value.fill(1.0);
    x.deriv.fill(0.0);
    // INT32_MIN becomes m = 2^31, which halves 31 times down to 1. With value 1 and derivative 0
    // every square stays 1 and 0, so the test shows that the recursion ends.
    x.powi(std::numeric_limits<std::int32_t>::min());
    for (std::size_t k = 0; k < N; ++k) {
        EXPECT_EQ(x.value[k], 1.0);
        EXPECT_EQ(x.deriv[k], 0.0);
    }
}

TEST(DualRow, CubeOfOneMinusT) {
    Uniform u(5);
    DualRow<6> x;
    for (std::size_t k = 0; k < 6; ++k) {
        // A derivative of -1 makes each point 1 - t as a function of t, so the cube's derivative
        // is -3s². The value follows the recursion order (s*s)*s.
        x.value[k] = 1.0 - u(0.0, 1.0);
        x.deriv[k] = -1.0;
    }
    DualRow<6> cube = x;
    cube.powi(3);
    for (std::size_t k = 0; k < 6; ++k) {
        const double s = x.value[k];
        EXPECT_EQ(bits(cube.value[k]), bits((s * s) * s));
        EXPECT_NEAR(cube.deriv[k], -3.0 * s * s, 1e-15);
    }
}

TEST(DualRow, RatioOfTAndOneMinusT) {
    Uniform u(6);
    DualRow<12> t, one_minus_t;
    for (std::size_t k = 0; k < 12; ++k) {
        t.value[k] = u(0.0, 1.0);
        t.deriv[k] = 1.0;
        one_minus_t.value[k] = 1.0 - t.value[k];
        one_minus_t.deriv[k] = -1.0;
    }
    DualRow<12> ratio = t;
    ratio.div_assign(one_minus_t);
    for (std::size_t k = 0; k < 12; ++k) {
        const double w = 1.0 / one_minus_t.value[k];
        EXPECT_EQ(bits(ratio.value[k]), bits(t.value[k] * w));
        // The divisor's derivative is -1, so the reciprocal w has derivative w², and the product
        // rule gives fma(w*w, t, w). This equals 1/(1 - t)², since t·w² + w = w(t/(1 - t) + 1) =
        // w².
        EXPECT_EQ(bits(ratio.deriv[k]), bits(std::fma(w * w, t.value[k], w)));
        EXPECT_NEAR(ratio.deriv[k], 1.0 / (one_minus_t.value[k] * one_minus_t.value[k]), 1e-14 * w * w);
    }
}

TEST(DualRow, ZeroDivisorGivesInfinitiesWithoutStopping) {
    DualRow<2> a{{1.0, 0.0}, {1.0, 1.0}};
    const DualRow<2> zero{{0.0, 0.0}, {1.0, 0.0}};
    // Division by zero raises no stop. Point 0 gives 1 * inf = inf, point 1 gives 0 * inf = NaN,
    // and there the reciprocal's derivative -((inf*inf)*0) is NaN as well.
    a.div_assign(zero);
    EXPECT_TRUE(std::isinf(a.value[0]));
    EXPECT_TRUE(std::isnan(a.value[1]));  // 0 · ∞
    EXPECT_TRUE(std::isnan(a.deriv[1]));
    DualRow<2> r{{0.0, 2.0}, {0.0, 1.0}};
    r.powi(-1);
    EXPECT_TRUE(std::isinf(r.value[0]));
    EXPECT_TRUE(std::isnan(r.deriv[0]));  // −((∞ · ∞) · 0)
    EXPECT_EQ(r.value[1], 0.5);
    EXPECT_EQ(r.deriv[1], -0.25);
}
