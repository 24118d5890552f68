#include "lacc/pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <immintrin.h>

#include "lacc/cpus.hpp"
#include "lacc/footprint.hpp"

namespace quandel {

namespace {

// Set on pool threads for their whole life and on a calling thread while its loop runs: a loop
// started there runs serially instead of waiting for workers that are busy with the outer loop.
thread_local bool in_loop = false;

class LoopScope {
public:
    LoopScope() { in_loop = true; }
    ~LoopScope() { in_loop = false; }
    LoopScope(const LoopScope&) = delete;
    LoopScope& operator=(const LoopScope&) = delete;
};

// How long a thread with nothing to do polls before it sleeps. A solver's next vector operation
// usually comes sooner, and catching it without a sleep and a wake-up saves most of a parallel
// loop's fixed cost. Idle workers poll by yielding the processor, which on a quiet machine returns
// at once. A caller waiting for the last tasks of its loop is on the critical path: it first spins
// for a short while without yielding, since most tasks end within it.
constexpr auto poll_time = std::chrono::microseconds(100);
constexpr auto caller_spin_time = std::chrono::microseconds(30);
// A yield that returns this late means other threads were waiting for the processor: the machine is
// busy, and each further yield would hand a time slice to another process. The poller sleeps
// instead; a sleeper that is woken (for the next loop, or by the last task of the caller's own)
// gets the processor back sooner than a thread that waits for its turn after a yield.
constexpr auto contended_yield = std::chrono::microseconds(50);

template <class Ready>
bool poll(Ready&& ready, std::chrono::microseconds spin_time = {}) {
    if (ready()) return true;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < start + spin_time) {
        for (int k = 0; k < 16; ++k) _mm_pause();
        if (ready()) return true;
    }
    for (auto before = std::chrono::steady_clock::now(); before < start + poll_time;) {
        sched_yield();
        if (ready()) return true;
        const auto after = std::chrono::steady_clock::now();
        if (after - before > contended_yield) return false;
        before = after;
    }
    return false;
}

// Readies a new worker thread for everything a task may do, or returns false when memory is short.
// The first use on a thread of a thread-local of a library loaded at run time (this module's
// `in_loop`, and the C++ runtime's exception state, which every throw reads) allocates that thread's
// copy, and when that allocation fails the C library ends the process: a worker that first threw
// in a fill under an address-space limit took the whole process down. So each worker uses both
// before it counts as started. A block taken and given back first shows whether the allocator can
// serve them without a mapping the address space may refuse (the thread's heap has room, or a
// direct mapping of that size was just released); if not, the thread gives up. Exception objects
// themselves fall back to the runtime's emergency reserve, so later throws need no memory of their own.
bool ready_worker_thread() {
    constexpr std::size_t probe_bytes = std::size_t{64} << 10;  // well above both copies
    void* probe = std::malloc(probe_bytes);
    if (probe == nullptr) return false;
    std::free(probe);
    in_loop = true;
    // Reads, and so allocates, the exception state. The count is stored, since a call to this pure
    // function whose result goes unused may be dropped.
    [[maybe_unused]] const volatile int uncaught = std::uncaught_exceptions();
    return true;
}

// The address space the workers may reserve. Each takes a stack and, through its first allocation,
// a heap arena of the C library (64 MiB reserved on 64-bit systems; beyond eight arenas per processor
// threads share them): about 72 MiB each. Under an address-space limit enough workers take the whole
// room, and every later allocation of the program fails; so there the pool takes at most half the
// room it finds. Before each start it predicts the worker's cost as the larger of a default stack
// plus one arena and the most a started worker has cost, measured as the room the start took. Without
// a limit it costs nothing: every requested worker starts.
class AddressBudget {
public:
    AddressBudget() : start_(address_space_room()) {
        if (!start_) return;
        std::size_t stack = 0;
        pthread_attr_t attr;
        if (pthread_getattr_default_np(&attr) == 0) {
            pthread_attr_getstacksize(&attr, &stack);
            pthread_attr_destroy(&attr);
        }
        predicted_ = Footprint::sum(stack, heap_arena_bytes);
    }

