// The processors the process may use: those of its affinity mask (as `taskset` or a batch scheduler
// sets it), bounded by a CPU quota of the control groups it belongs to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quandel {

// The processors a cgroup CPU quota lets the process keep busy, rounded up (2.5 processors' worth
// of time counts as 3, a tenth of one as 1); the least over the process's cgroups and their
// ancestors, or nothing when none sets a quota. The quota is v2's cpu.max ("max" when none) or v1's
// cpu.cfs_quota_us (−1 when none) over cpu.cfs_period_us. `proc_cgroup` is the text of
// /proc/self/cgroup and `root` the folder the cgroup file systems are mounted under, as for
// cgroup_least, so that tests can lay out a hierarchy of their own.
std::optional<std::uint64_t> cgroup_cpu_quota(std::string_view proc_cgroup, const std::string& root);

// The processors in the calling thread's affinity mask (the machine's when the mask cannot be read),
// bounded by the CPU quota of the cgroups `proc_cgroup` names under `root`: at least 1.
std::size_t available_processors(std::string_view proc_cgroup, const std::string& root);

// The same for the process's own cgroups.
std::size_t available_processors();

}  // namespace quandel
