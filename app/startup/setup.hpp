#pragma once
// The set-up hook: builds every long-lived object of the interface process in one fixed order,
// starts the background threads and tasks and registers `AppState`.
#include <filesystem>
#include <functional>

#include "base/result.hpp"
#include "platform/webview/webview.hpp"

namespace tirvane_wallpaper_lib {

inline constexpr std::string_view kSetupLogTarget = "tirvane_wallpaper_lib";

base::Status setup_app(const webview::AppHandle& app, std::filesystem::path data_root, bool headless);
void register_setup(webview::Builder& builder, std::filesystem::path data_root, bool headless);

// Registers the deep-link scheme for the current user; the first error is logged as a warning.
void register_deep_link_scheme();
// Installs the program's icon under $XDG_DATA_HOME/icons/hicolor, where the desktop entries the
// program writes find it; a failure is logged as a warning.
void install_program_icon();

}  // namespace tirvane_wallpaper_lib
