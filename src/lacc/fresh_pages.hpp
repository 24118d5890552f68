// Storage for the large arrays of the global system: fresh pages from the system, which read as
// zero and are faulted in by whichever worker writes them first.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace quandel {

// A large request is mapped afresh: its pages read as zero until written, so it needs no zeroing
// pass, and it goes back to the system when freed. A small one comes from the heap.
void* allocate_fresh_pages(std::size_t bytes);
void free_fresh_pages(void* p, std::size_t bytes) noexcept;
// Whether a request of this size gets fresh pages, and so comes zeroed.
bool gets_fresh_pages(std::size_t bytes);

// An allocator whose vectors leave new entries of trivial types uninitialised: the large arrays of the
// system are filled by the pool, each worker touching its own pages first, not by one thread inside
// the vector.
template <class T>
struct UninitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() = default;
    template <class U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(allocate_fresh_pages(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { free_fresh_pages(p, n * sizeof(T)); }
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// A vector whose new elements are left uninitialised: for arrays that a parallel pass writes whole.
template <class T>
using UninitVector = std::vector<T, UninitAllocator<T>>;

}  // namespace quandel
