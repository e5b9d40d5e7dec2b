// Work spread over threads for one call.
#include <atomic>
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
    std::atomic<int> done{0};
    EXPECT_THROW(parallel_for(100000, 4,
                              [&](std::size_t i) {
                                  if (i == 10) throw std::runtime_error("bad item");
                                  done.fetch_add(1);
                              }),
                 std::runtime_error);
    EXPECT_LT(done.load(), 100000 - 1);
}

TEST(ParallelFor, WorkersFollowTheWorkAndTheCores) {
    EXPECT_EQ(parallel_workers(0, 256), 1u);
    EXPECT_EQ(parallel_workers(255, 256), 1u);
    EXPECT_LE(parallel_workers(1u << 30, 1), kMaxParallelWorkers);
    EXPECT_LE(parallel_workers(1u << 30, 1), std::max(1u, std::thread::hardware_concurrency()));
}
