// The memory a call will hold at its peak, added up before any of it is taken.
//
// A call that builds lists whose sizes come from its arguments (a plot's sample count) adds them up
// here first, in the order it will build them. So an argument no machine could serve fails at once
// with std::bad_alloc, which the Python boundary turns into MemoryError, instead of after filling
// memory with the lists built before the one the heap refuses.
#pragma once

#include <cstdint>

#include "lacc/fatal.hpp"

namespace quandel {

// Bytes the process can ever hold: physical memory and swap, and no more than its address-space
// limit. A call whose footprint exceeds it cannot succeed.
std::uint64_t memory_ceiling();

// The lists a call holds to its end, plus the larger of two passing uses: the work space of its
// items, given back before the caller copies the result, and that copy.
class Footprint {
public:
    Footprint() : ceiling_(memory_ceiling()) {}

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
