#include "lacc/streamed.hpp"

#include <sys/mman.h>

#include <new>

namespace quandel {

namespace {

// Smaller blocks come from the heap, which keeps them for reuse; a fresh mapping per request would
// cost more page faults than it saves in zeroing.
bool mapped(std::size_t bytes) { return bytes >= (std::size_t{16} << 20); }

}  // namespace

void* allocate_streamed(std::size_t bytes) {
    if (!mapped(bytes)) return ::operator new(bytes);
    // Ordinary pages: huge ones made the first touch of a fresh array several times slower here,
    // one thread zeroing each 2 MB page while the others waited, and the product no faster.
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
}

void free_streamed(void* p, std::size_t bytes) noexcept {
    if (!mapped(bytes)) {
        ::operator delete(p);
        return;
    }
    munmap(p, bytes);
}

bool streamed_zeroed(std::size_t bytes) { return mapped(bytes); }

}  // namespace quandel
