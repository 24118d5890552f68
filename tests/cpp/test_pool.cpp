// The worker pool: chunk rule, coverage of loops, failure propagation, deterministic sums, fork.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "lacc/fatal.hpp"
#include "lacc/misc.hpp"
#include "lacc/pool.hpp"

using namespace quandel;

TEST(ChunkRule, Table) {
    struct Case { std::size_t items, workers, len, chunks; };
    const Case cases[] = {
        {10, 4, 2, 5}, {3, 8, 8, 1}, {100, 16, 6, 17}, {15, 8, 1, 15}, {0, 4, 4, 0}, {8, 8, 1, 8}, {7, 1, 7, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.items << " items on " << c.workers << " workers");
        EXPECT_EQ(chunk_len(c.items, c.workers), c.len);
        EXPECT_EQ(chunk_count(c.items, chunk_len(c.items, c.workers)), c.chunks);
    }
}

TEST(Pool, ChunksCoverEveryItemOnceInOrder) {
    for (std::size_t n : {0u, 1u, 5u, 37u, 1000u}) {
        const std::size_t len = chunk_len(n);
        std::vector<std::atomic<int>> hits(n);
        std::vector<std::size_t> begins(chunk_count(n, len), ~std::size_t{0});
        for_each_chunk(n, len, [&](std::size_t c, std::size_t b, std::size_t e) {
            begins[c] = b;
            EXPECT_LE(e, n);
            for (std::size_t i = b; i < e; ++i) hits[i]++;
        });
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(hits[i].load(), 1) << "item " << i;
        for (std::size_t c = 0; c < begins.size(); ++c) EXPECT_EQ(begins[c], c * len);
    }
}

TEST(Pool, ParallelForCoversRangeAndNestedLoopsRunInline) {
    const std::size_t n = 10007;
    std::vector<std::atomic<int>> hits(n);
    parallel_for(n, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) hits[i]++;
        parallel_for(3, [&](std::size_t, std::size_t) {});  // must not deadlock
    });
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1);
}

TEST(Pool, FirstFailureReachesCallerAndPoolStaysUsable) {
    const std::size_t n = 1000;
    try {
        for_each_chunk(n, 10, [&](std::size_t c, std::size_t, std::size_t) {
            if (c == 17 || c == 60) check_index(c, c);
        });
        FAIL() << "no failure propagated";
    } catch (const Fatal& f) {
        EXPECT_EQ(f.text(), "index out of bounds: the len is 17 but the index is 17");
    }
    EXPECT_THROW(run_tasks(4, [](std::size_t) { throw std::runtime_error("boom"); }), std::runtime_error);
    std::atomic<std::size_t> count{0};
    run_tasks(64, [&](std::size_t) { count++; });
    EXPECT_EQ(count.load(), 64u);
}

TEST(Pool, ChunkedSumIsDeterministic) {
    std::vector<double> x(100003);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = 1.0 / double(i + 1) * ((i % 3) ? 1.0 : -1e8);
    auto sum = [&] {
        return chunked_sum(x.size(), chunk_len(x.size()), [&](std::size_t b, std::size_t e) {
            return std::accumulate(x.begin() + b, x.begin() + e, 0.0);
        });
    };
    const double first = sum();
    for (int k = 0; k < 50; ++k) ASSERT_EQ(sum(), first);
}

TEST(Pool, ForkedChildRunsParallelLoop) {
    std::atomic<int> warm{0};
    run_tasks(32, [&](std::size_t) { warm++; });  // the parent's pool is running
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(20);  // a hang kills the child, which fails the test below
        std::atomic<std::size_t> count{0};
        parallel_for(100000, [&](std::size_t b, std::size_t e) { count += e - b; });
        _exit(count.load() == 100000 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child hung or crashed";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
