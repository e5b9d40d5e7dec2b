#pragma once
// What the playback core needs of the desktop: the monitor count, covered-screen detection,
// the system desktop wallpaper per monitor. A table of operations so that the core runs on the
// real window layer in the program and on an in-memory double in unit tests.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/host_services.hpp"
#include "core/manager/settings.hpp"
#include "core/base_names.hpp"

namespace wallpaper_core::manager {

struct ScreenCoverage {
    std::uint32_t screen_index = 0;
    std::uint32_t percent = 0;  // 0..100 of the monitor hidden
    bool covered = false;       // at least 90 percent hidden, or a maximised window on it
    friend bool operator==(const ScreenCoverage&, const ScreenCoverage&) = default;
};

struct Desktop {
    // The number of monitors now. Never fails.
    std::function<std::uint32_t()> screen_count;
    // Each monitor's identity (its device name), in screen order; empty names when the system
    // gives none. Never fails. Unset: the screens are known by their index alone.
    std::function<std::vector<std::string>()> screen_names;
    // One coverage per monitor; `own` never counts as covering. Blocks; never fails.
    std::function<std::vector<ScreenCoverage>(const std::vector<win::HWND>& own)> detect_covered_screens;
    // Sets `path` as the desktop wallpaper of the screen's monitor with the position `fit`;
    // returns what the monitor showed before, or "monitor {} not found" / the failing call's text.
    std::function<Result<ImgRestore>(const std::string& path, std::uint32_t screen, std::int32_t fit)> set_wallpaper;
    // Puts a saved wallpaper back (the file, then the position).
    std::function<Status(const ImgRestore&)> restore_wallpaper;
    // Sets every monitor's current desktop wallpaper again. Fails only when the desktop
    // wallpaper object cannot be made; a monitor that cannot be read or set is skipped.
    std::function<Status()> refresh_wallpapers;
};

}  // namespace wallpaper_core::manager
