#pragma once
// Work on many independent items, spread over a few threads of its own for the length of one
// call: for passes over thousands of records (the library scan, its answer) that would
// otherwise take one core for hundreds of milliseconds.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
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

// Calls fn(i) once for each i in [0, n), on up to `workers` threads counting the caller's; items
// are taken in order, one at a time. The first exception stops the items not yet taken and is
// rethrown here once every worker has ended. Without threads to be had, fewer workers do it all.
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
    {
        std::vector<std::jthread> pool;
        const std::size_t helpers = std::min(workers, n) > 0 ? std::min(workers, n) - 1 : 0;
        pool.reserve(helpers);
        for (std::size_t i = 0; i < helpers; ++i) {
            try {
                pool.emplace_back(work);
            } catch (const std::system_error&) {
                break;
            }
        }
        work();
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace wallpaper_core::async
