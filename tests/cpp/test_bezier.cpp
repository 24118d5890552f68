// Bernstein iterators at rule points and over point lists, checked against the mathematics of the
// Bernstein polynomials: closed forms, partition of unity, the degree-lowering derivative identity,
// exact integrals, and the class sequence of an independent double loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/bezier.hpp"
#include "arena_testing.hpp"
#include "basis_testing.hpp"
#include "lacc/quad.hpp"

namespace quandel {
namespace {

using namespace test_support;

constexpr int MAX_DEGREE = 10;

double binomial(int n, int i) { return multinomial(i, n - i, 0); }

// ---- One parameter at rule points -----------------------------------------------------------------

template <class R>
class RuleBernstein : public ::testing::Test {};
TYPED_TEST_SUITE(RuleBernstein, AllRules);

// Closed form, partition of unity, classes and count, b′(i, n) = n (b(i − 1, n − 1) − b(i, n − 1)),
// and the sticky end, over both coordinate arrays of the rule.
TYPED_TEST(RuleBernstein, SegmentBasisMatchesClosedFormsAndIdentities) {
    constexpr std::size_t N = TypeParam::N;
    const TriRule<N>& rule = tri_rule<N>;
    for (const std::array<double, N>* params : {&rule.x, &rule.eta}) {
        const std::span<const double, N> t(*params);
        std::vector<std::array<double, N>> lower;  // degree n − 1 values
        for (int n = 0; n <= MAX_DEGREE; ++n) {
            BernsteinIter<N> it(n, t);
            std::vector<std::array<double, N>> values;
            std::array<double, N> sum{}, dsum{};
            int i = 0;
            while (std::optional<BernsteinItem<N>> item = it.next()) {
                ASSERT_LE(i, n);
                EXPECT_EQ(item->cls, i == 0 ? 0 : i < n ? 1 : 2) << "n " << n << " i " << i;
                for (std::size_t k = 0; k < N; ++k) {
                    const double want = binomial(n, i) * std::pow(t[k], i) * std::pow(1.0 - t[k], n - i);
                    expect_close(item->value[k], want, 1e-13, want, "value");
                    // The product rule of each step carries terms of size b · n/(t (1 − t)).
                    const double lo = i > 0 ? lower[i - 1][k] : 0.0, hi = i < n ? lower[i][k] : 0.0;
                    const double scale = n * (lo + hi) + want * n / (t[k] * (1.0 - t[k]));
                    expect_close(item->deriv[k], n * (lo - hi), 1e-14, scale, "derivative");
                    sum[k] += item->value[k];
                    dsum[k] += item->deriv[k];
                }
                values.push_back(item->value);
                ++i;
            }
            EXPECT_EQ(i, n >= 1 ? n + 1 : 0) << "degree " << n;
            for (std::size_t k = 0; k < N && n >= 1; ++k) {
                EXPECT_NEAR(sum[k], 1.0, 1e-14);
                EXPECT_NEAR(dsum[k], 0.0, 1e-11 / (1.0 - t[k]));
            }
            for (int again = 0; again < 3; ++again) EXPECT_FALSE(it.next().has_value());
            lower = std::move(values);
            if (n == 0) {
                lower.assign(1, {});
                lower[0].fill(1.0);
            }
        }
    }
}

// A restart lands at index 0 whatever the degree: degree 0 hands out the constant 1, degree −1
// nothing; a restart to a positive degree matches a fresh iterator bit for bit.
TYPED_TEST(RuleBernstein, ResetStartsAtIndexZero) {
    constexpr std::size_t N = TypeParam::N;
    const std::span<const double, N> t(tri_rule<N>.eta);
    BernsteinIter<N> it(4, t);
    while (it.next()) {
    }
    it.reset(0);
    std::optional<BernsteinItem<N>> one = it.next();
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->cls, 0);
    for (std::size_t k = 0; k < N; ++k) {
        EXPECT_EQ(one->value[k], 1.0);
        EXPECT_EQ(one->deriv[k], 0.0);
    }
    EXPECT_FALSE(it.next().has_value());
    it.reset(-1);
    EXPECT_FALSE(it.next().has_value());
    it.reset(3);
    BernsteinIter<N> fresh(3, t);
    for (int i = 0; i < 5; ++i) {
        std::optional<BernsteinItem<N>> a = it.next(), b = fresh.next();
        ASSERT_EQ(a.has_value(), b.has_value());
        if (!a) break;
        EXPECT_EQ(a->cls, b->cls);
        expect_identical(a->value, b->value, N);
        expect_identical(a->deriv, b->deriv, N);
    }
}

// The rounding of every step, against a scalar reference of the recurrence: ratio t·u with
// derivative fma(u·u, t, u) (u = 1/(1 − t)); each step d ← fma(r′, v, d·r), v ← v·r, both scaled by
// h afterwards. Every rule size, so the two-point tails of 6, 42, 66 and 78 points are covered.
TYPED_TEST(RuleBernstein, SegmentStepMatchesScalarReferenceBitForBit) {
    constexpr std::size_t N = TypeParam::N;
    const std::array<double, N>& t = tri_rule<N>.eta;
    for (int n = 1; n <= MAX_DEGREE; ++n) {
        DualRow<N> term;
        for (std::size_t k = 0; k < N; ++k) term.value[k] = 1.0 - t[k], term.deriv[k] = -1.0;
        term.powi(n);
        BernsteinIter<N> it(n, t);
        for (int i = 0; i <= n; ++i) {
            std::optional<BernsteinItem<N>> item = it.next();
            ASSERT_TRUE(item.has_value());
            expect_identical(item->value, term.value, N);
            expect_identical(item->deriv, term.deriv, N);
            const double h = static_cast<double>(n - i) / (i + 1.0);
            for (std::size_t k = 0; k < N; ++k) {
                const double u = 1.0 / (1.0 - t[k]);
                const double r = t[k] * u, dr = std::fma(u * u, t[k], u);
                const double v = term.value[k];
                term.deriv[k] = h * std::fma(dr, v, term.deriv[k] * r);
                term.value[k] = h * (v * r);
            }
        }
    }
}

// The triangle step from its two one-parameter terms: value b_j·b_i, ∂Y = (b_j′·b_i)·(1/(1 − x)),
// ∂X = fma(eta, ∂Y, b_j·b_i′), bit for bit.
TYPED_TEST(RuleBernstein, TriangleStepMatchesScalarReferenceBitForBit) {
    constexpr std::size_t N = TypeParam::N;
    const TriRule<N>& rule = tri_rule<N>;
    for (int n = 1; n <= MAX_DEGREE; ++n) {
        TriBernsteinIter<N> it(n, rule);
        BernsteinIter<N> outer(n, rule.x);
        while (std::optional<BernsteinItem<N>> bi = outer.next()) {
            BernsteinIter<N> inner(n, rule.eta);
            inner.reset(n - (outer.index - 1));
            while (std::optional<BernsteinItem<N>> bj = inner.next()) {
                std::optional<TriBernsteinItem<N>> item = it.next();
                ASSERT_TRUE(item.has_value());
                for (std::size_t k = 0; k < N; ++k) {
                    const double dy = (bj->deriv[k] * bi->value[k]) * (1.0 / (1.0 - rule.x[k]));
                    EXPECT_EQ(bits(item->value[k]), bits(bj->value[k] * bi->value[k]));
                    EXPECT_EQ(bits(item->dy[k]), bits(dy));
                    EXPECT_EQ(bits(item->dx[k]), bits(std::fma(rule.eta[k], dy, bj->value[k] * bi->deriv[k])));
                }
            }
        }
        EXPECT_FALSE(it.next().has_value());
    }
}

// The built-in rule starts from rows prepared once (ratios, first terms up to degree 10, 1/(1 − x));
// any other rule forms them at each start. A copy of the rule takes the second path: both give the
// same items bit for bit, also past the prepared degrees.
TYPED_TEST(RuleBernstein, PreparedStartsMatchStartsFormedFromACopiedRule) {
    constexpr std::size_t N = TypeParam::N;
    const TriRule<N> copy = tri_rule<N>;
    for (int n = 0; n <= MAX_DEGREE + 2; ++n) {
        SCOPED_TRACE("degree " + std::to_string(n));
        TriBernsteinIter<N> built_in(n, tri_rule<N>), formed(n, copy);
        while (std::optional<TriBernsteinItem<N>> want = formed.next()) {
            std::optional<TriBernsteinItem<N>> item = built_in.next();
            ASSERT_TRUE(item.has_value());
            EXPECT_EQ(item->cls, want->cls);
            expect_identical(item->value, want->value, N);
            expect_identical(item->dx, want->dx, N);
            expect_identical(item->dy, want->dy, N);
        }
        EXPECT_FALSE(built_in.next().has_value());
    }
}

// ---- Triangle at rule points --------------------------------------------------------------------

// Every degree 0..10 on every rule: count and classes against a double loop, multinomial closed
// form, partition of unity, zero-sum gradients, ∂β/∂X and ∂β/∂Y against the degree-(n − 1) items,
// exact integrals 1/((n + 1)(n + 2)) up to the rule's degree, and the sticky end.
TYPED_TEST(RuleBernstein, TriangleBasisMatchesMathematics) {
    constexpr std::size_t N = TypeParam::N;
    const TriRule<N>& rule = tri_rule<N>;
    std::map<std::pair<int, int>, std::array<double, N>> lower;  // degree n − 1 values by (i, j)
    for (int n = 0; n <= MAX_DEGREE; ++n) {
        SCOPED_TRACE("degree " + std::to_string(n));
        const std::vector<Multi> order = triangle_order(n);
        TriBernsteinIter<N> it(n, rule);
        std::map<std::pair<int, int>, std::array<double, N>> values;
        std::array<double, N> sum{}, sx{}, sy{};
        std::size_t count = 0;
        while (std::optional<TriBernsteinItem<N>> item = it.next()) {
            ASSERT_LT(count, order.size());
            const Multi m = order[count++];
            EXPECT_EQ(item->cls, expected_class(m)) << m.i << "," << m.j << "," << m.k;
            double integral = 0.0;
            for (std::size_t k = 0; k < N; ++k) {
                const auto [la, lb, lc] = collapsed_barycentric(rule.x[k], rule.eta[k]);
                const double want = bernstein(m, la, lb, lc);
                expect_close(item->value[k], want, 1e-13, want, "value");
                // ∂X β_ijk = n (β_(i−1)jk − β_ij(k−1)), ∂Y β_ijk = n (β_i(j−1)k − β_ij(k−1)).
                const auto at = [&](int i, int j) { return i < 0 || j < 0 || i + j > n - 1 ? 0.0 : lower[{i, j}][k]; };
                const double a = at(m.i - 1, m.j), b = at(m.i, m.j - 1), c = m.k > 0 ? at(m.i, m.j) : 0.0;
                // Both recurrences carry terms of size β · n/(1 − t); the chain rule divides by 1 − x.
                const double scale = n * (a + b + c + want) / ((1.0 - rule.x[k]) * (1.0 - rule.eta[k]));
                expect_close(item->dx[k], n * (a - c), 1e-14, scale, "dx");
                expect_close(item->dy[k], n * (b - c), 1e-14, scale, "dy");
                sum[k] += item->value[k];
                sx[k] += item->dx[k];
                sy[k] += item->dy[k];
                integral += rule.w[k] * item->value[k];
            }
            if (n <= TypeParam::exact_degree) {
                EXPECT_NEAR(integral, 1.0 / ((n + 1) * (n + 2)), 1e-13);
            }
            values[{m.i, m.j}] = item->value;
        }
        EXPECT_EQ(count, order.size());
        for (std::size_t k = 0; k < N && n >= 1; ++k) {
            EXPECT_NEAR(sum[k], 1.0, 1e-14);
            EXPECT_NEAR(sx[k], 0.0, 1e-11 / (1.0 - rule.x[k]));
            EXPECT_NEAR(sy[k], 0.0, 1e-11 / (1.0 - rule.x[k]));
        }
        for (int again = 0; again < 3; ++again) EXPECT_FALSE(it.next().has_value());
        lower = std::move(values);
        if (n == 0) lower[{0, 0}].fill(1.0);
    }
}

// The class sequences written out for degrees 1 to 3, and the linear functions of degree 1.
TEST(TriBernstein, LowDegreeSequencesAndLinearFunctions) {
    const std::vector<std::vector<BasisClass>> classes = {{0, 1, 2}, {0, 3, 1, 4, 5, 2}, {0, 3, 3, 1, 4, 6, 5, 4, 5, 2}};
    for (int n = 1; n <= 3; ++n) {
        TriBernsteinIter<12> it(n, tri_rule<12>);
        std::vector<BasisClass> got;
        while (std::optional<TriBernsteinItem<12>> item = it.next()) got.push_back(item->cls);
        EXPECT_EQ(got, classes[n - 1]) << "degree " << n;
    }
    const auto [rx, ry] = reference_points(tri_rule<6>);
    TriBernsteinIter<6> it(1, tri_rule<6>);
    const double grads[3][2] = {{-1, -1}, {0, 1}, {1, 0}};
    for (int f = 0; f < 3; ++f) {
        std::optional<TriBernsteinItem<6>> item = it.next();
        ASSERT_TRUE(item.has_value());
        for (std::size_t k = 0; k < 6; ++k) {
            const double want[3] = {1.0 - rx[k] - ry[k], ry[k], rx[k]};
            EXPECT_NEAR(item->value[k], want[f], 1e-15);
            EXPECT_NEAR(item->dx[k], grads[f][0], 1e-14);
            EXPECT_NEAR(item->dy[k], grads[f][1], 1e-14);
        }
    }
}

// ---- Non-vertex gradients -----------------------------------------------------------------------

// The gradients of exactly the non-corner functions, with their sites and zero rots, in order.
TYPED_TEST(RuleBernstein, NonVertexGradientsFilterTheCorners) {
    constexpr std::size_t N = TypeParam::N;
    for (int n = 1; n <= MAX_DEGREE; ++n) {
        NonVertexIter<N> filter(n, tri_rule<N>);
        TriBernsteinIter<N> tri(n, tri_rule<N>);
        int count = 0;
        while (std::optional<NonVertexItem<N>> item = filter.next()) {
            std::optional<TriBernsteinItem<N>> want = tri.next();
            while (want && want->cls < 3) want = tri.next();
            ASSERT_TRUE(want.has_value());
            EXPECT_EQ(item->site, want->cls - 3);
            expect_identical(item->dx, want->dx, N);
            expect_identical(item->dy, want->dy, N);
            for (double r : item->rot) EXPECT_TRUE(r == 0.0 && !std::signbit(r));
            ++count;
        }
        EXPECT_EQ(count, (n + 1) * (n + 2) / 2 - 3) << "degree " << n;
        for (int again = 0; again < 3; ++again) EXPECT_FALSE(filter.next().has_value());
    }
}

TEST(NonVertex, DegreeTwoGradientsAndDegreeThreeSites) {
    const auto [rx, ry] = reference_points(tri_rule<16>);
    NonVertexIter<16> it(2, tri_rule<16>);
    for (int site = 0; site < 3; ++site) {
        std::optional<NonVertexItem<16>> item = it.next();
        ASSERT_TRUE(item.has_value());
        EXPECT_EQ(item->site, site);
        for (std::size_t k = 0; k < 16; ++k) {
            const double x = rx[k], y = ry[k];
            // Gradients of 2Y(1 − X − Y), 2X(1 − X − Y) and 2XY.
            const double want[3][2] = {{-2 * y, 2 * (1 - x - 2 * y)}, {2 * (1 - 2 * x - y), -2 * x}, {2 * y, 2 * x}};
            EXPECT_NEAR(item->dx[k], want[site][0], 1e-14);
            EXPECT_NEAR(item->dy[k], want[site][1], 1e-14);
        }
    }
    EXPECT_FALSE(it.next().has_value());
    NonVertexIter<16> three(3, tri_rule<16>);
    std::vector<std::int32_t> sites;
    while (std::optional<NonVertexItem<16>> item = three.next()) sites.push_back(item->site);
    EXPECT_EQ(sites, (std::vector<std::int32_t>{0, 0, 1, 3, 2, 1, 2}));
}

// ---- Over point lists ---------------------------------------------------------------------------

// At the rule's own points the list forms hand out the functions of the rule-point forms, in the same
// order with the same classes, to rounding.
TYPED_TEST(RuleBernstein, PointListFormsAgreeAtRulePoints) {
    constexpr std::size_t N = TypeParam::N;
    const TriRule<N>& rule = tri_rule<N>;
    const std::span<const double> s(rule.x), t(rule.eta);
    for (int n = 1; n <= MAX_DEGREE; ++n) {
        SCOPED_TRACE("degree " + std::to_string(n));
        BernsteinIter<N> seg(n, rule.x);
        BernsteinIter<> seg_values = BernsteinIter<>::over_points(n, s);
        BernsteinIter<> seg_deriv = BernsteinIter<>::over_points_deriv(n, s);
        while (std::optional<BernsteinItem<N>> want = seg.next()) {
            std::optional<BernsteinItem<>> v = seg_values.next_over_points(), d = seg_deriv.next_over_points_deriv();
            ASSERT_TRUE(v && d);
            EXPECT_EQ(v->cls, want->cls);
            EXPECT_EQ(d->cls, want->cls);
            ASSERT_EQ(v->value.cols, N);
            EXPECT_EQ(v->deriv.cols, 0u);
            for (std::size_t k = 0; k < N; ++k) {
                expect_close(v->value.data[k], want->value[k], 1e-14, 1.0, "segment value");
                expect_close(d->value.data[k], want->value[k], 1e-14, 1.0, "segment value (derivative form)");
                expect_close(d->deriv.data[k], want->deriv[k], 1e-13, 1.0 + std::fabs(want->deriv[k]), "segment derivative");
            }
        }
        EXPECT_FALSE(seg_values.next_over_points().has_value());
        EXPECT_FALSE(seg_deriv.next_over_points_deriv().has_value());

        TriBernsteinIter<N> tri(n, rule);
        CountedTriBernstein values = TriBernsteinIter<>::over_points(n, s, t);
        TriBernsteinIter<> derivs = TriBernsteinIter<>::over_points_deriv(n, s, t);
        NonVertexIter<> grads = NonVertexIter<>::over_points(n, s, t);
        while (std::optional<TriBernsteinItem<N>> want = tri.next()) {
            std::optional<TriBernsteinItem<>> v = values.tri.next_over_points(), d = derivs.next_over_points_deriv();
            ASSERT_TRUE(v && d);
            EXPECT_EQ(v->cls, want->cls);
            EXPECT_EQ(d->cls, want->cls);
            for (std::size_t k = 0; k < N; ++k) {
                const double scale = 1.0 + std::fabs(want->dx[k]) + std::fabs(want->dy[k]);
                expect_close(v->value.data[k], want->value[k], 1e-14, 1.0, "value");
                expect_close(d->value.data[k], want->value[k], 1e-14, 1.0, "value (derivative form)");
                expect_close(d->dx.data[k], want->dx[k], 1e-13, scale, "dx");
                expect_close(d->dy.data[k], want->dy[k], 1e-13, scale, "dy");
            }
            if (want->cls >= 3 && want->cls <= 6) {
                std::optional<NonVertexItem<>> g = grads.next_over_points();
                ASSERT_TRUE(g.has_value());
                EXPECT_EQ(g->site, want->cls - 3);
                for (std::size_t k = 0; k < N; ++k) EXPECT_EQ(g->dx.data[k], d->dx.data[k]);
            }
        }
        for (int again = 0; again < 3; ++again) {
            EXPECT_FALSE(values.tri.next_over_points().has_value());
            EXPECT_FALSE(derivs.next_over_points_deriv().has_value());
            EXPECT_FALSE(grads.next_over_points().has_value());
        }
    }
}

// Seven points (an odd count, so every row ends with a lone entry) against the closed forms.
TEST(PointListBernstein, OddLengthListsMatchClosedForms) {
    const std::vector<double> s = {0.05, 0.2, 0.31, 0.47, 0.6, 0.77, 0.9};
    const std::vector<double> t = {0.93, 0.12, 0.5, 0.66, 0.01, 0.38, 0.25};
    for (int n = 1; n <= MAX_DEGREE; ++n) {
        const std::vector<Multi> order = triangle_order(n);
        TriBernsteinIter<> it = TriBernsteinIter<>::over_points_deriv(n, s, t);
        std::size_t count = 0;
        while (std::optional<TriBernsteinItem<>> item = it.next_over_points_deriv()) {
            const Multi m = order.at(count++);
            EXPECT_EQ(item->cls, expected_class(m));
            for (std::size_t k = 0; k < s.size(); ++k) {
                const auto [l, y, x] = collapsed_barycentric(s[k], t[k]);
                const double c = multinomial(m.i, m.j, m.k);
                const auto term = [&](int di, int dj, int dk) {
                    return std::pow(x, m.i - di) * std::pow(y, m.j - dj) * std::pow(l, m.k - dk);
                };
                const double from_i = m.i > 0 ? m.i * term(1, 0, 0) : 0.0;
                const double from_j = m.j > 0 ? m.j * term(0, 1, 0) : 0.0;
                const double from_k = m.k > 0 ? m.k * term(0, 0, 1) : 0.0;
                const double dx = c * (from_i - from_k), dy = c * (from_j - from_k);
                const double scale = c * (from_i + from_j + from_k) / ((1.0 - s[k]) * (1.0 - t[k]));
                expect_close(item->value.data[k], bernstein(m, l, y, x), 1e-13, 1.0, "value");
                expect_close(item->dx.data[k], dx, 1e-13, scale, "dx");
                expect_close(item->dy.data[k], dy, 1e-13, scale, "dy");
            }
        }
        EXPECT_EQ(count, order.size());
    }
}

TEST(PointListBernstein, SegmentFormsAtTheirSmallestDegrees) {
    const std::vector<double> t = {0.25, 0.5, 0.875};
    for (int n : {0, -1, -5}) EXPECT_FALSE(BernsteinIter<>::over_points(n, t).next_over_points().has_value());

    BernsteinIter<> one = BernsteinIter<>::over_points(1, t);
    std::optional<BernsteinItem<>> first = one.next_over_points(), last = one.next_over_points();
    ASSERT_TRUE(first && last);
    EXPECT_EQ(first->cls, 0);
    EXPECT_EQ(last->cls, 2);
    for (std::size_t k = 0; k < t.size(); ++k) {
        EXPECT_EQ(first->value.data[k], 1.0 - t[k]);
        EXPECT_DOUBLE_EQ(last->value.data[k], t[k]);
    }
    EXPECT_FALSE(one.next_over_points().has_value());

    BernsteinIter<> constant = BernsteinIter<>::over_points_deriv(0, t);
    std::optional<BernsteinItem<>> c = constant.next_over_points_deriv();
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->cls, 0);
    for (std::size_t k = 0; k < t.size(); ++k) {
        EXPECT_EQ(c->value.data[k], 1.0);
        EXPECT_EQ(c->deriv.data[k], 0.0);
    }
    EXPECT_FALSE(constant.next_over_points_deriv().has_value());

