// The flux basis: first-kind edge elements of index p. Checked against the mathematics of that space:
// unisolvence (positive Gram pivots), the span (every field of the space is reproduced, a field
// outside is not), the rot by integration by parts, the tangential traces on the edges, tangential
// continuity between two triangles, and agreement of the rule-point and point-list forms.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/disp.hpp"
#include "base/flux.hpp"
#include "arena_testing.hpp"
#include "basis_testing.hpp"
#include "lacc/dym.hpp"
#include "lacc/quad.hpp"

namespace quandel {
namespace {

using namespace test_support;

std::uint32_t edge_start(int p) { return static_cast<std::uint32_t>(3 * (p + 1)); }
std::int32_t inner_start(int p) { return -(1 + p * (p - 1) / 2); }
int item_count(int p) { return (p + 1) * (p + 3); }
// Local number of function k of edge e: k = 0 the Whitney function, k ≥ 1 an edge gradient.
std::int32_t edge_local(int p, int e, int k) { return 3 * (p + 1) + (p + 1) * e + k; }

template <std::size_t N>
std::vector<FluxItem<N>> rule_items(int p, const ElemMap& g) {
    FluxBasisIter<N> it(static_cast<std::uint32_t>(p), edge_start(p), inner_start(p), g.inv_det, g.map);
    std::vector<FluxItem<N>> items;
    while (std::optional<FluxItem<N>> item = it.next()) items.push_back(*item);
    for (int again = 0; again < 3; ++again) EXPECT_FALSE(it.next().has_value());
    return items;
}

std::vector<FluxItem<>> list_items(int p, std::span<const double> s, std::span<const double> t, const InvJacT& map) {
    FluxBasisIter<> it = FluxBasisIter<>::over_points(static_cast<std::uint32_t>(p), edge_start(p), inner_start(p), s, t, map);
    std::vector<FluxItem<>> items;
    while (std::optional<FluxItem<>> item = it.next_over_points()) items.push_back(std::move(*item));
    for (int again = 0; again < 3; ++again) EXPECT_FALSE(it.next_over_points().has_value());
    return items;
}

template <class K>
class FluxBasis : public ::testing::Test {};
TYPED_TEST_SUITE(FluxBasis, AllKinds);

// ---- Numbering ----------------------------------------------------------------------------------

// (p + 1)(p + 3) items, every local number of the kind once, and zero rots for the gradients.
TYPED_TEST(FluxBasis, NumbersEveryFunctionOnce) {
    constexpr int p = TypeParam::p;
    constexpr std::size_t N = TypeParam::N;
    for (const Triangle& t : TRIANGLES) {
        const std::vector<FluxItem<N>> items = rule_items<N>(p, t.map());
        ASSERT_EQ(static_cast<int>(items.size()), item_count(p)) << t.name;
        std::set<std::int32_t> seen, want;
        for (const FluxItem<N>& item : items) EXPECT_TRUE(seen.insert(item.local).second) << item.local;
        for (std::int32_t l = 3 * (p + 1); l < 6 * (p + 1); ++l) want.insert(l);
        for (std::int32_t l = inner_start(p); l >= -p * (3 * p + 1) / 2; --l) want.insert(l);
        EXPECT_EQ(seen, want) << t.name;
        // The gradient family follows the three Whitney functions and the low family.
        const int first_gradient = 3 + (p + 1) * (p + 2) / 2 - 1;
        for (int i = first_gradient; i < item_count(p); ++i)
            for (double r : items[i].rot) EXPECT_EQ(r, 0.0) << t.name << " item " << i;
    }
}

// The gradient family pairs with the displacement basis: flux function k ≥ 1 of edge e is the
// gradient of displacement function k − 1 of that edge, and interior gradient i (counted from the
// first after the low family, local −(p² + p + 1 + i)) that of interior displacement function −(1 + i).
// Both are mapped by the same operations, so the pairs agree bit for bit.
TYPED_TEST(FluxBasis, GradientsAreThoseOfTheDisplacementFunctions) {
    constexpr int p = TypeParam::p;
    constexpr std::size_t N = TypeParam::N;
    const ElemMap g = TRIANGLES[2].map();
    std::map<std::int32_t, DispItem<N>> disp;
    DispBasisIter<N> it(tri_rule<N>, p, g.map);
    while (std::optional<DispItem<N>> item = it.next()) disp.emplace(item->local, *item);
    const std::vector<FluxItem<N>> items = rule_items<N>(p, g);
    int pairs = 0;
    for (int i = 3 + (p + 1) * (p + 2) / 2 - 1; i < item_count(p); ++i) {
        const std::int32_t l = items[i].local;
        const std::int32_t partner = l >= 0 ? 3 + p * ((l - 3 * (p + 1)) / (p + 1)) + (l - 3 * (p + 1)) % (p + 1) - 1
                                            : -(1 + (-l - (p * p + p + 1)));
        ASSERT_EQ(disp.count(partner), 1u) << "local " << l;
        expect_identical(items[i].vx, disp.at(partner).gx, N);
        expect_identical(items[i].vy, disp.at(partner).gy, N);
        ++pairs;
    }
    EXPECT_EQ(pairs, (p + 2) * (p + 3) / 2 - 3);
}

TEST(FluxBasisSequence, LocalsOfTheFirstKinds) {
    const ElemMap g = TRIANGLES[2].map();
    const auto locals = [](const auto& items) {
        std::vector<std::int32_t> out;
        for (const auto& item : items) out.push_back(item.local);
        return out;
    };
    EXPECT_EQ(locals(rule_items<6>(0, g)), (std::vector<std::int32_t>{3, 4, 5}));
    EXPECT_EQ(locals(rule_items<12>(1, g)), (std::vector<std::int32_t>{6, 8, 10, -1, -2, 7, 9, 11}));
    EXPECT_EQ(locals(rule_items<16>(2, g)),
              (std::vector<std::int32_t>{9, 12, 15, -2, -3, -4, -5, -6, 10, 11, 13, -7, 16, 14, 17}));
    const std::vector<double> s = {0.25}, t = {0.5};
    EXPECT_EQ(locals(list_items(1, s, t, g.map)), (std::vector<std::int32_t>{6, 8, 10, -1, -2, 7, 9, 11}));
}

// Kind 0 is w_AB, w_AC, w_BC with rots −2/d, 2/d, −2/d; listing the corners counter-clockwise swaps
// the two components and flips the rot.
TEST(FluxBasisSequence, KindZeroIsTheWhitneyFunctions) {
    const double x = tri_rule<6>.x[0], y = tri_rule<6>.eta[0] * (1.0 - tri_rule<6>.x[0]);
    const double want[3][3] = {{y, 1.0 - x, -2.0}, {1.0 - y, x, 2.0}, {y, -x, -2.0}};
    EXPECT_NEAR(want[0][0], 0.10810301816807039, 1e-15);
    EXPECT_NEAR(want[0][1], 0.554051509084035, 1e-15);
    const std::vector<FluxItem<6>> reference = rule_items<6>(0, TRIANGLES[0].map());
    const std::vector<FluxItem<6>> reversed = rule_items<6>(0, TRIANGLES[1].map());
    for (int f = 0; f < 3; ++f) {
        EXPECT_DOUBLE_EQ(reference[f].vx[0], want[f][0]);
        EXPECT_DOUBLE_EQ(reference[f].vy[0], want[f][1]);
        EXPECT_EQ(reference[f].rot[0], want[f][2]);
        EXPECT_DOUBLE_EQ(reversed[f].vx[0], want[f][1]);
        EXPECT_DOUBLE_EQ(reversed[f].vy[0], want[f][0]);
        EXPECT_EQ(reversed[f].rot[0], -want[f][2]);
    }
    // The same at X = 0.25, Y = 0.375 over a point list.
    const std::vector<double> s = {0.25}, t = {0.5};
    const double at[3][2] = {{0.375, 0.75}, {0.625, 0.25}, {0.375, -0.25}};
    const std::vector<FluxItem<>> ref_list = list_items(0, s, t, TRIANGLES[0].map().map);
    const std::vector<FluxItem<>> rev_list = list_items(0, s, t, TRIANGLES[1].map().map);
    ASSERT_EQ(ref_list.size(), 3u);
    for (int f = 0; f < 3; ++f) {
        EXPECT_EQ(ref_list[f].local, 3 + f);
        EXPECT_DOUBLE_EQ(ref_list[f].vx.data[0], at[f][0]);
        EXPECT_DOUBLE_EQ(ref_list[f].vy.data[0], at[f][1]);
        EXPECT_DOUBLE_EQ(rev_list[f].vx.data[0], at[f][1]);
        EXPECT_DOUBLE_EQ(rev_list[f].vy.data[0], at[f][0]);
    }
}

// The reference corners listed counter-clockwise give d = −1 and the map (0, 1, 1, 0): every function
// of every kind keeps its local number, its two components swap and its rot changes sign, over rule
// points and over point lists alike.
TYPED_TEST(FluxBasis, ReversedCornersSwapTheComponentsAndNegateTheRots) {
    constexpr int p = TypeParam::p;
    constexpr std::size_t N = TypeParam::N;
    const ElemMap ref = TRIANGLES[0].map(), rev = TRIANGLES[1].map();
    const std::vector<FluxItem<N>> a = rule_items<N>(p, ref), b = rule_items<N>(p, rev);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(b[i].local, a[i].local);
        for (std::size_t k = 0; k < N; ++k) {
            EXPECT_EQ(b[i].vx[k], a[i].vy[k]) << "local " << a[i].local;
            EXPECT_EQ(b[i].vy[k], a[i].vx[k]) << "local " << a[i].local;
            EXPECT_EQ(b[i].rot[k], -a[i].rot[k]) << "local " << a[i].local;
        }
    }
    const std::vector<double> s = {0.25, 0.6, 0.05}, t = {0.5, 0.3, 0.9};
    const std::vector<FluxItem<>> la = list_items(p, s, t, ref.map), lb = list_items(p, s, t, rev.map);
    ASSERT_EQ(la.size(), lb.size());
    for (std::size_t i = 0; i < la.size(); ++i) {
        ASSERT_EQ(lb[i].local, la[i].local);
        EXPECT_EQ(lb[i].vx.data, la[i].vy.data) << "local " << la[i].local;
        EXPECT_EQ(lb[i].vy.data, la[i].vx.data) << "local " << la[i].local;
    }
}

TEST(FluxBasisSequence, DegenerateTriangleGivesNonFiniteValuesWithoutError) {
    const ElemMap g = InvJacT::from_corners(0.0, 0.0, 1.0, 1.0, 2.0, 2.0);
    const std::vector<FluxItem<16>> items = rule_items<16>(2, g);
    ASSERT_EQ(static_cast<int>(items.size()), item_count(2));
    for (double r : items.back().rot) EXPECT_TRUE(std::isnan(r));  // a gradient: 0 · ∞
    for (double r : items.front().rot) EXPECT_FALSE(std::isfinite(r));
}

// ---- The space ----------------------------------------------------------------------------------

// The Gram matrix |d| Σ w v_i · v_j of the basis (exact: the rule integrates degree 2p + 2).
template <std::size_t N>
DenseMat gram(const std::vector<FluxItem<N>>& items, const ElemMap& g) {
    const std::size_t m = items.size();
    DenseMat gm(m, m);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < m; ++j) {
            double sum = 0.0;
            for (std::size_t k = 0; k < N; ++k)
                sum += tri_rule<N>.w[k] * (items[i].vx[k] * items[j].vx[k] + items[i].vy[k] * items[j].vy[k]);
            gm(i, j) = g.abs_det * sum;
        }
    return gm;
}

