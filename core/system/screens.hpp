#pragma once
// Monitors and covered-screen detection. A screen index is a monitor's place after a stable
// sort by left edge. Everything here is a synchronous window-system call; callers on the async
// runtime run it on the blocking pool.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "core/json/record.hpp"
#include "platform/win/window.hpp"

namespace wallpaper_core::system {

// One monitor as the window system reports it.
struct MonitorRecord {
    std::string device_name;
    win::RECT monitor;
    win::RECT work;
    std::uint32_t bits_per_pixel = 32;
    bool primary = false;
};

// One screen as the rest of the system sees it; `bounds` and `working_area` are
// "left, top, width, height".
struct ScreenInfo {
    std::uint32_t index = 0;
    std::uint32_t bits_per_pixel = 32;
    std::string bounds;
    std::string device_name;
    bool primary = false;
    std::string working_area;
    friend bool operator==(const ScreenInfo&, const ScreenInfo&) = default;
};

struct ScreenCoverage {
    std::uint32_t screen_index = 0;
    std::uint32_t percent = 0;  // 0..100
    bool covered = false;       // percent >= 90, or a maximized window on the screen
    friend bool operator==(const ScreenCoverage&, const ScreenCoverage&) = default;
};

struct ScreenRect {
    std::int32_t x = 0, y = 0, w = 0, h = 0;
    friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

// Never fails: an empty list when there is no monitor.
std::vector<ScreenInfo> list_screens();
// None when GetMonitorInfoW fails.
std::optional<MonitorRecord> monitor_info(win::HMONITOR monitor);
// The monitor rectangle of the screen at `screen_index`.
std::optional<ScreenRect> screen_rect(std::uint32_t screen_index);
// All top-level windows, top of the Z order first.
std::vector<win::HWND> top_level_windows();
// Empty when the window has no class name.
std::string window_class_name(win::HWND hwnd);
// One coverage per screen, in list_screens order; `own` are the application's own windows.
std::vector<ScreenCoverage> detect_covered_screens(const std::vector<win::HWND>& own);
boost::json::value screens_to_json(const std::vector<ScreenInfo>& screens);
boost::json::value coverage_to_json(const std::vector<ScreenCoverage>& coverage);

// Building blocks, exposed for tests.
// "l, t, w, h": split at ",", blanks trimmed, non-integers skipped; present only with exactly four.
std::optional<ScreenRect> parse_bounds(const std::string& bounds);
// The area of the union of `rects` (left, top, right, bottom), exactly.
std::int64_t union_area(const std::vector<win::RECT>& rects);
// covered / area × 100, rounded half away from zero, limited to 0..100.
std::uint32_t coverage_percent(std::int64_t covered, std::int64_t area);

}  // namespace wallpaper_core::system

namespace wallpaper_core::json {

template <>
struct Record<system::ScreenInfo> {
    using R = system::ScreenInfo;
    static constexpr std::string_view name = "struct ScreenInfo";
    static constexpr auto fields = std::tuple{
        field("index", &R::index),           field("bitsPerPixel", &R::bits_per_pixel),
        field("bounds", &R::bounds),         field("deviceName", &R::device_name),
        field("primary", &R::primary),       field("workingArea", &R::working_area),
    };
};

template <>
struct Record<system::ScreenCoverage> {
    using R = system::ScreenCoverage;
    static constexpr std::string_view name = "struct ScreenCoverage";
    static constexpr auto fields = std::tuple{
        field("screenIndex", &R::screen_index),
        field("percent", &R::percent),
        field("covered", &R::covered),
    };
};

}  // namespace wallpaper_core::json
