// Fatal conditions: the one failure path of the numerical core.
//
// A fatal condition ends the running call at once. It is reported on stderr (thread, text, source
// location) where it is raised, travels as a C++ exception through worker threads and kernels, and
// the Python boundary turns it into the module's fatal-error exception carrying `text`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <new>
#include <source_location>
#include <string>
#include <vector>

namespace quandel {

class Fatal : public std::exception {
public:
    explicit Fatal(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }
    const std::string& text() const noexcept { return text_; }

private:
    std::string text_;
};

// Reports `text` on stderr and throws `Fatal(text)`.
[[noreturn]] void fatal(std::string text,
                        std::source_location where = std::source_location::current());

// "index out of bounds: the len is {len} but the index is {index}"
std::string index_text(std::uint64_t len, std::uint64_t index);

// Bounds check with the index text. A signed index is widened to 64 bits and compared as unsigned,
// so a negative index fails the same test and is shown as 2^64 + i.
inline void check_index(std::uint64_t len, std::uint64_t index,
                        std::source_location where = std::source_location::current()) {
    if (index >= len) [[unlikely]]
        fatal(index_text(len, index), where);
}
inline void check_index(std::uint64_t len, std::int64_t index,
                        std::source_location where = std::source_location::current()) {
    check_index(len, static_cast<std::uint64_t>(index), where);
}
inline void check_index(std::uint64_t len, std::int32_t index,
                        std::source_location where = std::source_location::current()) {
    check_index(len, static_cast<std::uint64_t>(static_cast<std::int64_t>(index)), where);
}
inline void check_index(std::uint64_t len, std::uint32_t index,
                        std::source_location where = std::source_location::current()) {
    check_index(len, static_cast<std::uint64_t>(index), where);
}

// "range end index {end} out of range for slice of length {len}"
[[noreturn]] void fatal_range(std::uint64_t end, std::uint64_t len,
                              std::source_location where = std::source_location::current());

// a · b and a + b for list sizes; "capacity overflow" when the result does not fit in 64 bits.
inline std::uint64_t size_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) fatal("capacity overflow");
    return out;
}
inline std::uint64_t size_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) fatal("capacity overflow");
    return out;
}

// Reserves room for `count` entries. A byte size beyond 64 bits is "capacity overflow"; a size the
// heap cannot supply throws std::bad_alloc, which the Python boundary turns into MemoryError.
template <class T>
void reserve_checked(std::vector<T>& list, std::uint64_t count) {
    if (count > std::numeric_limits<std::uint64_t>::max() / sizeof(T)) fatal("capacity overflow");
    if (count > list.max_size()) throw std::bad_alloc();
    list.reserve(count);
}

// A failed internal expectation: "assertion failed: {condition}".
#define QUANDEL_ASSERT(cond)                                        \
    do {                                                            \
        if (!(cond)) [[unlikely]]                                   \
            ::quandel::fatal("assertion failed: " #cond);           \
    } while (0)

}  // namespace quandel
