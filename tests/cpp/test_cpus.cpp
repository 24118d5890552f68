// The processors the process may use: its affinity mask, bounded by a cgroup CPU quota read from
// hierarchies laid out in a temporary folder.
#include "lacc/cpus.hpp"

#include <gtest/gtest.h>

#include <sched.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cgroup_testing.hpp"

using namespace quandel;
using test_support::CgroupCase;
using test_support::cgroup_case_name;

namespace {

// Each parameter is a CgroupCase: the text of a process's cgroup list, the files to lay out under
// a root folder, and the expected bound, where nullopt means no quota.
class CgroupCpuQuota : public ::testing::TestWithParam<CgroupCase> {};

TEST_P(CgroupCpuQuota, is_the_least_quota_over_the_cgroup_and_its_ancestors_rounded_up) {
    // read_laid_out writes the case's files, then calls cgroup_cpu_quota with the case's cgroup
    // text and the folder root; the result must equal the expected bound.
    EXPECT_EQ(read_laid_out(GetParam(), cgroup_cpu_quota), GetParam().bound);
}

// Worked values: 250000 over a 100000 period is 2.5 processors, rounded up to 3. With a leaf at 4
// and an ancestor at 1.5, the ancestor's 2 wins. A v1 quota of 120000 over a 50000 period is 2.4,
// giving 3. The controller may be listed as cpuacct,cpu. Files under memory/ carry no CPU quota.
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

// The processors of the calling thread's mask, bounded by a quota on a laid-out hierarchy. (The mask
// is restored after each case.)
TEST(AvailableProcessors, AreThoseOfTheAffinityMaskBoundedByTheQuota) {
    // The original mask is kept so that each case can narrow it and then restore it.
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    // The allowed processor numbers, in increasing order; each case's mask takes the first c.mask
    // of them.
    std::vector<int> mine;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &saved)) mine.push_back(cpu);
    // The expected count is the lesser of the mask size and the rounded-up quota. For example, a
    // mask of 2 with 300000/100000 (3) gives 2, and a mask of 2 with 50000/100000 (0.5, rounded up
    // to 1) gives 1.
    struct Case { std::size_t mask; const char* cpu_max; std::size_t processors; };
    const Case cases[] = {
        {1, "max 100000\n", 1}, {1, "300000 100000\n", 1}, {2, "max 100000\n", 2}, {2, "50000 100000\n", 1},
        {2, "300000 100000\n", 2},
    };
    bool skipped = false;
    for (const Case& c : cases) {
        // A mask wider than the allowed set cannot be built, so the case is passed over and noted
        // for the skip message.
        if (c.mask > mine.size()) {
            skipped = true;
            continue;
        }
        SCOPED_TRACE(testing::Message() << "mask of " << c.mask << ", cpu.max " << c.cpu_max);
        cpu_set_t set;
        CPU_ZERO(&set);
        for (std::size_t k = 0; k < c.mask; ++k) CPU_SET(mine[k], &set);
        // The narrowed mask must be in place before the read, because available_processors counts
        // the calling thread's mask.
        ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
        const std::size_t processors =
            read_laid_out(CgroupCase{"", "0::/app\n", {{"app/cpu.max", c.cpu_max}}, {}},
                          [](std::string_view proc_cgroup, const std::string& root) {
                              return available_processors(proc_cgroup, root);
                          });
        // The mask is restored straight after the read, so later cases and the checks below see
        // the original mask.
        ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
        EXPECT_EQ(processors, c.processors);
    }
    // The process's own: its whole mask at most.
    EXPECT_GE(available_processors(), 1u);
    EXPECT_LE(available_processors(), mine.size());
    // The skip comes last, after every case that fits has been checked.
    if (skipped) GTEST_SKIP() << "the process may use " << mine.size() << " processor: masks of 2 not tried";
}

}  // namespace
