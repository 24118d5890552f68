#include "lacc/misc.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "lacc/fatal.hpp"

namespace quandel {

namespace {

// Runs body(begin, end) for the chunks of [0, n) of length `len`, in order, on the calling thread.
template <class Body>
void chunks_in_order(std::size_t n, std::size_t len, Body&& body) {
    for (std::size_t begin = 0; begin < n; begin += len) body(begin, std::min(n, begin + len));
}

// Blocks per chunk for the passes on the pool: enough that a stalled worker holds up a small share
// of a pass, few enough that claiming them costs little.
constexpr std::size_t blocks_per_chunk = 8;

// The chunks of [0, n) cut into blocks, and the order in which the pool hands them out: task t is
// block t / chunks of chunk t % chunks, so the workers start on different chunks and each chunk's
// blocks are claimed in order. Blocks hold a multiple of four elements, so that only a chunk's
// last block ends in a pair or a single element and every element keeps its place in its chunk's
// groups.
struct ChunkBlocks {
    std::size_t n, len, chunks, block, per_chunk;

    explicit ChunkBlocks(std::size_t n_)
        : n(n_), len(chunk_len(n_)), chunks(chunk_count(n_, len)),
          block((chunk_count(len, blocks_per_chunk) + 3) / 4 * 4), per_chunk(chunk_count(len, block)) {}

    std::size_t chunk_end(std::size_t c) const { return std::min(n, (c + 1) * len); }
    std::size_t count(std::size_t c) const { return chunk_count(chunk_end(c) - c * len, block); }
    std::pair<std::size_t, std::size_t> range(std::size_t c, std::size_t b) const {
        const std::size_t begin = c * len + b * block;
        return {begin, std::min(chunk_end(c), begin + block)};
    }

    // Runs body(c, b, begin, end) for every block b of every chunk c, the workers of the pool
    // claiming the blocks one at a time in the order above.
    template <class Body>
    void claim(Body&& body) const {
        run_tasks(chunks * per_chunk, [&](std::size_t t) {
            const std::size_t c = t % chunks, b = t / chunks;
            if (b >= count(c)) return;
            const auto [begin, end] = range(c, b);
            body(c, b, begin, end);
        });
    }
};

// Runs body(begin, end) over the chunks of n vector entries, or on the pool over their blocks.
template <class Body>
void over_chunks(std::size_t n, Body&& body) {
    if (n < serial_vec_len) {
        chunks_in_order(n, chunk_len(n), body);
        return;
    }
    ChunkBlocks(n).claim([&](std::size_t, std::size_t, std::size_t begin, std::size_t end) { body(begin, end); });
}

// out[i] = a·s[i] + t[i], fused except for the single last element; out may be s or t.
void fused_axpy(double* out, double a, const double* s, const double* t, std::size_t n) {
    const __m256d av = _mm256_set1_pd(a);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4)
        _mm256_storeu_pd(out + i, _mm256_fmadd_pd(av, _mm256_loadu_pd(s + i), _mm256_loadu_pd(t + i)));
    if (n - i >= 2) {
        out[i] = std::fma(a, s[i], t[i]);
        out[i + 1] = std::fma(a, s[i + 1], t[i + 1]);
        i += 2;
    }
    if (i < n) out[i] = a * s[i] + t[i];
}

// Operands of unequal length never come from the solvers; refuse them rather than read past one.
void check_same_len(std::size_t written_len, std::size_t operand_len) { QUANDEL_ASSERT(operand_len == written_len); }

}  // namespace

void for_each_chunk(std::size_t n, std::size_t len,
                    FunctionRef<void(std::size_t, std::size_t, std::size_t)> body) {
    const std::size_t chunks = chunk_count(n, len);
    run_tasks(chunks, [&](std::size_t c) { body(c, c * len, std::min(n, (c + 1) * len)); });
}

double chunked_sum(std::size_t n, std::size_t len, FunctionRef<double(std::size_t, std::size_t)> part) {
    std::vector<double> partial(chunk_count(n, len));
    for_each_chunk(n, len, [&](std::size_t c, std::size_t begin, std::size_t end) { partial[c] = part(begin, end); });
    double sum = 0.0;
    for (const double p : partial) sum += p;
    return sum;
}

void par_chunks(std::size_t n, FunctionRef<void(std::size_t, std::size_t)> body) { over_chunks(n, body); }

