#pragma once
// Work the app's owners do when its event loop has ended.
#include <functional>

#include "platform/webview/webview.hpp"

namespace webview {

// Runs `hook` on the event loop's thread once the loop has ended, before the windows and the
// engine go; the newest hook runs first. Owners of threads that reach the app join them here.
void on_app_exit(const AppHandle& app, std::function<void()> hook);

}  // namespace webview