    BernsteinIter<> linear = BernsteinIter<>::over_points_deriv(1, t);
    std::optional<BernsteinItem<>> a = linear.next_over_points_deriv(), b = linear.next_over_points_deriv();
    ASSERT_TRUE(a && b);
    for (std::size_t k = 0; k < t.size(); ++k) {
        EXPECT_EQ(a->value.data[k], 1.0 - t[k]);
        EXPECT_EQ(a->deriv.data[k], -1.0);
        EXPECT_DOUBLE_EQ(b->value.data[k], t[k]);
        EXPECT_DOUBLE_EQ(b->deriv.data[k], 1.0);
    }
}

// The counted values form numbers the functions as the displacement basis does.
TEST(PointListBernstein, CountersGiveDisplacementLocals) {
    const std::vector<double> s = {0.25}, t = {0.5};
    const std::vector<std::vector<std::int32_t>> locals = {{0, 1, 2}, {0, 3, 1, 4, 5, 2}, {0, 3, 4, 1, 5, -1, 7, 6, 8, 2}};
    for (int n = 1; n <= 3; ++n) {
        CountedTriBernstein it = TriBernsteinIter<>::over_points(n, s, t);
        std::vector<std::int32_t> got;
        std::vector<double> values;
        while (std::optional<TriBernsteinItem<>> item = it.tri.next_over_points()) {
            got.push_back(it.counters.take_class(item->cls));
            values.push_back(item->value.data[0]);
        }
        EXPECT_EQ(got, locals[n - 1]) << "degree " << n;
        if (n == 1) {  // X = 0.25, Y = 0.375
            ASSERT_EQ(values.size(), 3u);
            EXPECT_DOUBLE_EQ(values[0], 0.375);
            EXPECT_DOUBLE_EQ(values[1], 0.375);
            EXPECT_DOUBLE_EQ(values[2], 0.25);
        }
    }
}

