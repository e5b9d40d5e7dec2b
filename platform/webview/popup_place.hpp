#pragma once
// Where a popup menu opened at a point goes so that all of it shows.
#include <vector>

namespace webview {

struct PopupRect {
    int x = 0, y = 0, w = 0, h = 0;
    friend bool operator==(const PopupRect&, const PopupRect&) = default;
};

// The menu of size `w`×`h` opened at (`x`, `y`) inside `area` (the monitor's work area: what
// panels and taskbars leave): below and right of the point when it fits, else above or to the
// left of it, and never outside the area (a menu larger than the area keeps its top-left corner
// in it).
constexpr PopupRect place_popup(int x, int y, int w, int h, PopupRect area) {
    const int right = area.x + area.w, bottom = area.y + area.h;
    int px = x + w <= right ? x : x - w;
    int py = y + h <= bottom ? y : (y < bottom ? y : bottom) - h;
    if (px + w > right) px = right - w;
    if (py + h > bottom) py = bottom - h;
    if (px < area.x) px = area.x;
    if (py < area.y) py = area.y;
    return {px, py, w, h};
}

struct MonitorArea {
    PopupRect monitor;
    PopupRect work;  // what its panels and taskbars leave
};

// The work area of the monitor under (`x`, `y`), else of the monitor nearest to it; `fallback`
// when there are no monitors. A point on a taskbar is on its monitor, outside its work area.
inline PopupRect work_area_at(int x, int y, const std::vector<MonitorArea>& monitors, PopupRect fallback) {
    const auto distance = [&](const PopupRect& r) {
        const long dx = x < r.x ? r.x - x : x >= r.x + r.w ? x - (r.x + r.w - 1) : 0;
        const long dy = y < r.y ? r.y - y : y >= r.y + r.h ? y - (r.y + r.h - 1) : 0;
        return dx * dx + dy * dy;
    };
    const MonitorArea* best = nullptr;
    for (const auto& m : monitors)
        if (m.work.w > 0 && m.work.h > 0 && (!best || distance(m.monitor) < distance(best->monitor))) best = &m;
    return best ? best->work : fallback;
}

}  // namespace webview
