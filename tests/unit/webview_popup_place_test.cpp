// Tray menus open where all of them shows: inside the work area the panels leave.
#include "platform/webview/popup_place.hpp"

#include <gtest/gtest.h>

using webview::place_popup;
using webview::PopupRect;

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