    // Whether the next worker fits: all the pool has taken of the room so far, and that worker's
    // predicted cost.
    bool fits_next() {
        if (!start_) return true;
        before_ = address_space_room().value_or(*start_);
        return Footprint::sum(*start_ - std::min(*start_, before_), predicted_) <= *start_ / 2;
    }

    // After the worker fits_next admitted has started: its cost joins the prediction.
    void count_start() {
        if (!start_) return;
        const std::uint64_t now = address_space_room().value_or(before_);
        predicted_ = std::max(predicted_, before_ - std::min(before_, now));
    }

private:
    static constexpr std::uint64_t heap_arena_bytes = std::uint64_t{64} << 20;
    std::optional<std::uint64_t> start_;  // the room at the pool's start
    std::uint64_t before_ = 0, predicted_ = 0;
};

using Task = FunctionRef<void(std::size_t)>;

// Loops of more tasks run in batches, so a task index fits in the ticket's low half.
constexpr std::size_t max_batch = std::size_t{1} << 31;

}  // namespace

// The loop being served is published through `ticket`: its epoch in the high 32 bits and the next
// task index in the low 32 bits. Odd epochs are open loops; the caller closes a loop (next even
// epoch) once all its tasks have finished and before it writes the next loop's fields, so a worker
// that read an old ticket can never claim a task of another loop: its compare-exchange fails. The
// caller waits only for claimed tasks, not for workers that have joined but hold none, and no lock
// is taken while a loop runs; locks serve only to sleep and wake.
struct WorkerPool::State {
    std::vector<std::thread> threads;

    std::atomic<std::uint64_t> ticket{0};
    std::atomic<std::uint64_t> tasks{0};
    std::atomic<const Task*> task{nullptr};
    std::atomic<std::uint64_t> finished{0};  // tasks run, or skipped after a failure
    std::mutex error_mutex;
    std::exception_ptr error;                // guarded by error_mutex while the loop runs
    std::size_t error_task = 0;

    std::mutex sleep_mutex;
    std::condition_variable wake;            // workers wait for an open loop
    std::condition_variable done;            // the caller waits for the last task
    std::atomic<std::size_t> sleepers{0};
    std::atomic<bool> caller_sleeps{false};
    std::atomic<bool> quit{false};

    static std::uint32_t epoch(std::uint64_t t) { return static_cast<std::uint32_t>(t >> 32); }
    static std::uint64_t index(std::uint64_t t) { return t & 0xffffffffu; }
    static std::uint64_t make_ticket(std::uint32_t e, std::uint64_t i) { return (std::uint64_t{e} << 32) | i; }

    // Counts `count` tasks as finished; the one that completes the loop wakes a sleeping caller.
    void finish(std::uint64_t count, std::uint64_t n) {
        if (finished.fetch_add(count) + count == n && caller_sleeps.load()) {
            std::lock_guard lock(sleep_mutex);
            done.notify_one();
        }
    }

    // After a failure in loop `e`: moves the ticket past the last task, so none is handed out any
    // more, and counts the tasks never handed out as finished.
    void stop(std::uint32_t e, std::uint64_t n) {
        std::uint64_t t = ticket.load();
        while (epoch(t) == e && index(t) < n)
            if (ticket.compare_exchange_weak(t, make_ticket(e, n))) {
                finish(n - index(t), n);
                return;
            }
    }

