#pragma once
// Work the app's owners do when its event loop has ended.
#include <functional>

#include "platform/webview/webview.hpp"

namespace webview {

// Runs `hook` on the event loop's thread once the loop has ended, before the windows, the
// engine and the managed state go; the newest hook runs first. Owners of threads that reach the
// app join them here. A hook added after the loop's end never runs.
void on_app_exit(const AppHandle& app, std::function<void()> hook);

}  // namespace webview
