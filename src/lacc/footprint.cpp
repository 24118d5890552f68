#include "lacc/footprint.hpp"

#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <new>

namespace quandel {

namespace {

// The whole of a small file (a /proc or cgroup entry), or nothing when it cannot be read.
std::optional<std::string> read_file(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, got);
    std::fclose(file);
    return text;
}

// The unsigned number at the start of `text`, blanks skipped; nothing when there is none.
std::optional<std::uint64_t> leading_number(std::string_view text) {
    const std::size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data() + start, text.data() + text.size(), value);
    if (error != std::errc()) return std::nullopt;
    return value;
}

// The number after `key` at the start of a line of a "key value" listing (memory.stat, meminfo).
std::optional<std::uint64_t> keyed_number(std::string_view text, std::string_view key) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        if (line.starts_with(key) && line.size() > key.size() && (line[key.size()] == ' ' || line[key.size()] == '\t'))
            return leading_number(line.substr(key.size()));
        at = end + 1;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> file_number(const std::string& path) {
    const auto text = read_file(path);
    return text ? leading_number(*text) : std::nullopt;
}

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

std::optional<std::uint64_t> least(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
    if (a && b) return std::min(*a, *b);
    return a ? a : b;
}

// The least room over `top` + `path` and its ancestors up to `top`. A path that is not a folder below
// `top` is read at `top`: a cgroup namespace shows the process its own cgroup as the mount's root and
// others' as "/.." paths, and a container may mount only its own cgroup there.
std::optional<std::uint64_t> hierarchy_room(const std::string& top, std::string path, const char* limit_name,
                                            const char* usage_name, std::string_view inactive_key) {
    while (path.ends_with('/')) path.pop_back();
    if (!path.starts_with('/') || path.find("/..") != std::string::npos || access((top + path).c_str(), F_OK) != 0)
        path.clear();
    std::optional<std::uint64_t> room;
    for (;;) {
        room = least(room, folder_room(top + path, limit_name, usage_name, inactive_key));
        if (path.empty()) return room;
        path.erase(path.rfind('/'));
    }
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
    std::optional<std::uint64_t> room;
    // Each line is "id:controllers:path": id 0 with no controllers is the unified (v2) hierarchy.
    for (std::size_t at = 0; at < proc_cgroup.size();) {
        const std::size_t end = std::min(proc_cgroup.find('\n', at), proc_cgroup.size());
        const std::string_view line = proc_cgroup.substr(at, end - at);
        at = end + 1;
        const std::size_t first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string_view::npos || second == std::string_view::npos) continue;
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string path(line.substr(second + 1));
        if (controllers.empty()) {
            room = least(room, hierarchy_room(root, path, "memory.max", "memory.current", "inactive_file"));
            continue;
        }
        for (std::size_t c = 0; c <= controllers.size();) {
            const std::size_t stop = std::min(controllers.find(',', c), controllers.size());
            if (controllers.substr(c, stop - c) == "memory")
                room = least(room, hierarchy_room(root + "/memory", path, "memory.limit_in_bytes",
                                                  "memory.usage_in_bytes", "total_inactive_file"));
            c = stop + 1;
        }
    }
    return room;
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
