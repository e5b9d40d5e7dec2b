#pragma once
// For plain threads (the quit path, the setup thread) that must wait for an async operation:
// the task runs on the runtime, the calling thread blocks until it ends. Never call it from a
// thread of the runtime the task runs on when that runtime has a single thread.
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/async/runtime.hpp"

namespace wallpaper_core::async {

template <class T>
T block_on(Executor executor, Task<T> task) {
    // use_future needs a default-constructible result; the optional gives every T one.
    auto wrap = [](Task<T> t) -> Task<std::optional<T>> { co_return co_await std::move(t); };
    return std::move(*boost::asio::co_spawn(executor, wrap(std::move(task)), boost::asio::use_future).get());
}

inline void block_on(Executor executor, Task<void> task) {
    boost::asio::co_spawn(executor, std::move(task), boost::asio::use_future).get();
}

}  // namespace wallpaper_core::async
