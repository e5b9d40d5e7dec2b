#pragma once
// Where a popup menu opened at a point goes so that all of it shows.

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

}  // namespace webview
