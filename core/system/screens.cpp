/*
 * Lists the monitors, identifies windows and works out how much of each screen other programs'
 * windows hide. Monitors are sorted by left edge, and the position in that order is the screen
 * index used throughout; it is worked out anew on each call, so an index holds only while the
 * layout stays the same. Coverage detection filters the top-level windows, clips the rest to each
 * screen and measures the union of the pieces. Bounds travel as text between listing and
 * measuring, so the writer and the parser must agree on the format.
 */
#include "core/system/screens.hpp"

#include "core/json/json.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "core/base_names.hpp"
#include "base/ascii.hpp"

namespace wallpaper_core::system {

namespace {

// Writes left, top, width and height, not the right and bottom edges: a monitor from (1920, 0) to
// (3840, 1080) becomes "1920, 0, 1920, 1080". The subtraction is done in 64 bits because the
// difference of two 32-bit edges can overflow.
std::string rect_text(const win::RECT& r) {
    return fmt::format("{}, {}, {}, {}", r.left, r.top, static_cast<std::int64_t>(r.right) - r.left,
                       static_cast<std::int64_t>(r.bottom) - r.top);
}

win::BOOL collect_monitor(win::HMONITOR m, win::HDC, win::RECT*, win::LPARAM lparam) {
    reinterpret_cast<std::vector<win::HMONITOR>*>(lparam)->push_back(m);
    return win::TRUE;
}

win::BOOL collect_window(win::HWND h, win::LPARAM lparam) {
    reinterpret_cast<std::vector<win::HWND>*>(lparam)->push_back(h);
    return win::TRUE;
}

std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
    // Summed in 64 bits and then clamped: 2147483647 + 1 stays 2147483647 instead of overflowing.
    std::int64_t s = static_cast<std::int64_t>(a) + b;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(s, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

// Inverted edges count as empty too; clipping a window to a screen it does not touch produces
// them.
bool is_empty(const win::RECT& r) { return r.right <= r.left || r.bottom <= r.top; }

}  // namespace

std::optional<MonitorRecord> monitor_info(win::HMONITOR monitor) {
    win::MONITORINFOEXW info{};
    info.cbSize = sizeof info;
    if (!win::GetMonitorInfoW(monitor, &info)) return std::nullopt;
    MonitorRecord r;
    // The length is bounded by the array, so a name that fills it without a terminator is not read
    // past its end.
    r.device_name = std::string(info.szDevice, strnlen(info.szDevice, sizeof info.szDevice));
    r.monitor = info.rcMonitor;
    r.work = info.rcWork;
    r.primary = (info.dwFlags & win::MONITORINFOF_PRIMARY) != 0;
    int bits = 0;
    if (win::HDC dc = win::CreateDCW(nullptr, r.device_name.c_str(), nullptr, nullptr)) {
        bits = win::GetDeviceCaps(dc, win::BITSPIXEL);
        win::DeleteDC(dc);
    }
    // Falls back to 32 when no device context could be made or the reported depth is not positive.
    r.bits_per_pixel = bits > 0 ? static_cast<std::uint32_t>(bits) : 32;
    return r;
}

namespace {

// The monitors in screen order: a stable sort by left edge.
std::vector<MonitorRecord> sorted_monitors() {
    std::vector<win::HMONITOR> handles;
    win::EnumDisplayMonitors(nullptr, nullptr, collect_monitor, reinterpret_cast<win::LPARAM>(&handles));
    std::vector<MonitorRecord> records;
    for (win::HMONITOR h : handles)
        if (auto r = monitor_info(h)) records.push_back(std::move(*r));
    // Stability matters for monitors stacked above each other: with equal left edges they keep the
    // enumeration order, and so their indexes.
    std::stable_sort(records.begin(), records.end(),
                     [](const MonitorRecord& a, const MonitorRecord& b) { return a.monitor.left < b.monitor.left; });
    return records;
}

}  // namespace

std::vector<ScreenInfo> list_screens() {
    std::vector<MonitorRecord> records = sorted_monitors();
    std::vector<ScreenInfo> out;
    for (size_t i = 0; i < records.size(); ++i) {
        const auto& r = records[i];
        out.push_back({static_cast<std::uint32_t>(i), r.bits_per_pixel, rect_text(r.monitor), r.device_name, r.primary,
                       rect_text(r.work)});
    }
    return out;
}

std::optional<ScreenRect> parse_bounds(const std::string& bounds) {
    std::vector<std::int32_t> values;
    size_t start = 0;
    for (;;) {
        size_t comma = bounds.find(',', start);
        std::string_view field(bounds.data() + start, (comma == std::string::npos ? bounds.size() : comma) - start);
        while (!field.empty() && (field.front() == ' ' || field.front() == '\t')) field.remove_prefix(1);
        while (!field.empty() && (field.back() == ' ' || field.back() == '\t')) field.remove_suffix(1);
        std::int32_t v = 0;
        auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
        // A field counts only when the number takes up all of it; others are skipped and the count
        // below decides. "0, 0, 1920, 1080" gives a rectangle, "0, 0, 1920" gives none.
        if (!field.empty() && ec == std::errc() && p == field.data() + field.size()) values.push_back(v);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (values.size() != 4) return std::nullopt;
    return ScreenRect{values[0], values[1], values[2], values[3]};
}

std::optional<ScreenRect> screen_rect(std::uint32_t screen_index) {
    // The same sorted order as list_screens, so an index from there names the same monitor here.
    std::vector<MonitorRecord> records = sorted_monitors();
    if (screen_index >= records.size()) return std::nullopt;
    const win::RECT& m = records[screen_index].monitor;
    const std::int64_t w = static_cast<std::int64_t>(m.right) - m.left, h = static_cast<std::int64_t>(m.bottom) - m.top;
    // A size beyond 32 bits is no rectangle the window layer can take.
    if (w < INT32_MIN || w > INT32_MAX || h < INT32_MIN || h > INT32_MAX) return std::nullopt;
    return ScreenRect{m.left, m.top, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)};
}

std::vector<win::HWND> top_level_windows() {
    std::vector<win::HWND> out;
    win::EnumWindows(collect_window, reinterpret_cast<win::LPARAM>(&out));
    return out;
}

std::string window_class_name(win::HWND hwnd) {
    // 256 UTF-16 units of the Windows buffer, as UTF-8.
    char buffer[256 * 3 + 1];
    int n = win::GetClassNameW(hwnd, buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// Counts overlaps once by cutting the plane into a grid along every rectangle edge and adding the
// cells that lie in some rectangle. Squares from (0, 0) to (10, 10) and from (5, 5) to (15, 15)
// give nine cells of 25, seven of them covered: 175, which is 100 + 100 - 25.
std::int64_t union_area(const std::vector<win::RECT>& rects) {
    std::vector<std::int32_t> xs, ys;
    for (auto& r : rects) {
        xs.push_back(r.left);
        xs.push_back(r.right);
        ys.push_back(r.top);
        ys.push_back(r.bottom);
    }
    std::sort(xs.begin(), xs.end());
    xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
    std::sort(ys.begin(), ys.end());
    ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
    std::int64_t total = 0;
    // Written as j + 1 < size because size() - 1 would wrap around for an empty list, which has to
    // give 0.
    for (size_t j = 0; j + 1 < ys.size(); ++j) {
        for (size_t i = 0; i + 1 < xs.size(); ++i) {
            std::int32_t x = xs[i], y = ys[j];
            bool inside = std::any_of(rects.begin(), rects.end(), [&](const win::RECT& r) {
                // Testing the top-left corner is enough: no rectangle edge runs through a cell, so
                // the cell lies wholly inside or wholly outside each rectangle. The right and
                // bottom edges are exclusive.
                return r.left <= x && x < r.right && r.top <= y && y < r.bottom;
            });
            if (inside)
                total += (static_cast<std::int64_t>(xs[i + 1]) - x) * (static_cast<std::int64_t>(ys[j + 1]) - y);
        }
    }
    return total;
}

std::uint32_t coverage_percent(std::int64_t covered, std::int64_t area) {
    if (area <= 0) return 0;
    long double p = std::round(static_cast<long double>(covered) * 100.0L / static_cast<long double>(area));
    // Clamped before the cast, since converting an out-of-range floating value to an integer is
    // undefined. 995 of 1000 is 99.5 and rounds to 100; a negative amount becomes 0.
    p = std::clamp<long double>(p, 0.0L, 4294967295.0L);
    return std::min<std::uint32_t>(static_cast<std::uint32_t>(p), 100);
}

std::vector<ScreenCoverage> detect_covered_screens(const std::vector<win::HWND>& own) {
    auto screens = list_screens();
    if (screens.empty()) return {};
    // Windows of these classes do not count as covering a screen; the comparison below ignores
    // ASCII case.
    static constexpr std::string_view kDesktopClasses[] = {"WorkerW", "Progman", "CEF-OSC-WIDGET", "mpv"};
    std::vector<win::RECT> windows;
    std::set<std::uint32_t> marked;
    for (win::HWND h : top_level_windows()) {
        if (std::find(own.begin(), own.end(), h) != own.end()) continue;
        if (!win::IsWindowVisible(h)) continue;
        if (win::IsIconic(h)) continue;
        // A cloaked window passes IsWindowVisible although nothing of it is drawn, for example
        // when it is on another virtual desktop. If the query fails, the window is treated as not
        // cloaked.
        win::DWORD cloaked = 0;
        if (win::DwmGetWindowAttribute(h, win::DWMWA_CLOAKED, &cloaked, sizeof cloaked) == win::S_OK && cloaked != 0)
            continue;
        std::string cls = window_class_name(h);
        if (std::any_of(std::begin(kDesktopClasses), std::end(kDesktopClasses),
                        [&](std::string_view c) { return base::ascii_iequals(cls, c); }))
            continue;
        win::RECT r{};
        if (!win::GetWindowRect(h, &r)) r = {};
        if (is_empty(r)) continue;
        // A maximized window marks its whole monitor instead of being measured, since its
        // rectangle need not match the monitor's edges. The monitor is matched to a screen index
        // by device name.
        if (win::IsZoomed(h)) {
            win::HMONITOR m = win::MonitorFromWindow(h, win::MONITOR_DEFAULTTONEAREST);
            if (auto info = monitor_info(m)) {
                for (auto& s : list_screens())
                    if (s.device_name == info->device_name) {
                        marked.insert(s.index);
                        break;
                    }
            }
            continue;
        }
        windows.push_back(r);
    }
    std::vector<ScreenCoverage> out;
    for (auto& s : screens) {
        // Unreadable bounds become a rectangle of zeros; its area of 0 keeps the percentage at 0
        // and avoids a division by it.
        ScreenRect sr = parse_bounds(s.bounds).value_or(ScreenRect{});
        std::int64_t area = static_cast<std::int64_t>(sr.w) * sr.h;
        bool is_marked = marked.contains(s.index);
        std::vector<win::RECT> rects;
        // The full screen rectangle stands for the maximized window, so the union reaches 100
        // percent.
        if (area > 0 && is_marked) rects.push_back({sr.x, sr.y, saturating_add(sr.x, sr.w), saturating_add(sr.y, sr.h)});
        std::int32_t right = saturating_add(sr.x, sr.w), bottom = saturating_add(sr.y, sr.h);
        for (const win::RECT& w : windows) {
            // Clipping makes a window across two screens count on each with its own part. One from
            // x 1000 to 3000 at full height covers 920 of 1920 columns on the first screen, 48
            // percent, and 1080 on the next, 56 percent.
            win::RECT c{std::max(w.left, sr.x), std::max(w.top, sr.y), std::min(w.right, right), std::min(w.bottom, bottom)};
            if (!is_empty(c)) rects.push_back(c);
        }
        std::uint32_t percent = (area > 0 && !rects.empty()) ? coverage_percent(union_area(rects), area) : 0;
        // Covered from 90 percent on, so a narrow strip left free does not matter; a marked screen
        // is covered whatever was measured.
        out.push_back({s.index, percent, percent >= 90 || is_marked});
    }
    return out;
}

// Plain numbers, texts and flags: writing them cannot fail.
boost::json::value screens_to_json(const std::vector<ScreenInfo>& screens) {
    return json::to_value(screens).value_or(boost::json::array{});
}

boost::json::value coverage_to_json(const std::vector<ScreenCoverage>& coverage) {
    return json::to_value(coverage).value_or(boost::json::array{});
}

}  // namespace wallpaper_core::system
