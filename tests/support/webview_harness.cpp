/*
 * Builds a webview app, moves its event loop to a thread and offers polling helpers for tests
 * waiting on it. The public option fields are copied into the Chromium options inside `start`, so
 * they must be set before it; changing them later does not affect that app. `stop` asks the loop
 * to exit, joins it and only then destroys the app the loop was using.
 */
#include "tests/support/webview_harness.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "base/log.hpp"

namespace tw_test {

webview::AppHandle WebviewHarness::start(webview::Builder& builder, webview::Context context, webview::EngineKind engine,
                                         bool headless) {
    if (std::getenv("TW_WEBVIEW_TRACE")) {
        namespace wlog = base::log;
        wlog::set_max_level(wlog::Level::Trace);
        wlog::set_sink([](wlog::Level l, std::string_view t, std::string_view m) {
            // String views need not end in a null byte, so the lengths are passed explicitly; a
            // message is cut at 400 bytes.
            std::fprintf(stderr, "%s [%.*s] %.*s\n", wlog::level_name(l).data(), (int)t.size(), t.data(),
                         (int)std::min<std::size_t>(m.size(), 400), m.data());
        });
    }
    builder.engine(engine);
    webview::ChromiumOptions opts;
    opts.profile_root = dir_.path();
    opts.headless = headless;
    opts.relay_min_body = relay_min_body;
    opts.on_page_error = on_page_error;
    opts.extra_args = extra_args;
    opts.start_early = start_early;
    opts.console_log_origins = console_log_origins;
    builder.chromium(opts);
    auto built = builder.build(std::move(context));
    if (!built) throw std::runtime_error("build failed: " + built.error().message());
    app_.emplace(std::move(*built));
    handle_ = app_->handle();
    running_ = true;
    // `on_run_event` is called on this thread without a lock, so set it before `start` and guard
    // what it shares with the test.
    loop_ = std::thread([this] {
        code_ = app_->run([this](const webview::AppHandle& h, const webview::RunEvent& e) {
            if (on_run_event) on_run_event(h, e);
        });
        running_ = false;
    });
    return handle_;
}

void WebviewHarness::stop() {
    // Lets the destructor follow an explicit `stop`: once joined, the thread is no longer joinable
    // and the exit request is skipped.
    if (loop_.joinable()) {
        handle_.exit(0);
        loop_.join();
    }
    app_.reset();
    // The harness keeps no part of an app that has ended: the app is then free to go.
    handle_ = {};
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last check covers a condition that became true during the final sleep; with a timeout of
    // zero it is the only check.
    return pred();
}

webview::Json evaluate(const webview::Window& w, const std::string& script, std::chrono::milliseconds timeout) {
    auto f = w.evaluate(script);
    if (f.wait_for(timeout) != std::future_status::ready) return nullptr;
    auto r = f.get();
    return r ? *r : webview::Json(nullptr);
}

}  // namespace tw_test
