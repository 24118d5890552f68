#include "lacc/pattern.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "lacc/fatal.hpp"
#include "lacc/fresh_pages.hpp"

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

// Each element's free numbers as merged runs, copied to one compact array, with the rows where a free
// run starts or ends marked. Every free number is checked against n first, in the element's order.
struct ElemPattern {
    UninitVector<std::size_t> run_start;  // element e's runs: runs[run_start[e] .. + run_count[e])
    UninitVector<std::uint32_t> run_count;
    std::unique_ptr<ColRun[]> runs;
    std::vector<std::uint8_t> marks;  // n + 1 entries, marks[0] set

    std::span<const ColRun> of(std::size_t e) const { return {runs.get() + run_start[e], run_count[e]}; }
};

ElemPattern gather_runs(std::size_t n, std::size_t elem_count, ElemRuns runs_of) {
    ElemPattern p;
    p.run_start.resize(elem_count + 1);
    p.run_count.resize(elem_count);
    p.marks.resize(n + 1);
    p.marks[0] = 1;
    // One pass counts each element's runs, checks them and marks their ends; the second copies and
    // merges them into place.
    p.run_start[elem_count] = parallel_scan<std::size_t>(
        elem_count,
        [&](std::size_t begin, std::size_t end) {
            std::size_t all = 0;
            for (std::size_t e = begin; e < end; ++e) {
                std::uint32_t count = 0;
                for_each_free_run(runs_of(e), [&](DofRun run) {
                    const std::int64_t stop = std::int64_t(run.start) + run.count;
                    if (std::uint64_t(stop) > n) check_index(n, std::max(std::uint64_t(run.start), std::uint64_t(n)));
                    std::atomic_ref(p.marks[std::size_t(run.start)]).store(1, std::memory_order_relaxed);
                    std::atomic_ref(p.marks[std::size_t(stop)]).store(1, std::memory_order_relaxed);
                    ++count;
                });
                p.run_count[e] = count;
                all += count;
            }
            return all;
        },
        [&](std::size_t all) { p.runs.reset(new ColRun[all]); },
        [&](std::size_t begin, std::size_t end, std::size_t at) {
            for (std::size_t e = begin; e < end; ++e) {
                p.run_start[e] = at;
                ColRun* runs = p.runs.get() + at;
                std::size_t m = 0;
                for_each_free_run(runs_of(e), [&](DofRun run) { runs[m++] = {run.start, run.count}; });
                at += m;
                p.run_count[e] = std::uint32_t(merge_runs(runs, m));
            }
        });
    return p;
}

}  // namespace

RowPattern build_pattern(std::size_t n, std::size_t elem_count, ElemRuns runs_of) {
    const ElemPattern elems = gather_runs(n, elem_count, runs_of);

    // Rows are held by the same elements from one mark up to the next, since the set of holders only
    // changes where a run starts or ends: those rows form a group. A mark where the set happens not to
    // change only splits a group in two.
    // The same pass zeroes the holder count of each group at the row that starts it.
    RowPattern pattern;
    pattern.group_of.resize(n);
    UninitVector<std::size_t> holder_start;
    const std::size_t groups = parallel_scan<std::size_t>(
        n, [&](std::size_t begin, std::size_t end) { return range_sum(elems.marks, begin, end); },
        [&](std::size_t all) {
            holder_start.resize(all + 1);
            holder_start[all] = 0;
        },
        [&](std::size_t begin, std::size_t end, std::size_t g) {
            for (std::size_t r = begin; r < end; ++r) {
                if (elems.marks[r] != 0) holder_start[g++] = 0;
                pattern.group_of[r] = std::uint32_t(g - 1);
            }
        });

    // The holders of each group: every free run covers whole groups, and adds its element to each.
    // The holders are counted, then claimed slot by slot; their order within a group does not matter.
    const auto for_each_covered = [&](std::size_t begin, std::size_t end, auto&& f) {
        for (std::size_t e = begin; e < end; ++e)
            for (const ColRun run : elems.of(e))
                for (std::size_t g = pattern.group_of[std::size_t(run.first)];
                     g <= pattern.group_of[std::size_t(run.first) + std::size_t(run.count) - 1]; ++g)
                    f(e, g);
    };
    parallel_for(elem_count, [&](std::size_t begin, std::size_t end) {
        for_each_covered(begin, end, [&](std::size_t, std::size_t g) {
            std::atomic_ref(holder_start[g]).fetch_add(1, std::memory_order_relaxed);
        });
    });
    UninitVector<std::size_t> cursor(groups);
    UninitVector<std::size_t> holders;
    holder_start[groups] = parallel_scan<std::size_t>(
        groups, [&](std::size_t begin, std::size_t end) { return range_sum(holder_start, begin, end); },
        [&](std::size_t all) { holders.resize(all); },
        [&](std::size_t begin, std::size_t end, std::size_t at) {
            for (std::size_t g = begin; g < end; ++g) {
                cursor[g] = at;
                at += std::exchange(holder_start[g], at);
            }
        });
    parallel_for(elem_count, [&](std::size_t begin, std::size_t end) {
        for_each_covered(begin, end, [&](std::size_t e, std::size_t g) {
            holders[std::atomic_ref(cursor[g]).fetch_add(1, std::memory_order_relaxed)] = e;
        });
    });
    const auto holders_of = [&](std::size_t g) {
        return std::span<const std::size_t>(holders.data() + holder_start[g], holder_start[g + 1] - holder_start[g]);
    };

    // Each range of groups merges its groups' runs into its own stretch of one array, sized for the
    // case where nothing merges. The array is taken once, before the workers start writing, and left
    // uninitialised on ordinary pages: the workers fault in only the pages they write, side by side.
    pattern.group_runs.resize(groups);
    pattern.run_count.resize(groups);
    pattern.distinct.resize(groups);
    parallel_scan<std::size_t>(
        groups,
        [&](std::size_t begin, std::size_t end) {
            std::size_t room = 0;
            for (std::size_t g = begin; g < end; ++g)
                for (std::size_t e : holders_of(g)) room += elems.run_count[e];
            return room;
        },
        [&](std::size_t room) { pattern.col_runs.reset(new ColRun[room]); },
        [&](std::size_t begin, std::size_t end, std::size_t at) {
            std::vector<ColRun> scratch;
            ColRun* out = pattern.col_runs.get() + at;
            for (std::size_t g = begin; g < end; ++g) {
                scratch.clear();
                for (std::size_t e : holders_of(g)) {
                    const auto runs = elems.of(e);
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
