// Fatal conditions: the one failure path of the numerical core.
//
// A fatal condition ends the running call at once. It travels as a C++ exception through worker
// threads and kernels, remembering where and on which thread it was raised. Only the failure that
// leaves the core is reported on stderr, by the Python boundary that turns it into the module's
// fatal-error exception: a loop in which several workers fail writes one report, not one per worker.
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
    explicit Fatal(std::string text, std::source_location where = std::source_location::current());
    const char* what() const noexcept override { return text_.c_str(); }
    const std::string& text() const noexcept { return text_; }
    const char* file() const noexcept { return file_; }
    unsigned line() const noexcept { return line_; }

    // Writes "quandel: thread {id}: fatal condition at {file}:{line}: {text}" to stderr, naming the
    // thread that raised the condition.
    void report() const;

private:
    std::string text_;
    std::string thread_;
    const char* file_;
    unsigned line_;
};

// Throws `Fatal(text)` for the caller's source location.
[[noreturn]] void fatal(std::string text,
                        std::source_location where = std::source_location::current());

// The text of a failed bounds check, giving the length and the offending index.
std::string index_text(std::uint64_t len, std::uint64_t index);

// A real as messages write it: what "%.6e" gives in the C locale ("8.680354e-15", "-nan", "inf"),
// whatever locale the host program has set. Integers need no such care: std::to_string never groups.
std::string real_text(double value);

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

// The most entries of T whose byte size fits in 64 bits.
template <class T>
constexpr std::uint64_t max_entries() {
    return std::numeric_limits<std::uint64_t>::max() / sizeof(T);
}

// Reserves room for `count` entries. A byte size beyond 64 bits is "capacity overflow"; a size the
// heap cannot supply throws std::bad_alloc, which the Python boundary turns into MemoryError.
template <class T>
void reserve_checked(std::vector<T>& list, std::uint64_t count) {
    if (count > max_entries<T>()) fatal("capacity overflow");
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
