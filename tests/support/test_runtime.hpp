#pragma once
// A multi-threaded io_context and a blocking pool for the length of one test; `run` waits on the
// test's thread for a task that runs on the io threads.
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/async/block_on.hpp"
#include "core/async/runtime.hpp"

namespace tw_test {

class TestRuntime {
public:
    explicit TestRuntime(int io_threads = 3, int blocking_threads = 3)
        : work_(io_.get_executor()), blocking_(static_cast<std::size_t>(blocking_threads)) {
        for (int i = 0; i < io_threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~TestRuntime() {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
        blocking_.join();
    }
    TestRuntime(const TestRuntime&) = delete;
    TestRuntime& operator=(const TestRuntime&) = delete;

    wallpaper_core::async::Runtime runtime() { return {io_.get_executor(), blocking_.get_executor()}; }
    wallpaper_core::async::Executor executor() { return io_.get_executor(); }

    template <class T>
    T run(wallpaper_core::async::Task<T> task) {
        return wallpaper_core::async::block_on(io_.get_executor(), std::move(task));
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    boost::asio::thread_pool blocking_;
    std::vector<std::thread> threads_;
};

}  // namespace tw_test
