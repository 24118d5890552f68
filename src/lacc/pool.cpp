#include "lacc/pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>

#include <immintrin.h>

namespace quandel {

namespace {

thread_local bool in_loop = false;

struct Job {
    FunctionRef<void(std::size_t)> task;
    std::size_t tasks;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex error_mutex;
    std::exception_ptr error;
    std::size_t error_task = std::numeric_limits<std::size_t>::max();

    Job(FunctionRef<void(std::size_t)> t, std::size_t n) : task(t), tasks(n) {}

    // Claims and runs tasks until none is left. The failure of the lowest task index is kept, so
    // the reported failure does not depend on timing when several tasks fail.
    void work() {
        for (;;) {
            const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= tasks) return;
            if (stop.load(std::memory_order_relaxed)) continue;
            try {
                task(i);
            } catch (...) {
                std::lock_guard lock(error_mutex);
                if (i < error_task) {
                    error_task = i;
                    error = std::current_exception();
                }
                stop.store(true, std::memory_order_relaxed);
            }
        }
    }
};

std::size_t configured_workers() {
    std::size_t count = std::max(1u, std::thread::hardware_concurrency());
    if (const char* env = std::getenv("QUANDEL_NUM_THREADS")) {
        char* end = nullptr;
        const long value = std::strtol(env, &end, 10);
        if (end != env && *end == '\0' && value >= 1) count = static_cast<std::size_t>(std::min(value, 1024L));
    }
    return count;
}

class Pool {
public:
    explicit Pool(std::size_t workers) : workers_(workers) {
        threads_.reserve(workers - 1);
        for (std::size_t i = 1; i < workers; ++i) threads_.emplace_back([this] { worker_loop(); });
    }

    std::size_t workers() const { return workers_; }

    void run(Job& job) {
        {
            std::lock_guard lock(mutex_);
            job_ = &job;
            generation_.fetch_add(1, std::memory_order_release);
        }
        wake_.notify_all();
        job.work();
        std::unique_lock lock(mutex_);
        job_ = nullptr;  // late wakers find no job
        if (active_ != 0) {
            // Workers usually finish within microseconds of the caller: spin before sleeping.
            lock.unlock();
            for (int i = 0; i < spin_rounds && active_.load(std::memory_order_acquire) != 0; ++i) _mm_pause();
            lock.lock();
            idle_.wait(lock, [this] { return active_ == 0; });
        }
    }

private:
    // About 50 µs of polling: a solver's next vector operation usually comes sooner, and catching
    // it without a sleep and a wake-up saves most of a parallel loop's fixed cost.
    static constexpr int spin_rounds = 2000;

    void worker_loop() {
        in_loop = true;
        std::uint64_t seen = 0;
        for (;;) {
            for (int i = 0; i < spin_rounds && generation_.load(std::memory_order_acquire) == seen; ++i) _mm_pause();
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return generation_.load(std::memory_order_relaxed) != seen; });
            seen = generation_.load(std::memory_order_relaxed);
            Job* job = job_;
            if (job == nullptr) continue;
            ++active_;
            lock.unlock();
            job->work();
            lock.lock();
            if (--active_ == 0) idle_.notify_all();
        }
    }

    std::size_t workers_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    Job* job_ = nullptr;                         // guarded by mutex_
    std::atomic<std::uint64_t> generation_{0};   // written under mutex_, polled without it
    std::atomic<std::size_t> active_{0};         // written under mutex_, polled without it
};

// The pool lives for the rest of the process: its threads are never joined, so no exit-time
// destructor can wait on a worker. After fork() the child has none of the parent's threads; it
// drops its copy of the pool (leaked on purpose: its mutexes may be in any state) and starts anew.
std::mutex pool_mutex;
Pool* pool_instance = nullptr;
std::size_t worker_count = 0;
std::once_flag atfork_once;

void before_fork() { pool_mutex.lock(); }
void after_fork_parent() { pool_mutex.unlock(); }
void after_fork_child() {
    new (&pool_mutex) std::mutex();
    pool_instance = nullptr;
    in_loop = false;
}

Pool& pool() {
    std::call_once(atfork_once, [] { pthread_atfork(before_fork, after_fork_parent, after_fork_child); });
    std::lock_guard lock(pool_mutex);
    if (pool_instance == nullptr) pool_instance = new Pool(num_workers());
    return *pool_instance;
}

}  // namespace

std::size_t num_workers() {
    static const std::size_t configured = configured_workers();
    if (worker_count == 0) worker_count = configured;
    return worker_count;
}

void run_tasks(std::size_t tasks, FunctionRef<void(std::size_t)> task) {
    if (tasks == 0) return;
    if (tasks == 1 || in_loop || num_workers() == 1) {
        for (std::size_t i = 0; i < tasks; ++i) task(i);
        return;
    }
    Job job(task, tasks);
    in_loop = true;
    pool().run(job);
    in_loop = false;
    if (job.error) std::rethrow_exception(job.error);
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
