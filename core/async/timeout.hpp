#pragma once
// Runs an operation under a time limit. When the limit passes first, the operation is
// cancelled at its current await point (a read is really cancelled, a lock wait gives up its
// place) and the result is empty. Both run on one strand, so the cancellation never races
// the operation it cancels.
#include <optional>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include "core/async/runtime.hpp"

namespace wallpaper_core::async {

template <class T>
Task<std::optional<T>> with_timeout(Task<T> op, std::chrono::steady_clock::duration limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
    auto race = [](Task<T> op, std::chrono::steady_clock::duration limit) -> Task<std::variant<T, std::monostate>> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
        co_return co_await (std::move(op) || timer.async_wait(boost::asio::use_awaitable));
    };
    auto r = co_await boost::asio::co_spawn(strand, race(std::move(op), limit), boost::asio::use_awaitable);
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return std::nullopt;
}

// The same for an operation without a result: true when it ended within the limit.
inline Task<bool> with_timeout(Task<void> op, std::chrono::steady_clock::duration limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
    auto race = [](Task<void> op, std::chrono::steady_clock::duration limit) -> Task<bool> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
        auto r = co_await (std::move(op) || timer.async_wait(boost::asio::use_awaitable));
        co_return r.index() == 0;
    };
    co_return co_await boost::asio::co_spawn(strand, race(std::move(op), limit), boost::asio::use_awaitable);
}

}  // namespace wallpaper_core::async
