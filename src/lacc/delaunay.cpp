#include "lacc/delaunay.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>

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

namespace {

// The exact sum of two expansions (e non-empty), merged by magnitude, without zero terms.
std::size_t expansion_sum(std::span<const double> e, std::span<const double> f, std::span<double> h) {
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

    double q = fc.more() ? pop_smaller() : ec.pop();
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

}  // namespace

std::size_t fast_expansion_sum_zeroelim(std::span<const double> e, const std::array<double, 4>& f,
                                        std::span<double> h) {
    return expansion_sum(e, f, h);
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

namespace {

// An expansion in part of a caller's buffer: at least one term, smallest magnitude first, no zero
// terms except a lone zero.
struct Terms {
    std::span<double> room;
    std::size_t len = 0;

    std::span<const double> terms() const { return room.first(len); }
};

// a - b exactly.
Terms exact_diff(double a, double b, std::span<double> room) {
    const TwoTerms d = two_diff(a, b);
    Terms out{room};
    if (d.lo != 0.0) out.room[out.len++] = d.lo;
    out.room[out.len++] = d.hi;
    return out;
}

// e * b exactly, without zero terms.
std::size_t scale_expansion(std::span<const double> e, double b, std::span<double> h) {
    std::size_t len = 0;
    const auto append = [&](double term) {
        check_index(h.size(), len);
        h[len++] = term;
    };
    TermCursor ec{e};
    const TwoTerms first = two_product(ec.pop(), b);
    double q = first.hi;
    if (first.lo != 0.0) append(first.lo);
    while (ec.more()) {
        const TwoTerms product = two_product(ec.pop(), b);
        const TwoTerms low = two_sum(q, product.lo);
        if (low.lo != 0.0) append(low.lo);
        const TwoTerms high = fast_two_sum(product.hi, low.hi);
        q = high.hi;
        if (high.lo != 0.0) append(high.lo);
    }
    if (q != 0.0 || len == 0) append(q);
    return len;
}

// Scratch for products: the running sum in two halves (ping-pong) and one scaled copy.
struct ProductScratch {
    std::span<double> sum_a;
    std::span<double> sum_b;
    std::span<double> scaled;
};

// e * f exactly into out: e scaled by each term of f, the partial products summed.
Terms multiply(std::span<const double> e, std::span<const double> f, std::span<double> out, ProductScratch s) {
    std::span<double> acc = s.sum_a;
    std::span<double> spare = s.sum_b;
    std::size_t len = scale_expansion(e, f[0], acc);
    for (std::size_t k = 1; k < f.size(); ++k) {
        const std::size_t scaled = scale_expansion(e, f[k], s.scaled);
        len = expansion_sum(acc.first(len), s.scaled.first(scaled), spare);
        std::swap(acc, spare);
    }
    check_index(out.size() + 1, len);
    std::copy_n(acc.begin(), len, out.begin());
    return {out, len};
}

Terms add(const Terms& e, const Terms& f, std::span<double> out) { return {out, expansion_sum(e.terms(), f.terms(), out)}; }

Terms negate(Terms e) {
    for (std::size_t k = 0; k < e.len; ++k) e.room[k] = -e.room[k];
    return e;
}

// The sign of the in-circle determinant of in_circle, from the exact coordinates: the offsets are
// formed without rounding and every product and sum is kept as an expansion.
[[gnu::noinline]] bool in_circle_exact(PlanePoint p0, PlanePoint pr, PlanePoint pl, PlanePoint p1) {
    // Sizes: offsets 2 terms, squares and products of offsets 8, lifts and crosses 16, their
    // products 512, the total 1536.
    std::array<double, 2> offset_room[6];
    const Terms dx = exact_diff(p0.x, p1.x, offset_room[0]), dy = exact_diff(p0.y, p1.y, offset_room[1]);
    const Terms ex = exact_diff(pr.x, p1.x, offset_room[2]), ey = exact_diff(pr.y, p1.y, offset_room[3]);
    const Terms fx = exact_diff(pl.x, p1.x, offset_room[4]), fy = exact_diff(pl.y, p1.y, offset_room[5]);

    std::array<double, 512> sum_a, sum_b;
    std::array<double, 32> scaled;
    const ProductScratch scratch{sum_a, sum_b, scaled};
    std::array<double, 8> left, right;
    std::array<double, 16> lift_room, cross_room;
    const auto lift = [&](const Terms& x, const Terms& y) {
        return add(multiply(x.terms(), x.terms(), left, scratch), multiply(y.terms(), y.terms(), right, scratch),
                   lift_room);
    };
    const auto cross = [&](const Terms& ux, const Terms& uy, const Terms& vx, const Terms& vy) {
        return add(multiply(ux.terms(), vy.terms(), left, scratch),
                   negate(multiply(uy.terms(), vx.terms(), right, scratch)), cross_room);
    };
    // cp (d x e) - bp (d x f) + ap (e x f), the expansion of the plain formula by its lifted column.
    std::array<double, 512> product;
    std::array<double, 1536> total_a, total_b;
    // Lifts and crosses land in rooms of their own, so either may be formed first.
    const auto lifted_product = [&](const Terms& lifted, std::span<double> out, const Terms& crossed) {
        return multiply(lifted.terms(), crossed.terms(), out, scratch);
    };
    Terms total = lifted_product(lift(fx, fy), total_a, cross(dx, dy, ex, ey));
    total = add(total, negate(lifted_product(lift(ex, ey), product, cross(dx, dy, fx, fy))), total_b);
    total = add(total, lifted_product(lift(dx, dy), product, cross(ex, ey, fx, fy)), total_a);
    return total.room[total.len - 1] < 0.0;  // the largest term carries the sign
}

// ---------------------------------------------------------------------------------------------
// Exact in-circle sign in integers, for points on a common binary grid (the usual case of exactly
// cocircular input: integer grids, lattices of plot samples).

// A signed 256-bit integer in two's complement, four 64-bit limbs, lowest first.
struct Int256 {
    std::array<std::uint64_t, 4> limb{};

    bool negative() const { return (limb[3] >> 63) != 0; }
    bool zero() const { return (limb[0] | limb[1] | limb[2] | limb[3]) == 0; }
};

Int256 add(const Int256& a, const Int256& b) {
    Int256 out;
    unsigned __int128 carry = 0;
    for (int k = 0; k < 4; ++k) {
        const unsigned __int128 sum = static_cast<unsigned __int128>(a.limb[k]) + b.limb[k] + carry;
        out.limb[k] = static_cast<std::uint64_t>(sum);
        carry = sum >> 64;
    }
    return out;
}

Int256 negate(const Int256& a) {
    Int256 out;
    for (int k = 0; k < 4; ++k) out.limb[k] = ~a.limb[k];
    return add(out, Int256{{1, 0, 0, 0}});
}

// a * b for |a|, |b| < 2^126.
Int256 multiply(__int128 a, __int128 b) {
    const bool negative = (a < 0) != (b < 0);
    const unsigned __int128 ua = a < 0 ? -static_cast<unsigned __int128>(a) : a;
    const unsigned __int128 ub = b < 0 ? -static_cast<unsigned __int128>(b) : b;
    const std::uint64_t a0 = static_cast<std::uint64_t>(ua), a1 = static_cast<std::uint64_t>(ua >> 64);
    const std::uint64_t b0 = static_cast<std::uint64_t>(ub), b1 = static_cast<std::uint64_t>(ub >> 64);
    const auto part = [](std::uint64_t x, std::uint64_t y, int shift) {
        const unsigned __int128 p = static_cast<unsigned __int128>(x) * y;
        Int256 out;
        out.limb[shift] = static_cast<std::uint64_t>(p);
        out.limb[shift + 1] = static_cast<std::uint64_t>(p >> 64);
        return out;
    };
    const Int256 product = add(add(part(a0, b0, 0), part(a0, b1, 1)), add(part(a1, b0, 1), part(a1, b1, 2)));
    return negative ? negate(product) : product;
}

// A finite non-zero double as sign * mantissa * 2^exponent with an integer mantissa below 2^53.
struct Binary {
    std::int64_t mantissa;  // signed
    int exponent;
    int low() const { return exponent + std::countr_zero(static_cast<std::uint64_t>(std::abs(mantissa))); }
    int high() const { return exponent + std::bit_width(static_cast<std::uint64_t>(std::abs(mantissa))); }
};

Binary binary(double v) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    const int biased = static_cast<int>((bits >> 52) & 0x7ff);
    std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
    if (biased != 0) mantissa |= std::uint64_t{1} << 52;
    const auto magnitude = static_cast<std::int64_t>(mantissa);
    return {(bits >> 63) ? -magnitude : magnitude, (biased != 0 ? biased : 1) - 1075};
}

// The in-circle sign as in_circle_exact when the eight coordinates, scaled by one power of two, are
// integers below 2^61 (then offsets stay below 2^62, lifts and crosses below 2^125 and their products
// below 2^250); nullopt otherwise.
std::optional<bool> in_circle_on_grid(PlanePoint p0, PlanePoint pr, PlanePoint pl, PlanePoint p1) {
    const double coords[8] = {p0.x, p0.y, pr.x, pr.y, pl.x, pl.y, p1.x, p1.y};
    Binary parts[8];
    int low = std::numeric_limits<int>::max();
    int high = std::numeric_limits<int>::min();
    for (int k = 0; k < 8; ++k) {
        parts[k] = binary(coords[k]);
        if (parts[k].mantissa == 0) continue;
        low = std::min(low, parts[k].low());
        high = std::max(high, parts[k].high());
    }
    if (low == std::numeric_limits<int>::max()) return false;  // all zero: no circle
    if (high - low > 61) return std::nullopt;
    std::int64_t scaled[8];
    for (int k = 0; k < 8; ++k) {
        // Exact either way: the bits below `low` are zero, and |mantissa| 2^shift < 2^61.
        const std::int64_t m = parts[k].mantissa;
        const int shift = parts[k].exponent - low;
        scaled[k] = m == 0 ? 0 : shift >= 0 ? m * (std::int64_t{1} << shift) : m / (std::int64_t{1} << -shift);
    }
    const auto offset = [&](int k) { return __int128{scaled[k] - scaled[6]}; };
    const auto offset_y = [&](int k) { return __int128{scaled[k + 1] - scaled[7]}; };
    const __int128 dx = offset(0), dy = offset_y(0), ex = offset(2), ey = offset_y(2), fx = offset(4),
                   fy = offset_y(4);
    const __int128 ap = dx * dx + dy * dy, bp = ex * ex + ey * ey, cp = fx * fx + fy * fy;
    const Int256 det = add(add(multiply(cp, dx * ey - dy * ex), negate(multiply(bp, dx * fy - dy * fx))),
                           multiply(ap, ex * fy - ey * fx));
    return det.negative();
}

// A double-double value hi + lo, |lo| at most an ulp of hi.
struct Wide {
    double hi;
    double lo;
};

inline Wide wide(TwoTerms t) { return {t.hi, t.lo}; }

// Each operation below errs by at most 8 * 2^-106 times the product (or sum) of its operands'
// magnitudes; the low-by-low product is dropped on purpose.
inline Wide wide_mul(Wide a, Wide b) {
    const double p = a.hi * b.hi;
    double e = std::fma(a.hi, b.hi, -p);  // exact tail of the leading product
    e += a.hi * b.lo + a.lo * b.hi;
    return wide(two_sum(p, e));
}

inline Wide wide_add(Wide a, Wide b) {
    const TwoTerms s = two_sum(a.hi, b.hi);
    return wide(two_sum(s.hi, s.lo + (a.lo + b.lo)));
}

inline Wide wide_neg(Wide a) { return {-a.hi, -a.lo}; }

struct WideOffset {
    Wide x;
    Wide y;
};

inline Wide wide_lift(const WideOffset& v) { return wide_add(wide_mul(v.x, v.x), wide_mul(v.y, v.y)); }
inline Wide wide_cross(const WideOffset& u, const WideOffset& v) {
    return wide_add(wide_mul(u.x, v.y), wide_neg(wide_mul(u.y, v.x)));
}

// Every term of the plain in-circle formula carries at most 11 roundings of relative size 2^-53
// (operands, products, sums); 2^-49 times the sum of the terms' magnitudes bounds its error with
// room to spare for the rounding of that sum itself.
constexpr double kInCircleBound = 0x1p-49;
// The double-double evaluation from exact offsets: at most 11 operations deep, each erring by
// 2^-103 relative to its operands, so 2^-96 times the same magnitude bounds its error generously.
constexpr double kInCircleWideBound = 0x1p-96;

// The in-circle sign where the plain value was uncertain: in integers when the points share a
// binary grid narrow enough; else in double-double from the exact offsets, which settles points that
// rounding made nearly (not exactly) cocircular; only then in exact expansion arithmetic.
[[gnu::noinline]] bool in_circle_careful(PlanePoint p0, PlanePoint pr, PlanePoint pl, PlanePoint p1,
                                         double magnitude) {
    if (const std::optional<bool> inside = in_circle_on_grid(p0, pr, pl, p1)) return *inside;
    const WideOffset d{wide(two_diff(p0.x, p1.x)), wide(two_diff(p0.y, p1.y))};
    const WideOffset e{wide(two_diff(pr.x, p1.x)), wide(two_diff(pr.y, p1.y))};
    const WideOffset f{wide(two_diff(pl.x, p1.x)), wide(two_diff(pl.y, p1.y))};
    const Wide det = wide_add(wide_add(wide_mul(wide_lift(f), wide_cross(d, e)),
                                       wide_neg(wide_mul(wide_lift(e), wide_cross(d, f)))),
                              wide_mul(wide_lift(d), wide_cross(e, f)));
    if (std::abs(det.hi) > kInCircleWideBound * magnitude) return det.hi < 0.0;
    return in_circle_exact(p0, pr, pl, p1);
}

// The body of in_circle, inlined into the flips: the plain value settles nearly every call.
[[gnu::always_inline]] inline bool in_circle_inline(PlanePoint p0, PlanePoint pr, PlanePoint pl, PlanePoint p1) {
    const PlanePoint d = sub(p0, p1);
    const PlanePoint e = sub(pr, p1);
    const PlanePoint f = sub(pl, p1);
    const double ap = norm2(d);
    const double bp = norm2(e);
    const double cp = norm2(f);
    const double det =
        (d.x * (e.y * cp - f.y * bp) - d.y * (e.x * cp - f.x * bp)) + ap * (e.x * f.y - e.y * f.x);
    // ap bp + bp cp + cp ap bounds the sum of the terms' magnitudes below (by Cauchy-Schwarz and
    // the mean inequality) and is cheaper; most calls are settled by it.
    if (std::abs(det) > kInCircleBound * (ap * bp + bp * cp + cp * ap)) return det < 0.0;
    const double magnitude = std::abs(d.x) * (std::abs(e.y) * cp + std::abs(f.y) * bp) +
                             std::abs(d.y) * (std::abs(e.x) * cp + std::abs(f.x) * bp) +
                             ap * (std::abs(e.x * f.y) + std::abs(e.y * f.x));
    // Certain when the value clears its error bound. Near the ends of the double range no bound
    // holds and the careful stages would overflow or underflow too: the plain sign stands there.
    if (std::abs(det) > kInCircleBound * magnitude || !(magnitude < 0x1p900) || magnitude < 0x1p-700)
        return det < 0.0;  // p0, pr, pl turn clockwise
    return in_circle_careful(p0, pr, pl, p1, magnitude);
}

}  // namespace

bool in_circle(PlanePoint p0, PlanePoint pr, PlanePoint pl, PlanePoint p1) { return in_circle_inline(p0, pr, pl, p1); }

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
            if (in_circle_inline(at(points, p0), at(points, pr), at(points, pl), at(points, p1))) {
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
