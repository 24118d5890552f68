// Fused passes: kernels run piece by piece inside one loop over the chunks must give the bits of the
// separate parallel operations, whose results are pinned against the rounding rule in test_misc.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "lacc/misc.hpp"
#include "numerics_testing.hpp"

using namespace quandel;
using test_support::bits;

namespace {

using Vec = std::vector<double>;

// Lengths around the group tails, around a piece, and serial and pooled chunk layouts.
const std::size_t lengths[] = {0, 1, 2, 3, 5, 7, piece_len - 1, piece_len + 3, 3 * piece_len + 6,
                               serial_vec_len + 1, 100003};

Vec data(std::size_t n, std::uint64_t seed) { return test_support::Uniform(seed).vector(n); }

void expect_same_bits(const Vec& actual, const Vec& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    test_support::expect_same_bits(actual, expected, actual.size());
}

}  // namespace

TEST(Pieces, CoverTheRangeInMultiplesOfFourButTheLast) {
    for (const std::size_t begin : {std::size_t{0}, std::size_t{13}}) {
        for (const std::size_t n : lengths) {
            std::size_t next = begin, pieces = 0;
            for_each_piece(begin, begin + n, [&](std::size_t b, std::size_t len) {
                EXPECT_EQ(b, next);
                EXPECT_GT(len, 0u);
                if (b + len != begin + n) {
                    EXPECT_EQ(len % 4, 0u);
                }
                next = b + len;
                ++pieces;
            });
            EXPECT_EQ(next, begin + n);
            EXPECT_EQ(pieces, (n + piece_len - 1) / piece_len);
        }
    }
}

TEST(Pieces, DotSumFedInPiecesGivesTheWholeDot) {
    // Every split into a run of multiples of four and a free last piece.
    for (const std::size_t n : {0, 1, 3, 4, 6, 9, 13, 22}) {
        const Vec x = data(n, 1), y = data(n, 2);
        const double whole = vec_dot(x.data(), y.data(), n);
        for (std::size_t step = 4; step <= 12; step += 4) {
            DotSum sum;
            std::size_t i = 0;
            for (; i + step < n; i += step) sum.add(x.data() + i, y.data() + i, step);
            sum.add(x.data() + i, y.data() + i, n - i);
            EXPECT_EQ(bits(sum.total()), bits(whole)) << "length " << n << ", pieces of " << step;
        }
    }
}

TEST(Pieces, ScaledKernelsKeepTheShortcutsOfTheirOperations) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const Vec x0 = {-0.0, 1.5, -2.0, 3.25, 0.0}, y = {inf, -inf, 7.0, 1.0, 2.0};
    for (const double a : {0.0, -0.0, 1.0, 0.75}) {
        SCOPED_TRACE(testing::Message() << "a = " << a);
        Vec add = x0, sub = x0, scl = x0, e_add = x0, e_sub = x0, e_scl = x0;
        apply_add_scaled(add.data(), a, y.data(), add.size());
        apply_sub_scaled(sub.data(), a, y.data(), sub.size());
        apply_scale_add(scl.data(), a, y.data(), scl.size());
        par_add_scaled(e_add, a, y);
        par_sub_scaled(e_sub, a, y);
        par_scale_add(e_scl, a, y);
        expect_same_bits(add, e_add);
        expect_same_bits(sub, e_sub);
        expect_same_bits(scl, e_scl);
    }
}

// One step of preconditioned conjugate gradients after the product q = A·p, as one pass and as the
// separate operations: x += a·p, r −= a·q, q = m ⊙ r, then r·q and r·r; p = b·p + q in a second pass.
class FusedPass : public testing::TestWithParam<std::size_t> {};
INSTANTIATE_TEST_SUITE_P(Lengths, FusedPass, testing::ValuesIn(lengths));

