/*
 * Finds the smallest numeric bound that cgroup files put on the process, from the text of a
 * per-process cgroup listing. Each listing line names a hierarchy and a path. Unified lines are
 * read under the mount root, and v1 lines under root/controller only when their comma-separated
 * controller list holds the requested controller. Each path and each of its ancestors is handed to
 * a caller-supplied folder reader. The results are merged by least, which ignores absent values.
 */
#include "lacc/cgroup.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace quandel {

std::optional<std::string> read_file(const std::string& path) {
    // The "e" mode flag asks glibc for a close-on-exec descriptor.
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) return std::nullopt;
    std::string text;
    char buffer[4096];
    // The loop stops at the first short read of zero bytes, whether at end of file or on error.
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, got);
    std::fclose(file);
    return text;
}

// Only spaces and tabs are skipped; digits are then parsed and anything after them ignored. For
// example, "  4096\n" gives 4096, while "max" or a value beyond 64 bits gives nullopt.
std::optional<std::uint64_t> leading_number(std::string_view text) {
    const std::size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data() + start, text.data() + text.size(), value);
    if (error != std::errc()) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> keyed_number(std::string_view text, std::string_view key) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        // The key must be followed by a space or tab, so "rss" does not match a "rss_huge 5" line.
        // The first matching line decides, even if it holds no number.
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

// An absent side is ignored; nullopt only when both are absent.
std::optional<std::uint64_t> least(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
    if (a && b) return std::min(*a, *b);
    return a ? a : b;
}

namespace {

// The least bound over `top` + `path` and its ancestors up to `top`. A path that is not a folder below
// `top` is read at `top`: a cgroup namespace shows the process its own cgroup as the mount's root and
// others' as "/.." paths, and a container may mount only its own cgroup there.
std::optional<std::uint64_t> hierarchy_least(const std::string& top, std::string path, const FolderBound& bound) {
    while (path.ends_with('/')) path.pop_back();
    // A path that is not absolute, contains "/..", or does not exist under top is cleared, so only
    // top is read.
    if (!path.starts_with('/') || path.find("/..") != std::string::npos || access((top + path).c_str(), F_OK) != 0)
        path.clear();
    std::optional<std::uint64_t> found;
    for (;;) {
        found = least(found, bound(top + path));
        if (path.empty()) return found;
        // The path always starts with '/', so rfind succeeds: "/a/b" becomes "/a", then "", then
        // the loop returns after reading top itself.
        path.erase(path.rfind('/'));
    }
}

}  // namespace

std::optional<std::uint64_t> cgroup_least(std::string_view proc_cgroup, const std::string& root,
                                          std::string_view controller, const FolderBound& v1, const FolderBound& v2) {
    std::optional<std::uint64_t> found;
    // Each line is "id:controllers:path": id 0 with no controllers is the unified (v2) hierarchy.
    for (std::size_t at = 0; at < proc_cgroup.size();) {
        const std::size_t end = std::min(proc_cgroup.find('\n', at), proc_cgroup.size());
        const std::string_view line = proc_cgroup.substr(at, end - at);
        at = end + 1;
        const std::size_t first = line.find(':'), second = line.find(':', first + 1);
        // Lines without two colons are skipped.
        if (first == std::string_view::npos || second == std::string_view::npos) continue;
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string path(line.substr(second + 1));
        // Only the empty controller field is tested; the id field is not read.
        if (controllers.empty()) {
            found = least(found, hierarchy_least(root, path, v2));
            continue;
        }
        // The list is split at commas and compared item by item, so "cpu,cpuacct" matches "cpu"
        // but not "cpuac".
        for (std::size_t c = 0; c <= controllers.size();) {
            const std::size_t stop = std::min(controllers.find(',', c), controllers.size());
            if (controllers.substr(c, stop - c) == controller)
                found = least(found, hierarchy_least(root + "/" + std::string(controller), path, v1));
            c = stop + 1;
        }
    }
    return found;
}

}  // namespace quandel
