#pragma once
// A periodic timer whose ticks stay on the grid start + k x period. The first tick is due at
// once; a tick that comes late (the previous one ran long) is followed by the next grid point
// still ahead, so missed ticks are skipped instead of arriving in a burst.
#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/runtime.hpp"

namespace wallpaper_core::async {

class Interval {
public:
    using clock = std::chrono::steady_clock;

    Interval(Executor executor, clock::duration period)
        : timer_(std::move(executor)), period_(period), start_(clock::now()) {}

    // Waits for the next tick.
    Task<void> tick() {
        if (next_index_ == 0) {
            next_index_ = 1;
            co_return;
        }
        const auto elapsed = clock::now() - start_;
        const auto due_index = elapsed / period_ + 1;  // the first grid point after now
        if (due_index > next_index_) next_index_ = due_index;
        timer_.expires_at(start_ + next_index_ * period_);
        ++next_index_;
        co_await timer_.async_wait(boost::asio::use_awaitable);
    }

    clock::duration period() const noexcept { return period_; }

private:
    boost::asio::steady_timer timer_;
    clock::duration period_;
    clock::time_point start_;
    clock::duration::rep next_index_ = 0;
};

}  // namespace wallpaper_core::async
