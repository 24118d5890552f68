#include "lacc/streamed.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace quandel {

namespace {

constexpr std::size_t huge_page = std::size_t{1} << 21;

// Below a few huge pages the rounding would waste more than it saves, and a fresh mapping per request
// would cost more page faults than the heap, which keeps smaller blocks for reuse.
bool on_huge_pages(std::size_t bytes) { return bytes >= 8 * huge_page; }

std::size_t huge_rounded(std::size_t bytes) { return (bytes + huge_page - 1) & ~(huge_page - 1); }

}  // namespace

void* allocate_streamed(std::size_t bytes) {
    if (!on_huge_pages(bytes)) return ::operator new(bytes);
    if (bytes > std::size_t(-1) - 2 * huge_page) throw std::bad_alloc();
    // Fresh anonymous pages, over-mapped by one huge page so that the kept range starts on a huge-page
    // boundary; the ends are returned at once.
    const std::size_t len = huge_rounded(bytes);
    void* raw = mmap(nullptr, len + huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const std::uintptr_t start = std::uintptr_t(raw), aligned = (start + huge_page - 1) & ~(huge_page - 1);
    if (aligned > start) munmap(raw, aligned - start);
    if (aligned - start < huge_page) munmap(reinterpret_cast<void*>(aligned + len), huge_page - (aligned - start));
    // Advice only: where it is refused the pages are ordinary ones.
    (void)madvise(reinterpret_cast<void*>(aligned), len, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

void free_streamed(void* p, std::size_t bytes) noexcept {
    if (!on_huge_pages(bytes)) {
        ::operator delete(p);
        return;
    }
    munmap(p, huge_rounded(bytes));
}

bool streamed_zeroed(std::size_t bytes) { return on_huge_pages(bytes); }

}  // namespace quandel
