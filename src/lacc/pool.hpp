// The process-wide worker pool.
//
// One pool of std::threads, created on the first parallel loop, with one worker per logical processor
// (QUANDEL_NUM_THREADS may set another count). The calling thread blocks while a loop runs and works
// on it too. A fatal condition (any exception) in a loop body stops the loop early and the first
// failure is rethrown on the calling thread. A loop started from inside a loop body runs serially on
// that thread. The pool survives fork(): a child process starts a fresh pool on its first loop.
#pragma once

#include <cstddef>
#include <functional>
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

// Number of workers t ≥ 1 (the calling thread counts as one).
std::size_t num_workers();

// Runs task(i) for every i in [0, tasks), spread over the pool. Blocks until all have run or one
// has failed; rethrows the first failure.
void run_tasks(std::size_t tasks, FunctionRef<void(std::size_t)> task);

// Runs body(begin, end) over a split of [0, n) into contiguous ranges chosen by the pool.
void parallel_for(std::size_t n, FunctionRef<void(std::size_t, std::size_t)> body);

}  // namespace quandel
