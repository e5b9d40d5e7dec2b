#pragma once
// A player-page application for one test: the webview app (test engine or Chromium), an async
// runtime with its blocking pool, and the `AppHost` the web players use.
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "app/app_host.hpp"
#include "platform/webview/test_engine.hpp"
#include "tests/support/webview_harness.hpp"

namespace tw_test {

// A multi-threaded io_context and a blocking pool, for tests that run player operations.
class TestRuntime {
public:
    TestRuntime();
    ~TestRuntime();
    wallpaper_core::async::Runtime runtime();

    // Runs `task` to completion on the runtime and gives its result.
    template <class T>
    T run(wallpaper_core::async::Task<T> task) {
        return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
    }
    void run(wallpaper_core::async::Task<void> task) {
        boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
    boost::asio::thread_pool blocking_{3};
    std::vector<std::thread> threads_;
};

struct PlayerAppOptions {
    webview::EngineKind engine = webview::EngineKind::Test;
    // The desktop embedding; records its calls and answers `attach_result` by default.
    tirvane_wallpaper_lib::DesktopAttach attach;
    std::optional<std::filesystem::path> data_folder;
    // Extra scheme handlers (name, handler) besides none.
    std::vector<std::pair<std::string, webview::SchemeHandler>> schemes;
};

class PlayerApp {
public:
    explicit PlayerApp(PlayerAppOptions options = {});
    ~PlayerApp();

    webview::AppHandle app() const { return harness_.app(); }
    webview::TestEngine& engine() const { return *harness_.app().test_engine(); }
    const tirvane_wallpaper_lib::AppHostPtr& host() const { return host_; }
    TestRuntime& rt() { return rt_; }

    // Calls the default embedding made: (native, screen).
    std::vector<std::pair<std::uint64_t, std::uint32_t>> attaches() const;
    std::atomic<bool> attach_result{true};

private:
    TestRuntime rt_;
    WebviewHarness harness_;
    tirvane_wallpaper_lib::AppHostPtr host_;
    mutable std::mutex mutex_;  // guards attaches_
    std::vector<std::pair<std::uint64_t, std::uint32_t>> attaches_;
};

}  // namespace tw_test