// A vector field given by its values at physical points.
using Field = std::function<std::array<double, 2>(double, double)>;

double power(double v, int e) { return e == 0 ? 1.0 : std::pow(v, e); }

// The fields that span the first-kind space of index p: P_p², the gradients of P_(p+1), and
// (−y, x) · m for monomials m of degree p.
std::vector<std::pair<std::string, Field>> space_fields(int p) {
    std::vector<std::pair<std::string, Field>> out;
    for (int a = 0; a <= p; ++a)
        for (int b = 0; a + b <= p; ++b) {
            const std::string m = "x^" + std::to_string(a) + " y^" + std::to_string(b);
            out.push_back({"(" + m + ", 0)", [=](double x, double y) { return std::array<double, 2>{power(x, a) * power(y, b), 0.0}; }});
            out.push_back({"(0, " + m + ")", [=](double x, double y) { return std::array<double, 2>{0.0, power(x, a) * power(y, b)}; }});
        }
    for (int a = 0; a <= p + 1; ++a) {
        const int b = p + 1 - a;
        out.push_back({"grad x^" + std::to_string(a) + " y^" + std::to_string(b), [=](double x, double y) {
                           return std::array<double, 2>{a * power(x, a - 1) * power(y, b), b * power(x, a) * power(y, b - 1)};
                       }});
    }
    for (int a = 0; a <= p; ++a) {
        const int b = p - a;
        out.push_back({"(-y, x) x^" + std::to_string(a) + " y^" + std::to_string(b), [=](double x, double y) {
                           const double m = power(x, a) * power(y, b);
                           return std::array<double, 2>{-y * m, x * m};
                       }});
    }
    return out;
}

