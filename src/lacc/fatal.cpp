#include "lacc/fatal.hpp"

#include <cstdio>
#include <sstream>
#include <thread>

namespace quandel {

void fatal(std::string text, std::source_location where) {
    std::ostringstream thread;
    thread << std::this_thread::get_id();
    std::fprintf(stderr, "quandel: thread %s: fatal condition at %s:%u: %s\n", thread.str().c_str(),
                 where.file_name(), static_cast<unsigned>(where.line()), text.c_str());
    throw Fatal(std::move(text));
}

void fatal_range(std::uint64_t end, std::uint64_t len, std::source_location where) {
    fatal("range end index " + std::to_string(end) + " out of range for slice of length " + std::to_string(len),
          where);
}

std::string index_text(std::uint64_t len, std::uint64_t index) {
    return "index out of bounds: the len is " + std::to_string(len) + " but the index is " +
           std::to_string(index);
}

}  // namespace quandel
