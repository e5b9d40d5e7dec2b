#pragma once
// The community web view inside the main window, and the hub compatibility script that hub
// pages reach the program's commands through.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/webview/webview.hpp"

namespace tirvane_wallpaper_lib::hub {

inline constexpr std::string_view kCommunityLabel = "community";
// Events to the pages: the community page loaded ({url}), or could not be loaded ({url, reason}).
inline constexpr std::string_view kCommunityLoadedEvent = "community-loaded";
inline constexpr std::string_view kCommunityLoadFailedEvent = "community-load-failed";
// The community sign-in changed (null payload).
inline constexpr std::string_view kHubSessionChangedEvent = "hub-session-changed";

// The address the interface mounts the view on: the community site's home page.
std::string community_address();

// The compatibility script with the trusted origins filled in.
std::string hub_compat_script();
// Appends the script as a document-creation script of every frame.
webview::WindowBuilder& add_hub_compat_script(webview::WindowBuilder& builder);
// The hub detail shell page with the trusted origins filled in.
std::string hub_detail_page();

struct CommunityBounds {
    double x = 0, y = 0, width = 1, height = 1;
};

// Checks a first mount's address: "url required on first mount", the parser's text, or
// "origin not allowed".
base::Result<std::string> check_community_url(const std::optional<std::string>& url);
// Adds the "community" child web view to the main window (blocking pool).
base::Status mount_community_webview(const webview::AppHandle& app, const std::string& url,
                                               CommunityBounds bounds);

}  // namespace tirvane_wallpaper_lib::hub
