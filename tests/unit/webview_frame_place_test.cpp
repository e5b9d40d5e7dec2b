// Top-level windows open on one monitor and maximize to that monitor's work area.
#include "platform/webview/frame_place.hpp"

#include <gtest/gtest.h>

using webview::centred_in;
using webview::FrameMonitor;
using webview::monitor_of;
using webview::PopupRect;
using webview::primary_monitor;

namespace {
// Two 1920x1080 monitors side by side; the primary, on the right here, has a 40 px taskbar.
const std::vector<FrameMonitor> kDesk = {
    {{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, false},
    {{1920, 0, 1920, 1080}, {1920, 0, 1920, 1040}, true},
};
}  // namespace

TEST(FramePlace, ACentredWindowStaysInsideTheWorkArea) {
    const PopupRect work{1920, 0, 1920, 1040};
    EXPECT_EQ(centred_in(work, 1024, 680), (PopupRect{2368, 180, 1024, 680}));
    // Larger than the area: its title bar stays on the monitor, not above or left of it.
    EXPECT_EQ(centred_in(work, 2500, 1200), (PopupRect{1920, 0, 2500, 1200}));
    EXPECT_EQ(centred_in(work, 1920, 1040), work);
}

TEST(FramePlace, TheMonitorOfAWindowHoldsMostOfIt) {
    struct Case {
        const char* what;
        PopupRect window;
        int monitor;
    };
    const Case cases[] = {
        {"wholly on the left one", {100, 100, 800, 600}, 0},
        {"across the seam, mostly right", {1500, 100, 1024, 680}, 1},
        {"across the seam, mostly left", {1400, 100, 1024, 680}, 0},
        {"off every monitor: the primary", {5000, 5000, 800, 600}, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(monitor_of(c.window, kDesk), &kDesk[c.monitor]) << c.what;
    EXPECT_EQ(primary_monitor(kDesk), &kDesk[1]);
    // No monitor says it is primary: the first; no monitor at all: none.
    const std::vector<FrameMonitor> unmarked = {{{0, 0, 800, 600}, {0, 0, 800, 600}, false}};
    EXPECT_EQ(primary_monitor(unmarked), &unmarked[0]);
    EXPECT_EQ(monitor_of({0, 0, 10, 10}, {}), nullptr);
}