// The L2 projection of `field` onto the basis; returns the residual relative to the field's norm.
template <std::size_t N>
double projection_residual(const std::vector<FluxItem<N>>& items, const DenseMat& factor, const ElemMap& g,
                           const RulePoints<N>& phys, const Field& field) {
    const std::size_t m = items.size();
    std::array<std::array<double, N>, 2> f;
    for (std::size_t k = 0; k < N; ++k) {
        const std::array<double, 2> v = field(phys.px[k], phys.py[k]);
        f[0][k] = v[0];
        f[1][k] = v[1];
    }
    DenseMat c(m, 1);
    for (std::size_t i = 0; i < m; ++i) {
        double sum = 0.0;
        for (std::size_t k = 0; k < N; ++k) sum += tri_rule<N>.w[k] * (items[i].vx[k] * f[0][k] + items[i].vy[k] * f[1][k]);
        c(i, 0) = g.abs_det * sum;
    }
    factor.cholesky_solve(c);
    double residual = 0.0, norm = 0.0;
    for (std::size_t k = 0; k < N; ++k) {
        double rx = f[0][k], ry = f[1][k];
        for (std::size_t i = 0; i < m; ++i) {
            rx -= c(i, 0) * items[i].vx[k];
            ry -= c(i, 0) * items[i].vy[k];
        }
        residual += tri_rule<N>.w[k] * (rx * rx + ry * ry);
        norm += tri_rule<N>.w[k] * (f[0][k] * f[0][k] + f[1][k] * f[1][k]);
    }
    return std::sqrt(residual / norm);
}

