#pragma once
// The 22 methods of the control pipe. Four need no application state ("ui.show", "app_info",
// "app.quit", "clear_github_session"); every other name fails with "app state unavailable"
// until the set-up has registered it. After a method that changes what plays, the running
// state is saved and the status listener told, so pages and pipe clients hear of it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "core/async/runtime.hpp"
#include "core/library/wallpaper.hpp"
#include "base/result.hpp"
#include "platform/webview/webview.hpp"

namespace tirvane_wallpaper_lib::control {

// One request: a result value or an error text. Method names are exact and case-sensitive.
// `after_reply`, when given, receives what must wait until the reply is written ("app.quit"'s
// quit); without it that runs at once.
wallpaper_core::async::Task<base::Result<boost::json::value>> dispatch_method(
    webview::AppHandle app, std::string method, boost::json::value params,
    std::function<void()>* after_reply = nullptr);

// "screenIndex", or "screen_index" only when "screenIndex" is absent; a JSON integer that
// fits 64 signed bits, else none (a fraction, a text, a boolean, null, an integer above 2^63-1).
std::optional<std::int64_t> param_screen_index(const boost::json::value& params);

// The wallpaper of a request, or "bad wallpaper: {}" with the reader's text.
base::Result<wallpaper_core::library::Wallpaper> wallpaper_param(const boost::json::value& value);

// Quits the application as the tray does, on its event loop.
void quit_from_pipe(webview::AppHandle app);

// The application info of "app_info": {name, version, headless, skin, pid}.
boost::json::value app_info(const webview::AppHandle& app);

// The community view's sign-out (clear_github_session): the number of GitHub cookies removed.
// The hub module installs it; until then the method answers 0 as when no web view exists.
using GithubSessionClearer = std::function<std::uint64_t(const webview::AppHandle&)>;
void set_github_session_clearer(GithubSessionClearer clearer);

}  // namespace tirvane_wallpaper_lib::control