    // Claims and runs tasks of the open loop until none is left; returns the epoch it looked at.
    std::uint32_t serve() {
        std::uint64_t t = ticket.load(std::memory_order_acquire);
        const std::uint32_t e = epoch(t);
        while (epoch(t) == e && (e & 1u) != 0) {
            const std::uint64_t i = index(t), n = tasks.load(std::memory_order_acquire);
            if (i >= n) break;
            if (!ticket.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel, std::memory_order_acquire))
                continue;
            try {
                (*task.load(std::memory_order_relaxed))(i);
            } catch (...) {
                {
                    std::lock_guard lock(error_mutex);
                    if (!error || i < error_task) {
                        error_task = i;
                        error = std::current_exception();
                    }
                }
                stop(e, n);
            }
            finish(1, n);
            t = ticket.load(std::memory_order_acquire);
        }
        return e;
    }

    // Called by a worker just woken for the open loop, with sleep_mutex held: wakes up to two more
    // sleepers while unclaimed tasks are left for them. A wake-up costs the waker tens of microseconds
    // on some virtual machines; spread as a tree, the caller pays for one and starts serving at once,
    // instead of waking every worker in turn first.
    void wake_more() {
        const std::uint64_t i = index(ticket.load()), n = tasks.load();
        const std::uint64_t unclaimed = i < n ? n - i : 0;
        const std::size_t asleep = sleepers.load();
        for (std::uint64_t k = 0; k < 2 && k + 1 < unclaimed && k < asleep; ++k) wake.notify_one();
    }

    // A worker's start-up, reported to the constructor before it starts the next one.
    enum class Start { pending, ready, failed };
    std::mutex start_mutex;
    std::condition_variable start_changed;
    Start start = Start::pending;

    void worker_main() {
        const bool ready = ready_worker_thread();
        {
            std::lock_guard lock(start_mutex);
            start = ready ? Start::ready : Start::failed;
        }
        start_changed.notify_one();
        if (ready) worker_loop();
    }

    // Waits for the thread just started to report, and leaves the state pending for the next one.
    bool await_start() {
        std::unique_lock lock(start_mutex);
        start_changed.wait(lock, [&] { return start != Start::pending; });
        return std::exchange(start, Start::pending) == Start::ready;
    }

    void worker_loop() {
        std::uint32_t seen = 0;
        for (;;) {
            const auto fresh = [&] {
                const std::uint32_t e = epoch(ticket.load());
                return quit.load() || ((e & 1u) != 0 && e != seen);
            };
            if (!poll(fresh)) {
                std::unique_lock lock(sleep_mutex);
                sleepers.fetch_add(1);
                wake.wait(lock, fresh);
                sleepers.fetch_sub(1);
                if (!quit.load()) wake_more();
            }
            if (quit.load()) return;
            seen = serve();
        }
    }

    // Runs one loop of n tasks, 2 ≤ n ≤ max_batch, with the calling thread taking part.
    void run(const Task& loop_task, std::uint64_t n) {
        const std::uint32_t e = epoch(ticket.load()) + 1;  // the last loop left an even epoch
        task.store(&loop_task, std::memory_order_relaxed);
        finished.store(0, std::memory_order_relaxed);
        error = nullptr;
        tasks.store(n, std::memory_order_release);
        ticket.store(make_ticket(e, 0));
        if (sleepers.load() != 0) {
            std::lock_guard lock(sleep_mutex);
            wake.notify_one();
        }
        serve();
        const auto all_done = [&] { return finished.load() == n; };
        if (!poll(all_done, caller_spin_time)) {
            std::unique_lock lock(sleep_mutex);
            caller_sleeps.store(true);
            done.wait(lock, all_done);
            caller_sleeps.store(false);
        }
        ticket.store(make_ticket(e + 1, 0));
    }

    std::mutex caller_mutex;  // one loop at a time, whichever thread calls
};

WorkerPool::WorkerPool(std::size_t workers, const ThreadStarter& start) {
    // Measured from before the pool's own state, so the budget counts all the pool maps.
    AddressBudget budget;
    state_ = std::make_unique<State>();
    State& s = *state_;
    if (workers <= 1) return;
    try {
        s.threads.reserve(workers - 1);
    } catch (...) {
        return;
    }
    for (std::size_t i = 1; i < workers; ++i) {
        // A thread or memory limit, or the address budget, ends the start-up: loops are served by
        // the threads started so far.
        if (!budget.fits_next()) break;
        std::thread thread;
        try {
            thread = start([&s] { s.worker_main(); });
        } catch (...) {
            break;
        }
        if (!s.await_start()) {
            thread.join();
            break;
        }
        s.threads.push_back(std::move(thread));  // within the reserved room: cannot throw
        budget.count_start();
    }
}

WorkerPool::~WorkerPool() {
    State& s = *state_;
    s.quit.store(true);
    {
        std::lock_guard lock(s.sleep_mutex);
        s.wake.notify_all();
    }
    for (std::thread& thread : s.threads) thread.join();
}

std::size_t WorkerPool::workers() const { return state_->threads.size() + 1; }

