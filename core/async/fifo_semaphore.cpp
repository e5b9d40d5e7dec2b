/*
 * Hands out a limited number of permits in arrival order, and provides a one-shot latch that wakes
 * all its waiters together. reserve() takes a permit or a queue place without suspending;
 * acquire() then waits for the wake-up, if queued, and turns the reservation into a Permit. A
 * reservation dropped before that gives back what it holds through abandon().
 */
#include "core/async/fifo_semaphore.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/experimental/concurrent_channel.hpp>

namespace wallpaper_core::async {

using WakeChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct FifoSemaphore::Waiter {
    // The channel buffers one signal, so a wake sent before the waiter starts receiving is kept.
    explicit Waiter(const Executor& ex) : wake(ex, 1) {}
    WakeChannel wake;
    bool granted = false;  // under state_mutex_: a permit was handed to this waiter
};

FifoSemaphore::Reservation::~Reservation() {
    if (sem_) sem_->abandon(waiter_);
}

FifoSemaphore::Reservation FifoSemaphore::reserve(const Executor& executor) {
    Reservation r;
    r.sem_ = this;
    std::lock_guard lock(state_mutex_);
    if (available_ > 0 && waiters_.empty()) {
        --available_;
        return r;
    }
    r.waiter_ = std::make_shared<Waiter>(executor);
    waiters_.push_back(r.waiter_);
    return r;
}

void FifoSemaphore::abandon(const std::shared_ptr<Waiter>& waiter) {
    // No waiter means reserve() took a permit directly, so there is one to return.
    bool owned = true;
    if (waiter) {
        std::lock_guard lock(state_mutex_);
        owned = waiter->granted;
        if (!owned) std::erase(waiters_, waiter);
    }
    // Called after the lock above has ended, because release() locks state_mutex_ itself.
    if (owned) release();
}

Task<FifoSemaphore::Permit> FifoSemaphore::acquire() {
    co_return co_await acquire(reserve(co_await boost::asio::this_coro::executor));
}

Task<FifoSemaphore::Permit> FifoSemaphore::acquire(Reservation reservation) {
    if (reservation.waiter_) {
        // On cancellation the reservation's destructor gives the place or the permit back.
        co_await reservation.waiter_->wake.async_receive(boost::asio::use_awaitable);
    }
    reservation.sem_ = nullptr;  // the permit now belongs to the Permit
    co_return Permit(this);
}

void FifoSemaphore::release() {
    std::lock_guard lock(state_mutex_);
    if (waiters_.empty()) {
        ++available_;
        return;
    }
    // The permit passes straight to the oldest waiter and available_ stays unchanged: with one
    // permit, A holding and B queued, A's release leaves 0 and grants B, so a newcomer cannot
    // overtake.
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;
    next->wake.try_send(boost::system::error_code{});
}

std::size_t FifoSemaphore::available() const {
    std::lock_guard lock(state_mutex_);
    return available_;
}

std::size_t FifoSemaphore::waiting() const {
    std::lock_guard lock(state_mutex_);
    return waiters_.size();
}

struct AsyncLatch::Waiter {
    explicit Waiter(const Executor& ex) : wake(ex, 1) {}
    WakeChannel wake;
};

void AsyncLatch::set() {
    std::vector<std::shared_ptr<Waiter>> woken;
    {
        std::lock_guard lock(state_mutex_);
        if (set_) return;
        set_ = true;
        woken.swap(waiters_);
    }
    for (auto& w : woken) w->wake.try_send(boost::system::error_code{});
}

bool AsyncLatch::is_set() const {
    std::lock_guard lock(state_mutex_);
    return set_;
}

Task<void> AsyncLatch::wait() {
    auto waiter = std::make_shared<Waiter>(co_await boost::asio::this_coro::executor);
    {
        std::lock_guard lock(state_mutex_);
        // Checked under the same lock as the queueing, so set() cannot slip between them and leave
        // this waiter asleep.
        if (set_) co_return;
        waiters_.push_back(waiter);
    }
    try {
        co_await waiter->wake.async_receive(boost::asio::use_awaitable);
    } catch (...) {
        std::lock_guard lock(state_mutex_);
        // Finds nothing when set() has already swapped the list out.
        std::erase(waiters_, waiter);
        throw;
    }
}

}  // namespace wallpaper_core::async
