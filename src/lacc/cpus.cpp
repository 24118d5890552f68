#include "lacc/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "lacc/cgroup.hpp"

namespace quandel {

namespace {

// `quota` microseconds of processor time in every `period` as whole processors, rounded up; nothing
// when either is missing (no quota set) or the period is 0.
std::optional<std::uint64_t> quota_processors(std::optional<std::uint64_t> quota, std::optional<std::uint64_t> period) {
    if (!quota || !period || *period == 0) return std::nullopt;
    return *quota / *period + (*quota % *period != 0);
}

// The processors in the calling thread's affinity mask, or nothing when it cannot be read. The set
// must be as large as the kernel's: a smaller one (the fixed cpu_set_t holds 1024 processors) fails
// with EINVAL, and one twice as large is tried.
std::optional<std::size_t> affinity_processors() {
    for (std::size_t size = CPU_SETSIZE; size <= (std::size_t{1} << 20); size *= 2) {
        cpu_set_t* set = CPU_ALLOC(size);
        if (set == nullptr) return std::nullopt;
        const std::size_t bytes = CPU_ALLOC_SIZE(size);
        const bool read = sched_getaffinity(0, bytes, set) == 0;
        const int error = errno;
        const int count = read ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (read) return static_cast<std::size_t>(count);
        if (error != EINVAL) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> cgroup_cpu_quota(std::string_view proc_cgroup, const std::string& root) {
    return cgroup_least(
        proc_cgroup, root, "cpu",
        [](const std::string& folder) {
            // A quota of −1 has no leading number: no quota.
            return quota_processors(file_number(folder + "/cpu.cfs_quota_us"), file_number(folder + "/cpu.cfs_period_us"));
        },
        [](const std::string& folder) -> std::optional<std::uint64_t> {
            // "quota period", where a quota of "max" has no leading number: no quota.
            const auto text = read_file(folder + "/cpu.max");
            if (!text) return std::nullopt;
            const std::size_t blank = text->find(' ');
            if (blank == std::string::npos) return std::nullopt;
            return quota_processors(leading_number(*text), leading_number(std::string_view(*text).substr(blank)));
        });
}

std::size_t available_processors(std::string_view proc_cgroup, const std::string& root) {
    std::size_t count = affinity_processors().value_or(std::thread::hardware_concurrency());
    if (const auto quota = cgroup_cpu_quota(proc_cgroup, root)) count = std::min<std::uint64_t>(count, *quota);
    return std::max<std::size_t>(count, 1);
}

std::size_t available_processors() {
    return available_processors(read_file("/proc/self/cgroup").value_or(""), "/sys/fs/cgroup");
}

}  // namespace quandel
