// The async helpers the mpv player stands on: the FIFO lock, time-outs, abortable tasks and
// the blocking pool.
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/async/fifo_mutex.hpp"
#include "core/async/task.hpp"
#include "core/async/timeout.hpp"
#include "tests/unit/mpv_test_support.hpp"

using namespace wallpaper_core;
using namespace std::chrono_literals;

namespace {

TEST(AsyncHelpers, TimedOutLockWaitGivesUpItsPlace) {
    mpv_test::AsyncRuntime rt;
    async::FifoMutex m;
    auto held = m.try_lock();
    ASSERT_TRUE(held.owns_lock());
    auto waited = rt.run(async::with_timeout(m.lock(), 100ms));
    EXPECT_FALSE(waited.has_value());
    held.reset();
    // Nobody is queued any more, so the lock is free again.
    EXPECT_TRUE(m.try_lock().owns_lock());
}

TEST(AsyncHelpers, LockPassesToWaitersInOrder) {
    mpv_test::AsyncRuntime rt;
    async::FifoMutex m;
    std::mutex order_mutex;
    std::vector<int> order;
    auto holder = m.try_lock();
    std::vector<std::future<void>> done;
    for (int i = 0; i < 4; ++i) {
        done.push_back(boost::asio::co_spawn(
            rt.executor(),
            [&, i]() -> async::Task<void> {
                auto g = co_await m.lock();
                std::lock_guard l(order_mutex);
                order.push_back(i);
            },
            boost::asio::use_future));
        std::this_thread::sleep_for(20ms);
    }
    holder.reset();
    for (auto& f : done) f.get();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(AsyncHelpers, AbortEndsATaskAtItsNextAwait) {
    mpv_test::AsyncRuntime rt;
    std::atomic<int> ticks{0};
    auto loop = [&]() -> async::Task<void> {
        for (;;) {
            ++ticks;
            co_await async::sleep_for(50ms);
        }
    };
    auto h = async::spawn_task(rt.executor(), loop());
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(h.finished());
    h.abort();
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(h.finished());
    int after = ticks;
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(ticks, after);

    // Aborted before it ever ran: it still ends at its first await.
    auto early = async::spawn_task(rt.executor(), loop());
    early.abort();
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(early.finished());
}

TEST(AsyncHelpers, DroppedHandleDoesNotAbort) {
    mpv_test::AsyncRuntime rt;
    std::atomic<int> ticks{0};
    { async::spawn_task(rt.executor(), [&]() -> async::Task<void> {
          for (int i = 0; i < 5; ++i) {
              ++ticks;
              co_await async::sleep_for(20ms);
          }
      }()); }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(ticks, 5);
}

TEST(AsyncHelpers, BlockingWorkRunsOnThePoolAndReportsItsFailure) {
    mpv_test::AsyncRuntime rt;
    auto pool = rt.runtime().blocking;
    auto caller = std::this_thread::get_id();
    auto ok = rt.run(async::run_blocking(pool, [&] { return std::this_thread::get_id() != caller; }));
    ASSERT_TRUE(ok);
    EXPECT_TRUE(*ok);
    auto bad = rt.run(async::run_blocking(pool, []() -> int { throw std::runtime_error("boom"); }));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "boom");
}

}  // namespace
