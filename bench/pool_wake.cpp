// The pool's start-up, then the fixed cost of a parallel loop: one of 32 trivial tasks run back to
// back, and one started after a serial gap long enough for the idle workers to have gone to sleep, as
// between calls from Python.
#include <atomic>
#include <chrono>
#include <cstdio>

#include "lacc/pool.hpp"

using namespace quandel;

namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

}  // namespace

int main() {
    const auto start_up = Clock::now();
    const std::size_t workers = num_workers();
    std::printf("workers %zu, start-up %.2f ms\n", workers, micros(Clock::now() - start_up) / 1000);
    std::printf("%-8s %-18s %-18s\n", "round", "back to back [us]", "after 2 ms [us]");
    std::atomic<std::size_t> sink{0};
    const auto loop = [&] { run_tasks(32, [&](std::size_t t) { sink.fetch_add(t, std::memory_order_relaxed); }); };
    for (int round = 0; round < 5; ++round) {
        constexpr int back_to_back = 2000, gapped = 200;
        const auto start = Clock::now();
        for (int i = 0; i < back_to_back; ++i) loop();
        const double each = micros(Clock::now() - start) / back_to_back;
        double after_gap = 0.0;
        for (int i = 0; i < gapped; ++i) {
            const auto gap = Clock::now();
            while (Clock::now() - gap < std::chrono::milliseconds(2)) {
            }
            const auto t0 = Clock::now();
            loop();
            after_gap += micros(Clock::now() - t0);
        }
        std::printf("%-8d %-18.2f %-18.2f\n", round, each, after_gap / gapped);
    }
}
