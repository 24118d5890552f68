// The footprint of a call: lists held to the end plus the larger of work space and copy, checked
// against the memory the process can hold before anything is taken.
#include "lacc/footprint.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <optional>
#include <string>

#include "arena_testing.hpp"
#include "cgroup_testing.hpp"

using namespace quandel;
using test_support::CgroupCase;
using test_support::cgroup_case_name;
using test_support::expect_fatal;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Two readings of the address space taken apart: what the process maps or gives back between them is a
// few pages at most.
bool near(std::uint64_t a, std::uint64_t b) { return (a > b ? a - b : b - a) < (std::uint64_t{1} << 20); }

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

// The ceiling itself may be reached; one byte more is refused, by lists, work or copy alike. (A fixed
// ceiling: the memory left moves between two readings.)
TEST(Footprint, the_ceiling_is_the_last_byte_allowed) {
    const std::uint64_t ceiling = std::uint64_t{3} << 30;
    Footprint footprint(ceiling);
    footprint.lists<double>(1, std::uint64_t{1} << 27);  // 1 GiB
    footprint.work(1, std::uint64_t{2} << 30);
    footprint.copy(1, std::uint64_t{2} << 30);  // the larger of the two counts, not their sum
    EXPECT_EQ(footprint.bytes(), ceiling);
    EXPECT_THROW(footprint.copy(1, 1), std::bad_alloc);
    EXPECT_THROW(footprint.work(1, 1), std::bad_alloc);
    EXPECT_THROW(Footprint(ceiling).lists<char>(1, ceiling + 1), std::bad_alloc);
}

// Under an address-space limit the ceiling is the room the limit leaves beside what is mapped now.
TEST(Footprint, an_address_space_limit_leaves_the_room_beside_what_is_mapped) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    // Half of the room there is, so that the lowered limit is the least room whatever the machine.
    const std::uint64_t room = std::min(std::uint64_t{1} << 30, memory_ceiling() / 2);
    const std::optional<std::uint64_t> mapped = address_space_mapped();
    ASSERT_TRUE(mapped.has_value());
    ASSERT_GT(*mapped, 0u);
    rlimit lowered = saved;
    lowered.rlim_cur = *mapped + room;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &lowered), 0);
    const std::uint64_t capped = memory_ceiling();
    const auto left = address_space_room();
    ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
    ASSERT_TRUE(left.has_value());
    EXPECT_TRUE(near(capped, *left)) << capped << " " << *left;
    EXPECT_TRUE(near(capped, room)) << capped << " " << room;
    EXPECT_EQ(address_space_room().has_value(), saved.rlim_cur != RLIM_INFINITY);
}

// Where /proc cannot be read, the room under the limit is the largest reservation granted: it agrees
// with the limit less what statm counts, and leaves nothing mapped. A smaller bound is met to the page.
TEST(Footprint, the_largest_reservation_is_the_room_beside_what_statm_counts) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    const std::optional<std::uint64_t> mapped = address_space_mapped();
    ASSERT_TRUE(mapped.has_value());
    rlimit lowered = saved;
    lowered.rlim_cur = *mapped + (std::uint64_t{512} << 20);
    if (saved.rlim_cur != RLIM_INFINITY && saved.rlim_cur < lowered.rlim_cur) lowered.rlim_cur = saved.rlim_cur;
    if (lowered.rlim_cur < *mapped + (std::uint64_t{16} << 20)) GTEST_SKIP() << "the limit leaves under 16 MiB";
    ASSERT_EQ(setrlimit(RLIMIT_AS, &lowered), 0);
    const std::uint64_t probed = largest_reservation(lowered.rlim_cur);
    const std::optional<std::uint64_t> after = address_space_mapped();
    const std::uint64_t third = largest_reservation(probed / 3);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(near(probed, lowered.rlim_cur - *after)) << probed << " " << lowered.rlim_cur - *after;
    EXPECT_TRUE(near(*after, *mapped)) << *after << " " << *mapped;
    const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    EXPECT_EQ(third, probed / 3 / page * page);
}

