// The sparsity pattern and its compression into segments: the worked example, the invariants of the
// segment format against a brute-force pattern, resizing of the vectors, and the failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "elems/dofs.hpp"
#include "lacc/fatal.hpp"
#include "lacc/pattern.hpp"
#include "lacc/spr.hpp"
#include "numerics_testing.hpp"

using namespace quandel;
using test_support::expect_fatal;

namespace {

// An element's runs from its numbers in order (consecutive numbers merge into one run).
DofRuns runs_of_numbers(const std::vector<std::int32_t>& numbers) {
    DofRuns runs;
    for (std::int32_t d : numbers) runs.push({d, 1});
    return runs;
}

void build(EqnSystem& system, std::int32_t n, const std::vector<DofRuns>& elems) {
    build_system(system, n, elems.size(), [&](std::size_t e) -> const DofRuns& { return elems[e]; });
}

std::vector<std::pair<int, int>> segment_list(const EqnSystem& s) {
    std::vector<std::pair<int, int>> out;
    for (const ColSegment& seg : s.segments) out.emplace_back(seg.first_col, seg.offset);
    return out;
}

// The (row, column) pairs stored in the system, read through the segments.
std::set<std::pair<int, int>> stored_entries(const EqnSystem& s) {
    std::set<std::pair<int, int>> out;
    for (std::size_t i = 0; i < s.rows; ++i)
        for (int k = s.row_ptr[i]; k < s.row_ptr[i + 1]; ++k)
            for (int t = 0; t < s.segments[k + 1].offset - s.segments[k].offset; ++t)
                out.emplace(int(i), s.segments[k].first_col + t);
    return out;
}

}  // namespace

TEST(Pattern, WorkedExample) {
    // Five free numbers; E1 holds 0, 1, 4 and E2 holds 1, 2, 3, with constrained numbers mixed in.
    const std::vector<DofRuns> elems = {runs_of_numbers({0, -1, 1, 4}), runs_of_numbers({-2, 1, 2, 3, -3})};
    const RowPattern pattern = build_pattern(5, elems.size(), [&](std::size_t e) -> const DofRuns& { return elems[e]; });
    // Each row's columns as maximal runs (first, count).
    const std::vector<std::vector<std::pair<int, int>>> runs = {
        {{0, 2}, {4, 1}}, {{0, 5}}, {{1, 3}}, {{1, 3}}, {{0, 2}, {4, 1}}};
    const std::vector<std::uint32_t> distinct = {3, 5, 3, 3, 3};
    for (std::size_t i = 0; i < 5; ++i) {
        std::vector<std::pair<int, int>> row;
        for (const ColRun run : pattern.row(i)) row.emplace_back(run.first, run.count);
        EXPECT_EQ(row, runs[i]) << "row " << i;
        EXPECT_EQ(pattern.row_distinct(i), distinct[i]) << "row " << i;
    }
    // Rows 2 and 3 are held by the same element only, so they share their columns.
    EXPECT_EQ(pattern.group_of[2], pattern.group_of[3]);

    EqnSystem s;
    build(s, 5, elems);
    const std::vector<std::pair<int, int>> segments = {{0, 0}, {0, 0}, {4, 2}, {0, 3}, {1, 8},
                                                       {1, 11}, {0, 14}, {4, 16}, {0, 17}};
    EXPECT_EQ(segment_list(s), segments);
    EXPECT_EQ(s.row_ptr, (std::vector<std::int32_t>{1, 3, 4, 5, 6, 8}));
    EXPECT_EQ(std::vector<double>(s.values.begin(), s.values.end()), std::vector<double>(17, 0.0));
    EXPECT_EQ(s.rows, 5u);
    EXPECT_EQ(s.cols, 5u);
}