// Unisolvence (the Gram matrix factors with positive pivots) and the span: every field of the
// first-kind space is reproduced to round-off, (x^(p+1), 0), outside it, is not.
TYPED_TEST(FluxBasis, SpansTheFirstKindSpace) {
    constexpr int p = TypeParam::p;
    constexpr std::size_t N = TypeParam::N;
    for (const Triangle& t : TRIANGLES) {
        SCOPED_TRACE(t.name);
        const ElemMap g = t.map();
        const std::vector<FluxItem<N>> items = rule_items<N>(p, g);
        DenseMat factor = gram(items, g);
        factor.cholesky();
        for (std::size_t i = 0; i < items.size(); ++i) {
            EXPECT_TRUE(std::isfinite(factor(i, i)) && factor(i, i) > 0.0) << "pivot " << i << ": " << factor(i, i);
        }
        const RulePoints<N> phys = tri_rule_points<N>(t.corners());
        for (const auto& [name, field] : space_fields(p))
            EXPECT_LT(projection_residual(items, factor, g, phys, field), 1e-9) << name;
        const Field outside = [](double x, double) { return std::array<double, 2>{power(x, p + 1), 0.0}; };
        EXPECT_GT(projection_residual(items, factor, g, phys, outside), 1e-6);
    }
}

