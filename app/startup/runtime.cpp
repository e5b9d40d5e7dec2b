#include "app/startup/runtime.hpp"

#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace tirvane_wallpaper_lib {
namespace {

struct ProcessRuntime {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    boost::asio::thread_pool blocking{4};
    std::vector<std::thread> threads;

    ProcessRuntime() {
        // Four threads: the quit path blocks one worker (app.quit) while shut-down tasks run on
        // the others.
        for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
        for (auto& t : threads) t.detach();
    }
};

}  // namespace

wallpaper_core::async::Runtime app_runtime() {
    // Never destroyed: tasks may still run while static destructors do at exit.
    static auto* rt = new ProcessRuntime();
    return {rt->io.get_executor(), rt->blocking.get_executor()};
}

}  // namespace tirvane_wallpaper_lib
