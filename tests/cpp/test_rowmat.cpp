// RowMat: seeding, forward-mode arithmetic with its rounding rules, the integer power's order of
// operations and its special exponents.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <vector>

#include "arena_testing.hpp"
#include "lacc/dyr.hpp"

using namespace quandel;
using namespace quandel::test_support;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The identity function at the points, with derivative rows (1, 0): as the x input of an arena.
RowMat identity(const std::vector<double>& points, std::uint64_t rows = 3) {
    return RowMat::seed_var_new(VarSeed{points.data(), points.size(), 1, rows});
}

// a = 1 + 2^-27 squared is 1 + 2^-26 + 2^-54: the last term survives a fused multiply-add but is
// lost when the product is rounded first. Used to tell fused points from twice-rounded ones.
const double kWide = 1.0 + std::ldexp(1.0, -27);
const double kFused = std::ldexp(1.0, -26) + std::ldexp(1.0, -54);
const double kRounded = std::ldexp(1.0, -26);

}  // namespace

TEST(RowMatSeed, NewRowsFollowSeedAndRows) {
    const std::vector<double> x = {0.5, -2.0, 7.0};
    struct Case { std::uint64_t rows, seed; std::vector<std::vector<double>> want; };
    const Case cases[] = {
        {3, 2, {x, {0, 0, 0}, {1, 1, 1}}},
        {3, 1, {x, {1, 1, 1}, {0, 0, 0}}},
        {3, 0, {x, {0, 0, 0}, {0, 0, 0}}},
        {2, 5, {x, {0, 0, 0}}},  // a seed row beyond the rows receives nothing
        {1, 1, {x}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "rows " << c.rows << " seed " << c.seed);
        expect_same_bits(RowMat::seed_var_new(VarSeed{x.data(), x.size(), c.seed, c.rows}), rows_of(c.want));
    }
}

TEST(RowMatSeed, InPlaceUsesOwnShape) {
    const std::vector<double> x = {1.0, 2.0, 3.0, 4.0};
    RowMat m = rows_of({{9, 9}, {9, 9}});
    m.seed_var(VarSeed{x.data(), x.size(), 1, 3});  // the record's rows and cols are not consulted
    expect_same_bits(m, rows_of({{1, 2}, {1, 1}}));
}

TEST(RowMatArithmetic, ReciprocalAndSquareFollowTheirFormulas) {
    const std::vector<double> x = {3.0, -0.1, 1e-3, 0.5};
    RowMat inv = identity(x), sqr = identity(x);
    inv.inv_in_place();
    sqr.sqr_in_place();
    for (std::size_t j = 0; j < x.size(); ++j) {
        const double v = 1.0 / x[j];
        EXPECT_EQ(inv.row(0)[j], v);
        EXPECT_EQ(inv.row(1)[j], -(v * v));  // d/dx of 1/x from the rounded reciprocal
        EXPECT_EQ(bits(inv.row(2)[j]), bits(-0.0));
        EXPECT_NEAR(inv.row(1)[j], -1.0 / (x[j] * x[j]), 1e-15 / (x[j] * x[j]));
        EXPECT_EQ(sqr.row(0)[j], x[j] * x[j]);
        EXPECT_EQ(sqr.row(1)[j], x[j] + x[j]);
        EXPECT_EQ(sqr.row(2)[j], 0.0);
    }
}

TEST(RowMatArithmetic, ReciprocalOfZeroFollowsIeee) {
    RowMat m = identity({0.0, -0.0});
    m.inv_in_place();
    EXPECT_EQ(m.row(0)[0], kInf);
    EXPECT_EQ(m.row(0)[1], -kInf);
    EXPECT_EQ(m.row(1)[0], -kInf);                  // −(∞ · ∞) · 1
    EXPECT_TRUE(std::isnan(m.row(2)[0]));           // −(∞ · ∞) · 0
}

TEST(RowMatArithmetic, ProductRuleIsExactOnMonomials) {
    // x² · x³ = x⁵ with derivative 5x⁴: integers, so every step is exact.
    const std::vector<double> x = {-3.0, -1.0, 0.0, 2.0, 5.0};
    RowMat f = identity(x), g = identity(x);
    f.sqr_in_place();
    g.powi_in_place(3);
    f.mul_in_place(g);
    for (std::size_t j = 0; j < x.size(); ++j) {
        EXPECT_EQ(f.row(0)[j], std::pow(x[j], 5));
        EXPECT_EQ(f.row(1)[j], 5 * std::pow(x[j], 4));
        EXPECT_EQ(f.row(2)[j], 0.0);
    }
}