// The host's room is its available memory and free swap, in bytes; neither the total nor the other
// entries count.
TEST(Footprint, the_host_room_is_available_memory_and_free_swap) {
    if (address_space_room().value_or(kMax) < (std::uint64_t{64} << 20))
        GTEST_SKIP() << "the address-space limit leaves under 64 MiB";
    struct Case { const char* meminfo; std::uint64_t room; };
    const Case cases[] = {
        {"MemTotal:       16303412 kB\nMemFree:          1190400 kB\nMemAvailable:       6000 kB\n"
         "Buffers:          208960 kB\nSwapCached:          740 kB\nSwapTotal:       8388604 kB\n"
         "SwapFree:           3000 kB\n",
         9000 << 10},
        {"MemTotal:  16303412 kB\nMemFree:  1190400 kB\nMemAvailable:  6000 kB\n", 6000 << 10},
        {"MemTotal: 16303412 kB\nMemAvailable: 6000 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n", 6000 << 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.meminfo);
        EXPECT_EQ(memory_ceiling(MemorySources{c.meminfo, std::nullopt, ""}), c.room);
    }
}

class CgroupRoom : public ::testing::TestWithParam<CgroupCase> {};

TEST_P(CgroupRoom, is_the_least_limit_less_usage_over_the_cgroup_and_its_ancestors) {
    EXPECT_EQ(read_laid_out(GetParam(), cgroup_room), GetParam().bound);
}

// The ceiling is the cgroup's room where that is less than the host's (10 240 000 bytes here, more
// than any case's room).
TEST_P(CgroupRoom, bounds_the_memory_ceiling) {
    if (address_space_room().value_or(kMax) < (std::uint64_t{64} << 20))
        GTEST_SKIP() << "the address-space limit leaves under 64 MiB";
    const auto ceiling = [](std::string_view proc_cgroup, const std::string& root) {
        return memory_ceiling(MemorySources{"MemAvailable: 8000 kB\nSwapFree: 2000 kB\n", std::string(proc_cgroup), root});
    };
    EXPECT_EQ(read_laid_out(GetParam(), ceiling), GetParam().bound.value_or(10240000));
}

constexpr const char* kV1Unlimited = "9223372036854771712\n";  // the largest page multiple below 2^63

