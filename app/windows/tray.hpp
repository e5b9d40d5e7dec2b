#pragma once
// The tray icon "main-tray" with its five-item menu, and `quit_app`, the one orderly way out.
#include <array>
#include <memory>
#include <string_view>

#include "core/api/wallpaper_api.hpp"
#include "base/result.hpp"
#include "platform/webview/webview.hpp"

namespace tirvane_wallpaper_lib {

inline constexpr std::string_view kTrayId = "main-tray";
inline constexpr std::string_view kTrayTooltip = "TirvaneWallpaper";
inline constexpr std::string_view kProjectPage = "https://github.com/tirvane/tirvane-wallpaper";
inline constexpr std::array<std::string_view, 5> kTrayItemIds = {"about", "open", "settings", "reset-skin", "quit"};

// The five labels in menu order for a `currentLan` (byte-exact match; English otherwise).
std::array<std::string_view, 5> tray_labels(std::string_view lan);

base::Status build_tray(const webview::AppHandle& app);
void on_tray_icon_event(const webview::AppHandle& app, const webview::TrayIconEvent& event);
void on_tray_menu_event(const webview::AppHandle& app, const webview::TrayMenuEvent& event);

// Activates the reserved skin "default" (the built-in interface); the outcome is dropped.
void reset_skin_thread(webview::AppHandle app);
void run_shutdown_blocking(std::shared_ptr<wallpaper_core::api::WallpaperApi> api, bool keep);
// Saves the window state, runs the core shut-down on a thread of its own and waits for it,
// then asks the framework to exit with code 0.
// `why` goes to the log: every end of the program says what ended it.
void quit_app(const webview::AppHandle& app, std::string_view why = "quit requested");

}  // namespace tirvane_wallpaper_lib
