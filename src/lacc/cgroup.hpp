// What the kernel says about the process's limits: small text files of /proc and of the control
// groups (cgroups) the process belongs to.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quandel {

// The whole of a small file (a /proc or cgroup entry), or nothing when it cannot be read.
std::optional<std::string> read_file(const std::string& path);

// The unsigned number at the start of `text`, blanks skipped; nothing when there is none.
std::optional<std::uint64_t> leading_number(std::string_view text);

// The number after `key` at the start of a line of a "key value" listing (memory.stat, meminfo).
std::optional<std::uint64_t> keyed_number(std::string_view text, std::string_view key);

// The number at the start of a file, or nothing.
std::optional<std::uint64_t> file_number(const std::string& path);

// The lesser of two bounds, where nothing means unbounded.
std::optional<std::uint64_t> least(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b);

// A bound read from one cgroup folder, or nothing when that folder sets none.
using FolderBound = std::function<std::optional<std::uint64_t>(const std::string& folder)>;

// The least bound over the process's cgroups and their ancestors: in the unified hierarchy (v2,
// mounted at `root`) read by `v2`, and in the v1 hierarchy of `controller` (mounted at root/controller)
// read by `v1`. `proc_cgroup` is the text of /proc/self/cgroup; it and `root` are arguments so that
// tests can lay out a hierarchy of their own. Nothing when no folder sets a bound.
std::optional<std::uint64_t> cgroup_least(std::string_view proc_cgroup, const std::string& root,
                                          std::string_view controller, const FolderBound& v1, const FolderBound& v2);

}  // namespace quandel
