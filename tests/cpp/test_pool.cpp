// The worker pool: chunk rule, coverage of loops, failure propagation and reports, deterministic
// sums, fork, and pools whose threads cannot all be started.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <limits>
#include <locale>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <thread>
#include <vector>

#include "lacc/fatal.hpp"
#include "lacc/footprint.hpp"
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

TEST(Pool, FailedLoopHandsOutNoFurtherTasks) {
    // Tasks 0 to 2 pass and every task from 3 on fails. A failure stops the hand-out before the
    // failing thread can claim again, so each thread starts at most one failing task, whatever the
    // timing; a pool that went on handing out tasks would start them all. The failure rethrown is
    // task 3's, the lowest, even when a later one failed first.
    const std::size_t tasks = 100000;
    std::atomic<std::size_t> failing{0};
    try {
        run_tasks(tasks, [&](std::size_t i) {
            if (i < 3) return;
            failing++;
            throw std::runtime_error(std::to_string(i));
        });
        FAIL() << "no failure propagated";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "3");
    }
    EXPECT_GE(failing.load(), 1u);
    EXPECT_LE(failing.load(), num_workers());
}

TEST(BlockSplit, ClaimsAreABijectionDealtRoundFarApartRegions) {
    struct Case { std::size_t items, workers, len, blocks; std::vector<std::size_t> first, last; };
    const Case cases[] = {
        // q = 35 blocks per region, the first 3 regions one more: starts 0, 36, 72, 108.
        {1000, 4, 7, 143, {0, 36, 72, 108, 1, 37}, {35, 71, 107}},
        {10, 4, 1, 10, {0, 3, 6, 8, 1, 4}, {2, 5}},
        {100, 1, 3, 34, {0, 1, 2, 3}, {32, 33}},
        {3, 8, 1, 3, {0, 1, 2}, {}},
        {0, 8, 1, 0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.items << " items on " << c.workers << " workers");
        const BlockSplit split(c.items, c.workers);
        EXPECT_EQ(split.len, c.len);
        ASSERT_EQ(split.blocks, c.blocks);
        std::vector<int> seen(split.blocks, 0);
        std::size_t covered = 0;
        for (std::size_t i = 0; i < split.blocks; ++i) {
            const std::size_t b = split.block(i);
            ASSERT_LT(b, split.blocks);
            seen[b]++;
            covered += split.end(b) - split.begin(b);
            if (i < c.first.size()) {
                EXPECT_EQ(b, c.first[i]) << "claim " << i;
            }
            const std::size_t from_end = split.blocks - c.last.size();
            if (i >= from_end) {
                EXPECT_EQ(b, c.last[i - from_end]) << "claim " << i;
            }
        }
        EXPECT_EQ(covered, c.items);
        for (std::size_t b = 0; b < split.blocks; ++b) EXPECT_EQ(seen[b], 1) << "block " << b;
    }
}

TEST(Pool, BlocksCoverEveryItemOnceOnAtMostOneScratchPerWorker) {
    for (std::size_t n : {1u, 7u, 1000u, 100003u}) {
        std::vector<std::atomic<int>> hits(n);
        std::atomic<std::size_t> made{0};
        for_each_block(
            n, [&] { return ++made; },
            [&](std::size_t& id, std::size_t b, std::size_t e) {
                EXPECT_GE(id, 1u);
                for (std::size_t i = b; i < e; ++i) hits[i]++;
            });
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << "item " << i;
        EXPECT_LE(made.load(), num_workers());
    }
}

