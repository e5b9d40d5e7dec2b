#pragma once
// The async runtime as the core's modules see it: Boost.Asio with C++20 coroutines.
// `io` runs tasks, timers and sockets (a multi-threaded io_context); `blocking` runs work that
// blocks a thread (window searches, embedding) so that it never holds up an `io` thread.
#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace wallpaper_core::async {

using Executor = boost::asio::any_io_executor;

template <class T = void>
using Task = boost::asio::awaitable<T>;

struct Runtime {
    Executor io;
    Executor blocking;
};

// An async sleep on the calling task's executor (the thread is not blocked).
inline Task<void> sleep_for(std::chrono::steady_clock::duration d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace wallpaper_core::async
