// The exact-sign predicates, checked against exact integer arithmetic: the sign of orient2d on
// near-collinear triples, the expansion sum behind its last stage, and in_circle on cocircular points
// and one-ulp moves off their circle, which reach each of its careful stages, and on points rounded
// from random circles, which its plain filter must not decide.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "exact_plane.hpp"
#include "lacc/fatal.hpp"
#include "lacc/predicates.hpp"

using namespace quandel;
using namespace quandel::test_support;

namespace {

int sign(i128 v) { return (v > 0) - (v < 0); }
int sign(double v) { return (v > 0.0) - (v < 0.0); }

// ---------------------------------------------------------------------------------------------
// orient2d

// k steps of nextafter from v (downwards for negative k).
double ulps(double v, int k) {
    for (; k > 0; --k) v = std::nextafter(v, kInf);
    for (; k < 0; ++k) v = std::nextafter(v, -kInf);
    return v;
}

// Sign of orient2d against the exact sign, for the perturbed point in each of the three slots.
void expect_exact_sign(PlanePoint moved, PlanePoint b, PlanePoint c, std::array<int, 3>& seen) {
    const PlanePoint pts[3] = {moved, b, c};
    const std::vector<IPoint> e = to_exact(pts);
    const int exact[3] = {sign(orient(e[0], e[1], e[2])), sign(orient(e[1], e[0], e[2])), sign(orient(e[1], e[2], e[0]))};
    ASSERT_EQ(sign(orient2d(moved, b, c)), exact[0]) << moved.x << ", " << moved.y;
    ASSERT_EQ(sign(orient2d(b, moved, c)), exact[1]) << moved.x << ", " << moved.y;
    ASSERT_EQ(sign(orient2d(b, c, moved)), exact[2]) << moved.x << ", " << moved.y;
    ++seen[exact[0] + 1];
}

TEST(Orient2d, SignIsExactOnNearCollinearPerturbationGrids) {
    // A point on the line through the other two, moved by up to 16 ulps in each coordinate. Far
    // points make the differences inexact (the later stages); close ones keep them exact.
    struct Line { PlanePoint base, b, c; };
    const Line lines[] = {
        {{0.5, 0.5}, {12.0, 12.0}, {24.0, 24.0}},
        {{0.5, 1.0}, {12.0, 24.0}, {15.0, 30.0}},
        {{0.5, 0.5}, {12.0, -11.0}, {-7.0, 8.0}},
        {{0.5, 0.375}, {16.0, 12.0}, {28.0, 21.0}},
        {{0.5, 0.5}, {0.625, 0.625}, {0.75, 0.75}},
        {{1.0, 3.0}, {1.5, 4.0}, {0.25, 1.5}},
    };
    for (const Line& line : lines) {
        SCOPED_TRACE(testing::Message() << "line through (" << line.b.x << ", " << line.b.y << ")");
        std::array<int, 3> seen{};
        for (int i = -16; i <= 16; ++i)
            for (int j = -16; j <= 16; ++j)
                expect_exact_sign({ulps(line.base.x, i), ulps(line.base.y, j)}, line.b, line.c, seen);
        EXPECT_GT(seen[0], 0);  // the grid straddles the line and touches it
        EXPECT_GT(seen[1], 0);
        EXPECT_GT(seen[2], 0);
    }
}

TEST(Orient2d, SignIsExactWhenTwoClosePointsFaceAFarOne) {
    // a and b a few ulps from one base point, c far away: the rounded differences of a and b agree,
    // so the leading term cancels, and where the first-order tail terms cancel too only the product
    // of two tails decides the sign (the exact last stage).
    const PlanePoint base{0.5, 0.5};
    const PlanePoint far[] = {{24.0, 24.0}, {-24.0, 24.0}, {30.0, -17.0}};
    for (const PlanePoint& c : far) {
        SCOPED_TRACE(testing::Message() << "far point (" << c.x << ", " << c.y << ")");
        std::array<int, 3> seen{};
        for (int i = -3; i <= 3; ++i)
            for (int j = -3; j <= 3; ++j)
                for (int k = -3; k <= 3; ++k)
                    for (int l = -3; l <= 3; ++l)
                        ASSERT_NO_FATAL_FAILURE(expect_exact_sign({ulps(base.x, i), ulps(base.y, j)},
                                                                  {ulps(base.x, k), ulps(base.y, l)}, c, seen));
        EXPECT_GT(seen[0], 0);
        EXPECT_GT(seen[1], 0);
        EXPECT_GT(seen[2], 0);
    }
}

TEST(Orient2d, SignIsExactOnRandomNearCollinearTriples) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> unit(1.0, 2.0);
    std::uniform_int_distribution<int> step(-4, 4);
    std::array<int, 3> seen{};
    for (int trial = 0; trial < 20000; ++trial) {
        const PlanePoint a{unit(rng), unit(rng)};
        const PlanePoint b{unit(rng), unit(rng)};
        const double s = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
        const PlanePoint on{a.x + s * (b.x - a.x), a.y + s * (b.y - a.y)};
        ASSERT_NO_FATAL_FAILURE(expect_exact_sign({ulps(on.x, step(rng)), ulps(on.y, step(rng))}, a, b, seen));
    }
    EXPECT_GT(seen[0], 0);
    EXPECT_GT(seen[2], 0);
}

