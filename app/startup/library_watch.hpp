#pragma once
// The library folder watcher: a media file or folder made, removed or renamed on disk in any
// library folder sends "library-changed" to the pages, so the library view shows what is on
// disk. Side-car folders (.metadata) are the program's own writes and are not announced. A
// change of the folder list (the configuration) moves the watches to the new folders.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>
#include <vector>

#include "platform/webview/webview.hpp"
#include "platform/win/file_watcher.hpp"

namespace tirvane_wallpaper_lib {

inline constexpr std::string_view kLibraryWatchTarget = "tirvane_wallpaper_lib::library_watch";

// Whether a changed path is one the library view shows (not inside a .metadata folder).
bool library_change_counts(const std::filesystem::path& path);

// The watcher's life until `stop`; `folders` gives the library folders of the moment and
// `configs` is the folder whose changes may have changed them.
void library_watch_until(const webview::AppHandle& app, std::function<std::vector<std::filesystem::path>()> folders,
                         std::filesystem::path configs, std::stop_token stop,
                         std::chrono::milliseconds debounce = std::chrono::milliseconds(400));

}  // namespace tirvane_wallpaper_lib
