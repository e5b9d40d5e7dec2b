#pragma once
// Detached tasks that can be aborted, and blocking work handed to the blocking pool.
#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "core/async/runtime.hpp"
#include "core/base_names.hpp"

namespace wallpaper_core::async {

// The handle of a spawned task. Dropping it leaves the task running; `abort()` ends the
// task at its next await point (its locals, a connection say, are destroyed then).
class TaskHandle {
public:
    TaskHandle() = default;
    void abort() const;
    bool finished() const noexcept { return state_ && state_->finished.load(); }
    explicit operator bool() const noexcept { return state_ != nullptr; }

private:
    struct State {
        explicit State(Executor ex) : strand(boost::asio::make_strand(ex)) {}
        boost::asio::strand<Executor> strand;
        boost::asio::cancellation_signal signal;  // used on `strand` only
        std::atomic<bool> finished{false};
    };
    friend TaskHandle spawn_task(Executor, Task<void>);
    std::shared_ptr<State> state_;
};

// Starts `task` on its own strand of `executor`.
inline TaskHandle spawn_task(Executor executor, Task<void> task) {
    TaskHandle h;
    h.state_ = std::make_shared<TaskHandle::State>(std::move(executor));
    auto state = h.state_;
    boost::asio::co_spawn(state->strand, std::move(task),
                          boost::asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr) mutable {
                              state->finished = true;
                              // The spawned thread clears its slot, which lives in `state`, after
                              // this returns: the state may end only after that, on the strand.
                              auto strand = state->strand;
                              boost::asio::post(strand, [keep = std::move(state)] {});
                          }));
    return h;
}

inline void TaskHandle::abort() const {
    if (!state_) return;
    boost::asio::post(state_->strand, [state = state_] {
        state->signal.emit(boost::asio::cancellation_type::terminal);
    });
}

// Runs `fn` on the blocking pool and waits for it without blocking the caller's thread.
// The outer error is the task's own failure (it threw); the value is what `fn` returned.
template <class F>
Task<Result<std::invoke_result_t<F>>> run_blocking(Executor pool, F fn) {
    using R = std::invoke_result_t<F>;
    auto body = [](F fn) -> Task<R> { co_return fn(); };
    try {
        co_return co_await boost::asio::co_spawn(pool, body(std::move(fn)), boost::asio::use_awaitable);
    } catch (const std::exception& e) {
        co_return fail(e.what());
    } catch (...) {
        co_return fail("task failed");
    }
}

}  // namespace wallpaper_core::async
