#pragma once
// A counting semaphore that hands its permits out in the order they were asked for
// (std::counting_semaphore promises no order), and a one-shot latch that tasks can wait on.
// Waiting suspends the task, never the thread; release and set are safe from any thread.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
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

    explicit FifoSemaphore(std::size_t permits) : available_(permits) {}
    FifoSemaphore(const FifoSemaphore&) = delete;
    FifoSemaphore& operator=(const FifoSemaphore&) = delete;

    Task<Permit> acquire();
    std::size_t available() const;
    std::size_t waiting() const;

private:
    struct Waiter;
    void release();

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
