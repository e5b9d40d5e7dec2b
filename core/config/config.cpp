/*
 * Settings move between the section files, the Config value in memory and the JSON values that
 * callers exchange. The Record specialisations give the JSON key of each stored member, and
 * reading and writing go through them, except that the appearance section is turned into a value
 * by hand. Loading takes each section from a file or its defaults, normalises the restricted texts
 * and writes all four sections back. Replacing a section runs the same normalisation, so a Config
 * filled by either route holds only known language, mode and channel codes.
 */
#include "core/config/config.hpp"

#include <array>
#include <cctype>

#include "core/config/data_dir.hpp"
#include "core/json/json.hpp"
#include "core/base_names.hpp"
#include "platform/win/locale.hpp"

namespace fs = std::filesystem;

namespace wallpaper_core {

// The system's language identifier goes through the same table as a stored setting, so the default
// is already one of the codes normalize_language gives.
ConfigGeneral default_config_general() {
    ConfigGeneral g;
    g.current_lan = normalize_language(language_from_langid(win::GetUserDefaultUILanguage()));
    return g;
}
ConfigAppearance default_config_appearance() { return {}; }
ConfigWallpaper default_config_wallpaper() { return {}; }
ConfigUpdate default_config_update() { return {}; }

}  // namespace wallpaper_core

namespace wallpaper_core::json {

// The key strings are the stored format: renaming one cuts off the values already on disk. A
// member without an entry here is neither written nor read.
template <>
struct Record<ConfigGeneral> {
    static constexpr std::string_view name = "struct ConfigGeneral";
    static constexpr auto fields = std::tuple{
        field("autoStart", &ConfigGeneral::auto_start),
        field("hideWindow", &ConfigGeneral::hide_window),
        field("autoStartHeadless", &ConfigGeneral::auto_start_headless),
        field("currentLan", &ConfigGeneral::current_lan),
        field("dismissedNotices", &ConfigGeneral::dismissed_notices),
    };
    // Plain member initialisers would give "en" as the language, so this section names the
    // function that asks the system instead. The other sections' defaults are just their
    // initialisers.
    static ConfigGeneral make_default() { return default_config_general(); }
};

template <>
struct Record<ConfigAppearance> {
    static constexpr std::string_view name = "struct ConfigAppearance";
    static constexpr auto fields = std::tuple{
        field("theme", &ConfigAppearance::theme),
        field("mode", &ConfigAppearance::mode),
        field("skin", &ConfigAppearance::skin),
    };
};

template <>
struct Record<ConfigWallpaper> {
    static constexpr std::string_view name = "struct ConfigWallpaper";
    static constexpr auto fields = std::tuple{
        field("directories", &ConfigWallpaper::directories),
        field("coveredBehavior", &ConfigWallpaper::covered_behavior),
        field("defaultVideoPlayer", &ConfigWallpaper::default_video_player),
        field("keepWallpaper", &ConfigWallpaper::keep_wallpaper),
    };
};

template <>
struct Record<ConfigUpdate> {
    static constexpr std::string_view name = "struct ConfigUpdate";
    static constexpr auto fields = std::tuple{
        field("uiUrl", &ConfigUpdate::ui_url),
        field("uiAuto", &ConfigUpdate::ui_auto),
        field("uiActive", &ConfigUpdate::ui_active),
        field("appUrl", &ConfigUpdate::app_url),
        field("appChannel", &ConfigUpdate::app_channel),
        field("appAutoDownload", &ConfigUpdate::app_auto_download),
        field("mpvUrl", &ConfigUpdate::mpv_url),
    };
};

}  // namespace wallpaper_core::json

