/*
 * Finds the player files and other assets by trying a fixed list of folders and taking the first
 * that has the entry. Each find function pairs one relative path with the shared search, and the
 * two players add a second path for the data folder. Results are not cached, so a file added later
 * is found by the next call.
 */
#include "core/host_services.hpp"

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace wallpaper_core {

namespace {

const fs::path mpv_asset = fs::path("assets") / "players" / "mpv" / "mpv";
const fs::path libmpv_asset = fs::path("assets") / "players" / "libmpv" / "libmpv.so.2";
const fs::path cover_asset = fs::path("assets") / "default_cover.webp";
const fs::path host_asset = fs::path("assets") / "desktop-host" / "desktop-host";

fs::path first_existing(const AssetFolders& f, const fs::path& asset, const fs::path* in_data) {
    std::vector<fs::path> candidates;
    if (f.resource_dir) candidates.push_back(*f.resource_dir / asset);
    // An empty folder is skipped, because joining it with the asset would give a relative path
    // that depends on the working directory.
    if (!f.exe_dir.empty()) candidates.push_back(f.exe_dir / asset);
    if (f.development_dir) candidates.push_back(*f.development_dir / asset);
    if (in_data && !f.data_root.empty()) candidates.push_back(f.data_root / *in_data);
    for (auto& c : candidates)
        if (entry_exists(c)) return c;
    return {};
}

}  // namespace

// stat follows links, so a link without a target does not count, and neither does a path that may
// not be looked up. A folder does count: neither the kind of entry nor the right to run it is
// checked.
bool entry_exists(const fs::path& p) {
    struct stat st {};
    return !p.empty() && ::stat(p.c_str(), &st) == 0;
}

fs::path find_mpv_exe(const AssetFolders& folders) {
    // The data folder's layout has no leading "assets", so the path cannot be shared with the
    // other folders.
    static const fs::path in_data = fs::path("players") / "mpv" / "mpv";
    return first_existing(folders, mpv_asset, &in_data);
}

fs::path find_libmpv(const AssetFolders& folders) {
    static const fs::path in_data = fs::path("players") / "libmpv" / "libmpv.so.2";
    return first_existing(folders, libmpv_asset, &in_data);
}

fs::path find_default_cover(const AssetFolders& folders) { return first_existing(folders, cover_asset, nullptr); }

fs::path find_desktop_host(const AssetFolders& folders) { return first_existing(folders, host_asset, nullptr); }

// Chosen when compiling. Used as development_dir, this must be the folder that contains "assets",
// since the searched paths start with that name.
std::optional<fs::path> development_asset_dir() {
#ifdef TW_DEVELOPMENT_ASSET_DIR
    return fs::path(TW_DEVELOPMENT_ASSET_DIR);
#else
    return std::nullopt;
#endif
}

}  // namespace wallpaper_core