void WorkerPool::run_tasks(std::size_t tasks, FunctionRef<void(std::size_t)> task) {
    if (tasks == 0) return;
    State& s = *state_;
    if (tasks == 1 || in_loop || s.threads.empty()) {
        for (std::size_t i = 0; i < tasks; ++i) task(i);
        return;
    }
    const std::lock_guard caller(s.caller_mutex);
    const LoopScope scope;
    for (std::size_t first = 0; first < tasks; first += max_batch) {
        const std::size_t count = std::min(max_batch, tasks - first);
        const auto shifted = [&](std::size_t i) { task(first + i); };
        const Task batch_task = first == 0 ? task : Task(shifted);
        if (count == 1) {
            batch_task(0);
            continue;
        }
        s.run(batch_task, count);
        if (s.error) std::rethrow_exception(std::exchange(s.error, nullptr));
    }
}

namespace {

// One worker per processor the process may use, unless QUANDEL_NUM_THREADS sets another count.
std::size_t configured_workers() {
    std::size_t count = available_processors();
    if (const char* env = std::getenv("QUANDEL_NUM_THREADS")) {
        char* end = nullptr;
        const long value = std::strtol(env, &end, 10);
        if (end != env && *end == '\0' && value >= 1) count = static_cast<std::size_t>(std::min(value, 1024L));
    }
    return count;
}

// The process pool lives for the rest of the process: it is never destroyed, so no exit-time
// destructor can wait on a worker. After fork() the child has none of the parent's threads; it
// drops its copy of the pool (leaked on purpose: its mutexes may be in any state) and starts anew.
std::mutex pool_mutex;
std::atomic<WorkerPool*> process_pool{nullptr};
std::once_flag atfork_once;

void before_fork() { pool_mutex.lock(); }
void after_fork_parent() { pool_mutex.unlock(); }
void after_fork_child() {
    new (&pool_mutex) std::mutex();
    process_pool.store(nullptr, std::memory_order_relaxed);
    in_loop = false;
}

WorkerPool& pool() {
    if (WorkerPool* existing = process_pool.load(std::memory_order_acquire)) return *existing;
    std::call_once(atfork_once, [] { pthread_atfork(before_fork, after_fork_parent, after_fork_child); });
    std::lock_guard lock(pool_mutex);
    WorkerPool* current = process_pool.load(std::memory_order_relaxed);
    if (current == nullptr) {
        // Read afresh for every pool, so a forked child starts with its own setting and mask.
        current = new WorkerPool(configured_workers());
        process_pool.store(current, std::memory_order_release);
    }
    return *current;
}

}  // namespace

std::size_t num_workers() { return pool().workers(); }

void run_tasks(std::size_t tasks, FunctionRef<void(std::size_t)> task) {
    if (tasks == 1) {
        task(0);
        return;
    }
    if (tasks != 0) pool().run_tasks(tasks, task);
}

RangeSplit::RangeSplit(std::size_t items) : n(items), ranges(std::min(items, 4 * num_workers())) {}

BlockSplit::BlockSplit(std::size_t items, std::size_t workers) : n(items) {
    if (n == 0) return;
    workers = std::max<std::size_t>(workers, 1);
    len = std::max<std::size_t>(1, n / (32 * workers));
    blocks = (n + len - 1) / len;
    regions = std::min(workers, blocks);
}

std::size_t BlockSplit::block(std::size_t i) const {
    // Region k holds q or q + 1 consecutive blocks (the first r regions one more); the claims go
    // round the regions, taking the next block of each.
    const std::size_t q = blocks / regions, r = blocks % regions;
    const auto start = [&](std::size_t k) { return k * q + std::min(k, r); };
    if (i < regions * q) return start(i % regions) + i / regions;
    return start(i - regions * q) + q;
}

void parallel_for(std::size_t n, FunctionRef<void(std::size_t, std::size_t)> body) {
    if (n == 0) return;
    // A few ranges per worker balance uneven items without much claiming overhead.
    const RangeSplit split(n);
    run_tasks(split.ranges, [&](std::size_t r) { body(split.begin(r), split.begin(r + 1)); });
}

}  // namespace quandel
