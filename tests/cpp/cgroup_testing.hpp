// Cgroup hierarchies laid out in a temporary folder, for the tests of what the process reads from
// its control groups (memory room, processor quota).
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quandel::test_support {

// A hierarchy: the text of /proc/self/cgroup, files by their path under the mount root, and the
// bound a reader finds there (nothing: none).
struct CgroupCase {
    const char* name;
    const char* proc_cgroup;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<std::uint64_t> bound;
};

inline void PrintTo(const CgroupCase& c, std::ostream* out) { *out << c.name; }

inline std::string cgroup_case_name(const ::testing::TestParamInfo<CgroupCase>& info) { return info.param.name; }

// read(proc_cgroup, root) with the case's files laid out under a fresh root, removed after.
template <class Read>
auto read_laid_out(const CgroupCase& c, Read&& read) {
    std::string root = ::testing::TempDir() + "cgroup_XXXXXX";
    if (mkdtemp(root.data()) == nullptr) throw std::runtime_error("no temporary folder for " + root);
    for (const auto& [path, text] : c.files) {
        const std::filesystem::path file = std::filesystem::path(root) / path;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    const auto bound = read(c.proc_cgroup, root);
    std::filesystem::remove_all(root);
    return bound;
}

}  // namespace quandel::test_support
