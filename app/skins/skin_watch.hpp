#pragma once
// The skin folder watcher: any change in <data>/skins sends "skins-changed" to pages; a change
// of the active skin's files sends "refresh-page" and reloads the main window (in place, or
// rebuilt when its manifest changed the address).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/webview/webview.hpp"
#include "platform/win/file_watcher.hpp"

namespace tirvane_wallpaper_lib {

inline constexpr std::string_view kSkinWatchTarget = "tirvane_wallpaper_lib::skin_watch";

// Skin folder -> its creation stamp when its watch was installed (none: unreadable then).
using WatchedFolders = std::map<std::filesystem::path, std::optional<std::uint64_t>>;

struct SkinWatchOptions {
    std::chrono::milliseconds debounce{500};
    // Called with the watcher once it watches; closing it ends the thread (tests).
    std::function<void(std::shared_ptr<win::DebouncedWatcher>)> on_started;
};

// The watcher's whole life; returns when a start-up step fails or the watcher's channel ends.
void skin_watch_thread(webview::AppHandle app, std::filesystem::path data, SkinWatchOptions options = {});

// Brings the recursive watches of the skin folders in line with the folders present.
void rewatch_skins(win::DebouncedWatcher& watcher, const std::filesystem::path& skins, WatchedFolders& table);

// The skin id a changed path belongs to, or none.
std::optional<std::string> skin_id_of_path(const std::filesystem::path& skins, const std::filesystem::path& path);

// What one batch of changed paths means for pages and the main window.
void handle_skin_batch(const webview::AppHandle& app, const std::filesystem::path& data,
                       const std::vector<std::filesystem::path>& paths);

}  // namespace tirvane_wallpaper_lib
