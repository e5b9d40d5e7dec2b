#pragma once
// The playback settings of the core and the desktop wallpaper an image screen replaced.
#include <cstdint>
#include <string>
#include <tuple>

#include "core/json/json.hpp"
#include "core/library/wallpaper.hpp"

namespace wallpaper_core::manager {

inline constexpr std::string_view kLogTarget = "wallpaper_core::manager";

struct ApiSettings {
    std::int32_t audio_source_index = 0;  // the screen that gets sound; negative: every screen muted
    std::uint32_t volume = 0;             // 0..100, for the audio screen only
    library::CoveredBehavior covered_behavior = library::CoveredBehavior::Pause;
    library::VideoPlayer default_video_player = library::VideoPlayer::System_Player;
    friend bool operator==(const ApiSettings&, const ApiSettings&) = default;
};

// The sound rule: `volume` on the audio screen, 0 everywhere else.
inline std::uint32_t volume_for_screen(const ApiSettings& s, std::uint32_t screen) {
    return s.audio_source_index >= 0 && static_cast<std::uint32_t>(s.audio_source_index) == screen ? s.volume : 0;
}

// The desktop wallpaper of one monitor before an image wallpaper replaced it.
struct ImgRestore {
    std::string monitor_id;     // the monitor's device path
    std::string path;           // the previous wallpaper file; empty: nothing to put back
    std::int32_t position = 0;  // the desktop wallpaper position (FitMode numbering)
    friend bool operator==(const ImgRestore&, const ImgRestore&) = default;
};

}  // namespace wallpaper_core::manager

namespace wallpaper_core::json {

template <>
struct Record<manager::ApiSettings> {
    using R = manager::ApiSettings;
    static constexpr std::string_view name = "struct ApiSettings";
    static constexpr auto fields = std::tuple{
        field("audioSourceIndex", &R::audio_source_index),
        field("volume", &R::volume),
        field("coveredBehavior", &R::covered_behavior),
        field("defaultVideoPlayer", &R::default_video_player),
    };
};

template <>
struct Record<manager::ImgRestore> {
    using R = manager::ImgRestore;
    static constexpr std::string_view name = "struct ImgRestore";
    static constexpr auto fields = std::tuple{
        field("monitorId", &R::monitor_id).required(),
        field("path", &R::path).required(),
        field("position", &R::position).required(),
    };
};

}  // namespace wallpaper_core::json