TEST(RowMatArithmetic, ProductFusesAllButTheOddLastPoint) {
    // f = (1, −1) and g = (1, a): d = fma(a, a, −1 · 1), fused only where the rule says so.
    for (std::uint64_t cols : {1u, 2u, 3u, 4u, 5u, 8u, 9u}) {
        SCOPED_TRACE(testing::Message() << cols << " points");
        RowMat f(2, cols), g(2, cols);
        for (std::uint64_t j = 0; j < cols; ++j) {
            f.row(0)[j] = kWide;
            f.row(1)[j] = -1.0;
            g.row(0)[j] = 1.0;
            g.row(1)[j] = kWide;
        }
        RowMat out(2, cols);
        mul_rows(out, f, g);
        f.mul_in_place(g);
        expect_same_bits(f, out);  // in place and out of place share one rule
        for (std::uint64_t j = 0; j < cols; ++j) {
            const bool odd_last = cols % 2 == 1 && j == cols - 1;
            EXPECT_EQ(f.row(1)[j], odd_last ? kRounded : kFused) << "point " << j;
            EXPECT_EQ(f.row(0)[j], kWide);
        }
    }
}

TEST(RowMatArithmetic, AddProductFusesAllButTheOddLastPoint) {
    for (std::uint64_t cols : {1u, 4u, 7u}) {
        RowMat v(1, cols), a(1, cols), b(1, cols);
        for (std::uint64_t j = 0; j < cols; ++j) {
            v.data[j] = -1.0;
            a.data[j] = b.data[j] = kWide;
        }
        v.add_product(a, b);
        for (std::uint64_t j = 0; j < cols; ++j)
            EXPECT_EQ(v.data[j], (cols % 2 == 1 && j == cols - 1) ? kRounded : kFused) << cols << " points, point " << j;
    }
}

TEST(RowMatArithmetic, AddProductNeedsValueRows) {
    const RowMat one = rows_of({{1, 2}}), two = rows_of({{1, 2}, {3, 4}});
    const std::string text = "assertion failed: self.typ == 1 && rhs.0.typ == 1 && rhs.1.typ == 1";
    struct Case { RowMat self; const RowMat* a; const RowMat* b; };
    Case cases[] = {{two, &one, &one}, {one, &two, &one}, {one, &one, &two}};
    for (Case& c : cases) {
        const RowMat before = c.self;
        expect_fatal([&] { c.self.add_product(*c.a, *c.b); }, text);
        expect_same_bits(c.self, before);
    }
    expect_same_bits(one, rows_of({{1, 2}}));
    expect_same_bits(two, rows_of({{1, 2}, {3, 4}}));
}

TEST(RowMatArithmetic, OneMinusFlipsDerivativeSigns) {
    RowMat m = rows_of({{0.25, 1.0}, {0.0, -3.0}, {kNaN, 2.0}});
    m.one_minus_in_place();
    EXPECT_EQ(m.row(0)[0], 0.75);
    EXPECT_EQ(m.row(0)[1], 0.0);
    EXPECT_EQ(bits(m.row(1)[0]), bits(-0.0));
    EXPECT_EQ(m.row(1)[1], 3.0);
    EXPECT_EQ(bits(m.row(2)[0]), bits(-kNaN));
    EXPECT_EQ(m.row(2)[1], -2.0);
}

TEST(RowMatArithmetic, EmptyAndValueOnlyShapes) {
    // No points: every operation does nothing. One row: only values, nothing written beyond.
    for (std::uint64_t typ : {0u, 1u, 3u}) {
        RowMat empty(typ, 0), g(typ, 0);
        empty.inv_in_place();
        empty.sqr_in_place();
        empty.powi_in_place(-5);
        empty.mul_in_place(g);
        empty.one_minus_in_place();
        EXPECT_TRUE(empty.data.empty());
    }
    RowMat v = rows_of({{2.0, 4.0}});
    v.powi_in_place(-3);
    v.one_minus_in_place();
    v.mul_in_place(rows_of({{2.0, 2.0}}));
    ASSERT_EQ(v.data.size(), 2u);
    EXPECT_EQ(v.data[0], 2.0 * (1.0 - 0.125));
    EXPECT_EQ(v.data[1], 2.0 * (1.0 - 1.0 / 64));
}