// ∫ rot v · φ = ∫ (vx ∂φ/∂y − vy ∂φ/∂x) for the bubble φ = λA λB λC · {1, x, y}, which vanishes on
// the boundary; both sides are exact on the rule (degree p + 4). Pins the sign and the 1/d of every rot.
TYPED_TEST(FluxBasis, RotIntegratesByPartsAgainstBubbles) {
    constexpr int p = TypeParam::p;
    constexpr std::size_t N = TypeParam::N;
    for (const Triangle& t : TRIANGLES) {
        SCOPED_TRACE(t.name);
        const ElemMap g = t.map();
        const std::vector<FluxItem<N>> items = rule_items<N>(p, g);
        const RulePoints<N> phys = tri_rule_points<N>(t.corners());
        // Gradients of the barycentric coordinates, from differences of the corners' barycentrics.
        const std::array<double, 3> l0 = t.barycentric({0.0, 0.0}), lx = t.barycentric({1.0, 0.0}),
                                    ly = t.barycentric({0.0, 1.0});
        for (int factor = 0; factor < 3; ++factor) {
            for (const FluxItem<N>& item : items) {
                double lhs = 0.0, rhs = 0.0, scale = 0.0;
                for (std::size_t k = 0; k < N; ++k) {
                    const double x = phys.px[k], y = phys.py[k];
                    const std::array<double, 3> l = t.barycentric({x, y});
                    const double bubble = l[0] * l[1] * l[2];
                    double bx = 0.0, by = 0.0;
                    for (int c = 0; c < 3; ++c) {
                        const double others = l[(c + 1) % 3] * l[(c + 2) % 3];
                        bx += (lx[c] - l0[c]) * others;
                        by += (ly[c] - l0[c]) * others;
                    }
                    const double gv = factor == 0 ? 1.0 : factor == 1 ? x : y;
                    const double phi = bubble * gv;
                    const double phi_x = bx * gv + (factor == 1 ? bubble : 0.0);
                    const double phi_y = by * gv + (factor == 2 ? bubble : 0.0);
                    const double w = tri_rule<N>.w[k];
                    lhs += w * item.rot[k] * phi;
                    rhs += w * (item.vx[k] * phi_y - item.vy[k] * phi_x);
                    scale += w * (std::fabs(item.rot[k] * phi) + std::fabs(item.vx[k] * phi_y) + std::fabs(item.vy[k] * phi_x));
                }
                EXPECT_NEAR(lhs, rhs, 1e-12 * scale) << "local " << item.local << ", factor " << factor;
            }
        }
    }
}

// ---- Traces on the edges ------------------------------------------------------------------------

// Collapsed coordinates of the point a fraction u along edge e from its first-named corner. Edge
// (B, C) is eta = 1, where the ratio t/(1 − t) is infinite, so it is sampled just inside.
constexpr double NEAR_ONE = 1.0 - 0x1p-40;
std::array<double, 2> edge_point(int e, double u) {
    if (e == 0) return {0.0, u};
    if (e == 1) return {u, 0.0};
    return {u, NEAR_ONE};
}

