#pragma once
// An async lock that serves its waiters in arrival order. Waiting suspends the task, never
// the thread, and can be cancelled (a time-out around `lock()` gives up its place in the
// queue). The lock is held by the `Guard` that `lock()` yields; destroying the guard unlocks,
// also when the task holding it is abandoned.
#include <deque>
#include <memory>
#include <mutex>

#include "core/async/runtime.hpp"

namespace wallpaper_core::async {

class FifoMutex {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(FifoMutex* m) : mutex_(m) {}
        Guard(Guard&& o) noexcept : mutex_(o.mutex_) { o.mutex_ = nullptr; }
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                reset();
                mutex_ = o.mutex_;
                o.mutex_ = nullptr;
            }
            return *this;
        }
        ~Guard() { reset(); }
        bool owns_lock() const noexcept { return mutex_ != nullptr; }
        void reset() {
            if (mutex_) std::exchange(mutex_, nullptr)->unlock();
        }

    private:
        FifoMutex* mutex_ = nullptr;
    };

    FifoMutex() = default;
    FifoMutex(const FifoMutex&) = delete;
    FifoMutex& operator=(const FifoMutex&) = delete;

    Task<Guard> lock();
    // Takes the lock only when it is free and nobody waits.
    Guard try_lock();

private:
    struct Waiter;
    void unlock();

    std::mutex state_mutex_;  // guards `locked_` and `waiters_`
    bool locked_ = false;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace wallpaper_core::async
