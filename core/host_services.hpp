#pragma once
// What the playback core needs from the application, in this order. The application
// implements it; the engines of the core call only the first two.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/player/player.hpp"
#include "platform/win/types.hpp"

namespace wallpaper_core {

class HostServices {
public:
    virtual ~HostServices() = default;

    // The player program; an empty path when none exists. Looked up anew on every call
    // (the player download may add one later). Never fails.
    virtual std::filesystem::path mpv_exe_path() const = 0;
    // The mpv client library; an empty path when none exists. Never fails.
    virtual std::filesystem::path libmpv_path() const = 0;
    // The default cover picture; an empty path when none exists. Never fails.
    virtual std::filesystem::path default_cover_path() const = 0;
    // The application's own engines (webview, then web); empty before they are stored.
    virtual std::vector<player::EnginePtr> host_engines() const = 0;
    // The windows of the application's player pages, which never count as covering windows.
    virtual std::vector<win::HWND> own_windows() const = 0;
};

// The folders the player files are looked for in, in this order.
struct AssetFolders {
    std::optional<std::filesystem::path> resource_dir;     // the application's resource folder
    std::filesystem::path exe_dir;                         // the running executable's folder
    std::optional<std::filesystem::path> development_dir;  // development builds only
    std::filesystem::path data_root;                       // the per-user data folder
};

// The candidate searches behind `mpv_exe_path`, `libmpv_path` and `default_cover_path`:
// the first existing of "assets/players/mpv/mpv", "assets/players/libmpv/libmpv.so.2" and
// "assets/default_cover.webp" in the resource, executable and development folders, then (for
// the two players) "players/mpv/mpv" and "players/libmpv/libmpv.so.2" in the data folder.
std::filesystem::path find_mpv_exe(const AssetFolders& folders);
std::filesystem::path find_libmpv(const AssetFolders& folders);
std::filesystem::path find_default_cover(const AssetFolders& folders);
// The desktop host, "assets/desktop-host/desktop-host" in the same folders.
std::filesystem::path find_desktop_host(const AssetFolders& folders);

// The folder the build put the assets in, for development builds; none in a release.
std::optional<std::filesystem::path> development_asset_dir();

// A file-system entry exists at `p` (its metadata can be read).
bool entry_exists(const std::filesystem::path& p);

}  // namespace wallpaper_core
