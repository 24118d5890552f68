// Signed degree-of-freedom numbers and their runs.
//
// Free numbers count upward from 0, constrained (prescribed) ones downward from -1; the value of a
// constrained number d lies in the prescribed-value vector at -d, so slot 0 is never used.
#pragma once

#include <cstdint>
#include <vector>

namespace quandel {

// A run (start, count): start, start + 1, ... when start >= 0 and start, start - 1, ... when start < 0.
// count 0 means the run has no numbers yet.
struct DofRun {
    std::int32_t start = 0;
    std::int32_t count = 0;

    // The k-th number of the run, k < count.
    constexpr std::int32_t at(std::int32_t k) const { return start >= 0 ? start + k : start - k; }
};

// A triangle's ordered list of runs; expanded in order they give its skeleton numbers.
struct DofRuns {
    std::vector<DofRun> runs;

    // Appends a run, merging it into the last one where it continues that run.
    void push(DofRun run);
    // Total count of numbers.
    std::int64_t size() const;
    // Calls f(j, number) for every number, j the position in the expansion.
    template <class F>
    void for_each(F&& f) const {
        std::int32_t j = 0;
        for (const DofRun& r : runs)
            for (std::int32_t k = 0; k < r.count; ++k) f(j++, r.at(k));
    }
};

}  // namespace quandel
