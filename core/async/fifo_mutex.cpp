#include "core/async/fifo_mutex.hpp"

#include <algorithm>

#include <boost/asio/experimental/concurrent_channel.hpp>

namespace wallpaper_core::async {

// One queued task: woken through its channel, which is safe to signal from any thread.
struct FifoMutex::Waiter {
    explicit Waiter(const Executor& ex) : wake(ex, 1) {}
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
    bool granted = false;  // under state_mutex_: the lock was handed to this waiter
};

FifoMutex::Guard FifoMutex::try_lock() {
    std::lock_guard lock(state_mutex_);
    if (locked_) return Guard();
    locked_ = true;
    return Guard(this);
}

Task<FifoMutex::Guard> FifoMutex::lock() {
    auto waiter = std::make_shared<Waiter>(co_await boost::asio::this_coro::executor);
    {
        std::lock_guard lock(state_mutex_);
        if (!locked_) {
            locked_ = true;
            co_return Guard(this);
        }
        waiters_.push_back(waiter);
    }
    std::exception_ptr cancelled;
    try {
        co_await waiter->wake.async_receive(boost::asio::use_awaitable);
    } catch (...) {
        cancelled = std::current_exception();
    }
    if (cancelled) {
        bool owned = false;
        {
            std::lock_guard lock(state_mutex_);
            owned = waiter->granted;
            if (!owned) std::erase(waiters_, waiter);
        }
        // Handed over while the cancellation was under way: pass it on to the next waiter.
        if (owned) unlock();
        std::rethrow_exception(cancelled);
    }
    co_return Guard(this);
}

void FifoMutex::unlock() {
    std::lock_guard lock(state_mutex_);
    if (waiters_.empty()) {
        locked_ = false;
        return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;
    next->wake.try_send(boost::system::error_code{});
}

}  // namespace wallpaper_core::async
