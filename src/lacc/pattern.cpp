#include "lacc/pattern.hpp"

#include <algorithm>
#include <atomic>
#include <new>

#include "lacc/fatal.hpp"
#include "lacc/spr.hpp"

namespace quandel {

namespace {

// Collects the element's free numbers in run order into `free`, each tested against n.
void free_numbers(const DofRuns& runs, std::size_t n, std::vector<std::int32_t>& free) {
    free.clear();
    runs.for_each([&](std::int32_t, std::int32_t d) {
        if (d < 0) return;
        check_index(n, d);
        free.push_back(d);
    });
}

}  // namespace

void FreeCols::operator()(std::int32_t* p) const noexcept { free_streamed(p, count * sizeof(std::int32_t)); }

RowPattern build_pattern_rows(std::size_t n, std::size_t elem_count, ElemRuns runs_of) {
    RowPattern pattern;
    // Pass 1: every free row of an element grows by the element's free count.
    std::vector<std::size_t> len(n, 0);
    parallel_for(elem_count, [&](std::size_t begin, std::size_t end) {
        std::vector<std::int32_t> free;
        for (std::size_t e = begin; e < end; ++e) {
            free_numbers(runs_of(e), n, free);
            for (std::int32_t r : free) std::atomic_ref(len[r]).fetch_add(free.size(), std::memory_order_relaxed);
        }
    });

    pattern.row_start.resize(n + 1);
    std::size_t total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        pattern.row_start[i] = total;
        total += len[i];
    }
    pattern.row_start[n] = total;
    // Huge pages where granted: every worker first touches this duplicate-laden array in the fill
    // below, and fewer, larger faults (and a cheaper release) keep them from queueing on the
    // address-space lock.
    if (total > std::size_t(-1) / sizeof(std::int32_t)) throw std::bad_array_new_length();
    pattern.row_cols = {static_cast<std::int32_t*>(allocate_streamed(total * sizeof(std::int32_t))),
                        FreeCols{total}};

    // Pass 2: each element claims a slice of each of its free rows and writes its free set there.
    std::vector<std::size_t>& cursor = len;
    std::copy(pattern.row_start.begin(), pattern.row_start.end() - 1, cursor.begin());
    parallel_for(elem_count, [&](std::size_t begin, std::size_t end) {
        std::vector<std::int32_t> free;
        for (std::size_t e = begin; e < end; ++e) {
            free_numbers(runs_of(e), n, free);
            for (std::int32_t r : free) {
                const std::size_t at = std::atomic_ref(cursor[r]).fetch_add(free.size(), std::memory_order_relaxed);
                std::copy(free.begin(), free.end(), pattern.row_cols.get() + at);
            }
        }
    });
    return pattern;
}

void sort_pattern_rows(RowPattern& pattern) {
    pattern.distinct.resize(pattern.rows());
    pattern.runs.resize(pattern.rows());
    parallel_for(pattern.rows(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const std::span<std::int32_t> row = pattern.row(i);
            std::sort(row.begin(), row.end());
            std::uint32_t distinct = 0, runs = 0;
            distinct_columns(row, [&](std::int32_t, bool opens_run) {
                ++distinct;
                runs += opens_run;
            });
            pattern.distinct[i] = distinct;
            pattern.runs[i] = runs;
        }
    });
}

}  // namespace quandel
