#include "lacc/delaunay.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "lacc/fatal.hpp"

namespace quandel {

namespace {

// ---------------------------------------------------------------------------------------------
// Error-free transformations. They are exact only because no multiply-add is contracted.

// Error bounds of the orientation filters, from e = 2^-51 (more conservative than the unit roundoff
// 2^-53 needs; the sign stays exact).
constexpr double kEps = 0x1p-51;
constexpr double kBoundA = (3.0 + 16.0 * kEps) * kEps;
constexpr double kBoundB = (2.0 + 12.0 * kEps) * kEps;
constexpr double kBoundC = (9.0 + 64.0 * kEps) * kEps * kEps;
constexpr double kResultBound = (3.0 + 8.0 * kEps) * kEps;
constexpr double kSplitter = 134217729.0;  // 2^27 + 1
static_assert(kBoundA == 1.332267629550191e-15 && kBoundB == 8.881784197001276e-16);
static_assert(kBoundC == 1.774937036747282e-30 && kResultBound == 1.3322676295501894e-15);

// hi + lo, exactly, with |lo| at most half an ulp of hi.
struct TwoTerms {
    double hi;
    double lo;
};

inline TwoTerms two_sum(double a, double b) {
    const double x = a + b;
    const double b_virtual = x - a;
    const double a_virtual = x - b_virtual;
    return {x, (a - a_virtual) + (b - b_virtual)};
}

// Requires |a| >= |b| (or a zero).
inline TwoTerms fast_two_sum(double a, double b) {
    const double x = a + b;
    return {x, b - (x - a)};
}

// The rounding error of x = a - b.
inline double two_diff_tail(double a, double b, double x) {
    const double b_virtual = a - x;
    const double a_virtual = x + b_virtual;
    return (a - a_virtual) + (b_virtual - b);
}

inline TwoTerms two_diff(double a, double b) {
    const double x = a - b;
    return {x, two_diff_tail(a, b, x)};
}

// a = hi + lo with both halves of at most 26 significant bits.
inline TwoTerms split(double a) {
    const double c = kSplitter * a;
    const double hi = c - (c - a);
    return {hi, a - hi};
}

inline TwoTerms two_product(double a, double b) {
    const double x = a * b;
    const TwoTerms as = split(a);
    const TwoTerms bs = split(b);
    const double err1 = x - as.hi * bs.hi;
    const double err2 = err1 - as.lo * bs.hi;
    const double err3 = err2 - as.hi * bs.lo;
    return {x, as.lo * bs.lo - err3};
}

// a * b - c * d exactly, as a four-term expansion, smallest term first.
inline std::array<double, 4> product_diff(double a, double b, double c, double d) {
    const TwoTerms ab = two_product(a, b);
    const TwoTerms cd = two_product(c, d);
    // (ab.hi + ab.lo) - cd.lo, then minus cd.hi.
    const TwoTerms low = two_diff(ab.lo, cd.lo);
    const TwoTerms mid = two_sum(ab.hi, low.hi);
    const TwoTerms high_low = two_diff(mid.lo, cd.hi);
    const TwoTerms high = two_sum(mid.hi, high_low.hi);
    return {low.lo, high_low.lo, high.lo, high.hi};
}

// Stages B to D of the orientation test, for the cases stage A could not decide.
[[gnu::noinline]] double orient2d_adapt(PlanePoint a, PlanePoint b, PlanePoint c, double detsum) {
    const double acx = a.x - c.x;
    const double bcx = b.x - c.x;
    const double acy = a.y - c.y;
    const double bcy = b.y - c.y;

    const std::array<double, 4> lead = product_diff(acx, bcy, acy, bcx);
    double det = lead[0] + lead[1] + lead[2] + lead[3];
    double errbound = kBoundB * detsum;
    if (det >= errbound || -det >= errbound) return det;

    const double acxtail = two_diff_tail(a.x, c.x, acx);
    const double bcxtail = two_diff_tail(b.x, c.x, bcx);
    const double acytail = two_diff_tail(a.y, c.y, acy);
    const double bcytail = two_diff_tail(b.y, c.y, bcy);
    if (acxtail == 0.0 && acytail == 0.0 && bcxtail == 0.0 && bcytail == 0.0) return det;

    errbound = kBoundC * detsum + kResultBound * std::abs(det);
    det += (acx * bcytail + bcy * acxtail) - (acy * bcxtail + bcx * acytail);
    if (det >= errbound || -det >= errbound) return det;

    std::array<double, 8> c1;
    const std::size_t c1_len =
        fast_expansion_sum_zeroelim(lead, product_diff(acxtail, bcy, acytail, bcx), c1);
    std::array<double, 12> c2;
    const std::size_t c2_len = fast_expansion_sum_zeroelim(
        std::span<const double>(c1).first(c1_len), product_diff(acx, bcytail, acy, bcxtail), c2);
    std::array<double, 16> d;
    const std::size_t d_len = fast_expansion_sum_zeroelim(
        std::span<const double>(c2).first(c2_len), product_diff(acxtail, bcytail, acytail, bcxtail), d);
    return d[d_len - 1];
}

// Reads the terms of an expansion in order, never past its end.
struct TermCursor {
    std::span<const double> terms;
    std::size_t pos = 0;

