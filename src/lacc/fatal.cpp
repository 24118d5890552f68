#include "lacc/fatal.hpp"

#include <charconv>
#include <cstdio>
#include <locale>
#include <sstream>
#include <thread>

namespace quandel {

namespace {

std::string this_thread_name() {
    std::ostringstream thread;
    // A stream takes the global C++ locale, which a host program may have set to one that groups digits.
    thread.imbue(std::locale::classic());
    thread << std::this_thread::get_id();
    return thread.str();
}

}  // namespace

Fatal::Fatal(std::string text, std::source_location where)
    : text_(std::move(text)), thread_(this_thread_name()), file_(where.file_name()), line_(where.line()) {}

void Fatal::report() const {
    std::fprintf(stderr, "quandel: thread %s: fatal condition at %s:%u: %s\n", thread_.c_str(), file_, line_,
                 text_.c_str());
}

void fatal(std::string text, std::source_location where) { throw Fatal(std::move(text), where); }

void fatal_range(std::uint64_t end, std::uint64_t len, std::source_location where) {
    fatal("range end index " + std::to_string(end) + " out of range for slice of length " + std::to_string(len),
          where);
}

std::string index_text(std::uint64_t len, std::uint64_t index) {
    return "index out of bounds: the len is " + std::to_string(len) + " but the index is " +
           std::to_string(index);
}

std::string real_text(double value) {
    // snprintf's %.6e writes the decimal point of LC_NUMERIC; to_chars writes the same digits, always with '.'.
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific, 6).ptr;
    return std::string(text, end);
}

}  // namespace quandel
