// Chunked parallel loops and reductions, and the parallel vector operations of the solvers.
//
// Chunked loops cut n items into contiguous chunks by the chunk rule; reductions add their per-chunk
// partial sums in chunk order, so a result depends on the worker count but never on timing.
#pragma once

#include <cstddef>

#include "lacc/pool.hpp"

namespace quandel {

// The chunk rule: with n items on t workers a chunk holds n / t items when n ≥ t, else t, so fewer
// items than workers form a single chunk. The last chunk holds what remains.
constexpr std::size_t chunk_len(std::size_t n, std::size_t t) { return n >= t ? n / t : t; }
inline std::size_t chunk_len(std::size_t n) { return chunk_len(n, num_workers()); }

// Number of chunks of length `len` covering n items (0 for n = 0).
constexpr std::size_t chunk_count(std::size_t n, std::size_t len) { return n == 0 ? 0 : (n + len - 1) / len; }

// Runs body(chunk, begin, end) for every chunk of [0, n) of length `len` (the last holds the rest).
void for_each_chunk(std::size_t n, std::size_t len,
                    FunctionRef<void(std::size_t, std::size_t, std::size_t)> body);

// Sums part(begin, end) over the chunks of [0, n) of length `len`, adding the partial sums in chunk
// order, so the result does not depend on timing.
double chunked_sum(std::size_t n, std::size_t len, FunctionRef<double(std::size_t, std::size_t)> part);

}  // namespace quandel
