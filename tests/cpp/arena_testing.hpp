// Helpers shared by the RowMat, tape and expression-field tests.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "lacc/dyr.hpp"
#include "lacc/fatal.hpp"

namespace quandel::test_support {

// Runs f and expects it to end with the fatal condition `text`.
template <class F>
void expect_fatal(F&& f, const std::string& text) {
    try {
        f();
        ADD_FAILURE() << "no fatal condition, expected \"" << text << "\"";
    } catch (const Fatal& failure) {
        EXPECT_EQ(failure.text(), text);
    }
}

inline std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// Same shape and the same bits in every entry (so −0.0 ≠ 0.0 and NaNs compare by payload).
inline void expect_same_bits(const RowMat& got, const RowMat& want) {
    ASSERT_EQ(got.typ, want.typ);
    ASSERT_EQ(got.cols, want.cols);
    ASSERT_EQ(got.data.size(), want.data.size());
    for (std::size_t i = 0; i < got.data.size(); ++i)
        EXPECT_EQ(bits(got.data[i]), bits(want.data[i])) << "entry " << i << ": " << got.data[i] << " vs " << want.data[i];
}

// A RowMat from its rows, each of the same length.
inline RowMat rows_of(const std::vector<std::vector<double>>& rows) {
    RowMat m(rows.size(), rows.empty() ? 0 : rows[0].size());
    for (std::size_t r = 0; r < rows.size(); ++r)
        for (std::size_t j = 0; j < rows[r].size(); ++j) m.row(r)[j] = rows[r][j];
    return m;
}

}  // namespace quandel::test_support