TEST_P(FusedPass, GivesTheBitsOfTheSeparateOperations) {
    const std::size_t n = GetParam();
    const Vec x0 = data(n, 3), p0 = data(n, 4), r0 = data(n, 5), q0 = data(n, 6), m = data(n, 7);
    for (const std::array<double, 2> ab : {std::array{0.3, -1.7}, std::array{1.0, 0.0}, std::array{0.0, 1.0}}) {
        const double a = ab[0], b = ab[1];
        SCOPED_TRACE(testing::Message() << "a = " << a << ", b = " << b);
        Vec x = x0, p = p0, r = r0, q = q0;
        par_add_scaled(x, a, p);
        par_sub_scaled(r, a, q);
        par_mul(q, m, r);
        const double rq = par_dot(r, q), rr = par_norm_sq(r);
        par_scale_add(p, b, q);

        // The fused pass as the solvers run it, on the calling thread and on the pool.
        for (const bool serial : {false, true}) {
            SCOPED_TRACE(testing::Message() << "serial " << serial);
            Vec fx = x0, fp = p0, fr = r0, fq = q0;
            double sums[2];
            block_chunk_sums(
                n, 2, serial,
                [&](std::size_t begin, std::size_t end) {
                    for_each_piece(begin, end, [&](std::size_t i, std::size_t len) {
                        apply_add_scaled(fx.data() + i, a, fp.data() + i, len);
                        apply_sub_scaled(fr.data() + i, a, fq.data() + i, len);
                        vec_mul(fq.data() + i, m.data() + i, fr.data() + i, len);
                    });
                },
                [&](std::size_t begin, std::size_t end, DotSum* partial) {
                    partial[0].add(fr.data() + begin, fq.data() + begin, end - begin);
                    partial[1].add(fr.data() + begin, fr.data() + begin, end - begin);
                },
                sums);
            par_chunks(n, [&](std::size_t begin, std::size_t end) {
                for_each_piece(begin, end, [&](std::size_t i, std::size_t len) {
                    apply_scale_add(fp.data() + i, b, fq.data() + i, len);
                });
            });
            expect_same_bits(fx, x);
            expect_same_bits(fr, r);
            expect_same_bits(fq, q);
            expect_same_bits(fp, p);
            EXPECT_EQ(bits(sums[0]), bits(rq));
            EXPECT_EQ(bits(sums[1]), bits(rr));
        }
    }
}

// Both reductions over chunks, chunked_sum (whose parts are any doubles) and block_chunk_sums (whose
// parts are sums of products), visit every element once and add the chunks' sums in chunk order.
TEST_P(FusedPass, VisitsEveryChunkOnceAndAddsInChunkOrder) {
    const std::size_t n = GetParam();
    const std::size_t len = chunk_len(n), chunks = chunk_count(n, len);
    // Chunk terms 1, 2^53, −2^53, 2^53, ...: left to right the 1 is lost to rounding, in most other
    // orders it survives.
    auto chunk_term = [](std::size_t c) { return c == 0 ? 1.0 : c % 2 == 1 ? 0x1p53 : -0x1p53; };
    double in_order = 0.0;
    for (std::size_t c = 0; c < chunks; ++c) in_order += chunk_term(c);

    struct Part {
        const char* what;
        double (*of_chunk)(double term, std::size_t begin, std::size_t end);
    };
    const Part parts[] = {
        {"term", [](double term, std::size_t, std::size_t) { return term; }},
        {"one", [](double, std::size_t, std::size_t) { return 1.0; }},
        {"length", [](double, std::size_t begin, std::size_t end) { return double(end - begin); }},
        {"-0.0", [](double, std::size_t, std::size_t) { return -0.0; }},
    };
    const double want[] = {in_order, double(chunks), double(n), 0.0};  // sums start from +0.0
    for (std::size_t p = 0; p < std::size(parts); ++p) {
        SCOPED_TRACE(parts[p].what);
        std::vector<int> seen(n, 0);
        const double sum = chunked_sum(n, len, [&](std::size_t begin, std::size_t end) {
            EXPECT_EQ(begin % len, 0u);
            for (std::size_t i = begin; i < end; ++i) ++seen[i];
            return parts[p].of_chunk(chunk_term(begin / len), begin, end);
        });
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i], 1) << i;
        EXPECT_EQ(bits(sum), bits(want[p]));
    }

    // Sums of products: x holds each chunk's term at the chunk's first element, so x·1 adds the terms
    // and 1·1 counts the elements.
    Vec x(n, 0.0);
    const Vec ones(n, 1.0);
    for (std::size_t c = 0; c < chunks; ++c) x[c * len] = chunk_term(c);
    for (const bool serial : {false, true}) {
        SCOPED_TRACE(testing::Message() << "serial " << serial);
        std::vector<int> seen(n, 0);
        double sums[2];
        block_chunk_sums(
            n, 2, serial,
            [&](std::size_t begin, std::size_t end) {
                for (std::size_t i = begin; i < end; ++i) ++seen[i];
            },
            [&](std::size_t begin, std::size_t end, DotSum* partial) {
                partial[0].add(x.data() + begin, ones.data() + begin, end - begin);
                partial[1].add(ones.data() + begin, ones.data() + begin, end - begin);
            },
            sums);
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i], 1) << i;
        EXPECT_EQ(bits(sums[0]), bits(in_order));
        EXPECT_EQ(sums[1], double(n));
    }
}
