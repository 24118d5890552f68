#include "lacc/fresh_pages.hpp"

#include <sys/mman.h>

#include <new>

namespace quandel {

// Smaller blocks come from the heap, which keeps them for reuse; a fresh mapping per request would
// cost more page faults than it saves in zeroing.
bool gets_fresh_pages(std::size_t bytes) { return bytes >= (std::size_t{16} << 20); }

void* allocate_fresh_pages(std::size_t bytes) {
    if (!gets_fresh_pages(bytes)) return ::operator new(bytes);
    // Ordinary pages: huge ones made the first touch of a fresh array several times slower here,
    // one thread zeroing each 2 MB page while the others waited, and the product no faster.
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
}

void free_fresh_pages(void* p, std::size_t bytes) noexcept {
    if (!gets_fresh_pages(bytes)) {
        ::operator delete(p);
        return;
    }
    munmap(p, bytes);
}

}  // namespace quandel
