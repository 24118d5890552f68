#include "lacc/footprint.hpp"

#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <new>

#include "lacc/cgroup.hpp"

namespace quandel {

namespace {

// Limits at or above this stand for "no limit" (cgroup v1 writes the largest page multiple below 2^63).
constexpr std::uint64_t unlimited = std::uint64_t{1} << 62;

// The room in one cgroup folder, given the names of its limit, usage and inactive-file entries.
std::optional<std::uint64_t> folder_room(const std::string& folder, const char* limit_name, const char* usage_name,
                                         std::string_view inactive_key) {
    const auto limit = file_number(folder + "/" + limit_name);  // v2 writes "max" when unlimited
    if (!limit || *limit >= unlimited) return std::nullopt;
    // Without a usage reading the limit itself bounds the room: the check refuses only what cannot fit.
    std::uint64_t usage = file_number(folder + "/" + usage_name).value_or(0);
    if (const auto stat = read_file(folder + "/memory.stat"))
        usage -= std::min(usage, keyed_number(*stat, inactive_key).value_or(0));
    return *limit - std::min(*limit, usage);
}

// The host's memory not in use: available memory (free, and caches the kernel can drop) and free swap.
std::uint64_t host_room() {
    if (const auto meminfo = read_file("/proc/meminfo")) {
        const auto available = keyed_number(*meminfo, "MemAvailable:");
        const auto swap = keyed_number(*meminfo, "SwapFree:");
        if (available) return Footprint::product(Footprint::sum(*available, swap.value_or(0)), 1024);
    }
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t free = Footprint::sum(Footprint::sum(info.freeram, info.bufferram), info.freeswap);
    return Footprint::product(free, std::max(info.mem_unit, 1u));
}

}  // namespace

std::uint64_t address_space_mapped() {
    const auto pages = file_number("/proc/self/statm");  // its first field: the pages mapped
    return pages ? Footprint::product(*pages, static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE))) : 0;
}

std::optional<std::uint64_t> address_space_room() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    const std::uint64_t mapped = address_space_mapped();
    return limit.rlim_cur - std::min<std::uint64_t>(limit.rlim_cur, mapped);
}

std::optional<std::uint64_t> cgroup_room(std::string_view proc_cgroup, const std::string& root) {
    return cgroup_least(
        proc_cgroup, root, "memory",
        [](const std::string& folder) {
            return folder_room(folder, "memory.limit_in_bytes", "memory.usage_in_bytes", "total_inactive_file");
        },
        [](const std::string& folder) { return folder_room(folder, "memory.max", "memory.current", "inactive_file"); });
}

std::uint64_t memory_ceiling() {
    std::uint64_t ceiling = host_room();
    if (const auto room = address_space_room()) ceiling = std::min(ceiling, *room);
    if (const auto text = read_file("/proc/self/cgroup"))
        if (const auto room = cgroup_room(*text, "/sys/fs/cgroup")) ceiling = std::min(ceiling, *room);
    return ceiling;
}

std::uint64_t Footprint::sum(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

std::uint64_t Footprint::product(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

void Footprint::check() const {
    if (bytes() > ceiling_) throw std::bad_alloc();
}

}  // namespace quandel