namespace {

// The running sums of one chunk and the next of its blocks to add; `busy` marks the thread adding.
// On a cache line of its own, as the threads adding for different chunks write at the same time.
struct alignas(64) ChunkSums {
    DotSum sums[2];
    std::size_t next = 0;
    std::atomic<bool> busy{false};
};

}  // namespace

void block_chunk_sums(std::size_t n, std::size_t k, bool serial, FunctionRef<void(std::size_t, std::size_t)> work,
                      FunctionRef<void(std::size_t, std::size_t, DotSum*)> add, double* sums) {
    QUANDEL_ASSERT(k >= 1 && k <= 2);
    std::fill_n(sums, k, 0.0);
    if (serial) {
        chunks_in_order(n, chunk_len(n), [&](std::size_t begin, std::size_t end) {
            DotSum chunk[2];
            work(begin, end);
            add(begin, end, chunk);
            for (std::size_t j = 0; j < k; ++j) sums[j] += chunk[j].total();
        });
        return;
    }
    const ChunkBlocks blocks(n);
    const std::size_t chunks = blocks.chunks, per_chunk = blocks.per_chunk;
    // The usual chunk counts keep their state on the stack: nothing is allocated per pass.
    constexpr std::size_t stack_chunks = 32, stack_blocks = stack_chunks * blocks_per_chunk;
    ChunkSums chunk_on_stack[stack_chunks];
    std::atomic<std::uint8_t> done_on_stack[stack_blocks];
    std::unique_ptr<ChunkSums[]> chunk_on_heap;
    std::unique_ptr<std::atomic<std::uint8_t>[]> done_on_heap;
    ChunkSums* state = chunk_on_stack;
    std::atomic<std::uint8_t>* done = done_on_stack;
    if (chunks > stack_chunks || chunks * per_chunk > stack_blocks) {
        chunk_on_heap = std::make_unique<ChunkSums[]>(chunks);
        done_on_heap = std::make_unique<std::atomic<std::uint8_t>[]>(chunks * per_chunk);
        state = chunk_on_heap.get();
        done = done_on_heap.get();
    }
    for (std::size_t i = 0; i < chunks * per_chunk; ++i) done[i].store(0, std::memory_order_relaxed);
    std::vector<double> partial_on_heap;
    double partial_on_stack[2 * stack_chunks];
    double* partial = partial_on_stack;
    if (chunks > stack_chunks) {
        partial_on_heap.resize(k * chunks);
        partial = partial_on_heap.data();
    }

    // Adds the blocks of chunk c that are done and next in line. A thread that finds another one
    // adding leaves: that one looks again for done blocks after it stops adding. Sequentially
    // consistent flags make the two look-ups meet: either the adding thread sees the new block or
    // the newcomer finds it no longer adding.
    auto add_ready = [&](std::size_t c) {
        ChunkSums& chunk = state[c];
        std::atomic<std::uint8_t>* flags = done + c * per_chunk;
        const std::size_t count = blocks.count(c);
        for (;;) {
            if (chunk.busy.exchange(true)) return;
            std::size_t next = chunk.next;
            for (; next < count && flags[next].load() != 0; ++next) {
                const auto [begin, end] = blocks.range(c, next);
                add(begin, end, chunk.sums);
            }
            chunk.next = next;
            if (next == count)
                for (std::size_t j = 0; j < k; ++j) partial[c * k + j] = chunk.sums[j].total();
            chunk.busy.store(false);
            if (next == count || flags[next].load() == 0) return;
        }
    };
    blocks.claim([&](std::size_t c, std::size_t b, std::size_t begin, std::size_t end) {
        work(begin, end);
        done[c * per_chunk + b].store(1);
        add_ready(c);
    });
    for (std::size_t c = 0; c < chunks; ++c)
        for (std::size_t j = 0; j < k; ++j) sums[j] += partial[c * k + j];
}

// ---- Kernels ----------------------------------------------------------------------------------

void vec_copy(double* x, const double* y, std::size_t n) {
    if (n != 0) std::memcpy(x, y, n * sizeof(double));
}

void vec_add_assign(double* x, const double* y, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) x[i] += y[i];
}

void vec_sub_assign(double* x, const double* y, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) x[i] -= y[i];
}

