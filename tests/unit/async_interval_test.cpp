// The interval that skips missed ticks, and block_on from a plain thread.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include "core/async/interval.hpp"
#include "tests/unit/api_fakes.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(AsyncInterval, FirstTickAtOnceThenOnTheGridSkippingMissedTicks) {
    api_test::Runtime rt;
    auto ticks = rt.run([]() -> wallpaper_core::async::Task<std::vector<Clock::duration>> {
        wallpaper_core::async::Interval interval(co_await boost::asio::this_coro::executor, 100ms);
        const auto start = Clock::now();
        std::vector<Clock::duration> out;
        co_await interval.tick();
        out.push_back(Clock::now() - start);
        co_await interval.tick();
        out.push_back(Clock::now() - start);
        co_await wallpaper_core::async::sleep_for(350ms);  // misses the ticks at 200 and 300 ms
        co_await interval.tick();
        out.push_back(Clock::now() - start);
        co_await interval.tick();
        out.push_back(Clock::now() - start);
        co_return out;
    }());
    ASSERT_EQ(ticks.size(), 4u);
    // The bounds sit where a fault would put a tick, not at a guess of how fast the machine is:
    // a first tick after one period would come at 100 ms or later, a skipped grid point that was
    // still ahead would put 200 ms or more between the last two.
    EXPECT_LT(ticks[0], 100ms);
    EXPECT_GE(ticks[1], 100ms);
    // After the long tick: the next grid point (500 ms), not a burst at 200/300/400 ms.
    EXPECT_GE(ticks[2], 500ms);
    EXPECT_GE(ticks[3], 600ms);
    EXPECT_LT(ticks[3] - ticks[2], 200ms);
}

TEST(AsyncBlockOn, PlainThreadWaitsForResultAndSeesExceptions) {
    api_test::Runtime rt;
    auto exec = rt.runtime().io;
    EXPECT_EQ(wallpaper_core::async::block_on(exec, []() -> wallpaper_core::async::Task<std::string> {
                  co_await wallpaper_core::async::sleep_for(10ms);
                  co_return "done";
              }()),
              "done");
    EXPECT_THROW(wallpaper_core::async::block_on(exec, []() -> wallpaper_core::async::Task<void> {
                     throw std::runtime_error("boom");
                     co_return;
                 }()),
                 std::runtime_error);
}

}  // namespace
