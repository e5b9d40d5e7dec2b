#pragma once
// A player-page application for one test: the webview app (test engine or Chromium), an async
// runtime with its blocking pool, and the `AppHost` the web players use.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/players/player_pages.hpp"
#include "platform/webview/test_engine.hpp"
#include "tests/support/test_runtime.hpp"
#include "tests/support/webview_harness.hpp"

namespace tw_test {

struct PlayerAppOptions {
    webview::EngineKind engine = webview::EngineKind::Test;
    // The desktop embedding; records its calls and answers `attach_result` by default.
    tirvane_wallpaper_lib::DesktopAttach attach;
    bool real_desktop = false;  // the window layer's embedding instead of the recorder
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
