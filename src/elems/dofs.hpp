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

// A numbering counter bound to one of the model's counters: free numbers are handed out upward from 0,
// constrained ones downward from -1. The bound counter always holds the next number, so it stays
// consistent with the runs handed out even when a call stops early.
struct DofCounter {
    std::int32_t& next;

    // Hands out the run of the next `count` numbers in the counter's direction. Fatal "too many
    // degrees of freedom" if the counter would leave -(2^31 - 1) .. 2^31 - 1, so every number and its
    // negation fit a 32-bit integer.
    DofRun take(std::int32_t count);
};

}  // namespace quandel
