#pragma once
// The main window "main" and the splash window "splashscreen": creation, the stored size in
// the configuration file "window", close-to-hide, showing on request and the splash hand-over.
#include <filesystem>
#include <optional>
#include <string>

#include "app/startup/state.hpp"
#include "base/result.hpp"
#include "platform/webview/webview.hpp"

namespace tirvane_wallpaper_lib {

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kSplashLabel = "splashscreen";
inline constexpr double kMinWidth = 800, kMinHeight = 482;

// The form of the configuration file "window".
struct WindowRestore {
    double width = 0;
    double height = 0;
    bool maximized = false;
};
base::Result<WindowRestore> read_window_restore(const std::filesystem::path& file);
// Written pretty through a temporary file and a rename, so a crash never leaves half a file.
base::Status write_window_restore(const std::filesystem::path& file, const WindowRestore& restore);
// Whether a stored size is applied.
bool restorable(const WindowRestore& restore);

base::Result<webview::Window> create_splash_window(const webview::AppHandle& app);
base::Result<webview::Window> create_main_window(const webview::AppHandle& app);
void restore_main_window(const webview::AppHandle& app);
void on_main_window_event(const webview::AppHandle& app, const webview::Window& window, const webview::WindowEvent& e);
void splash_fallback(const webview::AppHandle& app);
void hide_loading(const webview::AppHandle& app);
void show_main_window(const webview::AppHandle& app, std::optional<std::string> route = std::nullopt);
void save_main_window_state(const webview::AppHandle& app);
// Records the live window's size into `state` (the caller holds its lock).
void record_main_window_state(const webview::Window& window, MainWindowState& state);

}  // namespace tirvane_wallpaper_lib
