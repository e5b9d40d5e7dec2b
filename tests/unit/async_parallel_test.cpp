// Work spread over the kept helper threads.
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "core/async/parallel.hpp"

using namespace wallpaper_core::async;

TEST(ParallelFor, EveryItemOnceWhateverTheWorkers) {
    for (std::size_t n : {0u, 1u, 7u, 1000u}) {
        for (std::size_t workers : {0u, 1u, 3u, 64u}) {
            std::vector<std::atomic<int>> seen(n);
            parallel_for(n, workers, [&](std::size_t i) { seen[i].fetch_add(1); });
            for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i].load(), 1) << n << " items, " << workers << " workers";
        }
    }
}

TEST(ParallelFor, TheFirstFailureStopsTheRestAndReachesTheCaller) {
    // Items after the failing one wait until it has failed, so the others cannot finish the
    // whole range first while the failing worker waits for a core.
    for (std::size_t workers : {1u, 4u}) {
        constexpr std::size_t n = 100000;
        std::atomic<int> done{0};
        std::atomic<bool> failed{false};
        EXPECT_THROW(parallel_for(n, workers,
                                  [&](std::size_t i) {
                                      if (i == 10) {
                                          failed = true;
                                          throw std::runtime_error("bad item");
                                      }
                                      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                                      while (i > 10 && !failed && std::chrono::steady_clock::now() < deadline)
                                          std::this_thread::yield();
                                      done.fetch_add(1);
                                  }),
                     std::runtime_error)
            << workers << " workers";
        if (workers == 1) EXPECT_EQ(done.load(), 10) << "one worker takes nothing after the failure";
        else EXPECT_LT(done.load(), static_cast<int>(n) - 1) << workers << " workers";
    }
}

TEST(ParallelFor, WorkersFollowTheWorkAndTheCores) {
    EXPECT_EQ(parallel_workers(0, 256), 1u);
    EXPECT_EQ(parallel_workers(255, 256), 1u);
    EXPECT_LE(parallel_workers(1u << 30, 1), kMaxParallelWorkers);
    EXPECT_LE(parallel_workers(1u << 30, 1), std::max(1u, std::thread::hardware_concurrency()));
}

// The helpers are kept from call to call, and a call from inside an item (every helper busy
// with the outer call) still ends: its caller does the work alone.
TEST(ParallelFor, HelpersAreKeptAndNestedCallsEnd) {
    std::mutex mutex;
    std::set<std::thread::id> threads;
    for (int round = 0; round < 50; ++round) {
        std::atomic<int> items{0};
        parallel_for(16, kMaxParallelWorkers, [&](std::size_t) {
            {
                std::lock_guard lock(mutex);
                threads.insert(std::this_thread::get_id());
            }
            parallel_for(8, kMaxParallelWorkers, [&](std::size_t) { items.fetch_add(1); });
        });
        ASSERT_EQ(items.load(), 16 * 8) << "round " << round;
    }
    EXPECT_LE(threads.size(), kMaxParallelWorkers) << "the caller and the kept helpers only";
}
