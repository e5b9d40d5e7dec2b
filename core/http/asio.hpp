#pragma once
// Awaitable forms of the HTTP calls for the async runtime (Boost.Asio):
//
//   auto r = co_await http::async_read_body(client, std::move(req), limit, asio::use_awaitable);
//
// The completion is posted to the awaiting handler's executor; the body, open and progress
// callbacks still run on the client's I/O thread. A cancellation delivered through the
// handler's cancellation slot (e.g. `||` of awaitable operators) fires the request's
// CancelToken.
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "core/http/fetch.hpp"

namespace wallpaper_core::http {
namespace asio_detail {

template <class Handler>
void bind_cancellation(Handler& handler, const CancelToken& token) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.assign([token](boost::asio::cancellation_type) { token.cancel(); });
}

// A completion for the transport that hands the result to `handler` on its own executor.
template <class R, class Handler>
std::move_only_function<void(R)> post_to(Handler handler) {
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    return [handler = std::move(handler), work = std::move(work)](R r) mutable {
        auto ex = work.get_executor();
        boost::asio::post(ex, [handler = std::move(handler), r = std::move(r)]() mutable {
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) slot.clear();
            std::move(handler)(std::move(r));
        });
        work.reset();
    };
}

}  // namespace asio_detail

template <class CompletionToken>
auto async_fetch(const Client& client, Request request, BodySink sink, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(HttpResult<FetchResult>)>(
        [client](auto handler, Request request, BodySink sink) {
            asio_detail::bind_cancellation(handler, request.cancel);
            client.fetch(std::move(request), std::move(sink),
                         asio_detail::post_to<HttpResult<FetchResult>>(std::move(handler)));
        },
        token, std::move(request), std::move(sink));
}

template <class CompletionToken>
auto async_read_body(const Client& client, Request request, std::uint64_t max_bytes, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(HttpResult<BodyResult>)>(
        [client](auto handler, Request request, std::uint64_t max_bytes) {
            asio_detail::bind_cancellation(handler, request.cancel);
            read_body(client, std::move(request), max_bytes,
                      asio_detail::post_to<HttpResult<BodyResult>>(std::move(handler)));
        },
        token, std::move(request), max_bytes);
}

template <class CompletionToken>
auto async_download(const Client& client, Request request, DownloadOptions options, DownloadEvents events,
                    CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(HttpResult<DownloadResult>)>(
        [client](auto handler, Request request, DownloadOptions options, DownloadEvents events) {
            asio_detail::bind_cancellation(handler, request.cancel);
            download_to_file(client, std::move(request), std::move(options), std::move(events),
                             asio_detail::post_to<HttpResult<DownloadResult>>(std::move(handler)));
        },
        token, std::move(request), std::move(options), std::move(events));
}

}  // namespace wallpaper_core::http
