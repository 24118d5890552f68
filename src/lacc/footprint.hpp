// The memory a call will hold at its peak, added up before any of it is taken.
//
// A call that builds lists whose sizes come from its arguments (a plot's sample count) adds them up
// here first, in the order it will build them. So an argument no machine could serve fails at once
// with std::bad_alloc, which the Python boundary turns into MemoryError, instead of after filling
// memory with the lists built before the one the heap refuses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lacc/fatal.hpp"

namespace quandel {

// Bytes of address space the process has mapped now, as /proc/self/statm counts them; nothing where
// /proc cannot be read.
std::optional<std::uint64_t> address_space_mapped();

// The largest reservation of address space, up to `most` bytes, that the kernel grants now, to a page.
// Found by halving with mappings that only reserve (no access, no memory, no swap) and are given back
// at once. Under RLIMIT_AS it is the room the limit leaves, which it measures without /proc.
std::uint64_t largest_reservation(std::uint64_t most);

// The address space left under the process's RLIMIT_AS (the limit less what is mapped, or where /proc
// cannot be read the largest reservation granted), or nothing when there is no limit.
std::optional<std::uint64_t> address_space_room();

// The memory left in the process's memory cgroup, least over the cgroup and its ancestors of limit
// less usage, or nothing when none is limited. `proc_cgroup` is the text of /proc/self/cgroup and
// `root` the folder the cgroup file systems are mounted under; both are arguments so that tests can
// lay out a hierarchy of their own. Usage counts inactive file pages as free: the kernel drops them
// before it refuses memory. Under v1 a limit set on an ancestor the process cannot see counts too,
// through the cgroup's own hierarchical_memory_limit.
std::optional<std::uint64_t> cgroup_room(std::string_view proc_cgroup, const std::string& root);

// What the memory ceiling reads besides the address-space limit: texts of /proc (nothing where one
// cannot be read) and the folder the cgroup file systems are mounted under. Arguments, so that tests
// can give their own.
struct MemorySources {
    std::optional<std::string> meminfo;      // /proc/meminfo
    std::optional<std::string> proc_cgroup;  // /proc/self/cgroup
    std::string cgroup_root;

    // The process's own.
    static MemorySources of_process();
};

// Bytes a call can still take: the least of the room under the address-space limit, the room in the
// memory cgroup, and the host's available memory and free swap. A call whose footprint exceeds it
// cannot succeed.
std::uint64_t memory_ceiling(const MemorySources& sources);
std::uint64_t memory_ceiling();  // from the process's own sources

// The lists a call holds to its end, plus the larger of two passing uses: the work space of its
// items, given back before the caller copies the result, and that copy.
class Footprint {
public:
    Footprint() : ceiling_(memory_ceiling()) {}
    explicit Footprint(std::uint64_t ceiling) : ceiling_(ceiling) {}

    // `lists` lists of `count` entries of T, checked as reserve_checked checks each: "capacity
    // overflow" beyond 64 bits of bytes.
    template <class T>
    void lists(std::uint64_t lists, std::uint64_t count) {
        if (count > max_entries<T>()) fatal("capacity overflow");
        held_ = sum(held_, product(lists, product(count, sizeof(T))));
        check();
    }

    // `count` items of `bytes` each, of the work space or of the copy.
    void work(std::uint64_t count, std::uint64_t bytes) {
        work_ = sum(work_, product(count, bytes));
        check();
    }
    void copy(std::uint64_t count, std::uint64_t bytes) {
        copy_ = sum(copy_, product(count, bytes));
        check();
    }

    // The peak so far.
    std::uint64_t bytes() const { return sum(held_, work_ > copy_ ? work_ : copy_); }

    // a + b and a · b, saturating at 2^64 − 1: past that, any ceiling is passed.
    static std::uint64_t sum(std::uint64_t a, std::uint64_t b);
    static std::uint64_t product(std::uint64_t a, std::uint64_t b);

private:
    // std::bad_alloc once the peak passes the ceiling.
    void check() const;

    std::uint64_t ceiling_;
    std::uint64_t held_ = 0, work_ = 0, copy_ = 0;
};

}  // namespace quandel
