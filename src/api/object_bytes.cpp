#include "api/object_bytes.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>

#include "api/py.hpp"

namespace quandel::py {

namespace {

constexpr std::uint64_t word = sizeof(std::size_t);

// The collector's header in front of every tracked object (its type is internal to the
// interpreter): two words in 3.10–3.13.
constexpr std::uint64_t gc_header = 2 * word;

std::uint64_t round_up(std::uint64_t n, std::uint64_t step) { return (n + step - 1) / step * step; }

// A chunk of the C library's malloc (glibc's): the request and a size word, rounded up to two words,
// and at least four words.
std::uint64_t malloc_chunk(std::uint64_t request) { return std::max(4 * word, round_up(request + word, 2 * word)); }

// pymalloc serves requests up to 512 bytes from pools, in blocks of a multiple of 16 bytes; a pool's
// header, the tail of a pool too short for a block and the pool an arena may lose to alignment add up
// to 2% to the blocks of 32 to 96 bytes a result is made of, counted as 1/32. Larger requests go to
// the C library.
std::uint64_t pymalloc_block(std::uint64_t request) {
    if (request > 512) return malloc_chunk(request);
    const std::uint64_t block = round_up(request, 16);
    return block + (block + 31) / 32;
}

// Which allocator serves objects, told apart by the public allocator table. On the C library's malloc
// (PYTHONMALLOC=malloc, a build without pymalloc) the object domain is the raw one; on pymalloc it is
// the memory domain as well. Otherwise hooks wrap it, each domain with its own context: the debug
// hooks (-X dev, PYTHONMALLOC=debug or malloc_debug, a debug build), tracemalloc or another tracer.
enum class ObjectHeap { c_library, pymalloc, hooked };

bool same(const PyMemAllocatorEx& a, const PyMemAllocatorEx& b) {
    return a.ctx == b.ctx && a.malloc == b.malloc && a.calloc == b.calloc && a.realloc == b.realloc &&
           a.free == b.free;
}

ObjectHeap object_heap() {
    PyMemAllocatorEx raw{}, mem{}, obj{};
    PyMem_GetAllocator(PYMEM_DOMAIN_RAW, &raw);
    PyMem_GetAllocator(PYMEM_DOMAIN_MEM, &mem);
    PyMem_GetAllocator(PYMEM_DOMAIN_OBJ, &obj);
    if (same(obj, raw)) return ObjectHeap::c_library;
    if (same(obj, mem)) return ObjectHeap::pymalloc;
    return ObjectHeap::hooked;
}

// Bytes handed out for a request of objects or of the memory domain (lists' item arrays), which runs
// on the same allocator in each case above. Hooks may wrap either allocator; the debug hooks add
// three words to each block (its size, an API tag with guard bytes, and trailing guard bytes), so
// hooked blocks are counted as the larger of the two with those words.
std::uint64_t block_bytes(ObjectHeap heap, std::uint64_t request) {
    switch (heap) {
        case ObjectHeap::c_library: return malloc_chunk(request);
        case ObjectHeap::pymalloc: return pymalloc_block(request);
        case ObjectHeap::hooked: break;
    }
    return std::max(malloc_chunk(request + 3 * word), pymalloc_block(request + 3 * word));
}

// An integer of value at most `largest`: its digits beyond the header, and never less than the whole
// structure, which is what an integer of one digit is allocated as.
std::uint64_t int_request(std::uint64_t largest) {
    const std::uint64_t bits = std::bit_width(largest);
    const std::uint64_t digits = std::max<std::uint64_t>(1, (bits + PyLong_SHIFT - 1) / PyLong_SHIFT);
    const auto header = static_cast<std::uint64_t>(PyLong_Type.tp_basicsize);
    const auto digit = static_cast<std::uint64_t>(PyLong_Type.tp_itemsize);
    return std::max<std::uint64_t>(sizeof(PyLongObject), header + digits * digit);
}

}  // namespace

std::uint64_t float_item_bytes() {
    return sizeof(PyObject*) + block_bytes(object_heap(), static_cast<std::uint64_t>(PyFloat_Type.tp_basicsize));
}

std::uint64_t triple_item_bytes(std::uint64_t points) {
    const ObjectHeap heap = object_heap();
    const std::uint64_t list = gc_header + static_cast<std::uint64_t>(PyList_Type.tp_basicsize);
    return sizeof(PyObject*) + block_bytes(heap, list) + block_bytes(heap, 3 * sizeof(PyObject*)) +
           3 * block_bytes(heap, int_request(points == 0 ? 0 : points - 1));
}

}  // namespace quandel::py
