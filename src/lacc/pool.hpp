// The process-wide worker pool.
//
// One pool of std::threads, created on first use, with one worker per processor the process may use
// (its affinity mask, bounded by a cgroup CPU quota; QUANDEL_NUM_THREADS may set another count).
// The calling thread blocks while a loop runs and works on it too. Tasks are claimed one at a time,
// in index order, from a shared counter, so a worker the system has descheduled holds up at most
// the task it holds. A fatal condition (any exception) in a loop body stops the hand-out of further
// tasks. Every task below a failed one has been handed out and runs, so the failure rethrown on the
// calling thread, that of the lowest failing index, does not depend on timing. A loop started from
// inside a loop body runs serially on that thread. The pool survives fork(): a child process starts
// a fresh pool on first use, sized from its own variable and mask, read when that pool starts.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace quandel {

// A non-owning reference to a callable, cheap to pass by value.
template <class Sig>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
public:
    template <class F,
              class = std::enable_if_t<!std::is_same_v<std::remove_cvref_t<F>, FunctionRef>>>
    FunctionRef(F&& f) noexcept  // NOLINT: implicit by design
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* object, Args... args) -> R {
              return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
          }) {}

    R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

private:
    void* object_;
    R (*call_)(void*, Args...);
};

// Starts a thread running `body`; throws (as std::thread's constructor does) when it cannot.
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

// A set of worker threads serving one loop at a time. The process uses a single one (below); tests
// build their own, for instance with a starter that fails part-way.
class WorkerPool {
public:
    // Starts up to `workers` − 1 threads, one at a time: a thread counts as started once it has set
    // up its thread-local state, so a failure later in a task cannot be one of allocating it. When a
    // start fails (no thread, or no memory for that state) the pool keeps the threads it has (none
    // at worst: the caller then runs every loop alone); it never ends the process.
    explicit WorkerPool(std::size_t workers, const ThreadStarter& start = start_thread);
    ~WorkerPool();  // stops and joins the workers
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Threads serving loops, the calling thread included: at least 1.
    std::size_t workers() const;

    // Runs task(i) for every i in [0, tasks) on this pool and the calling thread.
    void run_tasks(std::size_t tasks, FunctionRef<void(std::size_t)> task);

    static std::thread start_thread(std::function<void()> body) { return std::thread(std::move(body)); }

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Number of workers t ≥ 1 of the process pool (the calling thread counts as one). Starts the pool,
// so that the chunk rule sees the count that the loops will run with.
std::size_t num_workers();

// Runs task(i) for every i in [0, tasks), spread over the pool. Blocks until all have run or one
// has failed; rethrows the first failure.
void run_tasks(std::size_t tasks, FunctionRef<void(std::size_t)> task);

// Runs body(begin, end) over a split of [0, n) into contiguous ranges chosen by the pool.
void parallel_for(std::size_t n, FunctionRef<void(std::size_t, std::size_t)> body);

// The split of [0, n) that parallel_for uses: `ranges` of them, range r starting at begin(r).
struct RangeSplit {
    std::size_t n = 0, ranges = 0;
    explicit RangeSplit(std::size_t items);
    std::size_t begin(std::size_t r) const { return r * (n / ranges) + std::min(r, n % ranges); }
};

// The blocks of for_each_block: about 32 per worker, so workers of unequal speed even out while a
// block still costs far more than claiming it. The workers claim them one at a time in an order
// that deals consecutive claims to `regions` far-apart stretches of [0, n), one per worker: workers
// that run at the same time then touch different parts of what they write (rows of a matrix shared
// by neighbouring items), while each stretch is still taken in order.
struct BlockSplit {
    std::size_t n = 0, len = 1, blocks = 0, regions = 1;
    BlockSplit(std::size_t items, std::size_t workers);
    // The block claimed as the i-th, i < blocks: a bijection of [0, blocks).
    std::size_t block(std::size_t i) const;
    std::size_t begin(std::size_t b) const { return b * len; }
    std::size_t end(std::size_t b) const { return std::min(n, (b + 1) * len); }
};

// Runs body(scratch, begin, end) over the blocks of [0, n) of BlockSplit(n, num_workers()). Each
// block borrows one of num_workers() scratch objects, made by make() the first time a slot is needed
// and kept for the blocks after, so per-worker state (copies of tapes, buffers) is built at most once
// per worker and call. A failure is that of the lowest failing block: blocks before it all run,
// blocks after it are skipped once it is known, so the failure rethrown is that of the first failing
// item whatever the timing. A block whose body throws drops its scratch, so no later block sees it
// half-updated.
template <class Make, class Body>
void for_each_block(std::size_t n, Make&& make, Body&& body) {
    using Scratch = std::invoke_result_t<Make&>;
    struct alignas(64) Slot {
        std::atomic<bool> busy{false};
        std::optional<Scratch> scratch;
    };
    if (n == 0) return;
    const std::size_t slots = num_workers();
    const BlockSplit split(n, slots);
    const std::unique_ptr<Slot[]> slot(new Slot[slots]);
    std::atomic<std::size_t> failed_block{split.blocks};
    std::exception_ptr failure;  // of failed_block, written under failure_mutex
    std::mutex failure_mutex;
    run_tasks(split.blocks, [&](std::size_t i) {
        const std::size_t b = split.block(i);
        if (b > failed_block.load(std::memory_order_relaxed)) return;
        // At most one block per thread runs at a time, so a free slot is always there.
        std::size_t s = 0;
        while (slot[s].busy.exchange(true, std::memory_order_acquire)) s = (s + 1) % slots;
        Slot& mine = slot[s];
        try {
            if (!mine.scratch) mine.scratch.emplace(make());
            body(*mine.scratch, split.begin(b), split.end(b));
        } catch (...) {
            mine.scratch.reset();
            const std::lock_guard lock(failure_mutex);
            if (b < failed_block.load(std::memory_order_relaxed)) {
                failed_block.store(b, std::memory_order_relaxed);
                failure = std::current_exception();
            }
        }
        mine.busy.store(false, std::memory_order_release);
    });
    if (failure) std::rethrow_exception(failure);
}

// An exclusive prefix sum over [0, n) in two passes over the ranges of parallel_for: total(begin,
// end) sums a range; then, on the calling thread, between(sum of all); then emit(begin, end, start)
// walks each range again from the sum of the ranges before it. Returns the sum of all. A failure in
// emit is that of the first failing range, as for run_tasks.
template <class Sum, class Total, class Between, class Emit>
Sum parallel_scan(std::size_t n, Total&& total, Between&& between, Emit&& emit) {
    const RangeSplit split(n);
    std::vector<Sum> start(split.ranges + 1, Sum{});
    run_tasks(split.ranges, [&](std::size_t r) { start[r + 1] = total(split.begin(r), split.begin(r + 1)); });
    for (std::size_t r = 0; r < split.ranges; ++r) start[r + 1] = start[r] + start[r + 1];
    between(start[split.ranges]);
    run_tasks(split.ranges, [&](std::size_t r) { emit(split.begin(r), split.begin(r + 1), start[r]); });
    return start[split.ranges];
}

}  // namespace quandel
