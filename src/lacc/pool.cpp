#include "lacc/pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <vector>

#include <immintrin.h>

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

struct Job {
    FunctionRef<void(std::size_t)> task;
    std::size_t tasks;
    std::atomic<std::size_t> next{0};
    std::mutex error_mutex;
    std::exception_ptr error;
    std::size_t error_task = std::numeric_limits<std::size_t>::max();

    Job(FunctionRef<void(std::size_t)> t, std::size_t n) : task(t), tasks(n) {}

    // Claims and runs tasks until none is left. After a failure the counter is moved past the end,
    // so no further task is handed out. Of the tasks that failed, the lowest index is kept.
    void work() {
        for (;;) {
            const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= tasks) return;
            try {
                task(i);
            } catch (...) {
                next.store(tasks, std::memory_order_relaxed);
                std::lock_guard lock(error_mutex);
                if (i < error_task) {
                    error_task = i;
                    error = std::current_exception();
                }
            }
        }
    }
};

}  // namespace

struct WorkerPool::State {
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    Job* job = nullptr;                         // guarded by mutex
    bool quit = false;                          // guarded by mutex
    std::atomic<std::uint64_t> generation{0};   // written under mutex, polled without it
    std::atomic<std::size_t> active{0};         // written under mutex, polled without it

    // About 50 µs of polling: a solver's next vector operation usually comes sooner, and catching
    // it without a sleep and a wake-up saves most of a parallel loop's fixed cost.
    static constexpr int spin_rounds = 2000;

    void worker_loop() {
        in_loop = true;
        std::uint64_t seen = 0;
        for (;;) {
            for (int i = 0; i < spin_rounds && generation.load(std::memory_order_acquire) == seen; ++i) _mm_pause();
            std::unique_lock lock(mutex);
            wake.wait(lock, [&] { return generation.load(std::memory_order_relaxed) != seen; });
            if (quit) return;
            seen = generation.load(std::memory_order_relaxed);
            Job* current = job;
            if (current == nullptr) continue;
            ++active;
            lock.unlock();
            current->work();
            lock.lock();
            if (--active == 0) idle.notify_all();
        }
    }

    void run(Job& next_job) {
        {
            std::lock_guard lock(mutex);
            job = &next_job;
            generation.fetch_add(1, std::memory_order_release);
        }
        wake.notify_all();
        next_job.work();
        std::unique_lock lock(mutex);
        job = nullptr;  // late wakers find no job
        if (active != 0) {
            // Workers usually finish within microseconds of the caller: spin before sleeping.
            lock.unlock();
            for (int i = 0; i < spin_rounds && active.load(std::memory_order_acquire) != 0; ++i) _mm_pause();
            lock.lock();
            idle.wait(lock, [this] { return active == 0; });
        }
    }
};

WorkerPool::WorkerPool(std::size_t workers, const ThreadStarter& start) : state_(std::make_unique<State>()) {
    State& s = *state_;
    if (workers <= 1) return;
    try {
        s.threads.reserve(workers - 1);
    } catch (...) {
        return;
    }
    for (std::size_t i = 1; i < workers; ++i) {
        std::thread thread;
        try {
            thread = start([&s] { s.worker_loop(); });
        } catch (...) {
            break;  // a thread or memory limit: serve loops with the threads started so far
        }
        s.threads.push_back(std::move(thread));  // within the reserved room: cannot throw
    }
}

WorkerPool::~WorkerPool() {
    State& s = *state_;
    {
        std::lock_guard lock(s.mutex);
        s.quit = true;
        s.generation.fetch_add(1, std::memory_order_release);
    }
    s.wake.notify_all();
    for (std::thread& thread : s.threads) thread.join();
}

std::size_t WorkerPool::workers() const { return state_->threads.size() + 1; }

void WorkerPool::run_tasks(std::size_t tasks, FunctionRef<void(std::size_t)> task) {
    if (tasks == 0) return;
    if (tasks == 1 || in_loop || state_->threads.empty()) {
        for (std::size_t i = 0; i < tasks; ++i) task(i);
        return;
    }
    Job job(task, tasks);
    {
        const LoopScope scope;
        state_->run(job);
    }
    if (job.error) std::rethrow_exception(job.error);
}

namespace {

std::size_t configured_workers() {
    std::size_t count = std::max(1u, std::thread::hardware_concurrency());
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
        static const std::size_t configured = configured_workers();
        current = new WorkerPool(configured);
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

void parallel_for(std::size_t n, FunctionRef<void(std::size_t, std::size_t)> body) {
    if (n == 0) return;
    // A few ranges per worker balance uneven items without much claiming overhead.
    const std::size_t ranges = std::min(n, 4 * num_workers());
    const std::size_t base = n / ranges, extra = n % ranges;
    run_tasks(ranges, [&](std::size_t r) {
        const std::size_t begin = r * base + std::min(r, extra);
        body(begin, begin + base + (r < extra ? 1 : 0));
    });
}

}  // namespace quandel
