// The sparsity pattern of the global system, gathered from the elements' degree-of-freedom runs.
//
// Row r holds every free number that shares an element with r: each element adds its whole free set
// to each of its free rows. Duplicates stay until the rows are compressed into segments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "elems/dofs.hpp"
#include "lacc/pool.hpp"

namespace quandel {

// The runs of element e, for every e below the element count.
using ElemRuns = FunctionRef<const DofRuns&(std::size_t)>;

// Hands a column array of `count` entries back the way it was taken: on huge pages when it is large.
struct FreeCols {
    std::size_t count = 0;
    void operator()(std::int32_t* p) const noexcept;
};

// The column lists of all rows in one array: row i is row_cols[row_start[i] .. row_start[i + 1]).
// Once sorted, each row also has its count of distinct columns and of maximal runs of consecutive
// ones, counted while the row is still in cache.
struct RowPattern {
    std::vector<std::size_t> row_start;
    std::unique_ptr<std::int32_t[], FreeCols> row_cols;
    std::vector<std::uint32_t> distinct, runs;

    std::size_t rows() const { return row_start.empty() ? 0 : row_start.size() - 1; }
    std::span<std::int32_t> row(std::size_t i) const {
        return {row_cols.get() + row_start[i], row_start[i + 1] - row_start[i]};
    }
};

// Gathers the rows of an n × n system from `elem_count` elements. Each row's length is counted
// first and its slice then filled, so workers sharing a row only meet in an atomic counter. A free
// number at or beyond n is the index failure for length n.
RowPattern build_pattern_rows(std::size_t n, std::size_t elem_count, ElemRuns runs_of);

// Sorts every row ascending and counts its distinct columns and runs.
void sort_pattern_rows(RowPattern& pattern);

// Calls f(column, opens_run) for every distinct column of a sorted row; a column opens a run unless
// it follows the previous one. Repeated columns are skipped.
template <class F>
void distinct_columns(std::span<const std::int32_t> row, F&& f) {
    for (std::size_t c = 0; c < row.size(); ++c) {
        if (c > 0 && row[c] <= row[c - 1]) continue;
        f(row[c], c == 0 || std::int64_t(row[c]) != std::int64_t(row[c - 1]) + 1);
    }
}

}  // namespace quandel
