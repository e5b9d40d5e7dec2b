#pragma once
// Work on many independent items, spread over a few threads: for passes over thousands of
// records (the library scan, its answer) that would otherwise take one core for hundreds of
// milliseconds. The helper threads are started once and kept, so a call over a small listing
// does not pay for starting threads it hardly uses.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace wallpaper_core::async {

// Past this, more threads only wait on one another for the disk and the allocator.
inline constexpr std::size_t kMaxParallelWorkers = 8;

// How many workers `work` units are worth when each should get at least `grain` of them.
inline std::size_t parallel_workers(std::size_t work, std::size_t grain) {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp<std::size_t>(work / std::max<std::size_t>(grain, 1), 1, std::min(cores, kMaxParallelWorkers));
}

namespace detail {

// The process's helper threads (one fewer than the most workers: the caller is one), started on
// first use and never ended: they wait idle and go with the process. Nothing joins them at
// exit, so neither the exit nor a forked child (which has none of them) waits on a join.
class HelperPool {
public:
    static HelperPool& instance() {
        static HelperPool* pool = new HelperPool;
        return *pool;
    }
    HelperPool(const HelperPool&) = delete;
    HelperPool& operator=(const HelperPool&) = delete;

    // Queues `task`; false when no helper thread could be started.
    bool post(std::function<void()> task) {
        std::lock_guard lock(mutex_);
        if (threads_ == 0) start_threads();
        if (threads_ == 0) return false;
        tasks_.push_back(std::move(task));
        wake_.notify_one();
        return true;
    }

private:
    HelperPool() = default;

    void start_threads() {
        for (std::size_t i = 0; i + 1 < kMaxParallelWorkers; ++i) {
            try {
                std::thread([this] { serve(); }).detach();
                ++threads_;
            } catch (const std::system_error&) {
                break;
            }
        }
    }

    [[noreturn]] void serve() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return !tasks_.empty(); });
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::size_t threads_ = 0;
};

}  // namespace detail

// Calls fn(i) once for each i in [0, n), on up to `workers` threads counting the caller's; items
// are taken in order, one at a time. The first exception stops the items not yet taken and is
// rethrown here once every worker has ended. The caller works too and never waits for a helper
// that has not begun (all helpers busy, or none to be had): that one then finds nothing to do.
template <class F>
void parallel_for(std::size_t n, std::size_t workers, F&& fn) {
    std::atomic<std::size_t> next{0};
    std::mutex failure_mutex;
    std::exception_ptr failure;
    auto work = [&] {
        try {
            for (std::size_t i; (i = next.fetch_add(1)) < n;) fn(i);
        } catch (...) {
            next = n;
            std::lock_guard lock(failure_mutex);
            if (!failure) failure = std::current_exception();
        }
    };
    const std::size_t helpers = std::min(workers, n) > 0 ? std::min(workers, n) - 1 : 0;
    if (helpers == 0) {
        work();
        if (failure) std::rethrow_exception(failure);
        return;
    }
    // Outlives the call: a helper that begins late looks here and leaves without touching `work`.
    struct Helpers {
        std::mutex mutex;
        std::condition_variable done;
        std::size_t active = 0;
        bool closed = false;
    };
    auto shared = std::make_shared<Helpers>();
    auto* run = &work;
    for (std::size_t i = 0; i < helpers; ++i) {
        const bool posted = detail::HelperPool::instance().post([shared, run] {
            {
                std::lock_guard lock(shared->mutex);
                if (shared->closed) return;
                ++shared->active;
            }
            (*run)();
            std::lock_guard lock(shared->mutex);
            if (--shared->active == 0) shared->done.notify_all();
        });
        if (!posted) break;
    }
    work();
    {
        std::unique_lock lock(shared->mutex);
        shared->closed = true;
        shared->done.wait(lock, [&] { return shared->active == 0; });
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace wallpaper_core::async
