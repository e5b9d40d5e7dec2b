#pragma once
// The application's host object as the player pages see it: the application handle, the async
// runtime and the map from window label to `PlayerPage`. The shell adds its host services on
// top; the players, the page-event listeners and mouse forwarding reach the map through here.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "core/async/runtime.hpp"
#include "platform/webview/webview.hpp"

namespace tirvane_wallpaper_lib {

// One per player window label ("web-{n}", "player-{n}").
struct PlayerPage {
    // Set when the window's page finished loading; cleared before a new window is built.
    std::shared_ptr<std::atomic<bool>> ready = std::make_shared<std::atomic<bool>>(false);
    std::mutex playback_mutex;  // guards `playback`
    std::optional<std::pair<double, double>> playback;  // (duration, position) as the page reported
    std::mutex last_load_mutex;  // guards `last_load`
    std::optional<boost::json::object> last_load;  // the last "load" command of a video page
    std::atomic<bool> embed{true};
    std::atomic<bool> mouse{false};
    std::atomic<bool> paused{false};
    std::mutex failure_mutex;  // guards `failure`
    // (source, reason) of what the page gave up on: the video page's "src", or the address of a
    // web page that did not load. None while it plays or still tries.
    std::optional<std::pair<std::string, std::string>> failure;

    void set_failure(std::string source, std::string reason) {
        std::lock_guard lock(failure_mutex);
        failure.emplace(std::move(source), std::move(reason));
    }
    void clear_failure() {
        std::lock_guard lock(failure_mutex);
        failure.reset();
    }
    std::optional<std::pair<std::string, std::string>> current_failure() {
        std::lock_guard lock(failure_mutex);
        return failure;
    }
};
using PlayerPagePtr = std::shared_ptr<PlayerPage>;

// Places a native window behind the desktop icons of a screen (the desktop embedding).
using DesktopAttach = std::function<bool(std::uint64_t native, std::uint32_t screen)>;

class AppHost : public std::enable_shared_from_this<AppHost> {
public:
    struct Options {
        // Empty: the desktop embedding of the window layer.
        DesktopAttach attach_to_desktop;
        // The data folder of the registered application state; none while it is not registered.
        std::function<std::optional<std::filesystem::path>()> data_folder;
    };

    AppHost(webview::AppHandle app, wallpaper_core::async::Runtime runtime, Options options);

    const webview::AppHandle& app() const { return app_; }
    const wallpaper_core::async::Runtime& runtime() const { return runtime_; }

    // The page-map mutex is held only inside these four.
    PlayerPagePtr page(std::string_view label) const;
    // The label's entry, inserted with the defaults when it has none.
    PlayerPagePtr ensure_page(const std::string& label);
    void remove_page(std::string_view label);
    std::vector<std::string> page_labels() const;

    bool attach_to_desktop(std::uint64_t native, std::uint32_t screen) const;
    // Where temporary files go: the data folder's `tmp`, or the system's temporary folder while
    // the application state is not registered.
    std::filesystem::path tmp_folder() const;

    // Set once the quit has begun: player starts stop waiting for page events, which the event
    // loop (then blocked by the quit, or about to end) may never deliver.
    void begin_quit() { quitting_.store(true, std::memory_order_release); }
    bool quitting() const { return quitting_.load(std::memory_order_acquire); }

private:
    webview::AppHandle app_;
    wallpaper_core::async::Runtime runtime_;
    Options options_;
    mutable std::mutex pages_mutex_;  // guards `pages_`
    std::map<std::string, PlayerPagePtr, std::less<>> pages_;
    std::atomic<bool> quitting_{false};
};
using AppHostPtr = std::shared_ptr<AppHost>;

// The process-wide holder: filled once by the set-up; empty before and once the app that owns
// the host has gone.
void store_app_host(AppHostPtr host);
AppHostPtr stored_app_host();
// Tests only: empties the holder again.
void reset_app_host_for_tests();

// The player window labels.
std::string web_label(std::uint32_t screen);
std::string player_label(std::uint32_t screen);

}  // namespace tirvane_wallpaper_lib

namespace tirvane_wallpaper_lib {
// The built-in pages embedded in the program, for the application context ("/player.html" ...).
std::map<std::string, webview::EmbeddedAsset> embedded_ui_assets();
}  // namespace tirvane_wallpaper_lib
