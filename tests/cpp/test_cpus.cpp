// The processors the process may use: its affinity mask, bounded by a cgroup CPU quota read from
// hierarchies laid out in a temporary folder.
#include "lacc/cpus.hpp"

#include <gtest/gtest.h>

#include <sched.h>

#include <cstddef>
#include <optional>

#include "cgroup_testing.hpp"

using namespace quandel;
using test_support::CgroupCase;
using test_support::cgroup_case_name;

namespace {

class CgroupCpuQuota : public ::testing::TestWithParam<CgroupCase> {};

TEST_P(CgroupCpuQuota, is_the_least_quota_over_the_cgroup_and_its_ancestors_rounded_up) {
    EXPECT_EQ(read_laid_out(GetParam(), cgroup_cpu_quota), GetParam().bound);
}

INSTANTIATE_TEST_SUITE_P(
    Hierarchies, CgroupCpuQuota,
    ::testing::Values(
        CgroupCase{"v2_max_is_no_quota", "0::/app\n", {{"app/cpu.max", "max 100000\n"}}, std::nullopt},
        CgroupCase{"v2_whole_processors", "0::/app\n", {{"app/cpu.max", "200000 100000\n"}}, 2},
        CgroupCase{"v2_a_fraction_rounds_up", "0::/app\n", {{"app/cpu.max", "250000 100000\n"}}, 3},
        CgroupCase{"v2_below_one_processor_is_one", "0::/app\n", {{"app/cpu.max", "20000 100000\n"}}, 1},
        CgroupCase{"v2_ancestor_stricter_than_the_leaf", "0::/a/b/\n",
                   {{"a/cpu.max", "150000 100000\n"}, {"a/b/cpu.max", "400000 100000\n"}}, 2},
        CgroupCase{"v2_ancestor_limited_leaf_not", "0::/a/b\n",
                   {{"a/cpu.max", "600000 200000\n"}, {"a/b/cpu.max", "max 100000\n"}}, 3},
        CgroupCase{"v1_minus_one_is_no_quota", "4:cpu,cpuacct:/x\n",
                   {{"cpu/x/cpu.cfs_quota_us", "-1\n"}, {"cpu/x/cpu.cfs_period_us", "100000\n"}}, std::nullopt},
        CgroupCase{"v1_quota_over_period", "4:cpu,cpuacct:/x\n",
                   {{"cpu/x/cpu.cfs_quota_us", "120000\n"}, {"cpu/x/cpu.cfs_period_us", "50000\n"}}, 3},
        CgroupCase{"v1_ancestor_limited_leaf_not", "4:cpuacct,cpu:/x/y\n",
                   {{"cpu/x/cpu.cfs_quota_us", "100000\n"},
                    {"cpu/x/cpu.cfs_period_us", "100000\n"},
                    {"cpu/x/y/cpu.cfs_quota_us", "-1\n"},
                    {"cpu/x/y/cpu.cfs_period_us", "100000\n"}},
                   1},
        // Both hierarchies in use (a hybrid layout): the stricter one counts.
        CgroupCase{"v1_and_v2_least_of_both", "4:cpu:/x\n0::/app\n",
                   {{"cpu/x/cpu.cfs_quota_us", "300000\n"},
                    {"cpu/x/cpu.cfs_period_us", "100000\n"},
                    {"app/cpu.max", "500000 100000\n"}},
                   3},
        CgroupCase{"no_cpu_hierarchy", "4:memory:/x\n",
                   {{"memory/x/cpu.cfs_quota_us", "100000\n"}, {"memory/x/cpu.cfs_period_us", "100000\n"}},
                   std::nullopt}),
    cgroup_case_name);

// A mask of one processor leaves one, whatever the machine; the whole mask leaves at most its size.
// (The mask is the calling thread's, restored after.)
TEST(AvailableProcessors, FollowTheAffinityMask) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    EXPECT_GE(available_processors(), 1u);
    EXPECT_LE(available_processors(), static_cast<std::size_t>(CPU_COUNT(&saved)));
    int first = 0;
    while (!CPU_ISSET(first, &saved)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const std::size_t under_one = available_processors();
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
    EXPECT_EQ(under_one, 1u);
}

}  // namespace
