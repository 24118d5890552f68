#include "lacc/footprint.hpp"

#include <sys/mman.h>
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

// The room in one cgroup folder, given the names of its limit and usage files and of the keys of its
// memory.stat for inactive file pages and, where the hierarchy writes one, the least limit over the
// folder and its ancestors (v1 shows there a limit set above the folders the process can see).
std::optional<std::uint64_t> folder_room(const std::string& folder, const char* limit_name, const char* usage_name,
                                         std::string_view inactive_key, std::string_view ancestors_key = {}) {
    const auto stat = read_file(folder + "/memory.stat");
    auto limit = file_number(folder + "/" + limit_name);  // v2 writes "max" when unlimited
    if (stat && !ancestors_key.empty()) limit = least(limit, keyed_number(*stat, ancestors_key));
    if (!limit || *limit >= unlimited) return std::nullopt;
    // Without a usage reading the limit itself bounds the room: the check refuses only what cannot fit.
    std::uint64_t usage = file_number(folder + "/" + usage_name).value_or(0);
    if (stat) usage -= std::min(usage, keyed_number(*stat, inactive_key).value_or(0));
    return *limit - std::min(*limit, usage);
}

// The host's memory not in use: available memory (free, and caches the kernel can drop) and free swap,
// from the text of /proc/meminfo or, without it, from the kernel's summary.
std::uint64_t host_room(const std::optional<std::string>& meminfo) {
    if (meminfo) {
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

std::optional<std::uint64_t> address_space_mapped() {
    const auto pages = file_number("/proc/self/statm");  // its first field: the pages mapped
    if (!pages) return std::nullopt;
    return Footprint::product(*pages, static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)));
}

// A reservation counts against RLIMIT_AS as any mapping does, so the largest granted is the limit less
// what is mapped. While a trial holds it, that room is taken: a mapping another thread makes in those
// microseconds may be refused.
std::uint64_t largest_reservation(std::uint64_t most) {
    const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    const auto granted = [page](std::uint64_t pages) {
        void* at = mmap(nullptr, pages * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (at == MAP_FAILED) return false;
        munmap(at, pages * page);
        return true;
    };
    // `low` pages are granted (none at first); more than `high` are not, or were not asked for.
    std::uint64_t low = 0, high = most / page;
    while (low < high) {
        const std::uint64_t middle = high - (high - low) / 2;
        if (granted(middle))
            low = middle;
        else
            high = middle - 1;
    }
    return low * page;
}

std::optional<std::uint64_t> address_space_room() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    const std::uint64_t most = limit.rlim_cur;
    if (const auto mapped = address_space_mapped()) return most - std::min(most, *mapped);
    return largest_reservation(most);
}

std::optional<std::uint64_t> cgroup_room(std::string_view proc_cgroup, const std::string& root) {
    return cgroup_least(
        proc_cgroup, root, "memory",
        [](const std::string& folder) {
            return folder_room(folder, "memory.limit_in_bytes", "memory.usage_in_bytes", "total_inactive_file",
                               "hierarchical_memory_limit");
        },
        [](const std::string& folder) { return folder_room(folder, "memory.max", "memory.current", "inactive_file"); });
}

MemorySources MemorySources::of_process() {
    return {read_file("/proc/meminfo"), read_file("/proc/self/cgroup"), "/sys/fs/cgroup"};
}

std::uint64_t memory_ceiling(const MemorySources& sources) {
    std::optional<std::uint64_t> ceiling = least(host_room(sources.meminfo), address_space_room());
    if (sources.proc_cgroup) ceiling = least(ceiling, cgroup_room(*sources.proc_cgroup, sources.cgroup_root));
    return *ceiling;
}

std::uint64_t memory_ceiling() { return memory_ceiling(MemorySources::of_process()); }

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