INSTANTIATE_TEST_SUITE_P(
    Hierarchies, CgroupRoom,
    ::testing::Values(
        CgroupCase{"v2_unlimited", "0::/app\n",
                   {{"app/memory.max", "max\n"}, {"app/memory.current", "5000\n"}}, std::nullopt},
        // Inactive file pages count as free; other inactive entries do not.
        CgroupCase{"v2_limited", "0::/app\n",
                   {{"app/memory.max", "1048576\n"},
                    {"app/memory.current", "300000\n"},
                    {"app/memory.stat", "anon 200000\ninactive_anon 7\ninactive_file 40000\n"}},
                   1048576 - 260000},
        CgroupCase{"v2_ancestor_tighter_than_the_leaf", "0::/a/b/\n",
                   {{"a/memory.max", "1000000\n"},
                    {"a/memory.current", "900000\n"},
                    {"a/b/memory.max", "5000000\n"},
                    {"a/b/memory.current", "100000\n"}},
                   100000},
        CgroupCase{"v2_ancestor_limited_leaf_not", "0::/a/b\n",
                   {{"a/memory.max", "1000000\n"},
                    {"a/memory.current", "750000\n"},
                    {"a/b/memory.max", "max\n"},
                    {"a/b/memory.current", "100000\n"}},
                   250000},
        CgroupCase{"v1_unlimited", "5:memory:/x\n",
                   {{"memory/memory.limit_in_bytes", kV1Unlimited},
                    {"memory/memory.usage_in_bytes", "700\n"},
                    {"memory/x/memory.limit_in_bytes", kV1Unlimited},
                    {"memory/x/memory.usage_in_bytes", "500\n"}},
                   std::nullopt},
        // v1's own "inactive_file" counts this cgroup alone; the hierarchical total is what it may drop.
        CgroupCase{"v1_limited_with_inactive_file", "5:memory:/x\n",
                   {{"memory/memory.limit_in_bytes", kV1Unlimited},
                    {"memory/x/memory.limit_in_bytes", "2097152\n"},
                    {"memory/x/memory.usage_in_bytes", "1000000\n"},
                    {"memory/x/memory.stat", "cache 9\ninactive_file 1000\ntotal_cache 9\ntotal_inactive_file 400000\n"}},
                   2097152 - 600000},
        // A cgroup namespace (or a container mounting only its own cgroup) hides the path: the mount
        // root is the process's cgroup.
        CgroupCase{"path_missing_under_the_mount", "0::/docker/abc\n",
                   {{"memory.max", "2000\n"}, {"memory.current", "500\n"}}, 1500},
        // Where the process's own folder is missing, a folder of the same name higher up is another
        // cgroup, seen from another root.
        CgroupCase{"path_missing_its_parent_another_cgroup", "0::/a/missing\n",
                   {{"memory.max", "2000\n"}, {"memory.current", "500\n"}, {"a/memory.max", "10\n"}}, 1500},
        CgroupCase{"path_outside_the_namespace", "0::/../sibling\n",
                   {{"memory.max", "2000\n"}, {"memory.current", "500\n"}}, 1500},
        CgroupCase{"v1_controllers_mounted_together", "3:cpu,cpuacct:/y\n4:cpu,memory:/x\n1:name=systemd:/x\n",
                   {{"memory/x/memory.limit_in_bytes", "4096\n"}, {"memory/x/memory.usage_in_bytes", "96\n"}},
                   4000},
        // A v1 limit set on an ancestor the process cannot see shows only in memory.stat; the room is
        // that limit less the cgroup's usage.
        CgroupCase{"v1_limit_of_a_hidden_ancestor", "5:memory:/x\n",
                   {{"memory/memory.limit_in_bytes", kV1Unlimited},
                    {"memory/memory.usage_in_bytes", "1000000\n"},
                    {"memory/memory.stat", "hierarchical_memory_limit 3000000\ntotal_inactive_file 200000\n"}},
                   3000000 - 800000},
        CgroupCase{"v1_own_limit_tighter_than_the_hierarchical_one", "5:memory:/x\n",
                   {{"memory/x/memory.limit_in_bytes", "2000000\n"},
                    {"memory/x/memory.usage_in_bytes", "500000\n"},
                    {"memory/x/memory.stat", "hierarchical_memory_limit 3000000\n"}},
                   1500000},
        CgroupCase{"v1_hierarchical_limit_unlimited", "5:memory:/x\n",
                   {{"memory/x/memory.limit_in_bytes", kV1Unlimited},
                    {"memory/x/memory.usage_in_bytes", "500\n"},
                    {"memory/x/memory.stat", "hierarchical_memory_limit 9223372036854771712\n"}},
                   std::nullopt},
        CgroupCase{"usage_above_the_limit", "0::/app\n",
                   {{"app/memory.max", "1000\n"}, {"app/memory.current", "1500\n"}}, 0},
        // Both hierarchies in use (a hybrid layout): the tighter one counts.
        CgroupCase{"v1_and_v2_least_of_both", "4:memory:/x\n0::/app\n",
                   {{"memory/x/memory.limit_in_bytes", "5000\n"},
                    {"memory/x/memory.usage_in_bytes", "1000\n"},
                    {"app/memory.max", "9000\n"},
                    {"app/memory.current", "1000\n"}},
                   4000},
        // Without a usage reading the limit bounds the room: the check refuses only what cannot fit.
        CgroupCase{"limit_without_usage", "0::/app\n", {{"app/memory.max", "1000\n"}}, 1000},
        CgroupCase{"malformed_lines_are_skipped", "garbage\n0:memory\n\n0::/app",
                   {{"app/memory.max", "1000\n"}, {"app/memory.current", "1\n"}}, 999},
        CgroupCase{"no_memory_hierarchy", "3:cpu:/x\n", {{"memory.max", "10\n"}}, std::nullopt}),
    cgroup_case_name);

}  // namespace
