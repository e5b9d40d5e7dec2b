// Tray menus open where all of them shows: inside the work area the panels leave.
#include "platform/webview/popup_place.hpp"

#include <gtest/gtest.h>

using webview::MonitorArea;
using webview::place_popup;
using webview::PopupRect;
using webview::work_area_at;

TEST(PopupPlace, StaysInsideTheWorkArea) {
    const PopupRect area{0, 0, 1920, 1040};  // a 40 px taskbar at the bottom of 1920x1080
    struct Case {
        const char* what;
        int x, y;
        PopupRect out;
    };
    const Case cases[] = {
        {"room below and right", 100, 100, {100, 100, 200, 300}},
        {"icon in the taskbar: above it, fully out of the bar", 1800, 1060, {1600, 740, 200, 300}},
        {"near the bottom of the area: above the point", 500, 1000, {500, 700, 200, 300}},
        {"near the right edge: to the left of the point", 1900, 100, {1700, 100, 200, 300}},
    };
    for (const Case& c : cases) EXPECT_EQ(place_popup(c.x, c.y, 200, 300, area), c.out) << c.what;
    // A panel at the top and a menu taller than the area: it starts at the area's top.
    EXPECT_EQ(place_popup(10, 50, 200, 2000, PopupRect{0, 30, 1920, 1050}), (PopupRect{10, 30, 200, 2000}));
}

// Two monitors side by side, the taskbar at the bottom of the left one: the menu goes into the
// work area of the monitor the pointer is on.
TEST(PopupPlace, TheWorkAreaIsTheOneOfTheMonitorUnderThePointer) {
    const std::vector<MonitorArea> monitors = {{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}},
                                               {{1920, 0, 1920, 1080}, {1920, 0, 1920, 1080}}};
    const PopupRect fallback{0, 0, 3840, 1080};
    struct Case {
        const char* what;
        int x, y;
        PopupRect out;
    };
    const Case cases[] = {
        {"on the taskbar of the left monitor", 1800, 1060, {0, 0, 1920, 1040}},
        {"on the right monitor", 2500, 1070, {1920, 0, 1920, 1080}},
        {"the first column of the right monitor", 1920, 10, {1920, 0, 1920, 1080}},
        {"off every monitor, nearest the right one", 4000, 500, {1920, 0, 1920, 1080}},
        {"off every monitor, left of the left one", -50, 500, {0, 0, 1920, 1040}},
    };
    for (const Case& c : cases) EXPECT_EQ(work_area_at(c.x, c.y, monitors, fallback), c.out) << c.what;
    EXPECT_EQ(work_area_at(5, 5, {}, fallback), fallback) << "no monitors: the whole screen";
    // Opened from the taskbar, the five items (24 px each and a border) stand above the bar.
    const PopupRect placed = place_popup(1800, 1060, 150, 5 * 24 + 2, work_area_at(1800, 1060, monitors, fallback));
    EXPECT_EQ(placed, (PopupRect{1650, 1040 - 122, 150, 122}));
}
