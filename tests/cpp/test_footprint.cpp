// The footprint of a call: lists held to the end plus the larger of work space and copy, checked
// against the memory the process can hold before anything is taken.
#include "lacc/footprint.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>

#include "arena_testing.hpp"

using namespace quandel;
using test_support::expect_fatal;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(Footprint, peak_is_the_lists_plus_the_larger_of_work_and_copy) {
    Footprint footprint;
    footprint.lists<double>(3, 1000);  // 24 000 bytes
    footprint.work(10, 400);           // 4 000
    footprint.copy(5, 600);            // 3 000: the work space is given back before the copy
    EXPECT_EQ(footprint.bytes(), 28000u);
    footprint.copy(5, 400);            // 5 000 in all
    EXPECT_EQ(footprint.bytes(), 29000u);
    footprint.lists<std::uint64_t>(1, 0);
    EXPECT_EQ(footprint.bytes(), 29000u);
}

// A list whose byte size does not fit in 64 bits is the overflow text, whatever the memory; one that
// fits but exceeds memory, or a total that does, is std::bad_alloc.
TEST(Footprint, lists_beyond_64_bits_of_bytes_overflow_and_lists_beyond_memory_are_refused) {
    expect_fatal([] { Footprint().lists<double>(1, std::uint64_t{1} << 61); }, "capacity overflow");
    EXPECT_THROW(Footprint().lists<double>(1, (std::uint64_t{1} << 61) - 1), std::bad_alloc);
    EXPECT_THROW(Footprint().lists<double>(4, std::uint64_t{1} << 60), std::bad_alloc);  // 2^65 bytes in all
    EXPECT_THROW(Footprint().work(kMax, kMax), std::bad_alloc);
    EXPECT_EQ(Footprint::sum(kMax, 1), kMax);
    EXPECT_EQ(Footprint::product(std::uint64_t{1} << 32, std::uint64_t{1} << 32), kMax);
    EXPECT_EQ(Footprint::product(std::uint64_t{1} << 31, std::uint64_t{1} << 32), std::uint64_t{1} << 63);
}

// The ceiling itself may be reached; one byte more is refused, by work or by copy alike.
TEST(Footprint, the_ceiling_is_the_last_byte_allowed) {
    const std::uint64_t ceiling = memory_ceiling();
    Footprint footprint;
    footprint.work(1, ceiling);
    footprint.copy(1, ceiling);  // the larger of the two counts, not their sum
    EXPECT_EQ(footprint.bytes(), ceiling);
    EXPECT_THROW(footprint.copy(1, 1), std::bad_alloc);
    EXPECT_THROW(Footprint().lists<char>(1, ceiling + 1), std::bad_alloc);
}

// Under an address-space limit the ceiling is the room the limit leaves beside what is mapped now.
TEST(Footprint, an_address_space_limit_leaves_the_room_beside_what_is_mapped) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    const std::uint64_t unlimited = memory_ceiling();
    const std::uint64_t mapped = address_space_mapped();
    ASSERT_GT(mapped, 0u);
    const std::uint64_t room = std::uint64_t{1} << 30;
    ASSERT_LT(room, unlimited);
    rlimit lowered = saved;
    lowered.rlim_cur = std::min<rlim_t>(saved.rlim_max, mapped + room);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &lowered), 0);
    const std::uint64_t capped = memory_ceiling();
    const auto left = address_space_room();
    ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
    ASSERT_TRUE(left.has_value());
    // What the process mapped between the readings is a few pages at most.
    EXPECT_LT(capped > *left ? capped - *left : *left - capped, std::uint64_t{1} << 20);
    EXPECT_LE(capped, room);
    EXPECT_GT(capped, room - (std::uint64_t{1} << 20));
    EXPECT_FALSE(address_space_room().has_value() && saved.rlim_cur == RLIM_INFINITY);
}

}  // namespace
