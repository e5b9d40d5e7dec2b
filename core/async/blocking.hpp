#pragma once
// Blocking work on the blocking pool, awaited without holding up an async thread. A job that
// throws does not take its caller down: the caller gets the job-failed error instead.
#include <exception>
#include <memory>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/runtime.hpp"
#include "core/base_names.hpp"

namespace wallpaper_core::async {

// "job failed: {}" with what the job threw.
inline Error job_failed(std::string_view what) { return Error(fmt::format("job failed: {}", what)); }

namespace detail {
// A named coroutine rather than a lambda: g++ 12 loses by-value closure parameters of
// coroutine lambdas whose captures are not trivially copyable.
template <class F>
Task<std::invoke_result_t<F&>> call_job(std::shared_ptr<F> fn) {
    co_return (*fn)();
}
}  // namespace detail

template <class F>
Task<Result<std::invoke_result_t<F&>>> run_job(Executor pool, F fn) {
    auto shared = std::make_shared<F>(std::move(fn));
    try {
        co_return co_await boost::asio::co_spawn(pool, detail::call_job(shared), boost::asio::use_awaitable);
    } catch (const std::exception& e) {
        co_return fail(job_failed(e.what()));
    } catch (...) {
        co_return fail(job_failed("unknown exception"));
    }
}

}  // namespace wallpaper_core::async
