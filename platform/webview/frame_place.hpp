#pragma once
// Where a top-level frame goes on a desktop of several monitors: a window opens on one monitor,
// not across the seam between two, and a maximized one fills its monitor's work area, leaving
// the taskbar and the other monitors free.
#include <algorithm>
#include <vector>

#include "platform/webview/popup_place.hpp"

namespace webview {

struct FrameMonitor {
    PopupRect rect;  // the whole monitor, in root coordinates
    PopupRect work;  // what panels and taskbars leave of it
    bool primary = false;
};

constexpr long long overlap(const PopupRect& a, const PopupRect& b) {
    const long long w = std::min(a.x + a.w, b.x + b.w) - std::max(a.x, b.x);
    const long long h = std::min(a.y + a.h, b.y + b.h) - std::max(a.y, b.y);
    return w > 0 && h > 0 ? w * h : 0;
}

// The primary monitor, else the first; null when there is none.
inline const FrameMonitor* primary_monitor(const std::vector<FrameMonitor>& monitors) {
    for (const auto& m : monitors)
        if (m.primary) return &m;
    return monitors.empty() ? nullptr : &monitors.front();
}

// The monitor a window at `r` is on: the one holding most of it; the primary when it is on none.
inline const FrameMonitor* monitor_of(const PopupRect& r, const std::vector<FrameMonitor>& monitors) {
    const FrameMonitor* best = nullptr;
    long long most = 0;
    for (const auto& m : monitors)
        if (long long o = overlap(r, m.rect); o > most) most = o, best = &m;
    return best ? best : primary_monitor(monitors);
}

// A window of `w`×`h` centred in `area`; one larger than the area keeps its top-left corner in
// it, so its title bar stays reachable.
constexpr PopupRect centred_in(PopupRect area, int w, int h) {
    return {std::max(area.x, area.x + (area.w - w) / 2), std::max(area.y, area.y + (area.h - h) / 2), w, h};
}

}  // namespace webview
