// Chunked parallel loops and reductions, and the parallel vector operations of the solvers.
//
// Chunked loops cut n items into contiguous chunks by the chunk rule; reductions add their per-chunk
// partial sums in chunk order, so a result depends on the worker count but never on timing.
//
// Which loop a new pass should use:
// - items that each cost real work (triangles, boundary entries): for_each_chunk, one task per
//   chunk, and chunked_sum when the pass returns a sum;
// - vectors of unknowns, one operation: the par_* operations at the end of this header;
// - vectors of unknowns, several operations fused: for_each_piece inside par_chunks, or inside
//   block_chunk_sums when the pass also takes one or two sums of products (these then have the bits
//   of par_dot and par_norm_sq; its `serial` is n < serial_vec_len unless an entry costs more than
//   streaming it).
//
// Rounding of the vector kernels: a kernel walks its piece in groups of four, then one pair if two or
// three elements remain, then one single element if one remains. The multiply-add kernels fuse every
// element of a group or pair and round the product of the single last element separately. The
// reductions keep four partial sums (element 4g + k goes to s_k, the pair to s0 and s1, the single
// element to s0) and return ((s0 + s1) + s2) + s3. A group maps onto one 256-bit FMA, so the vector
// code gives the same bits as the scalar rule.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>

#include "lacc/fatal.hpp"
#include "lacc/pool.hpp"

namespace quandel {

// Chunk length for n items on t workers: floor(n / t), so there are at least t chunks (one per worker) and
// only the last chunk may be short. Below t items the length is t, so a small loop is one chunk
// rather than a zero length. The length depends only on n and t, which fixes the order of partial
// sums. t = 0 is refused as a division failure rather than left undefined.
constexpr std::size_t chunk_len(std::size_t n, std::size_t t) {
    if (t == 0) fatal("attempt to divide by zero");
    return n >= t ? n / t : t;
}
inline std::size_t chunk_len(std::size_t n) { return chunk_len(n, num_workers()); }

// Number of chunks of length `len` covering n items (0 for n = 0).
constexpr std::size_t chunk_count(std::size_t n, std::size_t len) { return n == 0 ? 0 : (n + len - 1) / len; }

// Runs body(chunk, begin, end) for every chunk of [0, n) of length `len` (the last holds the rest).
void for_each_chunk(std::size_t n, std::size_t len,
                    FunctionRef<void(std::size_t, std::size_t, std::size_t)> body);

// Sums part(begin, end) over the chunks of [0, n) of length `len`, adding the partial sums in chunk
// order, so the result does not depend on timing.
double chunked_sum(std::size_t n, std::size_t len, FunctionRef<double(std::size_t, std::size_t)> part);

// Vectors shorter than this run their chunks one after another on the calling thread: waking the
// pool would cost more than the work. The chunks and the order of the partial sums stay the same,
// so the results are bitwise those of the parallel run.
inline constexpr std::size_t serial_vec_len = std::size_t{1} << 16;

// ---- Kernels on one contiguous piece ----------------------------------------------------------

// The four partial sums of a reduction, fed in pieces: every piece but the last holds a multiple of
// four elements, so each element keeps the lane it has in one pass over the whole, and the total has
// the same bits.
class DotSum {
public:
    // Adds x[i]·y[i] for i < n.
    void add(const double* x, const double* y, std::size_t n) {
        std::size_t i = 0;
        for (; i + 4 <= n; i += 4) s_ = _mm256_fmadd_pd(_mm256_loadu_pd(x + i), _mm256_loadu_pd(y + i), s_);
        if (i == n) return;
        // The tail meets s0 and s1 only; kept in registers, as a round trip through memory would
        // stall on store forwarding.
        __m128d low = _mm256_castpd256_pd128(s_);
        if (n - i >= 2) {
            low = _mm_fmadd_pd(_mm_loadu_pd(x + i), _mm_loadu_pd(y + i), low);
            i += 2;
        }
        if (i < n) low = _mm_add_sd(low, _mm_mul_sd(_mm_load_sd(x + i), _mm_load_sd(y + i)));
        s_ = _mm256_insertf128_pd(s_, low, 0);
    }