TEST(Orient2d, ClosedForms) {
    struct Case { PlanePoint a, b, c; double value; };
    const Case cases[] = {
        {{0, 0}, {1, 0}, {0, 1}, 1.0},     // counter-clockwise
        {{0, 0}, {0, 1}, {1, 0}, -1.0},    // clockwise
        {{0, 0}, {1, 1}, {3, 3}, 0.0},     // collinear
        {{2, 2}, {2, 2}, {5, -1}, 0.0},    // repeated point
        {{-3, 1}, {4, 2}, {1, 6}, 31.0},
    };
    for (const Case& c : cases) EXPECT_EQ(orient2d(c.a, c.b, c.c), c.value);
}

// ---------------------------------------------------------------------------------------------
// fast_expansion_sum_zeroelim

// A non-overlapping expansion of integers, smallest first: odd multiples of 2^(gap k + offset).
std::vector<double> random_expansion(std::mt19937_64& rng, std::size_t len, int offset, bool zeros) {
    std::vector<double> e;
    for (std::size_t k = 0; k < len; ++k) {
        const double m = double(rng() % 256 * 2 + 1) * (rng() % 2 ? 1.0 : -1.0);
        e.push_back(zeros && rng() % 4 == 0 ? 0.0 : std::ldexp(m, int(10 * k) + offset));
    }
    return e;
}

TEST(ExpansionSum, IsExactNonOverlappingAndFreeOfZeros) {
    std::mt19937_64 rng(11);
    for (int trial = 0; trial < 5000; ++trial) {
        const std::vector<double> e = random_expansion(rng, 1 + rng() % 8, int(rng() % 20), false);
        const std::vector<double> fv = random_expansion(rng, 4, int(rng() % 30), true);
        const std::array<double, 4> f{fv[0], fv[1], fv[2], fv[3]};
        std::array<double, 12> h{};
        const std::size_t len = fast_expansion_sum_zeroelim(e, f, h);
        ASSERT_GE(len, 1u);
        i128 want = 0, got = 0;
        for (double v : e) want += static_cast<i128>(v);
        for (double v : f) want += static_cast<i128>(v);
        for (std::size_t k = 0; k < len; ++k) got += static_cast<i128>(h[k]);
        ASSERT_TRUE(got == want) << "trial " << trial;
        for (std::size_t k = 0; k < len; ++k) {
            if (len > 1) {
                ASSERT_NE(h[k], 0.0);
            }
            if (k + 1 < len) {
                ASSERT_LT(std::abs(h[k]), std::abs(h[k + 1]));
            }
        }
        ASSERT_EQ(sign(h[len - 1]), sign(want));
    }
}