TEST(Pool, BlocksFailWithTheFirstFailingItemAfterRunningEveryItemBeforeIt) {
    // Item 5 lies in the first block claimed, item n − 3 in one of the first few claims (the last
    // region); whichever fails first in time, the failure of item 5 is the one rethrown, and every
    // item before it ran. A block that threw drops its scratch: later blocks get fresh ones.
    const std::size_t n = 10000;
    for (int round = 0; round < 20; ++round) {
        std::vector<std::atomic<int>> hits(n);
        std::atomic<std::size_t> made{0};
        try {
            for_each_block(
                n, [&] { return ++made; },
                [&](std::size_t&, std::size_t b, std::size_t e) {
                    for (std::size_t i = b; i < e; ++i) {
                        if (i == 5 && round % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                        if (i == 5 || i == n - 3) check_index(i, i);
                        hits[i]++;
                    }
                });
            FAIL() << "no failure propagated";
        } catch (const Fatal& f) {
            EXPECT_EQ(f.text(), "index out of bounds: the len is 5 but the index is 5");
        }
        for (std::size_t i = 0; i < 5; ++i) ASSERT_EQ(hits[i].load(), 1) << "item " << i;
        EXPECT_LE(made.load(), num_workers() + 2);
    }
    // Nested in a loop body, the blocks run serially in their claim order: the second claim fails
    // and drops its scratch, later blocks before it run on a fresh one, blocks after it are skipped.
    const BlockSplit split(n, num_workers());
    std::vector<std::size_t> ran_with;  // the scratch of each block that ran after the failure
    std::size_t made = 0;
    bool failed = false;
    run_tasks(2, [&](std::size_t task) {
        if (task != 0) return;
        try {
            for_each_block(
                n, [&] { return ++made; },
                [&](std::size_t& id, std::size_t b, std::size_t) {
                    if (failed) ran_with.push_back(b < split.begin(split.block(1)) ? id : 0);
                    if (b == split.begin(split.block(1))) {
                        failed = true;
                        throw std::runtime_error("second claim");
                    }
                });
        } catch (const std::runtime_error&) {
        }
    });
    EXPECT_TRUE(failed);
    for (const std::size_t id : ran_with) EXPECT_EQ(id, 2u);
    if (split.regions > 1) {
        EXPECT_EQ(ran_with.size(), split.block(1) - 1);
    }
}

// ---------------------------------------------------------------------------------------------
// Failure reports

TEST(FatalReport, NamesTheRaisingSiteRelativeToTheSourceTreeAndItsThread) {
    const unsigned line = __LINE__ + 2;
    try {
        check_index(4, std::uint64_t{9});
        FAIL() << "no failure";
    } catch (const Fatal& failure) {
        EXPECT_STREQ(failure.file(), "tests/cpp/test_pool.cpp");
        EXPECT_EQ(failure.line(), line);
        std::ostringstream thread;
        thread << std::this_thread::get_id();
        testing::internal::CaptureStderr();
        failure.report();
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "quandel: thread " + thread.str() + ": fatal condition at tests/cpp/test_pool.cpp:" +
                      std::to_string(line) + ": index out of bounds: the len is 4 but the index is 9\n");
    }
}

namespace {

// Groups digits in threes with ',' as a host's std::locale::global(std::locale("")) may.
struct GroupingPunct : std::numpunct<char> {
    char do_thousands_sep() const override { return ','; }
    std::string do_grouping() const override { return "\3"; }
};

}  // namespace

TEST(FatalReport, NamesTheThreadAlikeUnderADigitGroupingGlobalLocale) {
    std::ostringstream plain;
    plain << std::this_thread::get_id();
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new GroupingPunct));
    std::ostringstream grouped;
    grouped << std::this_thread::get_id();
    const Fatal failure("text");
    std::locale::global(previous);
    ASSERT_NE(grouped.str(), plain.str()) << "the locale groups no digits of the thread id";
    testing::internal::CaptureStderr();
    failure.report();
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(report.rfind("quandel: thread " + plain.str() + ": ", 0), 0u) << report;
}