TEST(RowMatPower, SpecialExponents) {
    const std::vector<double> x = {0.0, kInf, kNaN, -2.5, 1.0, -1.0, 3.0, 0.5};
    // n = 0: exactly one with zero derivatives, whatever the values.
    RowMat zero = identity(x);
    zero.powi_in_place(0);
    for (std::size_t j = 0; j < x.size(); ++j) {
        EXPECT_EQ(bits(zero.row(0)[j]), bits(1.0));
        EXPECT_EQ(bits(zero.row(1)[j]), bits(0.0));
        EXPECT_EQ(bits(zero.row(2)[j]), bits(0.0));
    }
    // n = 1 leaves every bit; n = −1 is the reciprocal; n = 2 the square.
    RowMat one = identity(x), minus_one = identity(x), inv = identity(x), two = identity(x), sqr = identity(x);
    one.powi_in_place(1);
    expect_same_bits(one, identity(x));
    minus_one.powi_in_place(-1);
    inv.inv_in_place();
    expect_same_bits(minus_one, inv);
    two.powi_in_place(2);
    sqr.sqr_in_place();
    expect_same_bits(two, sqr);
}

TEST(RowMatPower, MostNegativeExponentEnds) {
    RowMat m = identity({3.0, -1.5, 1.0, -1.0, 0.0}, 1);
    m.powi_in_place(INT_MIN);
    expect_same_bits(m, rows_of({{0.0, 0.0, 1.0, 1.0, kInf}}));
}

TEST(RowMatPower, OrderOfSquaresAndProducts) {
    // Each exponent against the sequence it is defined by, built from the other operations.
    const std::vector<double> x = {1.1, -0.7, 2.9, 1e-3, -13.0};
    auto pow = [&](std::int32_t n) {
        RowMat m = identity(x);
        m.powi_in_place(n);
        return m;
    };
    RowMat x1 = identity(x), x2 = identity(x);
    x2.sqr_in_place();
    RowMat x4 = x2;
    x4.sqr_in_place();
    RowMat x5 = x4, x6 = x4;
    x5.mul_in_place(x1);  // (x²)² · x
    x6.mul_in_place(x2);  // (x²)² · x²
    RowMat x7 = x6;
    x7.mul_in_place(x1);  // ((x²)² · x²) · x
    RowMat r = identity(x);
    r.inv_in_place();
    RowMat r3 = r;
    r3.sqr_in_place();
    r3.mul_in_place(r);  // r² · r
    expect_same_bits(pow(5), x5);
    expect_same_bits(pow(6), x6);
    expect_same_bits(pow(7), x7);
    expect_same_bits(pow(-3), r3);
}

TEST(RowMatPower, ExactOnMonomials) {
    // Points where every power and derivative n·xⁿ⁻¹ is exactly representable: integers for
    // positive exponents, powers of two for negative ones.
    struct Case { std::vector<double> x; std::vector<std::int32_t> n; };
    const Case cases[] = {
        {{3.0, 2.0, -2.0, -1.0}, {1, 2, 3, 4, 5, 6, 7, 11, 15, 16, 31}},
        {{2.0, -2.0, 0.5, -0.25}, {-1, -2, -3, -7, -12}},
    };
    for (const Case& c : cases)
        for (std::int32_t n : c.n) {
            RowMat m = identity(c.x);
            m.powi_in_place(n);
            for (std::size_t j = 0; j < c.x.size(); ++j) {
                SCOPED_TRACE(testing::Message() << "x = " << c.x[j] << ", n = " << n);
                EXPECT_EQ(m.row(0)[j], std::pow(c.x[j], n));
                EXPECT_EQ(m.row(1)[j], n * std::pow(c.x[j], n - 1));
                EXPECT_EQ(m.row(2)[j], 0.0);
            }
        }
}

TEST(RowMatPower, RepeatedPowerReusesItsStorage) {
    RowMat m = identity({1.5, 2.5, 0.5});
    m.powi_in_place(7);
    const double* storage = m.data.data();
    EXPECT_EQ(m.data.size(), 9u);
    for (int k = 0; k < 3; ++k) {
        m.powi_in_place(7);
        EXPECT_EQ(m.data.data(), storage);  // the saved powers fit the spare capacity
        EXPECT_EQ(m.data.size(), 9u);
    }
}
