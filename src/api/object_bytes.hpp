// The memory a read-out's Python result takes: what the interpreter's allocator hands out for the
// floats, integers and lists it is made of, which is more than the sizes of their types.
#pragma once

#include <cstdint>

namespace quandel::py {

// Bytes per value of a list of floats: the list's slot and the float.
std::uint64_t float_item_bytes();

// Bytes per item of a list of [i, j, k] lists whose indices are below `points`: the outer list's
// slot, the inner list with its item array, and three integers, each counted as a new object (the
// interpreter's cache of small integers holds few of the indices).
std::uint64_t triple_item_bytes(std::uint64_t points);

}  // namespace quandel::py