TEST(Pattern, NoFreeNumbers) {
    const std::vector<std::vector<DofRuns>> cases = {{}, {runs_of_numbers({-1, -2})}};
    for (const std::vector<DofRuns>& elems : cases) {
        EqnSystem s;
        s.rhs = {1.0, 2.0};
        s.solution = {3.0};
        build(s, 0, elems);
        EXPECT_EQ(s.row_ptr, std::vector<std::int32_t>{1});
        EXPECT_EQ(segment_list(s), (std::vector<std::pair<int, int>>{{0, 0}, {0, 0}}));
        EXPECT_TRUE(s.values.empty() && s.rhs.empty() && s.solution.empty());
        EXPECT_EQ(s.rows, 0u);
        EXPECT_EQ(s.cols, 0u);
    }
}

// Random "meshes": elements with runs of free and constrained numbers, rows shared by many elements.
TEST(Pattern, SegmentsHoldExactlyTheCouplingsAndKeepTheirInvariants) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 20; ++trial) {
        const int n = 1 + int(rng() % 300);
        std::vector<DofRuns> elems;
        std::set<std::pair<int, int>> expected;
        // Every number appears in some element, so no row is empty.
        for (int start = 0; start < n;) {
            std::vector<std::int32_t> numbers;
            const int count = std::min(n - start, 1 + int(rng() % 6));
            for (int t = 0; t < count; ++t) numbers.push_back(start + t);
            start += count;
            for (int extra = int(rng() % 8); extra > 0; --extra)
                numbers.push_back(rng() % 3 ? std::int32_t(rng() % n) : -1 - std::int32_t(rng() % 5));
            std::sort(numbers.begin(), numbers.end());
            numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
            std::shuffle(numbers.begin(), numbers.end(), rng);
            for (int r : numbers)
                for (int c : numbers)
                    if (r >= 0 && c >= 0) expected.emplace(r, c);
            elems.push_back(runs_of_numbers(numbers));
        }
        EqnSystem s;
        build(s, n, elems);
        SCOPED_TRACE(testing::Message() << "trial " << trial << ", n = " << n);
        EXPECT_EQ(stored_entries(s), expected);
        EXPECT_EQ(s.values.size(), expected.size());

        ASSERT_EQ(s.row_ptr.size(), std::size_t(n) + 1);
        EXPECT_EQ(s.row_ptr[0], 1);
        EXPECT_EQ(std::size_t(s.row_ptr[n]), s.segments.size() - 1);
        EXPECT_EQ(std::size_t(s.segments.back().offset), s.values.size());
        for (int i = 0; i < n; ++i) {
            EXPECT_LT(s.row_ptr[i], s.row_ptr[i + 1]);
            EXPECT_TRUE(expected.count({i, i}));  // the diagonal
            for (int k = s.row_ptr[i]; k < s.row_ptr[i + 1]; ++k) {
                EXPECT_LT(s.segments[k].offset, s.segments[k + 1].offset);
                // Maximal runs: at least one missing column between two segments of a row.
                if (k + 1 < s.row_ptr[i + 1]) {
                    EXPECT_GT(s.segments[k + 1].first_col,
                              s.segments[k].first_col + s.segments[k + 1].offset - s.segments[k].offset);
                }
            }
        }

        // The element order does not matter, and a rebuild gives the same arrays.
        std::shuffle(elems.begin(), elems.end(), rng);
        EqnSystem again;
        build(again, n, elems);
        EXPECT_EQ(again.row_ptr, s.row_ptr);
        EXPECT_EQ(segment_list(again), segment_list(s));
        EXPECT_EQ(again.values, s.values);
    }
}

