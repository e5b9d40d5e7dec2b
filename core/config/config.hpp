#pragma once
// The user's settings: four sections, each kept in its own file of the configs folder, and
// `Config`, the one configuration value of the process. `Config` is shared behind the
// application's configuration mutex; nothing here locks.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/base_names.hpp"
#include "core/library/wallpaper.hpp"

namespace wallpaper_core {

struct ConfigGeneral {
    bool auto_start = false;
    bool hide_window = false;
    bool auto_start_headless = false;
    std::string current_lan = "en";
    // The first-start notices about the session's desktop the person has closed ("wayland",
    // "other-desktop"): each shows until then.
    std::vector<std::string> dismissed_notices;
    friend bool operator==(const ConfigGeneral&, const ConfigGeneral&) = default;
};

struct ConfigAppearance {
    std::string theme = "zinc";
    std::string mode = "system";  // a first start follows the desktop's light or dark setting
    std::string skin = "fluent";
    friend bool operator==(const ConfigAppearance&, const ConfigAppearance&) = default;
};

struct ConfigWallpaper {
    std::vector<std::string> directories;
    library::CoveredBehavior covered_behavior = library::CoveredBehavior::Pause;
    library::VideoPlayer default_video_player = library::VideoPlayer::System_Player;
    bool keep_wallpaper = false;
    friend bool operator==(const ConfigWallpaper&, const ConfigWallpaper&) = default;
};

struct ConfigUpdate {
    std::string ui_url;
    bool ui_auto = true;
    bool ui_active = false;
    std::string app_url;
    std::string app_channel = "stable";
    bool app_auto_download = true;
    // The player component's release feed; empty: none configured, the system's mpv is used.
    std::string mpv_url;
    friend bool operator==(const ConfigUpdate&, const ConfigUpdate&) = default;
};

struct Config {
    std::filesystem::path data_dir;
    ConfigGeneral general;
    ConfigAppearance appearance;
    ConfigWallpaper wallpaper;
    ConfigUpdate update;
};

// Defaults. The general section's language follows the user's interface language.
ConfigGeneral default_config_general();
ConfigAppearance default_config_appearance();
ConfigWallpaper default_config_wallpaper();
ConfigUpdate default_config_update();
// The interface language code for a Windows language identifier, before normalisation.
std::string language_from_langid(unsigned langid);

// Section readers: the JSON text of a section file; errors name the record
// ("struct ConfigGeneral") and the place in the text.
Result<ConfigGeneral> deserialize_config_general(std::string_view text);
Result<ConfigAppearance> deserialize_config_appearance(std::string_view text);
Result<ConfigWallpaper> deserialize_config_wallpaper(std::string_view text);
Result<ConfigUpdate> deserialize_config_update(std::string_view text);

// The read rule with the section's reader: nothing for a missing, unreadable or refused file.
std::optional<ConfigGeneral> load_config_general(const std::filesystem::path& path);
std::optional<ConfigAppearance> load_config_appearance(const std::filesystem::path& path);
std::optional<ConfigWallpaper> load_config_wallpaper(const std::filesystem::path& path);

// "zh", "en", "ru", "es", "ja", "de", "fr", "pt-BR" or "zh-Hant"; "en" for anything else.
std::string normalize_language(std::string_view lan);
// "system", "light" or "dark" (exact); anything else "dark".
std::string normalize_mode(std::string_view mode);
// "stable", "preview" or "off" (exact); anything else "stable".
std::string normalize_app_channel(std::string_view channel);

// The previous version's files (NAME.json), read from the folder previous_data_root() names.
inline constexpr std::string_view kPreviousGeneralName = "Client.Apps.Configs.General";
inline constexpr std::string_view kPreviousAppearanceName = "Client.Apps.Configs.Appearance";
inline constexpr std::string_view kPreviousWallpaperName = "Client.Apps.Configs.Wallpaper";

// Loads every section of `data_dir`: the current file, else (general, appearance, wallpaper)
// the previous version's file with the info "从 v3 导入配置: {}", else the defaults; then
// normalises and saves all four. Never fails: a failed save is logged and the values stay.
Config load_config(const std::filesystem::path& data_dir);
// As load_config, the previous version's files taken from `previous_dir`.
Config load_config(const std::filesystem::path& data_dir, const std::filesystem::path& previous_dir);

// Writes general, appearance, wallpaper and update in this order; each is attempted whatever
// the others gave. Returns the first failure ("save config failed {path}: {reason}").
Status save_config(const Config& config);

// {theme, mode, skin}.
boost::json::value appearance_to_value(const ConfigAppearance& appearance);

// The section's JSON object for "General", "Appearance", "Wallpaper" or "Update" (exact);
// "unknown config key: {}" for any other key.
Result<boost::json::value> get_config_section(const Config& config, std::string_view key);
// Replaces the whole section with `value` (omitted keys take the section's defaults),
// normalises it and saves all four files. A value the section's reader refuses changes
// nothing; a failed save answers its error after the section has been replaced in memory.
Status set_config_section(Config& config, std::string_view key, boost::json::value value);
// The replacing half of set_config_section, without the save.
Status replace_config_section(Config& config, std::string_view key, boost::json::value value);

}  // namespace wallpaper_core