TEST(ExpansionSum, CancellationsLeaveNoZeroTerms) {
    // A zero total is the single term 0; a running sum that cancels to zero is dropped.
    struct Case { std::vector<double> e; std::array<double, 4> f; std::vector<double> sum; };
    const Case cases[] = {
        {{0x1p-30, 1.0}, {-0x1p-30, 0.0, 0.0, -1.0}, {0.0}},
        {{0x1p-60, 1.0}, {0.0, 0.0, 0.0, -1.0}, {0x1p-60}},
        {{0.0}, {0.0, 0.0, 0.0, 0.0}, {0.0}},
        {{3.0}, {0x1p-70, 0.0, -0x1p-20, 0x1p10}, {0x1p-70, 1027.0 - 0x1p-20}},
    };
    for (const Case& c : cases) {
        std::array<double, 8> h{};
        const std::size_t len = fast_expansion_sum_zeroelim(c.e, c.f, h);
        EXPECT_EQ(std::vector<double>(h.begin(), h.begin() + len), c.sum);
    }
}

TEST(ExpansionSum, EmptyInputOrShortBufferIsAnIndexFailure) {
    std::array<double, 8> h{};
    EXPECT_EQ(fatal_text([&] { fast_expansion_sum_zeroelim({}, {1.0, 2.0, 4.0, 8.0}, h); }),
              "index out of bounds: the len is 0 but the index is 0");
    const double e[] = {1.0};
    std::array<double, 3> short_h{};
    EXPECT_EQ(fatal_text([&] { fast_expansion_sum_zeroelim(e, {0x1p-200, 0x1p-140, 0x1p-80, 0x1p-20}, short_h); }),
              "index out of bounds: the len is 3 but the index is 3");
}

// ---------------------------------------------------------------------------------------------
// in_circle

