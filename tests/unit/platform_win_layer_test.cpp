/*
 * Runs the Win32-shaped window and message calls against an in-memory window system, then checks
 * the text formats of the desktop protocol. The window tests share a fixture that gives each a new
 * system, while the protocol test needs none. The two threaded tests follow one order: the second
 * thread publishes its id or window through an atomic, the test waits for that before it posts or
 * sends, and WM_QUIT ends the message loop so that join can return.
 */
#include <thread>

#include <gtest/gtest.h>

#include "platform/win/desktop_protocol.hpp"
#include "platform/win/window_memory.hpp"

using namespace std::chrono_literals;

namespace {

class LayerTest : public ::testing::Test {
protected:
    // Must stay above use, which is initialised from it.
    std::shared_ptr<win::MemoryWindowSystem> desk = std::make_shared<win::MemoryWindowSystem>();
    win::ScopedWindowSystem use{desk};
};

// Doubling the argument gives a reply that can only come from this procedure: 21 sent means 42
// back. Other messages go to DefWindowProcW, which the WM_CLOSE step relies on.
win::LRESULT echo_proc(win::HWND h, win::UINT msg, win::WPARAM w, win::LPARAM l) {
    if (msg == win::WM_USER) return static_cast<win::LRESULT>(w * 2);
    return win::DefWindowProcW(h, msg, w, l);
}

}  // namespace

TEST_F(LayerTest, FindWindowExWalksChildrenAfterTheGivenOne) {
    win::HWND parent = desk->add_window({.class_name = "Parent", .rect = {0, 0, 100, 100}});
    win::HWND c1 = desk->add_window({.class_name = "Kid", .title = "one", .rect = {0, 0, 10, 10}, .parent = parent}, true);
    win::HWND c2 = desk->add_window({.class_name = "kid", .title = "two", .rect = {0, 0, 10, 10}, .parent = parent}, true);
    EXPECT_EQ(win::FindWindowExW(parent, nullptr, "KID", nullptr), c1);
    // The search starts behind the given child, so passing the last hit steps through the matches
    // until null ends the walk. Class names compare without regard to case.
    EXPECT_EQ(win::FindWindowExW(parent, c1, "Kid", nullptr), c2);
    EXPECT_EQ(win::FindWindowExW(parent, c2, "Kid", nullptr), nullptr);
    EXPECT_EQ(win::FindWindowExW(parent, nullptr, nullptr, "two"), c2);
    EXPECT_EQ(win::FindWindowExW(nullptr, nullptr, "Kid", nullptr), nullptr) << "not top-level";
    EXPECT_EQ(win::FindWindowW("parent", nullptr), parent);
}

TEST_F(LayerTest, MapWindowPointsConvertsToClientCoordinates) {
    win::HWND a = desk->add_window({.class_name = "A", .rect = {-1920, 0, 0, 1080}});
    win::POINT p{-1500, 20};
    int packed = win::MapWindowPoints(nullptr, a, &p, 1);
    // The window's client area starts at x = -1920, so the screen point -1500 becomes -1500 + 1920
    // = 420.
    EXPECT_EQ(p, (win::POINT{420, 20}));
    // The low word of the result is the horizontal shift. It is cast to a signed 16-bit value
    // because a shift can also be negative.
    EXPECT_EQ(static_cast<std::int16_t>(win::LOWORD(static_cast<unsigned>(packed))), 1920);
}

