#include "lacc/pattern.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "lacc/fatal.hpp"
#include "lacc/streamed.hpp"

namespace quandel {

namespace {

// Calls f(run) for every run of free numbers (start ≥ 0) that holds at least one number.
template <class F>
void for_each_free_run(const DofRuns& runs, F&& f) {
    for (const DofRun& run : runs.runs)
        if (run.start >= 0 && run.count > 0) f(run);
}

template <class T, class A>
std::size_t range_sum(const std::vector<T, A>& v, std::size_t begin, std::size_t end) {
    std::size_t sum = 0;
    for (std::size_t i = begin; i < end; ++i) sum += v[i];
    return sum;
}

// Merges the m runs at `runs` into ascending maximal runs in place; returns their count.
std::size_t merge_runs(ColRun* runs, std::size_t m) {
    std::sort(runs, runs + m, [](ColRun a, ColRun b) { return a.first < b.first; });
    std::size_t w = 0;
    for (std::size_t k = 0; k < m; ++k) {
        // Overlapping or touching runs join: the result's runs are separated by a missing column.
        const std::int64_t end = std::int64_t(runs[k].first) + runs[k].count;
        if (w > 0 && runs[k].first <= std::int64_t(runs[w - 1].first) + runs[w - 1].count) {
            ColRun& last = runs[w - 1];
            last.count = std::int32_t(std::max(std::int64_t(last.first) + last.count, end) - last.first);
        } else {
            runs[w++] = runs[k];
        }
    }
    return w;
}

// For each row the elements that hold it, ascending, and each element's free numbers as merged runs,
// copied together so that the groups read them from one compact array.
struct Holders {
    std::vector<std::size_t> start;  // row r's holders: elems[start[r] .. start[r + 1])
    std::vector<std::size_t, UninitAllocator<std::size_t>> elems;
    std::vector<std::size_t> run_start;  // element e's runs: runs[run_start[e] .. + run_count[e])
    std::vector<std::uint32_t> run_count;
    std::unique_ptr<ColRun[]> runs;

    std::span<const std::size_t> of(std::size_t r) const { return {elems.data() + start[r], start[r + 1] - start[r]}; }
    std::span<const ColRun> runs_of(std::size_t e) const { return {runs.get() + run_start[e], run_count[e]}; }
};

Holders gather_holders(std::size_t n, std::size_t elem_count, ElemRuns runs_of) {
    Holders h;
    h.run_start.resize(elem_count + 1);
    h.run_count.resize(elem_count);
    // Count each row's holders and each element's free runs, checking every free number against n
    // in the element's order.
    std::vector<std::size_t> len(n, 0);
    parallel_for(elem_count, [&](std::size_t begin, std::size_t end) {
        for (std::size_t e = begin; e < end; ++e) {
            std::uint32_t count = 0;
            for_each_free_run(runs_of(e), [&](DofRun run) {
                ++count;
                const std::int64_t last = std::int64_t(run.start) + run.count - 1;
                if (std::uint64_t(last) >= n) check_index(n, std::max(std::uint64_t(run.start), std::uint64_t(n)));
                for (std::int32_t r = run.start; r <= last; ++r)
                    std::atomic_ref(len[std::size_t(r)]).fetch_add(1, std::memory_order_relaxed);
            });
            h.run_count[e] = count;
        }
    });

    // Each row's start, which its holder count turns into the cursor of the fill below.
    h.start.resize(n + 1);
    const std::size_t total = h.start[n] = parallel_scan<std::size_t>(
        n, [&](std::size_t begin, std::size_t end) { return range_sum(len, begin, end); }, [](std::size_t) {},
        [&](std::size_t begin, std::size_t end, std::size_t at) {
            for (std::size_t r = begin; r < end; ++r) {
                h.start[r] = at;
                at += std::exchange(len[r], at);
            }
        });
    const std::size_t run_total = h.run_start[elem_count] = parallel_scan<std::size_t>(
        elem_count, [&](std::size_t begin, std::size_t end) { return range_sum(h.run_count, begin, end); },
        [](std::size_t) {},
        [&](std::size_t begin, std::size_t end, std::size_t at) {
            for (std::size_t e = begin; e < end; ++e) {
                h.run_start[e] = at;
                at += h.run_count[e];
            }
        });

    // Each element claims one slot in each of its rows; the claims come in any order, so every row's
    // list is sorted afterwards.
    h.elems.resize(total);
    h.runs.reset(new ColRun[run_total]);
    std::vector<std::size_t>& cursor = len;
    parallel_for(elem_count, [&](std::size_t begin, std::size_t end) {
        for (std::size_t e = begin; e < end; ++e) {
            ColRun* runs = h.runs.get() + h.run_start[e];
            std::size_t m = 0;
            for_each_free_run(runs_of(e), [&](DofRun run) {
                runs[m++] = {run.start, run.count};
                for (std::int32_t r = run.start; r < run.start + run.count; ++r)
                    h.elems[std::atomic_ref(cursor[std::size_t(r)]).fetch_add(1, std::memory_order_relaxed)] = e;
            });
            h.run_count[e] = std::uint32_t(merge_runs(runs, m));
        }
    });
    parallel_for(n, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r)
            std::sort(h.elems.begin() + std::ptrdiff_t(h.start[r]), h.elems.begin() + std::ptrdiff_t(h.start[r + 1]));
    });
    return h;
}

}  // namespace

