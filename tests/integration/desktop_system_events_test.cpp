// Under Xvfb with the desktop host: theme, display and session changes reach subscribers; the
// system tray docks an XEMBED icon.
#include <thread>

#include <gtest/gtest.h>

#include "core/system/events.hpp"
#include "core/system/screens.hpp"
#include "tests/support/desktop_fixture.hpp"
#include "tests/support/temp_home.hpp"

using namespace wallpaper_core::system::events;
using namespace std::chrono_literals;

TEST(DesktopSystemEvents, ThemeAndDisplayChangesReachTwoSubscribersInOrder) {
    tw_test::DesktopFixture desk;
    auto a = subscribe();
    auto b = subscribe();
    std::thread window_thread(run_system_events_window);
    win::HWND window = nullptr;
    ASSERT_TRUE(tw_test::wait_for([&] { return (window = win::FindWindowW("TirvaneWallpaper4Events", nullptr)); }));
    EXPECT_FALSE(win::IsWindowVisible(window));
    EXPECT_TRUE(read_system_dark_mode());

    ASSERT_TRUE(desk.command("theme light"));
    ASSERT_TRUE(desk.command("monitors 1920x1080+0+0"));
    ASSERT_TRUE(desk.command("lock"));
    ASSERT_TRUE(desk.command("unlock"));
    std::vector<SystemEvent> want = {SystemEvent::theme_changed(false), SystemEvent::display_changed(),
                                     SystemEvent::session_locked(), SystemEvent::session_unlocked()};
    for (auto* rx : {&a, &b}) {
        for (auto& e : want) EXPECT_EQ(rx->recv_for(5s), e);
        EXPECT_EQ(rx->recv_for(200ms), std::nullopt);
    }
    EXPECT_FALSE(read_system_dark_mode());
    EXPECT_EQ(wallpaper_core::system::list_screens().size(), 1u) << "the new layout is what the layer reports";

    ASSERT_TRUE(desk.command("theme string"));  // a value of another type reads as dark
    EXPECT_EQ(a.recv_for(5s), SystemEvent::theme_changed(true));

    win::PostMessageW(window, win::WM_CLOSE, 0, 0);
    window_thread.join();
}

TEST(DesktopTray, IconDocksIntoTheNotificationArea) {
    tw_test::DesktopFixture desk;
    tw_test::TempDir dir;
    tw_test::ChildProcess icon({tw_test::DesktopFixture::test_program("tw_tray_icon").string(), "ff8800"}, false);
    win::HWND notify = win::FindWindowExW(win::FindWindowW("Shell_TrayWnd", nullptr), nullptr, "TrayNotifyWnd", nullptr);
    ASSERT_NE(notify, nullptr);
    win::HWND docked = nullptr;
    ASSERT_TRUE(tw_test::wait_for([&] { return (docked = win::FindWindowExW(notify, nullptr, "TwTrayIcon", nullptr)); }));
    ASSERT_TRUE(tw_test::wait_for([&] { return win::IsWindowVisible(docked); }));
    win::RECT r;
    ASSERT_TRUE(win::GetWindowRect(docked, &r));
    EXPECT_EQ(r.right - r.left, 24);
    EXPECT_GE(r.top, 1040) << "inside the strip at the bottom of the primary monitor";
    auto shot = desk.capture_until(dir / "tray.png", [&](auto& s) { return s.at(r.left + 12, r.top + 12) == 0xFF8800; });
    EXPECT_EQ(shot.at(r.left + 12, r.top + 12), 0xFF8800u);
    tw_test::keep_screenshot(dir / "tray.png");
}
