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

// Polls `pred` until it holds or `limit` passes: these tasks run on other threads, and a loaded
// machine may take a while to get to them.
template <class Pred>
bool soon(Pred pred, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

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
    // One strand runs each task up to its wait before it starts the next, so they queue in
    // the order they were spawned.
    auto strand = boost::asio::make_strand(rt.executor());
    std::vector<std::future<void>> done;
    for (int i = 0; i < 4; ++i) {
        done.push_back(boost::asio::co_spawn(
            strand,
            [&, i]() -> async::Task<void> {
                auto g = co_await m.lock();
                std::lock_guard l(order_mutex);
                order.push_back(i);
            },
            boost::asio::use_future));
    }
    // Posted after the four starts, so it runs once all of them wait.
    std::promise<void> queued;
    boost::asio::post(strand, [&] { queued.set_value(); });
    ASSERT_EQ(queued.get_future().wait_for(20s), std::future_status::ready);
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
    ASSERT_TRUE(soon([&] { return ticks >= 3; })) << "the loop runs";
    EXPECT_FALSE(h.finished());
    h.abort();
    EXPECT_TRUE(soon([&] { return h.finished(); })) << "an aborted loop ends";
    int after = ticks;
    // Finished means the frame is gone: no tick may follow.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(ticks, after);

    // Aborted before it ever ran: it still ends at its first await.
    auto early = async::spawn_task(rt.executor(), loop());
    early.abort();
    EXPECT_TRUE(soon([&] { return early.finished(); })) << "aborted before its start";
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
    EXPECT_TRUE(soon([&] { return ticks == 5; })) << "ticks: " << ticks;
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
