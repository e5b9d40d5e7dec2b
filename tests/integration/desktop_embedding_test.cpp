// Under Xvfb with the desktop host: monitors, embedding behind the icon layer in both shell
// layouts, coverage of real X windows.
#include <gtest/gtest.h>

#include "core/system/screens.hpp"
#include "core/system/workerw.hpp"
#include "tests/support/desktop_fixture.hpp"
#include "tests/support/temp_home.hpp"

#include <X11/Xlib.h>

using namespace wallpaper_core::system;

namespace {

constexpr std::uint32_t kWallpaperBlue = 0x0063B1;
constexpr std::uint32_t kPlayerColor = 0xFF00FF;

// The helper sets every property before it maps its window: wait for the map.
win::HWND find_window(const char* cls) {
    win::HWND h = nullptr;
    tw_test::wait_for([&] { return (h = win::FindWindowW(cls, nullptr)) != nullptr && win::IsWindowVisible(h); }, 15000);
    return h;
}

tw_test::ChildProcess color_window(const char* cls, const char* rgb, int x, int y, int w, int h,
                                   bool maximized = false) {
    std::vector<std::string> argv = {tw_test::DesktopFixture::test_program("tw_color_window").string(), cls, cls, rgb,
                                     std::to_string(x), std::to_string(y), std::to_string(w), std::to_string(h)};
    if (maximized) argv.push_back("--maximized");
    return tw_test::ChildProcess(argv, false);
}

class EmbeddingTest : public ::testing::TestWithParam<std::string> {};

}  // namespace

TEST(DesktopMonitors, TwoMonitorsSideBySide) {
    tw_test::DesktopFixture desk;
    auto screens = list_screens();
    ASSERT_EQ(screens.size(), 2u);
    EXPECT_EQ(screens[0].bounds, "0, 0, 1920, 1080");
    EXPECT_EQ(screens[1].bounds, "1920, 0, 1920, 1080");
    EXPECT_TRUE(screens[0].primary);
    EXPECT_FALSE(screens[1].primary);
    // The tray strip takes the bottom of the primary, as the taskbar does.
    EXPECT_EQ(screens[0].working_area, "0, 0, 1920, 1040");
    EXPECT_EQ(screens[1].working_area, "1920, 0, 1920, 1080");
    EXPECT_EQ(screens[0].bits_per_pixel, 32u);
    EXPECT_EQ(screen_rect(1), (ScreenRect{1920, 0, 1920, 1080}));
    EXPECT_EQ(screen_rect(2), std::nullopt);
}