    // ((s0 + s1) + s2) + s3.
    double total() const {
        const __m128d low = _mm256_castpd256_pd128(s_), high = _mm256_extractf128_pd(s_, 1);
        __m128d t = _mm_add_sd(low, _mm_unpackhi_pd(low, low));
        t = _mm_add_sd(t, high);
        t = _mm_add_sd(t, _mm_unpackhi_pd(high, high));
        return _mm_cvtsd_f64(t);
    }

private:
    __m256d s_ = _mm256_setzero_pd();
};

// Sum of x[i]·y[i] by the reduction rule above.
inline double vec_dot(const double* x, const double* y, std::size_t n) {
    // Pieces shorter than a group, the usual segments of sparse rows at low powers, without the lane
    // bookkeeping: s0 (and s1) hold at most a pair and a single element, and the zero partial sums
    // are added as the rule adds them, once past the point where the sum can no longer be −0.0.
    switch (n) {
        case 0: return 0.0;
        case 1: return 0.0 + x[0] * y[0];
        case 2: return (std::fma(x[0], y[0], 0.0) + std::fma(x[1], y[1], 0.0)) + 0.0;
        case 3: return ((std::fma(x[0], y[0], 0.0) + x[2] * y[2]) + std::fma(x[1], y[1], 0.0)) + 0.0;
        default: break;
    }
    DotSum sum;
    sum.add(x, y, n);
    return sum.total();
}

// Sum of x[i]² (the dot product of x with itself, so the same bits).
inline double vec_norm_sq(const double* x, std::size_t n) { return vec_dot(x, x, n); }

void vec_copy(double* x, const double* y, std::size_t n);                    // x = y
void vec_add_assign(double* x, const double* y, std::size_t n);              // x = x + y
void vec_sub_assign(double* x, const double* y, std::size_t n);              // x = x − y
void vec_mul_assign(double* x, const double* y, std::size_t n);              // x = x·y
void vec_mul(double* x, const double* y, const double* w, std::size_t n);    // x = y·w
void vec_add_scaled(double* x, double a, const double* y, std::size_t n);    // x = x + a·y, fused
void vec_sub_scaled(double* x, double a, const double* y, std::size_t n);    // x = x − a·y, fused
void vec_scale_add(double* x, double a, const double* y, std::size_t n);     // x = a·x + y, fused

// The kernels of the scaled operations below, their shortcuts for a = 0 and a = 1 included.
void apply_add_scaled(double* x, double a, const double* y, std::size_t n);  // x += a·y
void apply_sub_scaled(double* x, double a, const double* y, std::size_t n);  // x −= a·y
void apply_scale_add(double* x, double a, const double* y, std::size_t n);   // x = a·x + y

// ---- Passes that fuse several operations ------------------------------------------------------
// A pass runs several kernels over the same chunks, a piece at a time: each piece of every operand
// is streamed from memory once and the kernels meet it in cache. Pieces hold a multiple of four
// elements except a chunk's last, so every element keeps its place in the groups, pair or single
// element of its chunk, and each kernel gives the bits of its own parallel operation.
inline constexpr std::size_t piece_len = 512;

// Calls f(begin, length) for the pieces of [begin, end).
template <class F>
void for_each_piece(std::size_t begin, std::size_t end, F&& f) {
    for (std::size_t b = begin; b < end; b += piece_len) f(b, std::min(piece_len, end - b));
}

// Runs body(begin, end) over the chunks of vectors of n entries, the chunks of every operation below;
// on the pool, over blocks of them that the workers claim one at a time. Every block but a chunk's
// last holds a multiple of four elements, so each element keeps its place in its chunk's groups.
void par_chunks(std::size_t n, FunctionRef<void(std::size_t, std::size_t)> body);

// A pass with k ≤ 2 reductions whose chunks are cut into blocks that the workers claim one at a
// time, so that a worker the system has descheduled holds up one block rather than a whole chunk.
// work(begin, end) does a block's work; add(begin, end, sums) then feeds the block's elements into
// its chunk's k running sums. The adds of a chunk's blocks run in block order, on whichever thread
// finds a block next in line once it is done, and every block but a chunk's last holds a multiple of
// four elements: each chunk's partial sums have the bits of one pass over it, and sums[j] receives
// them added in chunk order, starting from +0.0. When `serial`, the chunks run whole and in order on
// the calling thread, with the same bits.
void block_chunk_sums(std::size_t n, std::size_t k, bool serial, FunctionRef<void(std::size_t, std::size_t)> work,
                      FunctionRef<void(std::size_t, std::size_t, DotSum*)> add, double* sums);

// ---- Parallel operations ----------------------------------------------------------------------
// Every operand is cut into chunks of chunk_len(x.size()), x the first operand; all operands have
// the same length. Scale factors equal to 0 or 1 (exact comparison, −0.0 counts as 0) take the
// shortcuts named below, which skip the products and so also skip 0·∞ = NaN.

double par_norm_sq(std::span<const double> x);
double par_dot(std::span<const double> x, std::span<const double> y);
void par_copy(std::span<double> x, std::span<const double> y);
void par_sub(std::span<double> x, std::span<const double> y);
// x += a·y; a = 0 leaves x untouched, a = 1 adds.
void par_add_scaled(std::span<double> x, double a, std::span<const double> y);
// x −= a·y; a = 0 leaves x untouched, a = 1 subtracts.
void par_sub_scaled(std::span<double> x, double a, std::span<const double> y);
// x = a·x + y; a = 0 copies y, a = 1 adds.
void par_scale_add(std::span<double> x, double a, std::span<const double> y);
// x = x·y and x = y·w, element by element.
void par_mul_assign(std::span<double> x, std::span<const double> y);
void par_mul(std::span<double> x, std::span<const double> y, std::span<const double> w);

}  // namespace quandel
