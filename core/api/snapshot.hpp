#pragma once
// The running state in snapshot.json (directly in the data folder): which wallpaper each
// screen shows, the player that shows it, the desktop wallpaper to put back, and the settings.
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/json/value.hpp>

#include "core/api/wallpaper_api.hpp"
#include "core/json/json.hpp"

namespace wallpaper_core::api {

// A player's state as saved: `kind` names the engine that can adopt it.
struct SavedPlayer {
    std::string kind;
    boost::json::value data;
    friend bool operator==(const SavedPlayer&, const SavedPlayer&) = default;
};

struct ScreenSnapshot {
    library::Wallpaper wallpaper;
    std::vector<SavedPlayer> players;
    std::optional<ImgRestore> img_restore;
    std::optional<boost::json::value> legacy_mpv;  // "mpv": read from older files, never written
};

struct SnapshotFile {
    std::vector<ScreenSnapshot> wallpapers;
    ApiSettings api_settings;
};

// The exact file text: pretty, two spaces, no final line break.
Result<std::string> write_snapshot_text(const SnapshotFile& file);
// The reading rules; any break (duplicate key, torn text, bad range) is an error.
Result<SnapshotFile> read_snapshot_text(std::string_view text);

// Collects the state under the manager mutex and writes the file through a temporary file and
// a rename; saves never interleave and the later one wins. A failure is logged.
// (WallpaperApi::save_snapshot.)

// Where the running settings (volume, the screen with the sound, ...) outlive a quit that
// removes snapshot.json: beside it, a running state without wallpapers.
std::filesystem::path running_settings_path(const std::filesystem::path& snapshot);
// Writes that file from the settings in force; a failure is logged.
void save_running_settings(const WallpaperApi& api);

// The two playback settings the stored configuration holds.
struct ConfiguredPlayback {
    library::CoveredBehavior covered_behavior = library::CoveredBehavior::Pause;
    library::VideoPlayer default_video_player = library::VideoPlayer::System_Player;
};

// Fills the free screens with the file's entries (adopting live players), or with `fallback`
// when there is no valid file. `configured`, when given, replaces those two settings of the
// ones in force (the file's or the facade's) before anything plays: what the stored
// configuration holds wins over what an older running state remembers.
Task<void> restore_snapshot(WallpaperApi& api, std::vector<ScreenSnapshot> fallback,
                            std::optional<ConfiguredPlayback> configured = std::nullopt);

// The previous version's running state: previous_dir/WallpaperApiSnapshot.json.
std::vector<ScreenSnapshot> import_v3_snapshot(const std::filesystem::path& previous_dir);
// previous_data_root().
std::vector<ScreenSnapshot> import_v3_snapshot();

}  // namespace wallpaper_core::api

namespace wallpaper_core::json {

template <>
struct Record<api::SavedPlayer> {
    using R = api::SavedPlayer;
    static constexpr std::string_view name = "struct PlayerSnapshot";
    static constexpr auto fields = std::tuple{
        field("kind", &R::kind).required(),
        field("data", &R::data).required(),
    };
};

template <>
struct Record<api::ScreenSnapshot> {
    using R = api::ScreenSnapshot;
    static constexpr std::string_view name = "struct ScreenSnapshot";
    static constexpr auto fields = std::tuple{
        field("wallpaper", &R::wallpaper).required(),
        field("players", &R::players).omit_if_empty(),
        field("imgRestore", &R::img_restore).omit_if_empty(),
        field("mpv", &R::legacy_mpv).read_only(),
    };
};

template <>
struct Record<api::SnapshotFile> {
    using R = api::SnapshotFile;
    static constexpr std::string_view name = "struct SnapshotFile";
    static constexpr auto fields = std::tuple{
        field("wallpapers", &R::wallpapers).required(),
        field("apiSettings", &R::api_settings).required(),
    };
};

}  // namespace wallpaper_core::json
