// The sweep-hull triangulation of delaunay.hpp: the seed triangle, the sweep with its hull walk and
// fans, the edge flips, and the location and split of points that rounding puts inside the hull. Every
// decision that shapes the mesh asks a predicate of predicates.hpp.
#include "lacc/delaunay.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "lacc/fatal.hpp"

namespace quandel {

namespace {

// ---------------------------------------------------------------------------------------------
// Sweep helpers.

const char* const kNanText = "called `Option::unwrap()` on a `None` value";

// A point closer than this in both coordinates to the one before it in sweep order is a copy.
constexpr double kDuplicateGap = 0x1p-51;

// Indexing with the bounds check, so that a corrupt walk fails cleanly instead of reading memory.
template <class List>
decltype(auto) at(List& list, std::uint64_t i) {
    check_index(list.size(), i);
    return list[i];
}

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

// Index of the closest point to `from` that is not a copy of it (distance 0) and not at an overflowed
// distance; a strict comparison keeps the first of equally close points. EMPTY when nothing qualifies.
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

// The point other than i0, i1 that makes the smallest finite circumcircle with them, among the points
// off their line under the exact orientation sign, so the seed triangle never has zero area; the
// lowest id among ties. Where every circumradius of such a point overflows, the one farthest from
// the line (largest orientation value) serves instead. EMPTY when all points lie on the line.
std::uint64_t smallest_circle_point(std::span<const PlanePoint> points, std::uint64_t i0, std::uint64_t i1) {
    std::uint64_t best = EMPTY;
    double best_r2 = std::numeric_limits<double>::infinity();
    std::uint64_t widest = EMPTY;
    double widest_turn = 0.0;
    for (std::uint64_t i = 0; i < points.size(); ++i) {
        if (i == i0 || i == i1) continue;
        const double r2 = circumradius2(points[i0], points[i1], points[i]);
        const bool maybe_better = r2 < best_r2 || best == EMPTY;
        if (!maybe_better) continue;
        const double turn = std::abs(orient2d(points[i0], points[i1], points[i]));
        if (!(turn > 0.0)) continue;
        if (r2 < best_r2) {
            best = i;
            best_r2 = r2;
        } else if (turn > widest_turn) {
            widest = i;
            widest_turn = turn;
        }
    }
    return best != EMPTY ? best : widest;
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

// Where a point lies in the triangulation: the triangle's first half-edge, and the half-edge whose
// line holds the point (EMPTY when strictly inside).
struct Location {
    std::uint64_t tri = EMPTY;
    std::uint64_t on_edge = EMPTY;
    bool at_vertex = false;
};

// Classifies p against the clockwise triangle t (first half-edge): inside or on its boundary, or not.
bool locate_in(const Triangulation& out, std::span<const PlanePoint> points, std::uint64_t t, PlanePoint p,
               Location& where) {
    int zeros = 0;
    std::uint64_t on_edge = EMPTY;
    for (std::uint64_t h = t; h < t + 3; ++h) {
        const double turn = orient2d(at(points, at(out.triangles, h)), at(points, at(out.triangles, next_halfedge(h))), p);
        if (!(turn <= 0.0)) return false;  // beyond this edge, or NaN
        if (turn == 0.0) {
            ++zeros;
            on_edge = h;
        }
    }
    where = {t, zeros == 1 ? on_edge : EMPTY, zeros >= 2};
    return true;
}

// The triangle holding p, which lies on or inside the hull. A walk from `from` crosses, at each step,
// an edge that separates p from the current triangle; in a Delaunay triangulation such a walk never
// cycles, and the scan of every triangle after too many steps only guards against rounding in the
// coordinates beyond the range where the predicates are exact. tri = EMPTY when nothing holds p.
Location locate(const Triangulation& out, std::span<const PlanePoint> points, std::uint64_t from, PlanePoint p) {
    Location where;
    const std::uint64_t n_tri = out.triangles.size() / 3;
    std::uint64_t t = from - from % 3;
    for (std::uint64_t step = 0; step <= n_tri; ++step) {
        std::uint64_t cross = EMPTY;
        for (std::uint64_t h = t; h < t + 3 && cross == EMPTY; ++h) {
            const PlanePoint a = at(points, at(out.triangles, h));
            const PlanePoint b = at(points, at(out.triangles, next_halfedge(h)));
            if (orient2d(a, b, p) > 0.0) cross = h;
        }
        if (cross == EMPTY) {
            if (locate_in(out, points, t, p, where)) return where;
            break;
        }
        const std::uint64_t opposite = at(out.halfedges, cross);
        if (opposite == EMPTY) break;
        t = opposite - opposite % 3;
    }
    for (t = 0; t < out.triangles.size(); t += 3)
        if (locate_in(out, points, t, p, where)) return where;
    return {};
}

// Adds point i, which lies inside the hull or on a hull edge, by splitting the triangle (or the two
// triangles of the edge) that holds it, then legalizes the edges facing i. A point on a hull edge
// joins the hull. Sweep order only approximates distance from the centre once rounding blurs it
// (thin seeds far from their circumcentre, nearly collinear points), so such points do occur; a
// position already present is skipped.
void insert_inside(Triangulation& out, std::span<const PlanePoint> points, Hull& hull, std::uint64_t i,
                   std::uint64_t from) {
    const Location where = locate(out, points, from, at(points, i));
    if (where.tri == EMPTY || where.at_vertex) return;
    std::vector<std::uint64_t>& tr = out.triangles;
    std::vector<std::uint64_t>& he = out.halfedges;
    at(hull.next, i) = EMPTY;  // not on the hull (unless it joins it below)

    // The new edges opposite i that a split leaves, legalized once the links are complete.
    std::array<std::uint64_t, 4> facing{};
    std::size_t n_facing = 0;

    if (where.on_edge == EMPTY) {
        // (v0, v1, v2) becomes (v0, v1, i), (v1, v2, i), (v2, v0, i).
        const std::uint64_t h0 = where.tri, h1 = h0 + 1, h2 = h0 + 2;
        const std::uint64_t v1 = at(tr, h1), v2 = at(tr, h2), v0 = at(tr, h0);
        const std::uint64_t o1 = at(he, h1), o2 = at(he, h2);
        at(tr, h2) = i;
        const std::uint64_t b = out.add_triangle(v1, v2, i, o1, EMPTY, h1);
        const std::uint64_t c = out.add_triangle(v2, v0, i, o2, h2, b + 1);
        if (o1 == EMPTY) at(hull.tri, v1) = b;
        if (o2 == EMPTY) at(hull.tri, v2) = c;
        facing = {h0, b, c, EMPTY};
        n_facing = 3;
    } else {
        // i splits edge h = (v0, v1) of triangle (v0, v1, v2): (v0, i, v2) and (i, v1, v2), and
        // likewise the triangle (v1, v0, w) across it, if any.
        const std::uint64_t h = where.on_edge, hn = next_halfedge(h), hp = prev_halfedge(h);
        const std::uint64_t v0 = at(tr, h), v1 = at(tr, hn), v2 = at(tr, hp);
        const std::uint64_t g = at(he, h);
        const std::uint64_t o_hn = at(he, hn);
        at(tr, hn) = i;
        if (g == EMPTY) {
            const std::uint64_t t2 = out.add_triangle(i, v1, v2, EMPTY, o_hn, hn);
            if (o_hn == EMPTY) at(hull.tri, v1) = t2 + 1;
            QUANDEL_ASSERT(at(hull.next, v0) == v1);
            at(hull.tri, i) = t2;
            at(hull.prev, i) = v0;
            at(hull.next, i) = v1;
            at(hull.next, v0) = i;
            at(hull.prev, v1) = i;
            hull.start = v0;
            hull.hash[hull.hash_key(at(points, i))] = i;
            out.legalize(hp, points, hull);
            // Flips across t2 + 1 move the hull edge from i; legalize reports where it ends up.
            at(hull.tri, i) = out.legalize(t2 + 1, points, hull);
            return;
        } else {
            const std::uint64_t gn = next_halfedge(g), gp = prev_halfedge(g);
            const std::uint64_t w = at(tr, gp);
            const std::uint64_t o_gn = at(he, gn);
            at(tr, gn) = i;
            const std::uint64_t t2 = out.add_triangle(i, v1, v2, g, o_hn, hn);
            const std::uint64_t u2 = out.add_triangle(i, v0, w, h, o_gn, gn);
            if (o_hn == EMPTY) at(hull.tri, v1) = t2 + 1;
            if (o_gn == EMPTY) at(hull.tri, v0) = u2 + 1;
            facing = {hp, gp, t2 + 1, u2 + 1};
            n_facing = 4;
        }
    }
    for (std::size_t k = 0; k < n_facing; ++k) out.legalize(facing[k], points, hull);
}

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
        if (i > 0 && std::abs(p.x - points[i - 1].x) <= kDuplicateGap &&
            std::abs(p.y - points[i - 1].y) <= kDuplicateGap)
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

        // Walk the hull from there to an edge that p sees strictly from outside; a NaN orientation is
        // taken as seeing it, so overflowed input still ends the walk.
        const std::uint64_t first = at(prev, start);
        std::uint64_t e = first;
        bool inside = false;
        while (orient2d(p, at(points, e), at(points, at(next, e))) <= 0.0) {
            e = next[e];
            if (e == first) {
                inside = true;  // no edge faces p: it lies in the hull or on its boundary
                break;
            }
        }
        if (inside) {
            insert_inside(out, points, hull, i, at(tri, start));
            continue;
        }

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
    PlanePoint center = circumcenter(points[i0], points[i1], points[i2]);
    if (!std::isfinite(center.x) || !std::isfinite(center.y)) {
        // A seed too thin for a finite circumcentre: the sweep order only guides the hull search, so
        // the centroid does as well.
        const PlanePoint a = points[i0], b = points[i1], c = points[i2];
        center = {(a.x + b.x + c.x) / 3.0, (a.y + b.y + c.y) / 3.0};
    }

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