RowPattern build_pattern(std::size_t n, std::size_t elem_count, ElemRuns runs_of) {
    const Holders holders = gather_holders(n, elem_count, runs_of);

    // A row opens a group unless the row before it has the same holders; groups are numbered in row
    // order.
    RowPattern pattern;
    pattern.group_of.resize(n);
    const auto opens = [&](std::size_t r) { return r == 0 || !std::ranges::equal(holders.of(r), holders.of(r - 1)); };
    std::vector<std::size_t> first_row;
    const std::size_t groups = parallel_scan<std::size_t>(
        n,
        [&](std::size_t begin, std::size_t end) {
            std::size_t count = 0;
            for (std::size_t r = begin; r < end; ++r) count += opens(r);
            return count;
        },
        [&](std::size_t count) { first_row.resize(count); },
        [&](std::size_t begin, std::size_t end, std::size_t g) {
            for (std::size_t r = begin; r < end; ++r) {
                if (opens(r)) first_row[g++] = r;
                pattern.group_of[r] = std::uint32_t(g - 1);
            }
        });

    // Each range of groups merges its groups' runs into its own stretch of one array, sized for the
    // case where nothing merges. The array is taken once, before the workers start writing, and left
    // uninitialised on ordinary pages: the workers fault in only the pages they write, side by side.
    pattern.group_runs.resize(groups);
    pattern.run_count.resize(groups);
    pattern.distinct.resize(groups);
    const std::size_t ranges = std::min(groups, 4 * num_workers());
    const auto range_begin = [&](std::size_t k) { return k * groups / ranges; };
    std::vector<std::size_t> room(ranges + 1, 0);
    run_tasks(ranges, [&](std::size_t k) {
        for (std::size_t g = range_begin(k); g < range_begin(k + 1); ++g)
            for (std::size_t e : holders.of(first_row[g])) room[k] += holders.run_count[e];
    });
    std::size_t total = 0;
    for (std::size_t& r : room) total += std::exchange(r, total);
    pattern.col_runs.reset(new ColRun[total]);
    run_tasks(ranges, [&](std::size_t k) {
        std::vector<ColRun> scratch;
        ColRun* out = pattern.col_runs.get() + room[k];
        for (std::size_t g = range_begin(k); g < range_begin(k + 1); ++g) {
            scratch.clear();
            for (std::size_t e : holders.of(first_row[g])) {
                const auto runs = holders.runs_of(e);
                scratch.insert(scratch.end(), runs.begin(), runs.end());
            }
            const std::size_t count = merge_runs(scratch.data(), scratch.size());
            std::uint64_t distinct = 0;
            for (std::size_t j = 0; j < count; ++j) distinct += std::uint64_t(scratch[j].count);
            pattern.group_runs[g] = std::copy_n(scratch.begin(), count, out) - count;
            out += count;
            pattern.run_count[g] = std::uint32_t(count);
            pattern.distinct[g] = std::uint32_t(distinct);
        }
    });
    return pattern;
}

}  // namespace quandel