    bool more() const { return pos < terms.size(); }
    double now() const {
        check_index(terms.size(), pos);
        return terms[pos];
    }
    double pop() {
        const double t = now();
        ++pos;
        return t;
    }
};

// ---------------------------------------------------------------------------------------------
// Sweep helpers.

const char* const kNanText = "called `Option::unwrap()` on a `None` value";

// Indexing with the bounds check, so that a corrupt walk fails cleanly instead of reading memory.
template <class List>
decltype(auto) at(List& list, std::uint64_t i) {
    check_index(list.size(), i);
    return list[i];
}

inline PlanePoint sub(PlanePoint a, PlanePoint b) { return {a.x - b.x, a.y - b.y}; }
inline double norm2(PlanePoint v) { return v.x * v.x + v.y * v.y; }
inline double squared_distance(PlanePoint a, PlanePoint b) { return norm2(sub(a, b)); }

// a * b + c as a list length, failing with "capacity overflow" where the bytes of T would not fit.
template <class T>
std::size_t checked_len(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    const std::uint64_t len = size_add(size_mul(a, b), c);
    if (len > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(T))
        fatal("capacity overflow");
    return len;
}

// A point id with a sort key.
struct Keyed {
    std::uint64_t id;
    double key;
};

// Unstable ascending sort by key; a NaN key cannot be ordered and is fatal. (Any list of two or more
// entries compares each of them, so the scan up front fails exactly where a comparison would.)
void sort_by_key(std::vector<Keyed>& list) {
    if (list.size() >= 2)
        for (const Keyed& k : list)
            if (std::isnan(k.key)) fatal(kNanText);
    std::sort(list.begin(), list.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
}

// The point nearest to `from` at a positive finite distance, the lowest id among ties; EMPTY if none.
std::uint64_t nearest_point(std::span<const PlanePoint> points, PlanePoint from) {
    std::uint64_t best = EMPTY;
    double best_d2 = std::numeric_limits<double>::infinity();
    for (std::uint64_t i = 0; i < points.size(); ++i) {
        const double d2 = squared_distance(from, points[i]);
        if (d2 > 0.0 && d2 < best_d2) {
            best = i;
            best_d2 = d2;
        }
    }
    return best;
}

// The point other than i0, i1 that makes the smallest finite circumcircle with them; EMPTY if none.
std::uint64_t smallest_circle_point(std::span<const PlanePoint> points, std::uint64_t i0, std::uint64_t i1) {
    std::uint64_t best = EMPTY;
    double best_r2 = std::numeric_limits<double>::infinity();
    for (std::uint64_t i = 0; i < points.size(); ++i) {
        if (i == i0 || i == i1) continue;
        const double r2 = circumradius2(points[i0], points[i1], points[i]);
        if (r2 < best_r2) {
            best = i;
            best_r2 = r2;
        }
    }
    return best;
}

// Without a seed triangle (fewer than three distinct points, or all on one line): no triangles, and
// the hull lists the distinct positions along the line.
Triangulation collinear_hull(std::span<const PlanePoint> points) {
    Triangulation out;
    if (points.empty()) return out;
    std::vector<Keyed> keys(points.size());
    for (std::uint64_t i = 0; i < points.size(); ++i) {
        double key = points[i].x - points[0].x;
        if (key == 0.0) key = points[i].y - points[0].y;
        keys[i] = {i, key};
    }
    sort_by_key(keys);
    double last = -std::numeric_limits<double>::infinity();
    for (const Keyed& k : keys) {
        if (k.key > last) {
            out.hull.push_back(k.id);
            last = k.key;
        }
    }
    return out;
}

inline std::uint64_t saturating_u64(double v) {
    if (!(v >= 0.0)) return 0;  // negative or NaN
    if (v >= 0x1p64) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Predicates and geometry.

double orient2d(PlanePoint a, PlanePoint b, PlanePoint c) {
    const double detleft = (a.x - c.x) * (b.y - c.y);
    const double detright = (a.y - c.y) * (b.x - c.x);
    const double det = detleft - detright;
    double detsum;
    if (detleft > 0.0) {
        if (detright <= 0.0) return det;
        detsum = detleft + detright;
    } else if (detleft < 0.0) {
        if (detright >= 0.0) return det;
        detsum = -detleft - detright;
    } else {
        return det;  // zero or NaN
    }
    const double errbound = kBoundA * detsum;
    if (det >= errbound || -det >= errbound) return det;
    return orient2d_adapt(a, b, c, detsum);
}

std::size_t fast_expansion_sum_zeroelim(std::span<const double> e, const std::array<double, 4>& f,
                                        std::span<double> h) {
    TermCursor ec{e};
    TermCursor fc{f};
    std::size_t len = 0;
    const auto append = [&](double term) {
        check_index(h.size(), len);
        h[len++] = term;
    };
    // Takes the term of smaller magnitude, from e on a tie.
    const auto pop_smaller = [&] {
        const double en = ec.now();
        const double fn = fc.now();
        return (fn > en) == (fn > -en) ? ec.pop() : fc.pop();
    };

    double q = pop_smaller();
    if (ec.more() && fc.more()) {
        const TwoTerms s = fast_two_sum(pop_smaller(), q);
        q = s.hi;
        if (s.lo != 0.0) append(s.lo);
        while (ec.more() && fc.more()) {
            const TwoTerms t = two_sum(q, pop_smaller());
            q = t.hi;
            if (t.lo != 0.0) append(t.lo);
        }
    }
    for (TermCursor* rest : {&ec, &fc}) {
        while (rest->more()) {
            const TwoTerms t = two_sum(q, rest->pop());
            q = t.hi;
            if (t.lo != 0.0) append(t.lo);
        }
    }
    if (q != 0.0 || len == 0) append(q);
    return len;
}

namespace {

// The circumcentre of p0, p1, p2 as an offset from p0.
PlanePoint circumcenter_offset(PlanePoint p0, PlanePoint p1, PlanePoint p2) {
    const PlanePoint d = sub(p1, p0);
    const PlanePoint e = sub(p2, p0);
    const double bl = norm2(d);
    const double cl = norm2(e);
    const double scale = 0.5 / (d.x * e.y - d.y * e.x);
    return {(e.y * bl - d.y * cl) * scale, (d.x * cl - e.x * bl) * scale};
}

}  // namespace

double circumradius2(PlanePoint p0, PlanePoint p1, PlanePoint p) {
    const PlanePoint r = circumcenter_offset(p0, p1, p);
    return r.x * r.x + r.y * r.y;
}

PlanePoint circumcenter(PlanePoint p0, PlanePoint p1, PlanePoint p2) {
    const PlanePoint r = circumcenter_offset(p0, p1, p2);
    return {p0.x + r.x, p0.y + r.y};
}

bool in_circle(PlanePoint p0, PlanePoint pr, PlanePoint pl, PlanePoint p1) {
    const PlanePoint d = sub(p0, p1);
    const PlanePoint e = sub(pr, p1);
    const PlanePoint f = sub(pl, p1);
    const double ap = norm2(d);
    const double bp = norm2(e);
    const double cp = norm2(f);
    const double det =
        (d.x * (e.y * cp - f.y * bp) - d.y * (e.x * cp - f.x * bp)) + ap * (e.x * f.y - e.y * f.x);
    return det < 0.0;  // p0, pr, pl turn clockwise
}

std::uint64_t Hull::hash_key(PlanePoint p) const {
    const std::uint64_t len = hash.size();
    if (len == 0) fatal("attempt to calculate the remainder with a divisor of zero");
    const PlanePoint d = sub(p, center);
    const double q = d.x / (std::abs(d.x) + std::abs(d.y));
    const double angle = d.y > 0.0 ? 3.0 - q : 1.0 + q;  // pseudo-angle in [0, 4)
    return saturating_u64(std::floor((angle * 0.25) * static_cast<double>(len))) % len;
}

// ---------------------------------------------------------------------------------------------
// Triangulation.

std::uint64_t Triangulation::add_triangle(std::uint64_t i0, std::uint64_t i1, std::uint64_t i2,
                                          std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    const std::uint64_t t = triangles.size();
    for (std::uint64_t i : {i0, i1, i2}) triangles.push_back(i);
    for (std::uint64_t h : {a, b, c}) halfedges.push_back(h);
    if (a != EMPTY) at(halfedges, a) = t;
    if (b != EMPTY) at(halfedges, b) = t + 1;
    if (c != EMPTY) at(halfedges, c) = t + 2;
    return t;
}

// A flip exposes two edges; the first is legalized (with everything its flips expose) before the
// second, as a depth-first walk kept on an explicit stack so that deep cascades cannot exhaust a
// worker's call stack. The result belongs to the edge that ends the walk, the last at the first level.
std::uint64_t Triangulation::legalize(std::uint64_t a, std::span<const PlanePoint> points, Hull& hull) {
    std::vector<std::uint64_t>& pending = hull.pending;
    pending.clear();
    for (;;) {
        const std::uint64_t b = at(halfedges, a);
        const std::uint64_t ar = prev_halfedge(a);
        if (b != EMPTY) {
            const std::uint64_t al = next_halfedge(a);
            const std::uint64_t bl = prev_halfedge(b);
            const std::uint64_t p0 = at(triangles, ar);
            const std::uint64_t pr = at(triangles, a);
            const std::uint64_t pl = at(triangles, al);
            const std::uint64_t p1 = at(triangles, bl);
            if (in_circle(at(points, p0), at(points, pr), at(points, pl), at(points, p1))) {
                at(triangles, a) = p1;
                at(triangles, b) = p0;
                const std::uint64_t hbl = at(halfedges, bl);
                const std::uint64_t har = at(halfedges, ar);
                if (hbl == EMPTY) {
                    // bl was a hull edge; its hull point now owns a instead.
                    std::uint64_t v = hull.start;
                    do {
                        if (at(hull.tri, v) == bl) {
                            hull.tri[v] = a;
                            break;
                        }
                        v = at(hull.prev, v);
                    } while (v != hull.start);
                }
                at(halfedges, a) = hbl;
                at(halfedges, b) = har;
                at(halfedges, ar) = bl;
                if (hbl != EMPTY) at(halfedges, hbl) = a;
                if (har != EMPTY) at(halfedges, har) = b;
                at(halfedges, bl) = ar;
                pending.push_back(next_halfedge(b));
                continue;  // a again, now opposite the flipped edge's far side
            }
        }
        if (pending.empty()) return ar;
        a = pending.back();
        pending.pop_back();
    }
}

namespace {

// The sweep proper, over points listed in order of their distance from `center`, the circumcentre
// of the seed triangle `seeds` (clockwise). Ids are positions in that order: the recently added
// points, which most flips touch, then lie close together in memory.
Triangulation sweep(std::span<const PlanePoint> points, const std::array<std::uint64_t, 3>& seeds, PlanePoint center) {
    const std::uint64_t n = points.size();
    const auto [i0, i1, i2] = seeds;
    Triangulation out;
    const std::size_t max_len = checked_len<std::uint64_t>(n - 3, 6, 3);  // 3(2n - 5)
    out.triangles.reserve(max_len);
    out.halfedges.reserve(max_len);
    out.add_triangle(i0, i1, i2, EMPTY, EMPTY, EMPTY);

    Hull hull;
    hull.center = center;
    hull.prev.assign(n, 0);
    hull.next.assign(n, 0);
    hull.tri.assign(n, 0);
    hull.hash.assign(static_cast<std::uint64_t>(std::sqrt(static_cast<double>(n))), EMPTY);
    std::vector<std::uint64_t>& prev = hull.prev;
    std::vector<std::uint64_t>& next = hull.next;
    std::vector<std::uint64_t>& tri = hull.tri;

    next[i0] = i1;
    prev[i2] = i1;
    next[i1] = i2;
    prev[i0] = i2;
    next[i2] = i0;
    prev[i1] = i0;
    tri[i0] = 0;
    tri[i1] = 1;
    tri[i2] = 2;
    hull.start = i0;
    hull.hash[hull.hash_key(points[i0])] = i0;
    hull.hash[hull.hash_key(points[i1])] = i1;
    hull.hash[hull.hash_key(points[i2])] = i2;

    const std::uint64_t buckets = hull.hash.size();
    for (std::uint64_t i = 0; i < n; ++i) {
        const PlanePoint p = points[i];
        // Skip (near-)duplicates of the previous point in sweep order, and the seeds.
        if (i > 0 && std::abs(p.x - points[i - 1].x) <= kEps && std::abs(p.y - points[i - 1].y) <= kEps)
            continue;
        if (i == i0 || i == i1 || i == i2) continue;

        // A hull point near p's pseudo-angle; the bucket of the newest point is always live.
        std::uint64_t start = EMPTY;
        const std::uint64_t key = hull.hash_key(p);
        for (std::uint64_t j = 0; j < buckets; ++j) {
            const std::uint64_t s = hull.hash[(key + j) % buckets];
            if (s != EMPTY && at(next, s) != EMPTY) {
                start = s;
                break;
            }
        }
        QUANDEL_ASSERT(start != EMPTY);

        // First hull edge visible from p (a NaN orientation counts as visible).
        const std::uint64_t first = at(prev, start);
        std::uint64_t e = first;
        bool inside = false;
        while (orient2d(p, at(points, e), at(points, at(next, e))) <= 0.0) {
            e = next[e];
            if (e == first) {
                inside = true;  // on or inside the hull
                break;
            }
        }
        if (inside) continue;

        std::uint64_t t = out.add_triangle(e, i, next[e], EMPTY, EMPTY, tri[e]);
        tri[i] = out.legalize(t + 2, points, hull);
        tri[e] = t;

        // Fan forward over the further visible edges; their points leave the hull.
        std::uint64_t m = next[e];
        for (;;) {
            const std::uint64_t q = at(next, m);
            if (orient2d(p, at(points, m), at(points, q)) <= 0.0) break;
            t = out.add_triangle(m, i, q, tri[i], EMPTY, at(tri, m));
            tri[i] = out.legalize(t + 2, points, hull);
            next[m] = EMPTY;
            m = q;
        }
        // Fan backward, needed only when the first visible edge was the first one tried.
        if (e == first) {
            for (;;) {
                const std::uint64_t q = at(prev, e);
                // A point still on the hull: bounds the walk even for overflowed coordinates.
                QUANDEL_ASSERT(at(next, q) != EMPTY);
                if (orient2d(p, at(points, q), at(points, e)) <= 0.0) break;
                t = out.add_triangle(q, i, e, EMPTY, tri[e], tri[q]);
                out.legalize(t + 2, points, hull);
                tri[q] = t;
                next[e] = EMPTY;
                e = q;
            }
        }

        prev[i] = e;
        next[i] = m;
        at(prev, m) = i;
        next[e] = i;
        hull.start = e;
        hull.hash[hull.hash_key(p)] = i;
        hull.hash[hull.hash_key(points[e])] = e;
    }

    std::uint64_t v = hull.start;
    do {
        QUANDEL_ASSERT(out.hull.size() < n);
        out.hull.push_back(v);
        v = at(next, v);
    } while (v != hull.start);

    return out;
}

}  // namespace

Triangulation triangulate(std::span<const PlanePoint> points) {
    const std::uint64_t n = points.size();
    // A NaN would otherwise slip through the collinear fallback when it sits in y alone.
    if (n >= 2)
        for (const PlanePoint& p : points)
            if (std::isnan(p.x) || std::isnan(p.y)) fatal(kNanText);

    double min_x = std::numeric_limits<double>::infinity();
    double min_y = min_x;
    double max_x = -min_x;
    double max_y = -min_x;
    for (const PlanePoint& p : points) {
        if (p.x < min_x) min_x = p.x;
        if (p.y < min_y) min_y = p.y;
        if (p.x > max_x) max_x = p.x;
        if (p.y > max_y) max_y = p.y;
    }
    const PlanePoint box_center{(min_x + max_x) * 0.5, (min_y + max_y) * 0.5};

    // Seed triangle: the point nearest the centre, its nearest neighbour, and the point that makes
    // the smallest circumcircle with them, turned clockwise.
    std::uint64_t i0 = nearest_point(points, box_center);
    if (i0 == EMPTY) return collinear_hull(points);
    std::uint64_t i1 = nearest_point(points, points[i0]);
    if (i1 == EMPTY) return collinear_hull(points);
    std::uint64_t i2 = smallest_circle_point(points, i0, i1);
    if (i2 == EMPTY) return collinear_hull(points);
    if (orient2d(points[i0], points[i1], points[i2]) > 0.0) std::swap(i1, i2);
    const PlanePoint center = circumcenter(points[i0], points[i1], points[i2]);

    std::vector<Keyed> order(checked_len<Keyed>(n, 1, 0));
    for (std::uint64_t i = 0; i < n; ++i) order[i] = {i, squared_distance(center, points[i])};
    sort_by_key(order);

    std::vector<PlanePoint> swept(n);
    std::array<std::uint64_t, 3> seeds{};
    for (std::uint64_t k = 0; k < n; ++k) {
        const std::uint64_t id = order[k].id;
        swept[k] = points[id];
        if (id == i0) seeds[0] = k;
        if (id == i1) seeds[1] = k;
        if (id == i2) seeds[2] = k;
    }
    Triangulation out = sweep(swept, seeds, center);
    for (std::uint64_t& v : out.triangles) v = order[v].id;
    for (std::uint64_t& v : out.hull) v = order[v].id;
    return out;
}

}  // namespace quandel