void vec_mul_assign(double* x, const double* y, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) x[i] *= y[i];
}

void vec_mul(double* x, const double* y, const double* w, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) x[i] = y[i] * w[i];
}

void vec_add_scaled(double* x, double a, const double* y, std::size_t n) { fused_axpy(x, a, y, x, n); }

// x − a·y rounds like (−a)·y + x: negating a is exact and rounding is symmetric.
void vec_sub_scaled(double* x, double a, const double* y, std::size_t n) { fused_axpy(x, -a, y, x, n); }

void vec_scale_add(double* x, double a, const double* y, std::size_t n) { fused_axpy(x, a, x, y, n); }

// Exact comparisons: −0.0 counts as 0, and NaN takes the general kernel.
void apply_add_scaled(double* x, double a, const double* y, std::size_t n) {
    if (a == 0.0) return;
    if (a == 1.0) {
        vec_add_assign(x, y, n);
    } else {
        vec_add_scaled(x, a, y, n);
    }
}

void apply_sub_scaled(double* x, double a, const double* y, std::size_t n) {
    if (a == 0.0) return;
    if (a == 1.0) {
        vec_sub_assign(x, y, n);
    } else {
        vec_sub_scaled(x, a, y, n);
    }
}

void apply_scale_add(double* x, double a, const double* y, std::size_t n) {
    if (a == 0.0) {
        vec_copy(x, y, n);
    } else if (a == 1.0) {
        vec_add_assign(x, y, n);
    } else {
        vec_scale_add(x, a, y, n);
    }
}

// ---- Parallel operations ----------------------------------------------------------------------

namespace {

// Sum of x[i]·y[i] over the chunks of n entries, a pass with nothing to do but its sum.
double dot_in_blocks(const double* x, const double* y, std::size_t n) {
    double sum;
    block_chunk_sums(
        n, 1, n < serial_vec_len, [](std::size_t, std::size_t) {},
        [&](std::size_t begin, std::size_t end, DotSum* partial) { partial[0].add(x + begin, y + begin, end - begin); },
        &sum);
    return sum;
}

// Runs kernel(x + begin, y + begin, end − begin) over the chunks of x, y of the same length.
template <class Kernel>
void elementwise(std::span<double> x, std::span<const double> y, Kernel&& kernel) {
    check_same_len(x.size(), y.size());
    over_chunks(x.size(), [&](std::size_t b, std::size_t e) { kernel(x.data() + b, y.data() + b, e - b); });
}

}  // namespace

double par_norm_sq(std::span<const double> x) { return dot_in_blocks(x.data(), x.data(), x.size()); }

double par_dot(std::span<const double> x, std::span<const double> y) {
    check_same_len(x.size(), y.size());
    return dot_in_blocks(x.data(), y.data(), x.size());
}

void par_copy(std::span<double> x, std::span<const double> y) { elementwise(x, y, vec_copy); }

void par_sub(std::span<double> x, std::span<const double> y) { elementwise(x, y, vec_sub_assign); }

// a = 0 returns before the pool is woken; the lengths are checked all the same.
void par_add_scaled(std::span<double> x, double a, std::span<const double> y) {
    check_same_len(x.size(), y.size());
    if (a == 0.0) return;
    elementwise(x, y, [a](double* xs, const double* ys, std::size_t n) { apply_add_scaled(xs, a, ys, n); });
}

void par_sub_scaled(std::span<double> x, double a, std::span<const double> y) {
    check_same_len(x.size(), y.size());
    if (a == 0.0) return;
    elementwise(x, y, [a](double* xs, const double* ys, std::size_t n) { apply_sub_scaled(xs, a, ys, n); });
}

void par_scale_add(std::span<double> x, double a, std::span<const double> y) {
    elementwise(x, y, [a](double* xs, const double* ys, std::size_t n) { apply_scale_add(xs, a, ys, n); });
}

void par_mul_assign(std::span<double> x, std::span<const double> y) { elementwise(x, y, vec_mul_assign); }

void par_mul(std::span<double> x, std::span<const double> y, std::span<const double> w) {
    check_same_len(x.size(), y.size());
    check_same_len(x.size(), w.size());
    over_chunks(x.size(),
                [&](std::size_t b, std::size_t e) { vec_mul(x.data() + b, y.data() + b, w.data() + b, e - b); });
}

}  // namespace quandel
