#pragma once
// The players that play inside the application's own web views: the web wallpaper player
// (engine "web", windows "web-{n}") and the video page player (engine "webview", windows
// "player-{n}" showing the built-in page "player.html"), with their shared window factory and
// the page-event listeners of the video page.
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "app/players/player_pages.hpp"
#include "core/player/player.hpp"

namespace tirvane_wallpaper_lib {

inline constexpr std::string_view kInternalPlayerLogTarget = "tirvane_wallpaper_lib::internal_player";

// Exactly the additional browser arguments of a player window.
inline constexpr std::string_view kPlayerBrowserArgs =
    "--autoplay-policy=no-user-gesture-required --disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection";

struct PlayerWindow {
    webview::Window window;
    bool reused = false;  // the label's window already existed and was returned unchanged
};

// Builds the label's hidden player window showing `url` and waits up to 300 x 50 ms for its page
// to finish loading (returned either way); returns an existing window of the label unchanged.
// Blocks its thread: call it on the blocking pool.
base::Result<PlayerWindow> create_player_window(AppHost& host, const std::string& label,
                                                          const std::string& url);
// Places the window behind the desktop icons of `screen`. Blocks its thread: the native handle is
// waited for while the window lives (a loaded machine may take long to make it), at most
// `handle_wait`; a window that is gone fails at once.
base::Status attach_window_to_desktop(AppHost& host, const webview::Window& window, std::uint32_t screen,
                                      std::chrono::milliseconds handle_wait = std::chrono::minutes(5));

// A URL for log lines: without its user-info, query and fragment.
std::string url_for_log(std::string_view url);

// The dark page a player window shows in place of the browser's error page when its page did
// not load: the address (for log lines' sake without its query) and the reason.
std::string load_failure_page(std::string_view url, std::string_view reason);

// ---------------------------------------------------------------------------------------------
// Web wallpapers.

namespace web_scripts {
extern const std::string_view pause;
extern const std::string_view resume;
extern const std::string_view clock;
extern const std::string_view clock_removal;
extern const std::string_view freeze_removal;
// The freeze-frame script showing the image at `url`.
std::string freeze_frame(std::string_view url);
}  // namespace web_scripts

// "freeze-web-{n}.png" in the temporary folder, and its page address with a fresh "?t=" stamp.
std::filesystem::path freeze_frame_path(const AppHost& host, std::uint32_t screen);
std::string freeze_frame_url(std::uint32_t screen, std::int64_t unix_ms);

base::Status web_set_muted(AppHost& host, std::uint32_t screen, bool muted);
base::Status eval_in_web_window(AppHost& host, std::uint32_t screen, std::string_view script);
void apply_clock_overlay(const AppHostPtr& host, std::uint32_t screen, bool on);
base::Status set_web_mouse_interaction(AppHost& host, std::uint32_t screen, bool on);

class WebEngine : public wallpaper_core::player::PlayerEngine {
public:
    explicit WebEngine(AppHostPtr host) : host_(std::move(host)) {}
    std::string name() const override { return "web"; }
    std::vector<wallpaper_core::player::VideoPlayer> video_players() const override { return {}; }
    bool is_available() const override { return true; }
    wallpaper_core::async::Task<base::Result<wallpaper_core::player::PlayerPtr>> launch(
        wallpaper_core::player::PlayMedia media, wallpaper_core::player::PlayOptions options) override;
    wallpaper_core::async::Task<base::Result<wallpaper_core::player::PlayerPtr>> adopt(
        boost::json::value data, std::uint32_t screen) override;

private:
    AppHostPtr host_;
};

// ---------------------------------------------------------------------------------------------
// The video page.

// The "wp-cmd" command {"action": action, ...payload's keys in order (replacing a repeat)}.
boost::json::object player_command(std::string_view action, const boost::json::value& payload);
// Emits the command to the label's window; a failed emit is dropped.
void send_player_command(AppHost& host, const std::string& label, std::string_view action,
                         const boost::json::value& payload);
base::Status emit_wp_cmd(AppHost& host, const std::string& label, const boost::json::object& command);

base::Status player_open(AppHost& host, std::uint32_t screen, const std::string& url, std::uint32_t volume,
                                   bool panscan, bool embed, bool overlay);

class WebviewEngine : public wallpaper_core::player::PlayerEngine {
public:
    explicit WebviewEngine(AppHostPtr host) : host_(std::move(host)) {}
    std::string name() const override { return "webview"; }
    std::vector<wallpaper_core::player::VideoPlayer> video_players() const override { return {wallpaper_core::player::VideoPlayer::System_Player}; }
    bool is_available() const override { return true; }
    wallpaper_core::async::Task<base::Result<wallpaper_core::player::PlayerPtr>> launch(
        wallpaper_core::player::PlayMedia media, wallpaper_core::player::PlayOptions options) override;
    wallpaper_core::async::Task<base::Result<wallpaper_core::player::PlayerPtr>> adopt(
        boost::json::value data, std::uint32_t screen) override;

private:
    AppHostPtr host_;
};

// The page address of the media: its URL, else the media URL of its path.
base::Result<std::string> page_url_of(const wallpaper_core::player::PlayMedia& media);

// The page events of the video pages. Each handler takes one event as the framework delivers it
// (payload and sending web view) and acts through the stored `AppHost`.
void on_wp_time(const webview::Event& event);
void on_wp_ready(const webview::Event& event);
void on_wp_log(const webview::Event& event);
// Registers the three listeners ("wp-time", "wp-log", "wp-ready") with the application; each
// handles its events one at a time in arrival order.
void start_page_event_listeners(const webview::AppHandle& app, wallpaper_core::async::Executor io);

// The capabilities of the player windows: the built-in pages of "player-*" and "web-*" windows
// may use the events and their own window; a remote or media page in them gets nothing.
// What every page of the program's own may use: the core permissions and the window
// operations of a page's own window (not the maximise pair, which no page offers).
std::set<std::string> page_permissions();
std::vector<webview::Capability> player_capabilities();

}  // namespace tirvane_wallpaper_lib