TEST_P(EmbeddingTest, WindowEndsBehindTheIconLayerOfScreenOne) {
    tw_test::DesktopFixture desk({.layout = GetParam()});
    tw_test::TempDir dir;
    auto player = color_window("TwTestPlayer", "ff00ff", 100, 100, 640, 360);
    win::HWND w = find_window("TwTestPlayer");
    ASSERT_NE(w, nullptr);
    win::DWORD pid = 0;
    win::GetWindowThreadProcessId(w, &pid);
    EXPECT_EQ(static_cast<pid_t>(pid), player.pid());

    ASSERT_TRUE(workerw::attach_to_desktop(w, 1));

    win::HWND worker = win::GetParent(w);
    ASSERT_NE(worker, nullptr);
    EXPECT_EQ(window_class_name(worker), "WorkerW");
    win::HWND progman = win::FindWindowW("Progman", nullptr);
    if (GetParam() == "child") {
        EXPECT_EQ(win::GetParent(worker), progman);
        EXPECT_NE(win::FindWindowExW(progman, nullptr, "SHELLDLL_DefView", nullptr), nullptr);
    } else {
        // Z order: the WorkerW holding the icon layer, then ours, then Progman.
        auto top = top_level_windows();
        auto it = std::find(top.begin(), top.end(), worker);
        ASSERT_NE(it, top.end());
        ASSERT_NE(it, top.begin());
        EXPECT_NE(win::FindWindowExW(*(it - 1), nullptr, "SHELLDLL_DefView", nullptr), nullptr);
        ASSERT_NE(it + 1, top.end());
        EXPECT_EQ(*(it + 1), progman);
    }
    win::RECT r;
    ASSERT_TRUE(win::GetWindowRect(w, &r));
    EXPECT_EQ(r, (win::RECT{1920, 0, 3840, 1080}));
    EXPECT_TRUE(win::IsWindowVisible(w));
    EXPECT_EQ(win::GetWindowLongPtrW(w, win::GWL_STYLE) & win::WS_CAPTION, 0);
    EXPECT_NE(win::GetWindowLongPtrW(w, win::GWL_EXSTYLE) & win::WS_EX_TOOLWINDOW, 0);

    // Placed again (a re-fit): the window stays mapped where it is. An unmap and map would reach
    // whoever watches it, and an embedded video output takes such a map for one of its own.
    {
        Display* watcher = XOpenDisplay(desk.display().c_str());
        ASSERT_NE(watcher, nullptr);
        const auto xw = static_cast<Window>(win::hwnd_value(w));
        XSelectInput(watcher, xw, StructureNotifyMask);
        XSync(watcher, False);
        ASSERT_TRUE(workerw::attach_to_desktop(w, 1));
        // A round trip of the watcher's own after ours: anything our placement caused is queued by then.
        XSync(watcher, False);
        std::vector<int> seen;
        while (XPending(watcher) > 0) {
            XEvent e;
            XNextEvent(watcher, &e);
            if (e.type == UnmapNotify || e.type == MapNotify || e.type == ReparentNotify) seen.push_back(e.type);
        }
        XCloseDisplay(watcher);
        EXPECT_TRUE(seen.empty()) << "events " << ::testing::PrintToString(seen);
        EXPECT_EQ(win::GetParent(w), worker);
    }

    auto png = dir / ("embedded-" + GetParam() + ".png");
    auto shot = desk.capture_until(png, [](const tw_test::Screenshot& s) { return s.at(2880, 540) == kPlayerColor; });
    ASSERT_TRUE(shot);
    EXPECT_EQ(shot.at(2880, 540), kPlayerColor) << "the player fills screen 1";
    EXPECT_EQ(shot.at(1921, 1079), kPlayerColor);
    EXPECT_EQ(shot.at(960, 540), kWallpaperBlue) << "screen 0 keeps the wallpaper";
    // The icon on screen 1 ("Folder 1": a red square at 40..88, 30..78 of the monitor) is drawn above.
    EXPECT_EQ(shot.at(1920 + 60, 50), 0xC62828u);
    EXPECT_EQ(shot.at(1920 + 30, 110), 0x202020u) << "its label box";
    EXPECT_EQ(shot.at(1920 + 200, 50), kPlayerColor) << "the icon layer lets the player show beside the icons";
    tw_test::keep_screenshot(png);
}

TEST_P(EmbeddingTest, BadScreenIndexSendsNoMessage) {
    tw_test::DesktopFixture desk({.layout = GetParam()});
    auto player = color_window("TwTestPlayer", "ff00ff", 100, 100, 640, 360);
    win::HWND w = find_window("TwTestPlayer");
    ASSERT_NE(w, nullptr);
    EXPECT_FALSE(workerw::attach_to_desktop(w, 2));
    // The host makes its WorkerW only when 0x052C comes.
    win::HWND progman = win::FindWindowW("Progman", nullptr);
    EXPECT_EQ(win::FindWindowW("WorkerW", nullptr), nullptr);
    EXPECT_EQ(win::FindWindowExW(progman, nullptr, "WorkerW", nullptr), nullptr);
    EXPECT_EQ(win::GetParent(w), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Layouts, EmbeddingTest, ::testing::Values("sibling", "child"),
                         [](const auto& info) { return info.param; });

TEST(DesktopCoverage, RealWindowsCoverScreens) {
    tw_test::DesktopFixture desk({.tray = false});
    auto half = color_window("TwHalf", "00ff00", 0, 0, 960, 1080);
    auto small = color_window("TwSmallMax", "0000ff", 2000, 100, 200, 200, true);
    auto video = color_window("mpv", "ffffff", 0, 0, 1920, 1080);
    ASSERT_NE(find_window("TwHalf"), nullptr);
    ASSERT_NE(find_window("TwSmallMax"), nullptr);
    ASSERT_NE(find_window("mpv"), nullptr);
    std::vector<ScreenCoverage> got;
    tw_test::wait_for([&] {
        got = detect_covered_screens({});
        return got.size() == 2 && got[0].percent == 50;
    });
    EXPECT_EQ(got, (std::vector<ScreenCoverage>{{0, 50, false}, {1, 100, true}}));
    // Our own window does not count.
    EXPECT_EQ(detect_covered_screens({find_window("TwHalf")})[0], (ScreenCoverage{0, 0, false}));
}