TEST(InCircle, IsStrict) {
    // The circle through (0,0), (1,1), (1,0) (and (0,1)), a clockwise triangle as the flips see it.
    const PlanePoint p0{0, 0}, pr{1, 1}, pl{1, 0};
    // The determinant changes sign with the orientation, so a counter-clockwise triangle reports the
    // points outside; a point on the circle gives exactly 0 either way.
    struct Case { PlanePoint p1; int side; };  // 1 inside, 0 on, -1 outside
    const Case cases[] = {
        {{0.5, 0.5}, 1}, {{0.1, 0.9}, 1}, {{0, 1}, 0}, {{2, 2}, -1}, {{-0.1, 1}, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(in_circle(p0, pr, pl, c.p1), c.side == 1) << c.p1.x << ", " << c.p1.y;
        EXPECT_EQ(in_circle(p0, pl, pr, c.p1), c.side == -1) << c.p1.x << ", " << c.p1.y;
    }
    EXPECT_FALSE(in_circle(p0, pr, pl, {kNaN, 0.5}));
}

// Points exactly on a circle and one-ulp moves off it, where the plain double value cannot tell and
// the careful stages decide. A rectangle's corners are cocircular in any floating-point rounding, and
// moving a corner toward the rectangle's centre puts it strictly inside. The tables reach every
// stage: coordinates on one narrow binary grid, coordinates spanning more than 61 binary orders
// (so no common integer grid) with a move large enough for double-double, and moves of 2^-80 against
// coordinates of 2^40, which only exact expansions resolve.
struct Rectangle {
    double a, b, c, d;  // x in {a, b}, y in {c, d}, a < b, c < d
};

// in_circle of the corner (b, c) moved by (mx, my), against the clockwise triangle of the other corners.
bool corner_in_circle(const Rectangle& r, double bx, double cy) {
    return in_circle({r.a, r.c}, {r.a, r.d}, {r.b, r.d}, {bx, cy});
}

void expect_exact_on_rectangle(const Rectangle& r) {
    SCOPED_TRACE(testing::Message() << std::hexfloat << "rectangle " << r.a << ' ' << r.b << ' ' << r.c << ' ' << r.d);
    EXPECT_FALSE(corner_in_circle(r, r.b, r.c)) << "on the circle";
    EXPECT_TRUE(corner_in_circle(r, std::nextafter(r.b, r.a), r.c)) << "one ulp inward in x";
    EXPECT_FALSE(corner_in_circle(r, std::nextafter(r.b, kInf), r.c)) << "one ulp outward in x";
    EXPECT_TRUE(corner_in_circle(r, r.b, std::nextafter(r.c, r.d))) << "one ulp inward in y";
    EXPECT_FALSE(corner_in_circle(r, r.b, std::nextafter(r.c, -kInf))) << "one ulp outward in y";
}

TEST(InCircle, ExactOnCocircularCornersAndOneUlpMoves) {
    const Rectangle fixed[] = {
        {0, 3, 0, 2},                                      // small integers
        {0.1, 0.7, 0.3, 0.9},                              // fractions no binary grid holds exactly
        {-1.0 / 3, 5.0 / 7, 2.0 / 9, 1e3 / 3},             // mixed magnitudes on one 61-bit grid
        {3 * 0x1p-30, 0x1p40, 5 * 0x1p-31, 0x1p39},        // 70 binary orders apart
        {-0x1p45 / 3, 1e-12, -7e-13, 0x1p44 / 5},          // beyond any common integer grid
        {0x1p-20, 0x1.8p43, 0x1p-19, 0x1.4p42},            // 62 to 64 binary orders: just too wide
        {0x1p-21, 0x1.8p40, 0x1.8p-20, 0x1.4p41},          // for 64-bit integers
    };
    for (const Rectangle& r : fixed) expect_exact_on_rectangle(r);

    // Moves far below an ulp of the large coordinates: the determinant is ~2^-120 of its terms.
    const Rectangle wide{3 * 0x1p-30, 0x1p40, 5 * 0x1p-31, 0x1p39};
    EXPECT_TRUE(corner_in_circle(wide, wide.b, wide.c + 0x1p-80));
    EXPECT_FALSE(corner_in_circle(wide, wide.b, wide.c - 0x1p-80));

    // Random rectangles over up to 80 binary orders.
    std::mt19937_64 rng(41);
    std::uniform_real_distribution<double> unit(1.0, 2.0);
    const auto random_coordinate = [&] { return (rng() % 2 ? -1.0 : 1.0) * std::ldexp(unit(rng), int(rng() % 81) - 40); };
    for (int k = 0; k < 400; ++k) {
        double a = random_coordinate(), b = random_coordinate(), c = random_coordinate(), d = random_coordinate();
        if (a == b || c == d) continue;
        if (a > b) std::swap(a, b);
        if (c > d) std::swap(c, d);
        ASSERT_NO_FATAL_FAILURE(expect_exact_on_rectangle({a, b, c, d}));
    }
}

TEST(InCircle, AgreesWithIntegerArithmeticNearIntegerCircles) {
    // Points of x^2 + y^2 = 5^2, 25^2 and 65^2 (many on each), the fourth moved by -1, 0 or 1 in each
    // coordinate, then scaled by a power of two and shifted: the sign must be the exact one of the
    // unscaled integers.
    std::mt19937_64 rng(43);
    int inside = 0, on = 0, outside = 0;
    for (std::int64_t r : {5, 25, 65}) {
        const Points circle = circle_points(r, 0, false);
        for (int trial = 0; trial < 300; ++trial) {
            IPoint q[4];
            for (IPoint& v : q) {
                const PlanePoint c = circle[rng() % circle.size()];
                v = {std::int64_t(c.x), std::int64_t(c.y)};
            }
            q[3].x += int(rng() % 3) - 1;
            q[3].y += int(rng() % 3) - 1;
            const i128 turn = orient(q[0], q[1], q[2]);
            if (turn == 0) continue;
            if (turn > 0) std::swap(q[1], q[2]);  // clockwise, as the flips see it
            const int expected = incircle(q[0], q[2], q[1], q[3]);
            (expected > 0 ? inside : expected == 0 ? on : outside)++;
            const int shift = int(rng() % 60) - 30;
            // Below 2^(shift + 40): every placed coordinate stays exact in 53 bits.
            const double offset = std::ldexp(double(rng() % 1000), shift + int(rng() % 30));
            const auto place = [&](IPoint v) { return PlanePoint{std::ldexp(double(v.x), shift) + offset, std::ldexp(double(v.y), shift) - offset}; };
            EXPECT_EQ(in_circle(place(q[0]), place(q[1]), place(q[2]), place(q[3])), expected > 0)
                << "r " << r << " trial " << trial;
        }
    }
    EXPECT_GT(on, 50);
    EXPECT_GT(inside, 50);
    EXPECT_GT(outside, 50);
}

// Four points with every one of them tested against the circle through the other three, in both
// orders of those three, against the exact sign.
void expect_exact_in_circle(const std::array<PlanePoint, 4>& group) {
    const std::vector<IPoint> e = to_exact(group);
    for (int d = 0; d < 4; ++d) {
        int a = (d + 1) % 4, b = (d + 2) % 4, c = (d + 3) % 4;
        const i128 turn = orient(e[a], e[b], e[c]);
        if (turn == 0) continue;
        if (turn > 0) std::swap(b, c);  // a, b, c clockwise, as the flips see them
        const int exact = incircle(e[a], e[c], e[b], e[d]);
        ASSERT_EQ(in_circle(group[a], group[b], group[c], group[d]), exact > 0)
            << std::hexfloat << "point " << d << " against the clockwise " << a << ", " << b << ", " << c;
        ASSERT_EQ(in_circle(group[a], group[c], group[b], group[d]), exact < 0)
            << std::hexfloat << "point " << d << " against the counter-clockwise " << a << ", " << c << ", " << b;
    }
}

TEST(InCircle, ExactOnPointsRoundedFromRandomCircles) {
    // Four points at random angles on a random circle, each coordinate rounded to a double: the
    // in-circle value is then rounding noise, and the plain filter must pass every group it cannot be
    // sure of to the careful stages. With its error bound too tight (2^-52) it gets the sign of this
    // group wrong, and of some tens of the 10^5 random ones.
    ASSERT_NO_FATAL_FAILURE(expect_exact_in_circle({{{0x1.16b68d13f8c0ep-1, 0x1.65e8a66c06c4fp+1},
                                                     {0x1.c62e65d022e5ep+1, -0x1.2635b47176942p+1},
                                                     {-0x1.6b7c95d2bcb73p+0, 0x1.d72d7ff9addeap+0},
                                                     {0x1.08289e4242410p+2, -0x1.f35e9266114b0p-4}}}));
    std::mt19937_64 rng(47);
    std::uniform_real_distribution<double> centre(-4.0, 4.0), radius(0.5, 4.0), angle(0.0, 2 * std::acos(-1.0));
    for (int trial = 0; trial < 100000; ++trial) {
        const double cx = centre(rng), cy = centre(rng), r = radius(rng);
        std::array<PlanePoint, 4> group;
        for (PlanePoint& p : group) {
            // Coordinates of at least 2^-5 (and below 8) share a binary grid of 61 bits, as the exact
            // check needs.
            do {
                const double t = angle(rng);
                p = {cx + r * std::cos(t), cy + r * std::sin(t)};
            } while (std::abs(p.x) < 0x1p-5 || std::abs(p.y) < 0x1p-5);
        }
        ASSERT_NO_FATAL_FAILURE(expect_exact_in_circle(group)) << "group " << trial;
    }
}

}  // namespace
