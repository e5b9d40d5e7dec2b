#pragma once
// The answer to every window-opening request of the main, community and hub detail web views:
// a sign-in window, a hub detail window, the system browser, or nothing.
#include <cstdint>
#include <functional>
#include <string>

#include "base/result.hpp"
#include "platform/webview/webview.hpp"

namespace tirvane_wallpaper_lib::hub {

// The shared number of "hub-detail-{}" and "oauth-{}" windows: 1 first, never reset.
std::uint32_t next_hub_window_number();

// What the policy does to the world; tests replace it.
struct PolicyOps {
    // Builds a sign-in window now, taking over the request's paused popup.
    std::function<base::Result<webview::Window>(const std::string& label, const std::string& url,
                                                          const webview::NewWindowRequest& request)>
        build_oauth_window;
    // Starts a thread that clears GitHub's session and then builds the sign-in window.
    std::function<void(std::string label, std::string url)> start_oauth_window_thread;
    std::function<void(const std::string& label, const std::string& url, const webview::NewWindowRequest& request)>
        open_hub_detail_window;
    // Starts a thread that opens the address in the system browser.
    std::function<void(std::string url)> start_browser_thread;
};

webview::NewWindowResponse new_window_policy(const PolicyOps& ops, const webview::NewWindowRequest& request);
// The policy acting through the application.
PolicyOps app_policy_ops(const webview::AppHandle& app);
// A new-window handler for a builder, holding the application handle.
std::function<webview::NewWindowResponse(const webview::NewWindowRequest&)> new_window_handler(webview::AppHandle app);

// Thread body: opens `url` with the system browser, logging a failure.
void open_in_browser_thread(std::string url);

}  // namespace tirvane_wallpaper_lib::hub
