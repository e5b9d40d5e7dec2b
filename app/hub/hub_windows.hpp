#pragma once
// The windows the hub opens: hub detail windows (a hub page framed by the local shell page) and
// sign-in windows, which note the hub's session cookie, close themselves once it changes (or
// after a time-out) and ask the community web view to take up the new login. Also the clearing
// of GitHub's session cookies.
//
// Cookie reads and deletions wait for the browser: they run on plain threads or the blocking
// pool, never on the event-loop thread. Cookie values never reach the log: only fingerprints.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/webview/webview.hpp"

namespace tirvane_wallpaper_lib::hub {

inline constexpr std::string_view kHubLogTarget = "tirvane_wallpaper_lib";
inline constexpr std::string_view kAppresOrigin = "http://appres.localhost";

// ---- pure pieces --------------------------------------------------------------------------

// FNV-1a 64 of the bytes, lower-case hex with at least 8 digits.
std::string cookie_fingerprint(std::string_view text);
// The cookies whose name holds "session-token", as "name=value", byte-sorted, joined with "|".
std::string session_value(const std::vector<webview::Cookie>& cookies);
// A cookie of GitHub's domain or one of its sub-domains (a leading "." is ignored).
bool is_github_cookie(const webview::Cookie& cookie);
// "http://appres.localhost/hub-detail.html?w={label}#{url with every byte but [A-Za-z0-9] as %XX}".
std::string hub_detail_address(std::string_view label, std::string_view url);
// The script run in the community web view after a sign-in.
std::string_view post_login_script();
// The sign-in flow is back at the hub's callback: a hub sign-in address, or a hub address whose
// path holds "/callback/".
bool is_callback_landing(std::string_view url);

// ---- sign-in windows ---------------------------------------------------------------------

// What one sign-in window shares between its handlers and threads.
struct OauthWindowState {
    std::atomic<bool> left_hub{false};
    std::mutex mutex;                 // guards baseline
    std::optional<std::string> baseline;
};

// What a closer needs; the real one reads cookies through the framework and sleeps for real.
struct CloserEnv {
    std::function<std::optional<std::string>()> read_session;  // none: no value could be read
    std::function<bool()> webview_exists;
    std::function<void(std::string_view reason)> sync;
    std::function<void()> close;
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
};
inline constexpr std::chrono::milliseconds kCloserPoll{400};
inline constexpr std::chrono::milliseconds kCloserSettle{1500};
inline constexpr std::chrono::seconds kCloserTimeout{60};

// Polls until the session value changes from the baseline (then settles, syncs and closes),
// the time-out passes (syncs and closes) or the web view is gone (ends).
void oauth_window_closer(const CloserEnv& env, const std::string& label, const std::shared_ptr<OauthWindowState>& state);
// Up to 30 tries 100 ms apart; the first value read (the empty one included) is the baseline.
void capture_session_baseline(const std::function<std::optional<std::string>()>& read_session,
                              const std::function<void(std::chrono::milliseconds)>& sleep, const std::string& label,
                              const std::shared_ptr<OauthWindowState>& state);

std::optional<std::string> read_session_cookie(const webview::AppHandle& app, const std::string& label);
// Builds and shows a sign-in window. `adopt` is the paused popup of the new-window request that
// the window takes over (empty: it opens its own page).
base::Result<webview::Window> build_oauth_window(const webview::AppHandle& app, const std::string& label,
                                                           const std::string& url, const std::string& adopt = {});
// Thread body: clears GitHub's session, then builds the sign-in window.
void open_oauth_window_thread(webview::AppHandle app, std::string label, std::string url);
void on_oauth_page_load(const webview::AppHandle& app, const webview::Window& window, webview::PageLoad kind,
                        const std::string& url, const std::shared_ptr<OauthWindowState>& state);
void community_post_login_sync(const webview::AppHandle& app, std::string_view reason);

// ---- GitHub's session ---------------------------------------------------------------------

// The cookie store of one web view as the clearing sees it.
struct CookieJar {
    std::function<std::optional<std::vector<webview::Cookie>>()> read;
    std::function<void(const webview::Cookie&)> remove;  // failures ignored
    std::function<void(std::chrono::milliseconds)> sleep;
};
// Up to three passes 800 ms apart; each GitHub cookie is deleted as read, under its bare
// domain and under ".bare". Gives the number of removed names (one per cookie per pass).
std::uint32_t clear_github_cookies(const CookieJar& jar);
// Through the "community" web view, else "main"; 0 without either.
std::uint32_t clear_github_session(const webview::AppHandle& app);

// ---- hub detail windows -------------------------------------------------------------------

void open_hub_detail_window(const webview::AppHandle& app, const std::string& label, const std::string& url,
                            const webview::NewWindowRequest& request);

}  // namespace tirvane_wallpaper_lib::hub