TEST(Pattern, RebuildZeroesRhsAndKeepsLeadingSolution) {
    const auto chain = [](int n) {
        std::vector<DofRuns> elems;
        for (int e = 0; e + 1 < n; ++e) elems.push_back(runs_of_numbers({e, e + 1}));
        return elems;
    };
    EqnSystem s;
    build(s, 3, chain(3));
    s.rhs = {1.0, 2.0, 3.0};
    s.solution = {4.0, 5.0, 6.0};
    s.values.assign(s.values.size(), 9.0);
    build(s, 3, chain(3));
    EXPECT_EQ(s.rhs, (std::vector<double>{0.0, 0.0, 0.0}));
    EXPECT_EQ(s.solution, (std::vector<double>{4.0, 5.0, 6.0}));
    EXPECT_EQ(std::vector<double>(s.values.begin(), s.values.end()), std::vector<double>(s.values.size(), 0.0));

    build(s, 5, chain(5));
    EXPECT_EQ(s.solution, (std::vector<double>{4.0, 5.0, 6.0, 0.0, 0.0}));
    EXPECT_EQ(s.rhs, std::vector<double>(5, 0.0));
    build(s, 2, chain(2));
    EXPECT_EQ(s.solution, (std::vector<double>{4.0, 5.0}));
    EXPECT_EQ(s.rhs.size(), 2u);
    EXPECT_EQ(s.rows, 2u);
}

// A rebuild over the same count of rows overwrites whichever arrays keep their length: the result
// is that of a fresh build, whether the segments, the values, both or neither change in number.
TEST(Pattern, RebuildInPlaceMatchesAFreshBuild) {
    const std::vector<DofRuns> chain = {runs_of_numbers({0, 1}), runs_of_numbers({1, 2}), runs_of_numbers({2, 3}),
                                        runs_of_numbers({3, 4})};
    const std::vector<DofRuns> blocks = {runs_of_numbers({0, 1, 2}), runs_of_numbers({2, 3, 4})};  // 5 runs
    const std::vector<DofRuns> ring = {runs_of_numbers({0, 1}), runs_of_numbers({1, 2}), runs_of_numbers({2, 3}),
                                       runs_of_numbers({3, 4}), runs_of_numbers({0, 4})};  // 7 runs
    const std::vector<DofRuns> mirrored = {runs_of_numbers({3, 4}), runs_of_numbers({2, 3}), runs_of_numbers({1, 2}),
                                           runs_of_numbers({0, 1})};
    const std::vector<std::pair<const std::vector<DofRuns>*, const std::vector<DofRuns>*>> cases = {
        {&chain, &blocks}, {&blocks, &chain}, {&chain, &ring}, {&ring, &chain}, {&chain, &mirrored}};
    for (const auto& [first, second] : cases) {
        EqnSystem s, fresh;
        build(s, 5, *first);
        std::fill(s.values.begin(), s.values.end(), 9.0);
        std::fill(s.rhs.begin(), s.rhs.end(), 9.0);
        build(s, 5, *second);
        build(fresh, 5, *second);
        EXPECT_EQ(s.row_ptr, fresh.row_ptr);
        EXPECT_EQ(segment_list(s), segment_list(fresh));
        EXPECT_EQ(std::vector<double>(s.values.begin(), s.values.end()), std::vector<double>(fresh.values.size(), 0.0));
        EXPECT_EQ(s.rhs, std::vector<double>(5, 0.0));
    }
}