TEST_F(LayerTest, MonitorFromWindowTakesTheLargestOverlapOrTheNearest) {
    desk->add_monitor({"L", {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, true, 32, false});
    desk->add_monitor({"R", {1920, 0, 3840, 1080}, {1920, 0, 3840, 1080}, false, 32, false});
    // 120 columns of this window lie on L (1800 to 1920) and 480 on R (1920 to 2400), so R wins
    // although the left edge is on L.
    win::HWND w = desk->add_window({.class_name = "W", .rect = {1800, 0, 2400, 100}});
    // Touches neither screen; R is nearest, its right edge at 3840 being 1160 pixels away.
    win::HWND far = desk->add_window({.class_name = "W", .rect = {5000, 0, 5100, 100}});
    win::MONITORINFOEXW info{};
    // Win32 requires the size to be set before the call, since it tells which form of the
    // structure was passed.
    info.cbSize = sizeof info;
    ASSERT_TRUE(win::GetMonitorInfoW(win::MonitorFromWindow(w, win::MONITOR_DEFAULTTONEAREST), &info));
    EXPECT_STREQ(info.szDevice, "R");
    ASSERT_TRUE(win::GetMonitorInfoW(win::MonitorFromWindow(far, win::MONITOR_DEFAULTTONEAREST), &info));
    EXPECT_STREQ(info.szDevice, "R");
    EXPECT_EQ(win::MonitorFromWindow(far, win::MONITOR_DEFAULTTONULL), nullptr);
}

TEST_F(LayerTest, ThreadMessagesAndQuit) {
    std::atomic<win::DWORD> tid{0};
    std::vector<win::UINT> seen;
    int quit_code = -1;
    std::thread t([&] {
        tid = win::GetCurrentThreadId();
        win::MSG m;
        while (win::GetMessageW(&m, nullptr, 0, 0) > 0) seen.push_back(m.message);
        // GetMessageW returns 0 for WM_QUIT but still fills in m, so the exit code is read from
        // the message that ended the loop.
        quit_code = static_cast<int>(m.wParam);
    });
    while (!tid) std::this_thread::yield();
    // The thread may not have made its queue yet: posting makes it.
    ASSERT_TRUE(win::PostThreadMessageW(tid, win::WM_USER + 1, 0, 0));
    ASSERT_TRUE(win::PostThreadMessageW(tid, win::WM_USER + 2, 0, 0));
    ASSERT_TRUE(win::PostThreadMessageW(tid, win::WM_QUIT, 7, 0));
    t.join();
    // seen and quit_code are plain variables written by the other thread; reading them is sound
    // only after the join.
    EXPECT_EQ(seen, (std::vector<win::UINT>{win::WM_USER + 1, win::WM_USER + 2}));
    EXPECT_EQ(quit_code, 7);
    EXPECT_FALSE(win::PostThreadMessageW(0x7FFFFFF0, win::WM_USER, 0, 0));
}

TEST_F(LayerTest, SentMessagesRunOnTheWindowsThreadAndTimeOut) {
    win::WNDCLASSW wc{};
    wc.lpfnWndProc = echo_proc;
    wc.lpszClassName = "Echo";
    ASSERT_TRUE(win::RegisterClassW(&wc));
    std::atomic<win::HWND> hwnd{nullptr};
    // Keeps the thread from fetching messages until the first send has timed out.
    std::atomic<bool> pump{false};
    std::thread t([&] {
        // A window belongs to the thread that creates it, so the class is registered outside but
        // the window has to be made in here.
        hwnd = win::CreateWindowExW(0, "Echo", "echo", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
        while (!pump) std::this_thread::sleep_for(1ms);
        win::MSG m;
        // A window filter still sees WM_QUIT.
        while (win::GetMessageW(&m, hwnd, 0, 0) > 0) win::DispatchMessageW(&m);
    });
    while (!hwnd) std::this_thread::yield();
    win::DWORD_PTR r = 0;
    // The owner is alive but not pumping, so the send gives up after 100 ms, returns 0 and leaves
    // ERROR_TIMEOUT as the last error.
    EXPECT_EQ(win::SendMessageTimeoutW(hwnd, win::WM_USER, 21, 0, win::SMTO_NORMAL, 100, &r), 0);
    EXPECT_EQ(win::GetLastError(), win::ERROR_TIMEOUT);
    pump = true;
    EXPECT_NE(win::SendMessageTimeoutW(hwnd, win::WM_USER, 21, 0, win::SMTO_NORMAL, 2000, &r), 0);
    EXPECT_EQ(r, 42u);
    // Taken while the window still exists; once it is destroyed, the handle can no longer give its
    // thread.
    win::DWORD owner_tid = win::GetWindowThreadProcessId(hwnd, nullptr);
    EXPECT_NE(owner_tid, 0u);
    win::PostMessageW(hwnd, win::WM_CLOSE, 0, 0);  // DefWindowProcW destroys it
    // The close is only posted, so its effect comes later. The loop allows 200 waits of 5 ms,
    // about one second.
    for (int i = 0; i < 200 && win::IsWindow(hwnd); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(win::IsWindow(hwnd));
    // Destroying the window does not end the thread's loop; without this message the join would
    // hang.
    win::PostThreadMessageW(owner_tid, win::WM_QUIT, 0, 0);
    t.join();
}

TEST(DesktopProtocol, LayoutOptionAndRoundTrips) {
    namespace p = win::desktop_protocol;
    auto layout = p::parse_layout_option("1920x1080+0+0,1920x1080+1920+0");
    ASSERT_TRUE(layout);
    ASSERT_EQ(layout->size(), 2u);
    // An entry is width x height followed by the position, so the right edge is 1920 + 1920 =
    // 3840. Names are numbered from 1 in list order.
    EXPECT_EQ((*layout)[1].rect, (win::RECT{1920, 0, 3840, 1080}));
    EXPECT_TRUE((*layout)[0].primary);
    EXPECT_EQ((*layout)[1].name, "DISPLAY2");
    auto left = p::parse_layout_option("1920x1080-1920+0,2560x1440+0+0");
    ASSERT_TRUE(left);
    EXPECT_EQ((*left)[0].rect, (win::RECT{-1920, 0, 0, 1080}));
    // Here the second entry is primary because it sits at the origin; being first in the list does
    // not decide it.
    EXPECT_TRUE((*left)[1].primary);
    // A negative position may be written as "-1920" or as "+-1920", with the same result.
    EXPECT_EQ(p::parse_layout_option("1920x1080+-1920+0")->at(0).rect.left, -1920);
    for (const char* bad : {"", "1920x1080", "axb+0+0", "0x1080+0+0", "1920x1080+0+0,"})
        EXPECT_FALSE(p::parse_layout_option(bad)) << bad;

    EXPECT_EQ(p::parse_monitors(p::format_monitors(*layout)), *layout);
    // The path holds a space, a tab, a backslash and a newline, which would break a plain line or
    // column format. The second entry covers an empty path and negative coordinates.
    std::vector<p::HostWallpaper> wps = {{"\\\\?\\DISPLAY#DISPLAY1#0", {0, 0, 10, 10}, 3, "/tmp/a b\tc\\d\ne.png"},
                                         {"id2", {-5, 0, 0, 5}, 4, ""}};
    EXPECT_EQ(p::parse_wallpapers(p::format_wallpapers(wps)), wps);
}