// Empty lists still give the full sequence of classes, with rows of no columns.
TEST(PointListBernstein, EmptyListsGiveTheFullSequence) {
    const std::vector<double> none;
    for (int n = 1; n <= 4; ++n) {
        const std::vector<Multi> order = triangle_order(n);
        CountedTriBernstein values = TriBernsteinIter<>::over_points(n, none, none);
        TriBernsteinIter<> derivs = TriBernsteinIter<>::over_points_deriv(n, none, none);
        for (const Multi& m : order) {
            std::optional<TriBernsteinItem<>> v = values.tri.next_over_points(), d = derivs.next_over_points_deriv();
            ASSERT_TRUE(v && d);
            EXPECT_EQ(v->cls, expected_class(m));
            EXPECT_EQ(d->cls, expected_class(m));
            EXPECT_EQ(v->value.cols, 0u);
            EXPECT_EQ(d->dx.cols, 0u);
        }
        EXPECT_FALSE(values.tri.next_over_points().has_value());
        EXPECT_FALSE(derivs.next_over_points_deriv().has_value());
    }
}

TEST(PointListBernstein, RefusesMalformedInput) {
    const std::vector<double> s = {0.1, 0.2, 0.3}, t = {0.1, 0.2};
    expect_fatal([&] { (void)TriBernsteinIter<>::over_points(2, s, t); }, "point lists differ in length");
    expect_fatal([&] { (void)TriBernsteinIter<>::over_points_deriv(2, t, s); }, "point lists differ in length");

    // A term row too short for its value and derivative rows.
    BernsteinIter<> it = BernsteinIter<>::over_points_deriv(2, s);
    it.term.data.resize(4);
    expect_fatal([&] { (void)it.split_value_deriv(); }, "range end index 6 out of range for slice of length 4");
    it.term.data.resize(2);
    expect_fatal([&] { (void)it.split_value_deriv(); }, "range end index 3 out of range for slice of length 2");
}

}  // namespace
}  // namespace quandel
