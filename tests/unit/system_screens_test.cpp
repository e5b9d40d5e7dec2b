/*
 * Checks how monitors become numbered screens and how much of each one is hidden by windows.
 * Screens are numbered by left edge, and screen_rect and the coverage results use the same index.
 * Rectangles arrive as left, top, right, bottom, while bounds are written as left, top, width,
 * height. Coverage leaves out the application's own, hidden and desktop windows, clips the rest to
 * each screen and measures their union; a screen counts as covered from 90 percent, or at once
 * when a window is maximized on it.
 */
#include "core/system/screens.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "platform/win/window_memory.hpp"

using namespace wallpaper_core::system;
using win::RECT;

namespace {

// The work area is the full rectangle less 40 pixels at the bottom, so a 1080 high monitor gives
// 1040 in the working area text.
win::MonitorDesc monitor(const char* name, RECT r, bool primary = false, int bpp = 32) {
    RECT work{r.left, r.top, r.right, r.bottom - 40};
    return {name, r, work, primary, bpp, false};
}

class ScreensTest : public ::testing::Test {
protected:
    std::shared_ptr<win::MemoryWindowSystem> desk = std::make_shared<win::MemoryWindowSystem>();
    win::ScopedWindowSystem use{desk};
};

}  // namespace

// The right monitor is added first, so index 0 for DISPLAY1 shows the sorting by left edge. The
// right one's RECT {1920, 0, 3840, 1080} reads back with width 3840 - 1920 = 1920. An index past
// the last screen gives nullopt.
TEST_F(ScreensTest, IndexesFollowTheLeftEdgeAndBoundsReadBack) {
    desk->add_monitor(monitor("DISPLAY2", {1920, 0, 3840, 1080}));
    desk->add_monitor(monitor("DISPLAY1", {0, 0, 1920, 1080}, true));
    auto screens = list_screens();
    ASSERT_EQ(screens.size(), 2u);
    EXPECT_EQ(screens[0], (ScreenInfo{0, 32, "0, 0, 1920, 1080", "DISPLAY1", true, "0, 0, 1920, 1040"}));
    EXPECT_EQ(screens[1], (ScreenInfo{1, 32, "1920, 0, 1920, 1080", "DISPLAY2", false, "1920, 0, 1920, 1040"}));
    EXPECT_EQ(screen_rect(0), (ScreenRect{0, 0, 1920, 1080}));
    EXPECT_EQ(screen_rect(1), (ScreenRect{1920, 0, 1920, 1080}));
    EXPECT_EQ(screen_rect(2), std::nullopt);
}

TEST_F(ScreensTest, AMonitorLeftOfThePrimaryComesFirst) {
    desk->add_monitor(monitor("DISPLAY1", {0, 0, 1920, 1080}, true));
    desk->add_monitor(monitor("DISPLAY2", {-1920, 0, 0, 1080}));
    auto screens = list_screens();
    ASSERT_EQ(screens.size(), 2u);
    EXPECT_EQ(screens[0].device_name, "DISPLAY2");
    EXPECT_EQ(screens[0].bounds, "-1920, 0, 1920, 1080");
    EXPECT_EQ(screen_rect(0), (ScreenRect{-1920, 0, 1920, 1080}));
    EXPECT_EQ(screens[1].device_name, "DISPLAY1");
}

// LOWER starts at top 1080 and is not primary, yet stays first: neither the top edge nor the
// primary flag breaks a tie.
TEST_F(ScreensTest, SameLeftEdgeKeepsEnumerationOrder) {
    desk->add_monitor(monitor("LOWER", {0, 1080, 1920, 2160}));
    desk->add_monitor(monitor("UPPER", {0, 0, 1920, 1080}, true));
    auto screens = list_screens();
    ASSERT_EQ(screens.size(), 2u);
    EXPECT_EQ(screens[0].device_name, "LOWER");
    EXPECT_EQ(screens[1].device_name, "UPPER");
}

// BROKEN would be leftmost, but it is dropped before numbering, so NODC gets index 0 and no gap is
// left. Depths 0 and -8 become 32, while 16 is kept.
TEST_F(ScreensTest, UnreadableMonitorIsLeftOutAndBitsPerPixelFallsBackTo32) {
    auto broken = monitor("BROKEN", {-1920, 0, 0, 1080});
    broken.info_fails = true;
    desk->add_monitor(broken);
    desk->add_monitor(monitor("NODC", {0, 0, 1920, 1080}, true, 0));
    desk->add_monitor(monitor("NEGATIVE", {1920, 0, 3840, 1080}, false, -8));
    desk->add_monitor(monitor("SIXTEEN", {3840, 0, 5760, 1080}, false, 16));
    auto screens = list_screens();
    ASSERT_EQ(screens.size(), 3u);
    EXPECT_EQ(screens[0].device_name, "NODC");
    EXPECT_EQ(screens[0].index, 0u);
    EXPECT_EQ(screens[0].bits_per_pixel, 32u);
    EXPECT_EQ(screens[1].bits_per_pixel, 32u);
    EXPECT_EQ(screens[2].bits_per_pixel, 16u);
}

