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
// Whether a stored size is applied: both sides finite and at least the minimum.
bool restorable(const WindowRestore& restore);
// The stored size to apply: nothing when it is not restorable; else each side cut to `layout`
// (the work area the window opens in, when known) and never below the minimum.
std::optional<webview::Size> fitted_window_size(const WindowRestore& restore, std::optional<webview::Size> layout);
// The work area of the primary monitor (else the first), where the main window opens; nothing
// without a monitor.
std::optional<webview::Size> primary_work_area_size();

base::Result<webview::Window> create_splash_window(const webview::AppHandle& app);
base::Result<webview::Window> create_main_window(const webview::AppHandle& app);
void restore_main_window(const webview::AppHandle& app);
void on_main_window_event(const webview::AppHandle& app, const webview::Window& window, const webview::WindowEvent& e);
void splash_fallback(const webview::AppHandle& app);
void hide_loading(const webview::AppHandle& app);
void show_main_window(const webview::AppHandle& app, std::optional<std::string> route = std::nullopt);
void save_main_window_state(const webview::AppHandle& app);
// Brings "main" to the current address: a navigation when it can, else a rebuild on a thread
// of its own (which also creates the window when there is none).
void reload_main_window(const webview::AppHandle& app);
// The rebuild: destroys "main" and builds it again at the current address, with retries.
void recreate_main_window(const webview::AppHandle& app);
// True while a rebuild runs (the window may be gone for a moment).
bool main_window_rebuilding();
// An exit request without a code (the last window went) that a rebuild caused: the window is
// being made again, or already back by the time the request is handled.
bool main_window_coming_back(const webview::AppHandle& app, std::optional<int> code);
// Makes the page of "main" reload itself in place.
void hot_reload_main_window(const webview::AppHandle& app);
// Records the live window's size into `state` (the caller holds its lock).
void record_main_window_state(const webview::Window& window, MainWindowState& state);

}  // namespace tirvane_wallpaper_lib
