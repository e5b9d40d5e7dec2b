#pragma once
// The wallpaper records (Wallpaper, WallpaperMeta, WallpaperSetting, OverlayConfig,
// RunningInfo), the five enumerations they and the configuration hold, and their JSON forms.
// Every holder keeps its own copy: a playlist's items are complete Wallpaper records.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/json/value.hpp>

#include "core/json/date_time.hpp"
#include "core/json/json.hpp"
#include "core/base_names.hpp"

namespace wallpaper_core::library {

// ---- enumerations: only the integer is ever stored or exchanged

// The kind of a wallpaper, decided by its file's extension.
enum class WallpaperType : std::int32_t {
    NotSupported = 0,  // never played
    Img = 1,
    AnimatedImg = 2,
    Video = 3,
    Web = 4,
    Exe = 5,       // recognised, never played
    Playlist = 6,  // items in WallpaperMeta::wallpapers, current one at play_index
};

// The video engine a wallpaper asks for.
enum class VideoPlayer : std::int32_t {
    Default_Player = 0,  // the configured defaultVideoPlayer
    MPV_Player = 1,      // engine "mpv"
    System_Player = 2,   // engine "webview"
    Libmpv_Player = 3,   // engine "libmpv"
};

// How a playlist moves on.
enum class PlayMode : std::int32_t {
    Order = 0,
    Random = 1,
    Timer = 2,  // steps exactly as Order
};

// How an image fits its monitor: the desktop-wallpaper position values, passed on unchanged.
enum class FitMode : std::int32_t {
    Center = 0,
    Tile = 1,
    Stretch = 2,
    Fit = 3,
    Fill = 4,
    Span = 5,
};

// What happens to a screen that other windows cover.
enum class CoveredBehavior : std::int32_t {
    None = 0,   // plays on
    Pause = 1,  // paused while covered
    Stop = 2,   // stopped, played again when uncovered
};

// ---- records; member initialisers are the values of missing keys

struct Wallpaper;

struct OverlayConfig {
    bool time = false;  // a clock drawn over the wallpaper
    friend bool operator==(const OverlayConfig&, const OverlayConfig&) = default;
};

struct RunningInfo {
    std::vector<std::uint32_t> screen_indexes;
    bool is_paused = false;
    friend bool operator==(const RunningInfo&, const RunningInfo&) = default;
};

struct WallpaperMeta {
    std::optional<std::string> id;
    std::string title;        // null reads as ""
    std::string description;  // null reads as ""
    std::optional<std::string> cover;
    std::optional<std::string> author;
    std::optional<std::string> author_id;
    std::optional<json::DateTime> create_time;
    std::optional<json::DateTime> update_time;
    WallpaperType type = WallpaperType::NotSupported;
    std::uint32_t play_index = 0;
    std::vector<Wallpaper> wallpapers;  // a playlist's items
    friend bool operator==(const WallpaperMeta&, const WallpaperMeta&) = default;
};

struct WallpaperSetting {
    std::optional<std::string> duration;
    std::optional<OverlayConfig> overlay;
    bool enable_mouse_event = true;
    bool hardware_decoding = true;
    bool is_pan_scan = true;
    VideoPlayer video_player = VideoPlayer::Default_Player;
    PlayMode play_mode = PlayMode::Order;
    FitMode fit = FitMode::Fill;
    bool keep_wallpaper = true;
    bool embed_desktop = true;
    friend bool operator==(const WallpaperSetting&, const WallpaperSetting&) = default;
};

struct Wallpaper {
    std::optional<std::filesystem::path> dir;
    std::optional<std::string> file_name;
    std::optional<std::string> file_url;
    std::optional<std::filesystem::path> file_path;
    std::optional<std::string> cover_url;
    std::optional<std::filesystem::path> cover_path;
    WallpaperMeta meta;
    WallpaperSetting setting;
    RunningInfo running_info;
    friend bool operator==(const Wallpaper&, const Wallpaper&) = default;
};

// ---- JSON forms

// Readers. Text readers add " at line {L} column {C}" to their errors.
Result<Wallpaper> deserialize_wallpaper_json(std::string_view text);
Result<WallpaperMeta> deserialize_wallpaper_meta_json(std::string_view text);
Result<WallpaperSetting> deserialize_wallpaper_setting_json(std::string_view text);
Result<Wallpaper> deserialize_wallpaper_value(const boost::json::value& v);
Result<WallpaperMeta> deserialize_wallpaper_meta_value(const boost::json::value& v);
Result<WallpaperSetting> deserialize_wallpaper_setting_value(const boost::json::value& v);

// Writers. They fail only with "path contains invalid UTF-8 characters", and then produce nothing.
Result<std::string> write_wallpaper_meta_json(const WallpaperMeta& meta);        // pretty
Result<std::string> write_wallpaper_setting_json(const WallpaperSetting& setting);  // pretty
// Into the document `w` is writing, at its depth and in its form (a snapshot entry, a playlist item).
Status write_wallpaper_json(json::Writer& w, const Wallpaper& wallpaper);
Result<std::string> write_wallpaper_json(const Wallpaper& wallpaper);                // pretty, on its own
Result<std::string> serialize_wallpaper_list(std::span<const Wallpaper> wallpapers);  // compact
Result<boost::json::value> wallpapers_to_value(std::span<const Wallpaper> wallpapers);

}  // namespace wallpaper_core::library

