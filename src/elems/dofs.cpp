/*
 * Appends runs to a triangle's list, merging any that continue the last one, totals their numbers,
 * and hands out runs from a counter after checking that it stays in range.
 */
#include "elems/dofs.hpp"

#include <limits>

#include "lacc/fatal.hpp"

namespace quandel {

void DofRuns::push(DofRun run) {
    if (run.count == 0) return;
    if (!runs.empty()) {
        DofRun& last = runs.back();
        // The number that would follow the last run, in that run's direction.
        const std::int64_t next = last.start >= 0 ? std::int64_t(last.start) + last.count
                                                  : std::int64_t(last.start) - last.count;
        // Merges only with a non-empty last run of the same sign that the new run continues: last
        // (-3, 2) covers -3, -4, so (-5, 1) extends it to (-3, 3).
        if (last.count > 0 && next == run.start && (last.start >= 0) == (run.start >= 0)) {
            last.count += run.count;
            return;
        }
    }
    runs.push_back(run);
}

std::int64_t DofRuns::size() const {
    std::int64_t n = 0;
    for (const DofRun& r : runs) n += r.count;
    return n;
}

DofRun DofCounter::take(std::int32_t count) {
    constexpr std::int64_t limit = std::numeric_limits<std::int32_t>::max();
    const std::int64_t after = next >= 0 ? std::int64_t(next) + count : std::int64_t(next) - count;
    // The check comes before the counter moves, so a failing take leaves `next` unchanged.
    if (after > limit || after < -limit) fatal("too many degrees of freedom");
    const DofRun run{next, count};
    next = static_cast<std::int32_t>(after);
    return run;
}

}  // namespace quandel