// The exact text of printf's "%.6e" in the C locale, which messages keep.
TEST(FatalReport, RealsAreWrittenAsPrintfWritesThemInTheCLocale) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    const std::pair<double, const char*> cases[] = {
        {0.0, "0.000000e+00"}, {-0.0, "-0.000000e+00"}, {8.680354e-15, "8.680354e-15"}, {1e-10, "1.000000e-10"},
        {-123456789.0, "-1.234568e+08"}, {9.9999996, "1.000000e+01"}, {0x1p-1074, "4.940656e-324"},
        {1.7976931348623157e308, "1.797693e+308"}, {inf, "inf"}, {-inf, "-inf"}, {nan, "nan"}, {-nan, "-nan"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(real_text(value), text) << value;
}

TEST(FatalReport, FailuresInsideLoopsWriteNothingThemselves) {
    // Every chunk fails on every worker; the core writes nothing, since only the failure that
    // leaves the core is reported, once, by whoever catches it last. The one rethrown names the
    // thread that raised it.
    std::mutex mutex;
    std::set<std::string> raisers;
    std::exception_ptr caught;
    testing::internal::CaptureStderr();
    try {
        for_each_chunk(4096, 8, [&](std::size_t, std::size_t, std::size_t) {
            std::ostringstream thread;
            thread << std::this_thread::get_id();
            {
                std::lock_guard lock(mutex);
                raisers.insert(thread.str());
            }
            fatal("every chunk fails");
        });
    } catch (const Fatal&) {
        caught = std::current_exception();
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(caught) << "no failure";
    try {
        std::rethrow_exception(caught);
    } catch (const Fatal& failure) {
        EXPECT_EQ(failure.text(), "every chunk fails");
        testing::internal::CaptureStderr();
        failure.report();
        const std::string report = testing::internal::GetCapturedStderr();
        const std::string prefix = "quandel: thread ";
        ASSERT_EQ(report.rfind(prefix, 0), 0u) << report;
        const std::string thread = report.substr(prefix.size(), report.find(':', prefix.size()) - prefix.size());
        EXPECT_TRUE(raisers.contains(thread)) << report;
    }
}

// ---------------------------------------------------------------------------------------------
// Pools whose threads cannot all be started

namespace {

// A starter that starts `startable` threads and then fails as a thread or memory limit would.
struct LimitedStarter {
    std::size_t startable;
    bool out_of_memory = false;
    std::shared_ptr<std::atomic<std::size_t>> started = std::make_shared<std::atomic<std::size_t>>(0);

    std::thread operator()(std::function<void()> body) const {
        if (started->load() == startable) {
            if (out_of_memory) throw std::bad_alloc();
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        ++*started;
        return std::thread(std::move(body));
    }
};

// Runs `tasks` tasks on `pool`; each waits (boundedly) until a second thread has joined the loop
// when the pool has one, so the loop shows whether it spread over the workers. Returns the number
// of distinct threads that ran tasks; every task must run exactly once.
std::size_t threads_used(WorkerPool& pool, std::size_t tasks) {
    std::vector<std::atomic<int>> hits(tasks);
    std::mutex mutex;
    std::set<std::thread::id> used;
    std::atomic<std::size_t> distinct{0};
    pool.run_tasks(tasks, [&](std::size_t i) {
        {
            std::lock_guard lock(mutex);
            used.insert(std::this_thread::get_id());
            distinct = used.size();
        }
        hits[i]++;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (pool.workers() > 1 && distinct.load() < 2 && std::chrono::steady_clock::now() < give_up)
            std::this_thread::yield();
    });
    for (std::size_t i = 0; i < tasks; ++i) EXPECT_EQ(hits[i].load(), 1) << "task " << i;
    return used.size();
}

}  // namespace

// Without an address-space limit the pool keeps every thread the starter gave. Under one the address
// budget may stop it sooner, since the process pool of earlier tests holds part of the room: there it
// keeps no more threads than the starter gave, and half the room it found.
TEST(WorkerPoolStart, KeepsTheThreadsItCouldStart) {
    struct Case { std::size_t requested, startable; bool out_of_memory; std::size_t workers; };
    const Case cases[] = {
        {8, 0, false, 1}, {8, 1, false, 2}, {8, 3, false, 4}, {8, 6, true, 7},
        {8, 7, false, 8}, {8, 20, false, 8}, {1, 0, false, 1}, {64, 5, true, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.requested << " requested, " << c.startable << " startable"
                                        << (c.out_of_memory ? ", out of memory" : ""));
        LimitedStarter starter{c.startable, c.out_of_memory};
        const std::optional<std::uint64_t> room = address_space_room();
        WorkerPool pool(c.requested, starter);
        if (room) {
            EXPECT_LE(pool.workers(), c.workers);
            EXPECT_GE(address_space_room().value_or(0), *room / 2);
        } else {
            EXPECT_EQ(pool.workers(), c.workers);
        }
        EXPECT_EQ(starter.started->load(), pool.workers() - 1);
        const std::size_t used = threads_used(pool, 64);
        EXPECT_LE(used, pool.workers());
        if (pool.workers() > 1) {
            EXPECT_GE(used, 2u);
        }

        // A failing loop rethrows on the caller and leaves the pool serving loops across its workers.
        EXPECT_THROW(pool.run_tasks(32, [](std::size_t i) { check_index(5, i); }), Fatal);
        const std::size_t after = threads_used(pool, 64);
        if (pool.workers() > 1) {
            EXPECT_GE(after, 2u);
        }
    }  // each pool stops and joins its workers here
}

TEST(WorkerPoolStart, PoolOfOneRunsTasksInOrderOnTheCaller) {
    LimitedStarter starter{0};
    WorkerPool pool(16, starter);
    std::vector<std::size_t> order;
    const std::thread::id caller = std::this_thread::get_id();
    pool.run_tasks(10, [&](std::size_t i) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        order.push_back(i);
    });
    std::vector<std::size_t> want(10);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(order, want);
}

// ---------------------------------------------------------------------------------------------
// Pools under an address-space limit

namespace {

// Lowers RLIMIT_AS's soft limit to `bytes` for its scope, when that lowers it.
class AddressLimit {
public:
    explicit AddressLimit(std::uint64_t bytes) {
        getrlimit(RLIMIT_AS, &saved_);
        rlimit lowered = saved_;
        if (lowered.rlim_cur == RLIM_INFINITY || bytes < lowered.rlim_cur) lowered.rlim_cur = bytes;
        setrlimit(RLIMIT_AS, &lowered);
    }
    ~AddressLimit() { setrlimit(RLIMIT_AS, &saved_); }
    AddressLimit(const AddressLimit&) = delete;
    AddressLimit& operator=(const AddressLimit&) = delete;

private:
    rlimit saved_{};
};

}  // namespace

TEST(WorkerPoolStart, LeavesHalfTheRoomUnderAnAddressSpaceLimit) {
    // Room for no worker, for a few, and for a dozen or so of 64 requested (each reserves about
    // 72 MiB: a stack and a heap arena).
    for (const std::uint64_t room_mib : {100u, 400u, 2048u}) {
        SCOPED_TRACE(testing::Message() << room_mib << " MiB of room");
        const AddressLimit limit(address_space_mapped().value() + (room_mib << 20));
        const std::optional<std::uint64_t> before = address_space_room();
        ASSERT_TRUE(before.has_value());
        WorkerPool pool(64);
        const std::optional<std::uint64_t> after = address_space_room();
        ASSERT_TRUE(after.has_value());
        EXPECT_GE(*after, *before / 2) << pool.workers() << " workers";
        EXPECT_GE(threads_used(pool, 64), std::min<std::size_t>(pool.workers(), 2));
    }
}

namespace {

// A starter whose threads each reserve `bytes` of address space (no memory) before they run the
// worker, so that a worker costs more than the pool can predict. The reservations are given back when
// the last copy of the starter is gone: after the pool, which holds copies in its threads.
struct ReservingStarter {
    struct Reservations {
        std::uint64_t bytes;
        std::mutex mutex;
        std::vector<void*> taken;
        ~Reservations() {
            for (void* at : taken) munmap(at, bytes);
        }
    };
    std::shared_ptr<Reservations> reservations;

    explicit ReservingStarter(std::uint64_t bytes) : reservations(std::make_shared<Reservations>()) {
        reservations->bytes = bytes;
    }

    std::thread operator()(std::function<void()> body) const {
        return std::thread([reservations = reservations, body = std::move(body)] {
            const int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
            void* at = mmap(nullptr, reservations->bytes, PROT_NONE, flags, -1, 0);
            if (at != MAP_FAILED) {
                std::lock_guard lock(reservations->mutex);
                reservations->taken.push_back(at);
            }
            body();
        });
    }
};

}  // namespace

// Workers that each cost 0.3 of the room more than a plain one: the first fits in half the room, and
// once its cost is counted no second one does. A pool that went by its prediction alone (a stack and a
// heap arena) would start a second and pass half the room. Plain workers, started next, fit more.
TEST(WorkerPoolStart, CountsWhatStartedWorkersReallyCost) {
    const AddressLimit limit(address_space_mapped().value() + (std::uint64_t{2} << 30));
    const std::optional<std::uint64_t> before = address_space_room();
    ASSERT_TRUE(before.has_value());
    if (*before < (std::uint64_t{384} << 20))
        GTEST_SKIP() << "the address-space limit leaves " << (*before >> 20) << " MiB of room";
    std::size_t reserving = 0;
    {
        const ReservingStarter starter(*before * 3 / 10);
        WorkerPool pool(64, starter);
        const std::optional<std::uint64_t> after = address_space_room();
        ASSERT_TRUE(after.has_value());
        EXPECT_GE(*after, *before / 2) << pool.workers() << " workers";
        EXPECT_GE(pool.workers(), 2u);
        reserving = pool.workers();
    }
    EXPECT_GT(WorkerPool(64).workers(), reserving);
}

TEST(WorkerPoolStart, StartsEveryRequestedWorkerWithoutALimit) {
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    if (limit.rlim_max != RLIM_INFINITY) GTEST_SKIP() << "RLIMIT_AS has a hard limit: it cannot be lifted";
    const rlimit saved = limit;
    limit.rlim_cur = RLIM_INFINITY;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
    {
        WorkerPool pool(64);
        EXPECT_EQ(pool.workers(), 64u);
        EXPECT_GE(threads_used(pool, 64), 2u);
    }
    setrlimit(RLIMIT_AS, &saved);
}