TEST_F(ScreensTest, NoMonitorGivesEmptyLists) {
    desk->add_window({.class_name = "Notepad", .rect = {0, 0, 100, 100}});
    EXPECT_TRUE(list_screens().empty());
    EXPECT_TRUE(detect_covered_screens({}).empty());
    EXPECT_EQ(screen_rect(0), std::nullopt);
}

// Serialized text is compared, not the parsed value, so a changed key order fails as well.
TEST_F(ScreensTest, JsonKeepsKeyOrderAndTypes) {
    desk->add_monitor(monitor("DISPLAY1", {-1920, 0, 0, 1080}, true));
    EXPECT_EQ(boost::json::serialize(screens_to_json(list_screens())),
              R"([{"index":0,"bitsPerPixel":32,"bounds":"-1920, 0, 1920, 1080","deviceName":"DISPLAY1",)"
              R"("primary":true,"workingArea":"-1920, 0, 1920, 1040"}])");
    EXPECT_EQ(boost::json::serialize(coverage_to_json({{1, 50, false}})),
              R"([{"screenIndex":1,"percent":50,"covered":false}])");
}

// Four integers must be left after skipping: "1, 2, x, 3, 4" loses x and passes, while 99999999999
// does not fit a 32-bit integer and leaves only three.
TEST(ScreenBounds, ParsesExactlyFourIntegers) {
    struct Case {
        const char* text;
        std::optional<ScreenRect> want;
    } cases[] = {
        {"1920, 0, 1920, 1080", ScreenRect{1920, 0, 1920, 1080}},
        {" -1920 ,0,1920,  1080 ", ScreenRect{-1920, 0, 1920, 1080}},
        {"1, 2, x, 3, 4", ScreenRect{1, 2, 3, 4}},  // fields that are not integers are skipped
        {"1, 2, 3", std::nullopt},
        {"1, 2, 3, 4, 5", std::nullopt},
        {"1, 2, 3, 99999999999", std::nullopt},
        {"", std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(parse_bounds(c.text), c.want) << c.text;
}

// 895 of 1000 is 89.5 and rounds to 90; 894 is 89.4 and gives 89. A total of 0 yields 0 instead of
// a division by zero. The two overlapping squares make 100 + 100 - 50 = 150.
TEST(ScreenCoverageMath, PercentRoundsHalfAwayFromZero) {
    EXPECT_EQ(coverage_percent(895, 1000), 90u);
    EXPECT_EQ(coverage_percent(894, 1000), 89u);
    EXPECT_EQ(coverage_percent(1000, 1000), 100u);
    EXPECT_EQ(coverage_percent(0, 1000), 0u);
    EXPECT_EQ(coverage_percent(5, 0), 0u);
    EXPECT_EQ(union_area({{0, 0, 10, 10}, {5, 0, 15, 10}}), 150);
    EXPECT_EQ(union_area({{0, 0, 10, 10}, {2, 2, 4, 4}}), 100);
    EXPECT_EQ(union_area({}), 0);
}

// --- covered-screen detection ------------------------------------------------------------------

namespace {

struct CoverCase {
    const char* name;
    std::vector<RECT> monitors;
    std::vector<win::MemoryWindow> windows;
    std::vector<ScreenCoverage> want;
    bool own_first = false;  // the first window is one of the application's own
};

win::MemoryWindow w(RECT r, const char* cls = "Notepad") { return {.class_name = cls, .rect = r}; }

std::vector<CoverCase> cover_cases() {
    const RECT m0{0, 0, 1920, 1080}, m1{1920, 0, 3840, 1080}, k{0, 0, 1000, 1000};
    auto hidden = w({0, 0, 1920, 1080});
    hidden.visible = false;
    auto minimized = w({0, 0, 1920, 1080});
    minimized.iconic = true;
    auto cloaked = w({0, 0, 1920, 1080});
    cloaked.cloaked = 2;
    // Half the screen wide, so a result of 50 can be told from a window that was ignored.
    auto cloak_fails = w({0, 0, 960, 1080});
    cloak_fails.cloak_error = win::E_FAIL;
    auto no_rect = w({0, 0, 1920, 1080});
    no_rect.rect_fails = true;
    // 100 by 100 pixels are under half a percent of the second monitor, so only the zoomed flag
    // can lift it to 100.
    auto max_small = w({1950, 10, 2050, 110});
    max_small.zoomed = true;
    // In the overlap case the union runs from 0 to 1440 of 1920, which is 75; the window from -500
    // to 480 counts 480 of 1920, which is 25.
    return {
        {"left half", {m0, m1}, {w({0, 0, 960, 1080})}, {{0, 50, false}, {1, 0, false}}},
        {"overlap counted once", {m0}, {w({0, 0, 960, 1080}), w({480, 0, 1440, 1080})}, {{0, 75, false}}},
        {"89.5 percent", {k}, {w({0, 0, 895, 1000})}, {{0, 90, true}}},
        {"89.4 percent", {k}, {w({0, 0, 894, 1000})}, {{0, 89, false}}},
        {"two windows reach 90", {k}, {w({0, 0, 500, 1000}), w({500, 0, 900, 1000})}, {{0, 90, true}}},
        {"part outside counts inside only", {m0, m1}, {w({-500, 0, 480, 1080})}, {{0, 25, false}, {1, 0, false}}},
        {"window across two screens", {m0, m1}, {w({960, 0, 2880, 1080})}, {{0, 50, false}, {1, 50, false}}},
        {"maximized small window marks its monitor", {m0, m1}, {max_small}, {{0, 0, false}, {1, 100, true}}},
        {"invisible", {m0}, {hidden}, {{0, 0, false}}},
        {"minimized", {m0}, {minimized}, {{0, 0, false}}},
        {"cloaked", {m0}, {cloaked}, {{0, 0, false}}},
        {"failing cloak query counts as not cloaked", {m0}, {cloak_fails}, {{0, 50, false}}},
        {"mpv", {m0}, {w(m0, "mpv")}, {{0, 0, false}}},
        {"WorkerW", {m0}, {w(m0, "WorkerW")}, {{0, 0, false}}},
        {"progman in lower case", {m0}, {w(m0, "progman")}, {{0, 0, false}}},
        {"browser widget", {m0}, {w(m0, "CEF-OSC-WIDGET")}, {{0, 0, false}}},
        {"empty rectangle", {m0}, {w({100, 100, 100, 500})}, {{0, 0, false}}},
        {"unreadable rectangle", {m0}, {no_rect}, {{0, 0, false}}},
        {"own window", {m0}, {w(m0)}, {{0, 0, false}}, true},
    };
}

class CoverageTest : public ::testing::TestWithParam<CoverCase> {};

}  // namespace

TEST_P(CoverageTest, Detects) {
    auto desk = std::make_shared<win::MemoryWindowSystem>();
    win::ScopedWindowSystem use(desk);
    const auto& c = GetParam();
    for (size_t i = 0; i < c.monitors.size(); ++i)
        desk->add_monitor(monitor(("DISPLAY" + std::to_string(i + 1)).c_str(), c.monitors[i], i == 0));
    std::vector<win::HWND> own;
    for (size_t i = 0; i < c.windows.size(); ++i) {
        win::HWND h = desk->add_window(c.windows[i]);
        if (i == 0 && c.own_first) own.push_back(h);
    }
    EXPECT_EQ(detect_covered_screens(own), c.want);
}

// googletest accepts only letters, digits and underscores in these names, and they must be unique:
// "89.5 percent" becomes "89_5_percent".
INSTANTIATE_TEST_SUITE_P(Cases, CoverageTest, ::testing::ValuesIn(cover_cases()), [](const auto& info) {
    std::string n = info.param.name;
    for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
});

// A later window goes on top of the earlier ones and the true flag puts C at the bottom, which
// gives b, a, c. An unknown handle has an empty class name.
TEST_F(ScreensTest, TopLevelWindowsComeTopFirst) {
    auto a = desk->add_window(w({0, 0, 10, 10}, "A"));
    auto b = desk->add_window(w({0, 0, 10, 10}, "B"));
    auto c = desk->add_window(w({0, 0, 10, 10}, "C"), true);
    EXPECT_EQ(top_level_windows(), (std::vector<win::HWND>{b, a, c}));
    EXPECT_EQ(window_class_name(b), "B");
    EXPECT_EQ(window_class_name(win::hwnd_from(0xdead)), "");
}
