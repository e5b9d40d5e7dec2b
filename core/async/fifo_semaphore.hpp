#pragma once
// A counting semaphore that hands its permits out in the order they were asked for
// (std::counting_semaphore promises no order), and a one-shot latch that tasks can wait on.
// Waiting suspends the task, never the thread; release and set are safe from any thread.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/async/runtime.hpp"

namespace wallpaper_core::async {

class FifoSemaphore {
public:
    class Permit {
    public:
        Permit() = default;
        explicit Permit(FifoSemaphore* s) : sem_(s) {}
        Permit(Permit&& o) noexcept : sem_(std::exchange(o.sem_, nullptr)) {}
        Permit& operator=(Permit&& o) noexcept {
            if (this != &o) {
                reset();
                sem_ = std::exchange(o.sem_, nullptr);
            }
            return *this;
        }
        ~Permit() { reset(); }
        void reset() {
            if (sem_) std::exchange(sem_, nullptr)->release();
        }

    private:
        FifoSemaphore* sem_ = nullptr;
    };

    struct Waiter;

    // A place in the queue taken now, for a permit awaited later: tasks spawned in a row then
    // get their permits in the order they were spawned, not in the order their threads ran.
    class Reservation {
    public:
        Reservation() = default;
        Reservation(Reservation&& o) noexcept
            : sem_(std::exchange(o.sem_, nullptr)), waiter_(std::move(o.waiter_)) {}
        Reservation& operator=(Reservation&& o) noexcept {
            if (this != &o) {
                Reservation gone(std::move(*this));
                sem_ = std::exchange(o.sem_, nullptr);
                waiter_ = std::move(o.waiter_);
            }
            return *this;
        }
        ~Reservation();

    private:
        friend class FifoSemaphore;
        FifoSemaphore* sem_ = nullptr;
        std::shared_ptr<Waiter> waiter_;  // none: the permit was free at once
    };

    explicit FifoSemaphore(std::size_t permits) : available_(permits) {}
    FifoSemaphore(const FifoSemaphore&) = delete;
    FifoSemaphore& operator=(const FifoSemaphore&) = delete;

    Task<Permit> acquire();
    Reservation reserve(const Executor& executor);
    Task<Permit> acquire(Reservation reservation);
    std::size_t available() const;
    std::size_t waiting() const;

private:
    void release();
    // Gives up a reservation's place, or its permit when one was handed over.
    void abandon(const std::shared_ptr<Waiter>& waiter);

    mutable std::mutex state_mutex_;  // guards `available_` and `waiters_`
    std::size_t available_;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

class AsyncLatch {
public:
    AsyncLatch() = default;
    AsyncLatch(const AsyncLatch&) = delete;
    AsyncLatch& operator=(const AsyncLatch&) = delete;

    // Opens the latch for good; every waiter, present and future, goes on.
    void set();
    bool is_set() const;
    Task<void> wait();

private:
    struct Waiter;
    mutable std::mutex state_mutex_;  // guards `set_` and `waiters_`
    bool set_ = false;
    std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace wallpaper_core::async