struct EdgeTraces {
    std::vector<std::int32_t> locals;
    std::vector<std::vector<double>> trace;  // v · (E − S) at the edge rule's nodes, per item
};

// The tangential components along edge e of triangle t, at the 20-point Gauss–Legendre nodes.
EdgeTraces edge_traces(const Triangle& t, int p, int e) {
    const Point corners[3] = {t.a, t.b, t.c};
    const int ends[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    const Point s0 = corners[ends[e][0]], s1 = corners[ends[e][1]];
    std::vector<double> s, u;
    for (double node : edge_rule<20>.t) {
        const std::array<double, 2> st = edge_point(e, node);
        s.push_back(st[0]);
        u.push_back(st[1]);
    }
    const ElemMap g = t.map();
    EdgeTraces out;
    for (const FluxItem<>& item : list_items(p, s, u, g.map)) {
        out.locals.push_back(item.local);
        std::vector<double> tr(s.size());
        for (std::size_t k = 0; k < s.size(); ++k)
            tr[k] = item.vx.data[k] * (s1.x - s0.x) + item.vy.data[k] * (s1.y - s0.y);
        out.trace.push_back(std::move(tr));
    }
    return out;
}

// w_SE has tangential component 1 along its own edge and 0 along the others; an edge gradient has
// one only along its own edge, with zero mean there (a gradient of a function vanishing at both
// ends); low family and interior gradients have none. On each edge the p + 1 own traces are
// independent (their Gram matrix factors with positive pivots).
TYPED_TEST(FluxBasis, TangentialTracesOnTheEdges) {
    constexpr int p = TypeParam::p;
    for (const Triangle& t : TRIANGLES) {
        for (int e = 0; e < 3; ++e) {
            SCOPED_TRACE(std::string(t.name) + ", edge " + std::to_string(e));
            const double tol = e == 2 ? 1e-9 : 1e-12;  // edge (B, C) is sampled 2^-40 inside
            const EdgeTraces tr = edge_traces(t, p, e);
            ASSERT_EQ(static_cast<int>(tr.locals.size()), item_count(p));
            std::vector<const std::vector<double>*> own(p + 1, nullptr);
            for (std::size_t i = 0; i < tr.locals.size(); ++i) {
                const std::int32_t l = tr.locals[i];
                const int edge = l >= 3 * (p + 1) ? (l - 3 * (p + 1)) / (p + 1) : -1;
                const int k = l >= 3 * (p + 1) ? (l - 3 * (p + 1)) % (p + 1) : -1;
                double mean = 0.0;
                for (std::size_t q = 0; q < tr.trace[i].size(); ++q) {
                    const double v = tr.trace[i][q];
                    mean += edge_rule<20>.w[q] * v;
                    if (edge == e && k == 0) {
                        EXPECT_NEAR(v, 1.0, tol) << "local " << l;
                    } else if (edge != e) {
                        EXPECT_NEAR(v, 0.0, tol) << "local " << l;
                    }
                }
                if (edge == e) {
                    EXPECT_NEAR(mean, k == 0 ? 1.0 : 0.0, tol) << "local " << l;
                    own[k] = &tr.trace[i];
                }
            }
            DenseMat edge_gram(p + 1, p + 1);
            for (int i = 0; i <= p; ++i)
                for (int j = 0; j <= p; ++j)
                    for (std::size_t q = 0; q < 20; ++q) edge_gram(i, j) += edge_rule<20>.w[q] * (*own[i])[q] * (*own[j])[q];
            edge_gram.cholesky();
            for (int i = 0; i <= p; ++i) EXPECT_GT(edge_gram(i, i), 1e-6) << "pivot " << i;
        }
    }
}

// Two triangles sharing an edge, each listing its corners in ascending vertex order, see the edge
// from the same first vertex and give the same tangential components along it, function by function.
TYPED_TEST(FluxBasis, TangentialComponentIsContinuousAcrossASharedEdge) {
    constexpr int p = TypeParam::p;
    const Point v[5] = {{0.0, 0.0}, {1.1, 0.2}, {0.4, 0.9}, {-0.5, 0.6}, {1.3, 1.0}};
    struct Case {
        int first[3], first_edge, second[3], second_edge;
    };
    // Edge (0, 2) is (A, C) of the first and (A, B) of the second; edge (1, 2) is (B, C), then (A, B).
    const Case cases[] = {{{0, 1, 2}, 1, {0, 2, 3}, 0}, {{0, 1, 2}, 2, {1, 2, 4}, 0}};
    for (const Case& c : cases) {
        const Triangle one{"first", v[c.first[0]], v[c.first[1]], v[c.first[2]]};
        const Triangle two{"second", v[c.second[0]], v[c.second[1]], v[c.second[2]]};
        const EdgeTraces a = edge_traces(one, p, c.first_edge), b = edge_traces(two, p, c.second_edge);
        const double tol = c.first_edge == 2 ? 1e-9 : 1e-12;
        for (int k = 0; k <= p; ++k) {
            const auto find = [](const EdgeTraces& tr, std::int32_t l) {
                for (std::size_t i = 0; i < tr.locals.size(); ++i)
                    if (tr.locals[i] == l) return &tr.trace[i];
                return static_cast<const std::vector<double>*>(nullptr);
            };
            const std::vector<double>* ta = find(a, edge_local(p, c.first_edge, k));
            const std::vector<double>* tb = find(b, edge_local(p, c.second_edge, k));
            ASSERT_TRUE(ta && tb);
            double size = 0.0;
            for (double x : *ta) size = std::max(size, std::fabs(x));
            for (std::size_t q = 0; q < ta->size(); ++q)
                EXPECT_NEAR((*ta)[q], (*tb)[q], tol * (1.0 + size)) << "edge function " << k << ", node " << q;
        }
    }
}

// ---- Rule points and point lists ----------------------------------------------------------------

TYPED_TEST(FluxBasis, PointListFormAgreesAtRulePoints) {
    constexpr int p = TypeParam::p;
    constexpr std::size_t N = TypeParam::N;
    for (const Triangle& t : TRIANGLES) {
        const ElemMap g = t.map();
        const std::vector<FluxItem<N>> rule = rule_items<N>(p, g);
        const std::vector<FluxItem<>> list = list_items(p, tri_rule<N>.x, tri_rule<N>.eta, g.map);
        ASSERT_EQ(rule.size(), list.size()) << t.name;
        for (std::size_t i = 0; i < rule.size(); ++i) {
            EXPECT_EQ(list[i].local, rule[i].local) << t.name;
            for (std::size_t k = 0; k < N; ++k) {
                const double scale = 1.0 + std::fabs(rule[i].vx[k]) + std::fabs(rule[i].vy[k]);
                EXPECT_NEAR(list[i].vx.data[k], rule[i].vx[k], 1e-13 * scale) << t.name << " local " << rule[i].local;
                EXPECT_NEAR(list[i].vy.data[k], rule[i].vy[k], 1e-13 * scale) << t.name << " local " << rule[i].local;
            }
        }
    }
}

TEST(FluxBasisPointLists, EmptyListsAndUnequalLengths) {
    const ElemMap g = TRIANGLES[0].map();
    const std::vector<double> none;
    for (int p = 0; p <= 3; ++p) {
        const std::vector<FluxItem<>> items = list_items(p, none, none, g.map);
        ASSERT_EQ(static_cast<int>(items.size()), item_count(p));
        for (const FluxItem<>& item : items) EXPECT_EQ(item.vx.cols, 0u);
    }
    const std::vector<double> s = {0.1, 0.2}, t = {0.3};
    expect_fatal([&] { (void)FluxBasisIter<>::over_points(1, 6, -1, s, t, g.map); }, "point lists differ in length");
}

}  // namespace
}  // namespace quandel
