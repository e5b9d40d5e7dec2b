#pragma once
// Runs a webview application's event loop on a thread of its own for a test, and ends it.
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "platform/webview/webview.hpp"
#include "tests/support/temp_home.hpp"

namespace tw_test {

class WebviewHarness {
public:
    WebviewHarness() = default;
    ~WebviewHarness() { stop(); }
    WebviewHarness(const WebviewHarness&) = delete;
    WebviewHarness& operator=(const WebviewHarness&) = delete;

    // Builds and runs the app; the builder gets the Chromium options with a private profile unless
    // `engine` is the test engine.
    webview::AppHandle start(webview::Builder& builder, webview::Context context,
                             webview::EngineKind engine = webview::EngineKind::Chromium, bool headless = false);
    void stop();
    const webview::AppHandle& app() const { return handle_; }
    int exit_code() const { return code_; }
    bool running() const { return running_; }
    const std::filesystem::path& profile_root() const { return dir_.path(); }
    std::function<void(const webview::AppHandle&, const webview::RunEvent&)> on_run_event;
    // Given to the Chromium options of the app `start` builds.
    std::uint64_t relay_min_body = webview::ChromiumOptions{}.relay_min_body;
    // Given to the Chromium options: every page's uncaught exceptions and console errors.
    std::function<void(const std::string& label, const std::string& text)> on_page_error;
    // Given to every browser `start` launches (for example host mapping rules).
    std::string extra_args;
    // Given to the Chromium options: the browser starts when the app is built.
    bool start_early = false;
    // Given to the Chromium options: the origins whose pages' consoles are logged.
    std::vector<std::string> console_log_origins;

private:
    TempDir dir_{"tw-webview"};
    std::optional<webview::App> app_;
    webview::AppHandle handle_;
    std::thread loop_;
    std::atomic<bool> running_{false};
    int code_ = -1;
};

// Polls `pred` every 20 ms until it holds or `timeout` passes. The waits are long because a
// browser on a loaded two-core machine can take tens of seconds; a passing test never waits them out.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Evaluates `script` in `w` and gives its value, or null on failure or time-out.
webview::Json evaluate(const webview::Window& w, const std::string& script,
                       std::chrono::milliseconds timeout = std::chrono::seconds(40));

}  // namespace tw_test