namespace wallpaper_core::json {

template <>
struct EnumValues<library::WallpaperType> {
    static constexpr std::array values{0, 1, 2, 3, 4, 5, 6};
};
template <>
struct EnumValues<library::VideoPlayer> {
    static constexpr std::array values{0, 1, 2, 3};
};
template <>
struct EnumValues<library::PlayMode> {
    static constexpr std::array values{0, 1, 2};
};
template <>
struct EnumValues<library::FitMode> {
    static constexpr std::array values{0, 1, 2, 3, 4, 5};
};
template <>
struct EnumValues<library::CoveredBehavior> {
    static constexpr std::array values{0, 1, 2};
};

template <>
struct Record<library::OverlayConfig> {
    using R = library::OverlayConfig;
    static constexpr std::string_view name = "struct OverlayConfig";
    static constexpr auto fields = std::tuple{
        field("time", &R::time),
    };
};

template <>
struct Record<library::RunningInfo> {
    using R = library::RunningInfo;
    static constexpr std::string_view name = "struct RunningInfo";
    static constexpr auto fields = std::tuple{
        field("screenIndexes", &R::screen_indexes),
        field("isPaused", &R::is_paused),
    };
};

template <>
struct Record<library::WallpaperMeta> {
    using R = library::WallpaperMeta;
    static constexpr std::string_view name = "struct WallpaperMeta";
    static constexpr auto fields = std::tuple{
        field("id", &R::id),
        field("title", &R::title).null_as_default(),
        field("description", &R::description).null_as_default(),
        field("cover", &R::cover),
        field("author", &R::author),
        field("authorID", &R::author_id),
        field("createTime", &R::create_time),
        field("updateTime", &R::update_time),
        field("type", &R::type),
        field("playIndex", &R::play_index),
        field("wallpapers", &R::wallpapers),
    };
};

template <>
struct Record<library::WallpaperSetting> {
    using R = library::WallpaperSetting;
    static constexpr std::string_view name = "struct WallpaperSetting";
    static constexpr auto fields = std::tuple{
        field("duration", &R::duration),
        field("overlay", &R::overlay),
        field("enableMouseEvent", &R::enable_mouse_event),
        field("hardwareDecoding", &R::hardware_decoding),
        field("isPanScan", &R::is_pan_scan),
        field("videoPlayer", &R::video_player),
        field("playMode", &R::play_mode),
        field("fit", &R::fit),
        field("keepWallpaper", &R::keep_wallpaper),
        field("embedDesktop", &R::embed_desktop),
    };
};

template <>
struct Record<library::Wallpaper> {
    using R = library::Wallpaper;
    static constexpr std::string_view name = "struct Wallpaper";
    static constexpr auto fields = std::tuple{
        field("dir", &R::dir),
        field("fileName", &R::file_name),
        field("fileUrl", &R::file_url),
        field("filePath", &R::file_path),
        field("coverUrl", &R::cover_url),
        field("coverPath", &R::cover_path),
        field("meta", &R::meta),
        field("setting", &R::setting),
        field("runningInfo", &R::running_info),
    };
};

}  // namespace wallpaper_core::json