namespace wallpaper_core {

namespace {

// Brings a language tag to the form of the table keys in normalize_language: "zh_TW" becomes
// "zh-tw".
std::string lower_dashed(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c == '_') c = '-';
        else c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// The suffix is added as text because the names contain dots: replace_extension would turn
// "Client.Apps.Configs.General" into "Client.Apps.Configs.json".
fs::path previous_file(const fs::path& previous_dir, std::string_view name) {
    return previous_dir / (std::string(name) + ".json");
}

// The current file, else the previous version's (logged as an import), else the defaults. An
// unusable current file is set aside before the defaults replace it.
template <class T>
T load_or_import(const fs::path& current, const fs::path& previous, std::string_view previous_name,
                 Result<T> (*deserialize)(std::string_view), T (*defaults)()) {
    if (auto v = read_config_file(current, deserialize, BadConfig::SetAside)) return std::move(*v);
    // The default BadConfig::Ignore applies here, so the previous version's file is never renamed,
    // even when it cannot be used.
    if (auto v = read_config_file(previous, deserialize)) {
        log::info(kConfigLogTarget, "从 v3 导入配置: {}", previous_name);
        return std::move(*v);
    }
    return defaults();
}

// Text that cannot be produced is logged here because write_config_file, which logs its own
// failures, is then not reached. Either way a failure has been logged once when it is returned.
template <class T>
Status save_section(const Config& config, std::string_view name, const T& section) {
    fs::path path = config_file_path(config.data_dir, name);
    auto text = json::to_pretty(section);
    if (!text) {
        std::string message = fmt::format("save config failed {}: {}", path.string(), text.error().message());
        log::warn(kConfigLogTarget, "{}", message);
        return fail(Error(std::move(message)));
    }
    return write_config_file(path, *text);
}

template <class T>
Result<boost::json::value> section_value(const T& section) {
    return json::to_value(section);
}

template <class T>
Result<T> read_section(const boost::json::value& value) {
    return json::from_value<T>(value);
}

}  // namespace

// The low ten bits hold the primary language and the bits above them the sublanguage. 0x0404
// splits into 0x04 and 0x01 and gives "zh-Hant"; 0x0804 splits into 0x04 and 0x02 and gives "zh".
// Only Chinese looks at the sublanguage, so each identifier with primary 0x16 gives "pt-BR".
std::string language_from_langid(unsigned langid) {
    unsigned primary = langid & 0x3FF;
    unsigned sub = (langid >> 10) & 0xF;
    switch (primary) {
    case 0x04: return (sub == 0x01 || sub == 0x03 || sub == 0x05) ? "zh-Hant" : "zh";
    case 0x07: return "de";
    case 0x0A: return "es";
    case 0x0C: return "fr";
    case 0x11: return "ja";
    case 0x16: return "pt-BR";
    case 0x19: return "ru";
    default: return "en";
    }
}

// These readers share one plain signature so that load_or_import can take their addresses. It
// deduces the section type from both the reader and the defaults function, so a mismatched pair
// does not compile.
Result<ConfigGeneral> deserialize_config_general(std::string_view text) { return json::from_text<ConfigGeneral>(text); }
Result<ConfigAppearance> deserialize_config_appearance(std::string_view text) {
    return json::from_text<ConfigAppearance>(text);
}
Result<ConfigWallpaper> deserialize_config_wallpaper(std::string_view text) {
    return json::from_text<ConfigWallpaper>(text);
}
Result<ConfigUpdate> deserialize_config_update(std::string_view text) { return json::from_text<ConfigUpdate>(text); }

// Reads without side effects on the file: with the default BadConfig::Ignore a refused file stays
// under its name, and no defaults are filled in.
std::optional<ConfigGeneral> load_config_general(const fs::path& path) {
    return read_config_file(path, deserialize_config_general);
}
std::optional<ConfigAppearance> load_config_appearance(const fs::path& path) {
    return read_config_file(path, deserialize_config_appearance);
}
std::optional<ConfigWallpaper> load_config_wallpaper(const fs::path& path) {
    return read_config_file(path, deserialize_config_wallpaper);
}

// The whole tag has to match after lower_dashed, so keys in the table must be lower case with
// dashes. "zh_HK" gives "zh-Hant", while "fr-FR" has no entry and gives "en". Results map to
// themselves ("pt-BR" to "pt-br" to "pt-BR"), so normalising a stored value again does not change
// it.
std::string normalize_language(std::string_view lan) {
    struct Entry {
        std::string_view in, out;
    };
    static constexpr Entry table[] = {
        {"zh", "zh"},           {"en", "en"},           {"ru", "ru"},         {"es", "es"},
        {"ja", "ja"},           {"de", "de"},           {"fr", "fr"},         {"pt", "pt-BR"},
        {"pt-br", "pt-BR"},     {"pt-pt", "pt-BR"},     {"zh-tw", "zh-Hant"}, {"zh-hk", "zh-Hant"},
        {"zh-mo", "zh-Hant"},   {"zh-hant", "zh-Hant"}, {"zh-hant-cn", "zh-Hant"},
    };
    std::string key = lower_dashed(lan);
    for (const Entry& e : table)
        if (e.in == key) return std::string(e.out);
    return "en";
}

// Case matters: "Light" is not "light" and therefore ends as "dark". The fallback differs from the
// section's default, which is "system".
std::string normalize_mode(std::string_view mode) {
    if (mode == "system" || mode == "light" || mode == "dark") return std::string(mode);
    return "dark";
}

std::string normalize_app_channel(std::string_view channel) {
    if (channel == "preview" || channel == "off") return std::string(channel);
    return "stable";
}

Config load_config(const fs::path& data_dir) { return load_config(data_dir, previous_data_root()); }

// Each section is settled on its own, so one bad file does not cost the others. The save at the
// end also turns imported values into current files, which the next load finds first, so the
// import is not repeated.
Config load_config(const fs::path& data_dir, const fs::path& previous_dir) {
    Config config;
    // Must be set before the save below, which builds the section paths from it.
    config.data_dir = data_dir;
    config.general = load_or_import(config_file_path(data_dir, "general"),
                                    previous_file(previous_dir, kPreviousGeneralName), kPreviousGeneralName,
                                    &deserialize_config_general, &default_config_general);
    config.appearance = load_or_import(config_file_path(data_dir, "appearance"),
                                       previous_file(previous_dir, kPreviousAppearanceName), kPreviousAppearanceName,
                                       &deserialize_config_appearance, &default_config_appearance);
    config.wallpaper = load_or_import(config_file_path(data_dir, "wallpaper"),
                                      previous_file(previous_dir, kPreviousWallpaperName), kPreviousWallpaperName,
                                      &deserialize_config_wallpaper, &default_config_wallpaper);
    // This section has no previous version's file to import, so it goes straight from its own file
    // to the defaults.
    config.update = read_config_file(config_file_path(data_dir, "update"), deserialize_config_update, BadConfig::SetAside)
                        .value_or(default_config_update());
    // Normalising comes after the loading because files, imports and defaults all pass through
    // here. Theme and skin are kept as they were read.
    config.general.current_lan = normalize_language(config.general.current_lan);
    config.appearance.mode = normalize_mode(config.appearance.mode);
    config.update.app_channel = normalize_app_channel(config.update.app_channel);
    // An import or a normalisation reaches the files at once; a failure is already logged,
    // and the values hold in memory.
    (void)save_config(config);
    return config;
}

Status save_config(const Config& config) {
    // Starts as success and takes only the first failure. Later ones are dropped from the answer
    // but have been logged by save_section or write_config_file.
    Status first;
    auto keep_first = [&](Status s) {
        if (!s && first) first = std::move(s);
    };
    keep_first(save_section(config, "general", config.general));
    keep_first(save_section(config, "appearance", config.appearance));
    keep_first(save_section(config, "wallpaper", config.wallpaper));
    keep_first(save_section(config, "update", config.update));
    return first;
}

// Built by hand, so it cannot fail and needs no Result. The keys repeat those of the Record for
// ConfigAppearance; a new member has to be added in both places.
boost::json::value appearance_to_value(const ConfigAppearance& appearance) {
    boost::json::object o;
    o["theme"] = appearance.theme;
    o["mode"] = appearance.mode;
    o["skin"] = appearance.skin;
    return o;
}

// These keys are capitalised, unlike the file names: "General" here is the section stored in
// general.json.
Result<boost::json::value> get_config_section(const Config& config, std::string_view key) {
    if (key == "General") return section_value(config.general);
    if (key == "Appearance") return appearance_to_value(config.appearance);
    if (key == "Wallpaper") return section_value(config.wallpaper);
    if (key == "Update") return section_value(config.update);
    return failf("unknown config key: {}", key);
}

// Each branch reads into a local first and moves it into `config` only on success, which is why a
// refused value leaves the old section whole. `data_dir` is not part of any section and stays.
Status replace_config_section(Config& config, std::string_view key, boost::json::value value) {
    if (key == "General") {
        auto g = read_section<ConfigGeneral>(value);
        if (!g) return fail(std::move(g.error()));
        config.general = std::move(*g);
        config.general.current_lan = normalize_language(config.general.current_lan);
    } else if (key == "Appearance") {
        auto a = read_section<ConfigAppearance>(value);
        if (!a) return fail(std::move(a.error()));
        config.appearance = std::move(*a);
        config.appearance.mode = normalize_mode(config.appearance.mode);
    } else if (key == "Wallpaper") {
        auto w = read_section<ConfigWallpaper>(value);
        if (!w) return fail(std::move(w.error()));
        config.wallpaper = std::move(*w);
    } else if (key == "Update") {
        auto u = read_section<ConfigUpdate>(value);
        if (!u) return fail(std::move(u.error()));
        config.update = std::move(*u);
        config.update.app_channel = normalize_app_channel(config.update.app_channel);
    } else {
        return failf("unknown config key: {}", key);
    }
    return {};
}

// A refused value or unknown key returns before anything is written. Since all four files are
// saved, the error can also come from the file of a section that was not changed.
Status set_config_section(Config& config, std::string_view key, boost::json::value value) {
    if (auto s = replace_config_section(config, key, std::move(value)); !s) return s;
    return save_config(config);
}

}  // namespace wallpaper_core
