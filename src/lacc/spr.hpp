// The global sparse system: a block-segment matrix with its right-hand side and solution.
//
// A row is stored as its maximal runs of consecutive columns ("segments"). Segment k covers the
// columns first_col(k) .. first_col(k) + len(k) - 1, whose values lie contiguously at
// values[offset(k) ...], with len(k) = offset(k + 1) - offset(k). Row i owns the segments
// |row_ptr[i]| .. |row_ptr[i + 1]| - 1. A leading sentinel (0, 0) makes row_ptr[0] = 1, so every
// row pointer is at least 1 and its negation can mark the row as locked while elements are
// scattered; a closing sentinel (0, number of values) ends the list.
#pragma once

#include <cstdint>
#include <vector>

namespace quandel {

struct ColSegment {
    std::int32_t first_col = 0;
    std::int32_t offset = 0;
};

struct EqnSystem {
    std::vector<double> values;
    std::vector<std::int32_t> row_ptr;
    std::vector<ColSegment> segments;
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
    std::vector<double> rhs;
    std::vector<double> solution;
};

}  // namespace quandel