TEST(Pattern, FailuresLeaveTheSystemAsItWas) {
    // Five rows, so that failing builds of five rows reach the point where arrays of the same length
    // would be overwritten.
    EqnSystem s;
    build(s, 5, {runs_of_numbers({0, 1}), runs_of_numbers({1, 2}), runs_of_numbers({2, 3}), runs_of_numbers({3, 4})});
    s.solution = {1.0, 2.0, 3.0, 4.0, 5.0};
    std::fill(s.values.begin(), s.values.end(), 7.0);
    const EqnSystem before = s;

    struct Case {
        const char* what;
        std::int32_t n;
        std::vector<DofRuns> elems;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"free number beyond the count", 5, {runs_of_numbers({0, 1, 2, 3, 4}), runs_of_numbers({3, 7})},
         "index out of bounds: the len is 5 but the index is 7"},
        {"row held by no element", 4, {runs_of_numbers({0, 1}), runs_of_numbers({3, -1})},
         "index out of bounds: the len is 0 but the index is 0"},
        {"middle row held by no element, same row count", 5, {runs_of_numbers({0, 1}), runs_of_numbers({3, 4})},
         "index out of bounds: the len is 0 but the index is 0"},
        {"numbers before set_solver counted none", 0, {runs_of_numbers({0})},
         "index out of bounds: the len is 0 but the index is 0"},
        // One element holding 50000 numbers couples 2.5e9 pairs: refused before anything is allocated.
        {"more values than 2^31 - 1", 50000, {DofRuns{{{0, 50000}}}}, "sparse system too large"},
        // The first bad row decides: the counts overflow long before the empty last row ...
        {"too large before an empty row", 50001, {DofRuns{{{0, 50000}}}}, "sparse system too large"},
        // ... and an empty first row comes before any overflow.
        {"an empty row before too large", 50001, {DofRuns{{{1, 50000}}}},
         "index out of bounds: the len is 0 but the index is 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_fatal([&] { build(s, c.n, c.elems); }, c.text);
        EXPECT_EQ(s.row_ptr, before.row_ptr);
        EXPECT_EQ(segment_list(s), segment_list(before));
        EXPECT_EQ(s.solution, before.solution);
        EXPECT_EQ(s.values, before.values);
        EXPECT_EQ(s.rows, before.rows);
    }
}

// A long band of overlapping blocks: element e holds the numbers 32e .. 32e + 63, so row r couples
// exactly with the blocks of the elements holding it, one run per row, and the rows of a block share
// their columns.
TEST(Pattern, LongBandOfOverlappingBlocks) {
    constexpr std::int32_t block = 32, elem_count = 1300, n = block * (elem_count + 1);
    std::vector<DofRuns> elems(elem_count);
    for (std::int32_t e = 0; e < elem_count; ++e) elems[e].push({block * e, 2 * block});
    const RowPattern pattern = build_pattern(n, elems.size(), [&](std::size_t e) -> const DofRuns& { return elems[e]; });
    EXPECT_EQ(pattern.run_count.size(), std::size_t(elem_count + 1));
    EqnSystem s;
    build(s, n, elems);
    ASSERT_EQ(s.rows, std::size_t(n));
    std::size_t values = 0;
    for (std::int32_t r = 0; r < n; ++r) {
        const std::int32_t b = r / block;
        const std::int32_t first = block * std::max(b - 1, 0), last = block * std::min(b, elem_count - 1) + 2 * block;
        ASSERT_EQ(pattern.group_of[r], std::uint32_t(b)) << "row " << r;
        ASSERT_EQ(pattern.row_distinct(r), std::uint32_t(last - first)) << "row " << r;
        ASSERT_EQ(pattern.row(r).size(), 1u) << "row " << r;
        ASSERT_EQ(s.row_ptr[r + 1] - s.row_ptr[r], 1) << "row " << r;
        const ColSegment& seg = s.segments[s.row_ptr[r]];
        ASSERT_EQ(seg.first_col, first) << "row " << r;
        ASSERT_EQ(seg.offset, std::int32_t(values)) << "row " << r;
        values += std::size_t(last - first);
    }
    EXPECT_EQ(s.values.size(), values);
    EXPECT_EQ(std::size_t(s.segments.back().offset), values);

    // The values of a large system start at zero, also when an assembled one is rebuilt.
    EXPECT_GT(s.values.size() * sizeof(double), std::size_t{16} << 20);
    const auto all_zero = [](const EqnSystem& sys) {
        return std::all_of(sys.values.begin(), sys.values.end(), [](double v) { return v == 0.0; });
    };
    EXPECT_TRUE(all_zero(s));
    std::fill(s.values.begin(), s.values.end(), 9.0);
    build(s, n, elems);
    EXPECT_TRUE(all_zero(s));
}
