// Mouse forwarding on an in-memory window system: targets, the hook thread's life, what is
// forwarded where, key states, double clicks and wheel turns.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>

#include "app/players/internal_player.hpp"
#include "app/players/mouse_hook.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/webplayer_support.hpp"

namespace tw = tirvane_wallpaper_lib;

namespace {

// One recorded post_mouse call. The defaulted equality lets a test compare a whole vector of
// messages, order included.
struct Posted {
    std::uint64_t window;
    std::uint32_t message;
    std::uint64_t wparam;
    std::int64_t lparam;
    friend bool operator==(const Posted&, const Posted&) = default;
};

// Two threads meet here: the hook thread waits in run_hook_loop and calls `proc`, while the test
// thread queues events with inject and collects the results with take.
class FakeMouseSystem : public tw::MouseSystem {
public:
    // Tests fill this with brace lists, so the member order matters. Anything left off keeps its
    // default, such as an empty class name or monitor 0x10.
    struct Win {
        std::uint64_t parent = 0;
        std::string cls;
        std::uint32_t thread = 1;
        tw::WindowRect rect;
        std::uint64_t monitor = 0x10;
    };
    std::mutex m;  // guards everything below
    // Shared by the hook loop, which waits for events or `quit`, and by inject, which waits for
    // `handled`. That is why each change notifies all waiters and each wait has a predicate.
    std::condition_variable cv;
    std::map<std::uint64_t, Win> windows;
    std::uint64_t under = 0;
    std::uint64_t point_monitor = 0x10;
    std::vector<Posted> posted;
    // Set exactly while the hook is installed; hooked() relies on this.
    std::function<void(const tw::MouseEvent&)> proc;
    std::deque<tw::MouseEvent> queue;
    bool quit = false, fail_install = false, shift = false;
    int handled = 0, installs = 0;

    std::uint64_t window_from_point(int, int) override { std::lock_guard l(m); return under; }
    std::uint64_t parent(std::uint64_t w) override { std::lock_guard l(m); return windows.count(w) ? windows[w].parent : 0; }
    std::string class_name(std::uint64_t w) override { std::lock_guard l(m); return windows.count(w) ? windows[w].cls : ""; }
    // Lists each child directly followed by its own descendants, with siblings in ascending id as
    // the map orders them. The windows below `w` must not form a loop, or the walk would not end.
    // The lock is taken once outside the recursion because std::mutex cannot be locked twice by
    // one thread.
    std::vector<std::uint64_t> descendants(std::uint64_t w) override {
        std::lock_guard l(m);
        std::vector<std::uint64_t> out;
        std::function<void(std::uint64_t)> walk = [&](std::uint64_t p) {
            for (auto& [id, win] : windows)
                if (win.parent == p) out.push_back(id), walk(id);
        };
        walk(w);
        return out;
    }
    std::uint32_t window_thread(std::uint64_t w) override { std::lock_guard l(m); return windows.count(w) ? windows[w].thread : 0; }
    std::optional<tw::WindowRect> window_rect(std::uint64_t w) override {
        std::lock_guard l(m);
        if (!windows.count(w)) return std::nullopt;
        return windows[w].rect;
    }
    std::uint64_t monitor_from_window(std::uint64_t w) override { std::lock_guard l(m); return windows[w].monitor; }
    std::uint64_t monitor_from_point(int, int) override { std::lock_guard l(m); return point_monitor; }
    base::Status install_hook(std::function<void(const tw::MouseEvent&)> p) override {
        std::lock_guard l(m);
        if (fail_install) return base::fail("no input extension");
        proc = std::move(p);
        // Still true from the previous shutdown. Without the reset, a second hook thread would
        // leave run_hook_loop at once.
        quit = false;
        ++installs;
        return {};
    }
    void run_hook_loop() override {
        std::unique_lock l(m);
        for (;;) {
            cv.wait(l, [&] { return quit || !queue.empty(); });
            // `quit` wins over waiting events, which then stay in the queue unhandled.
            if (quit) break;
            auto e = queue.front();
            queue.pop_front();
            // The callback is copied and run without the lock, because it calls back into this
            // object, for example through post_mouse, and those methods lock `m` themselves.
            auto p = proc;
            l.unlock();
            p(e);
            l.lock();
            // Counted only after the callback has returned, so the messages it posted are already
            // recorded when inject wakes up.
            ++handled;
            cv.notify_all();
        }
        proc = nullptr;
        cv.notify_all();
    }
    void quit_hook_loop() override {
        std::lock_guard l(m);
        quit = true;
        cv.notify_all();
    }
    bool post_mouse(std::uint64_t w, std::uint32_t msg, std::uint64_t wp, std::int64_t lp) override {
        std::lock_guard l(m);
        posted.push_back({w, msg, wp, lp});
        return true;
    }
    bool key_down(int vk) override { std::lock_guard l(m); return vk == tw::VK_SHIFT && shift; }
    std::uint32_t double_click_time() override { return 500; }
    std::pair<int, int> double_click_size() override { return {4, 4}; }

    // Runs one event through the hook thread and waits until it was handled.
    void inject(std::uint32_t msg, int x, int y, std::uint32_t time, std::uint32_t data = 0) {
        std::unique_lock l(m);
        // Taken under the same lock as the push, and correct as long as no earlier event is still
        // pending. Without a running hook loop, the wait below fails after five seconds.
        int target = handled + 1;
        // MouseEvent takes `data` before `time`, the reverse of this method's parameters.
        queue.push_back({msg, x, y, data, time});
        cv.notify_all();
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] { return handled >= target; }));
    }
    bool hooked() { std::lock_guard l(m); return proc != nullptr; }
    // Empties the record as it returns it, so each check sees just the messages posted since the
    // last take.
    std::vector<Posted> take() { std::lock_guard l(m); return std::exchange(posted, {}); }
};

// Packs a point as Windows does, x in the low 16 bits and y in the next 16: lp(100, 200) is
// 0x00C80064. The masks keep a negative x from spilling into y.
std::int64_t lp(int x, int y) { return (x & 0xFFFF) | (static_cast<std::int64_t>(y & 0xFFFF) << 16); }

class WebplayerMouse : public ::testing::Test {
protected:
    // Desktop: Progman 0x1 (top level) with the icon layer 0x2; WorkerW 0x3 (top level) holding
    // the web window 0x100 (the app's thread 7) with the browser's render window 0x101.
    WebplayerMouse() {
        fake->windows[0x1] = {0, "Progman", 50};
        fake->windows[0x2] = {0x1, "SHELLDLL_DefView", 50};
        fake->windows[0x3] = {0, "WorkerW", 50};
        fake->windows[0x100] = {0x3, "TirvaneWallpaper", 7, {0, 0, 1920, 1080}, 0x10};
        // The render window starts at (10, 20) instead of at the screen's origin, so a test can
        // tell window coordinates from screen coordinates.
        fake->windows[0x101] = {0x100, "Chromium", 9, {10, 20, 1930, 1100}, 0x10};
        fake->windows[0x900] = {0, "Terminal", 60};
        tw::set_mouse_system(fake);
    }
    // The target table outlives a single test, so both screens used here are cleared. The wait
    // gives the hook thread time to leave the fake's loop before the fake is withdrawn.
    ~WebplayerMouse() override {
        tw::update_hook_target(0, std::nullopt);
        tw::update_hook_target(1, std::nullopt);
        tw_test::eventually([&] { return !fake->hooked(); }, std::chrono::seconds(3));
        tw::set_mouse_system(nullptr);
    }
    void target_screen0() {
        tw::update_hook_target(0, tw::HookTarget{0x10, 0x3, 0x101, 0});
        // The hook is installed on its own thread, so the test has to wait for it before it
        // injects anything.
        ASSERT_TRUE(tw_test::eventually([&] { return fake->hooked(); }));
    }
    // Initialised before the constructor's body runs, although it is declared below it, so the
    // body can already fill the window tree.
    std::shared_ptr<FakeMouseSystem> fake = std::make_shared<FakeMouseSystem>();
};

TEST_F(WebplayerMouse, TheRenderChildIsPreferredAndTheTargetBuiltFromTheTree) {
    EXPECT_EQ(tw::find_render_child(*fake, 0x100, 7), 0x101u) << "another class of a foreign thread";
    fake->windows[0x102] = {0x100, "Chrome_WidgetWin_1", 9};
    fake->windows[0x103] = {0x100, "Chrome_WidgetWin_1", 9};
    fake->windows[0x104] = {0x100, "own", 7};
    EXPECT_EQ(tw::find_render_child(*fake, 0x100, 7), 0x103u) << "the last Chrome_WidgetWin_1";
    // 0x105 lies below 0x103, so the walk meets it before 0x106, a direct child with a larger id.
    // It also beats the Chrome_WidgetWin_1 windows, whatever their place.
    fake->windows[0x105] = {0x103, "chrome_renderwidgethosthwnd", 9};
    fake->windows[0x106] = {0x100, "Chrome_RenderWidgetHostHWND", 9};
    EXPECT_EQ(tw::find_render_child(*fake, 0x100, 7), 0x105u) << "the first render widget, any case";
    EXPECT_EQ(tw::top_ancestor(*fake, 0x105), 0x3u);
    // A window that is its own parent must not keep the climb going forever.
    fake->windows[0x200] = {0x200, "loop", 1};
    EXPECT_EQ(tw::top_ancestor(*fake, 0x200), 0x200u);
}

TEST_F(WebplayerMouse, TheHookThreadLivesWhileTheTableHasEntries) {
    tw_test::LogCapture logs;
    EXPECT_FALSE(tw::mouse_hook_running());
    target_screen0();
    EXPECT_TRUE(tw::mouse_hook_running());
    EXPECT_TRUE(logs.contains("mouse hook target: screen 0 monitor=0x10 webview_top=0x3 input=0x101"));
    EXPECT_TRUE(tw_test::eventually([&] { return logs.contains("鼠标交互钩子已安装"); }));
    tw::update_hook_target(0, tw::HookTarget{0x10, 0x3, 0x101, 0});
    EXPECT_EQ(tw::hook_targets().size(), 1u) << "the same target changes nothing";
    tw::update_hook_target(0, std::nullopt);
    EXPECT_FALSE(tw::mouse_hook_running());
    EXPECT_TRUE(tw_test::eventually([&] { return !fake->hooked() && logs.contains("鼠标交互钩子已卸载"); }));
    target_screen0();
    // A count of two also proves that setting the same target again did not install a second hook.
    EXPECT_EQ(fake->installs, 2) << "a new thread the next time";
}

TEST_F(WebplayerMouse, AFailedInstallIsReportedAndRetriedAtTheNextChange) {
    tw_test::LogCapture logs;
    fake->fail_install = true;
    tw::update_hook_target(0, tw::HookTarget{0x10, 0x3, 0x101, 0});
    // Checked without waiting: update_hook_target returns only once the outcome of the install is
    // known.
    EXPECT_FALSE(tw::mouse_hook_running());
    EXPECT_TRUE(logs.contains("安装鼠标钩子失败: no input extension"));
    EXPECT_TRUE(logs.contains("鼠标钩子线程启动失败，web 壁纸交互不可用"));
    fake->fail_install = false;
    tw::update_hook_target(1, tw::HookTarget{0x11, 0x3, 0x101, 1});
    EXPECT_TRUE(tw::mouse_hook_running());
}

TEST_F(WebplayerMouse, ClicksOnTheDesktopReachTheRenderWindowRelativeToIt) {
    tw_test::LogCapture logs;
    target_screen0();
    fake->under = 0x2;  // the icon layer, below Progman
    fake->inject(tw::WM_LBUTTONDOWN, 110, 220, 1000);
    fake->inject(tw::WM_LBUTTONUP, 110, 220, 1050);
    // (110, 220) less the render window's origin (10, 20) gives (100, 200). The release is
    // expected to carry MK_LBUTTON as well.
    EXPECT_EQ(fake->take(), (std::vector<Posted>{{0x101, tw::WM_LBUTTONDOWN, tw::MK_LBUTTON, lp(100, 200)},
                                                 {0x101, tw::WM_LBUTTONUP, tw::MK_LBUTTON, lp(100, 200)}}));
    // Holds only if no earlier test in the same process has forwarded an event; the tests above
    // inject none.
    EXPECT_TRUE(logs.contains("web 壁纸鼠标交互已生效（首次转发 msg=0x201）")) << "once per process";
    fake->shift = true;
    fake->inject(tw::WM_MOUSEMOVE, 30, 40, 1100);
    EXPECT_EQ(fake->take(), (std::vector<Posted>{{0x101, tw::WM_MOUSEMOVE, tw::MK_SHIFT, lp(20, 20)}}));
}

TEST_F(WebplayerMouse, TwoPressesCloseInTimeAndPlaceAreADoubleClick) {
    target_screen0();
    fake->under = 0x1;
    fake->inject(tw::WM_LBUTTONDOWN, 500, 500, 5000);
    fake->inject(tw::WM_LBUTTONUP, 500, 500, 5030);
    fake->inject(tw::WM_LBUTTONDOWN, 501, 502, 5100);
    fake->inject(tw::WM_LBUTTONUP, 501, 502, 5130);
    // Only 60 ms after the double click and at the same place, yet expected as a plain press: a
    // double click uses up its pair, so a third press starts a new one.
    fake->inject(tw::WM_LBUTTONDOWN, 501, 502, 5160);
    std::vector<std::uint32_t> got;
    for (auto& p : fake->take()) got.push_back(p.message);
    EXPECT_EQ(got, (std::vector<std::uint32_t>{tw::WM_LBUTTONDOWN, tw::WM_LBUTTONUP, tw::WM_LBUTTONDBLCLK,
                                               tw::WM_LBUTTONUP, tw::WM_LBUTTONDOWN}));
    fake->inject(tw::WM_LBUTTONUP, 501, 502, 5170);
    fake->take();
    struct Case {
        std::uint32_t second;
        int dx;
        std::uint32_t dt;
        std::uint32_t expect;
    } cases[] = {
        {tw::WM_RBUTTONDOWN, 0, 100, tw::WM_RBUTTONDOWN},   // another button
        {tw::WM_LBUTTONDOWN, 3, 100, tw::WM_LBUTTONDOWN},   // too far (more than 4 / 2)
        {tw::WM_LBUTTONDOWN, 0, 501, tw::WM_LBUTTONDOWN},   // too late
        {tw::WM_LBUTTONDOWN, 2, 500, tw::WM_LBUTTONDBLCLK}, // at both limits
        {tw::WM_MBUTTONDOWN, 0, 10, tw::WM_MBUTTONDBLCLK},
    };
    std::uint32_t t = 100000;
    for (auto& c : cases) {
        std::uint32_t first = c.second == tw::WM_MBUTTONDOWN ? tw::WM_MBUTTONDOWN : tw::WM_LBUTTONDOWN;
        fake->inject(first, 300, 300, t);
        // For these buttons the release message is the press message plus one. The time limit runs
        // from press to press, so `dt` counts from the first press at `t`.
        fake->inject(first + 1, 300, 300, t + 1);
        fake->inject(c.second, 300 + c.dx, 300, t + c.dt);
        fake->inject(c.second + 1, 300 + c.dx, 300, t + c.dt + 1);
        auto posted = fake->take();
        ASSERT_EQ(posted.size(), 4u);
        EXPECT_EQ(posted[2].message, c.expect) << c.second << " dx=" << c.dx << " dt=" << c.dt;
        // Far more than the 500 ms limit, so a row's first press cannot pair with the row before.
        t += 10000;
    }
}

TEST_F(WebplayerMouse, WheelTurnsCarryTheDeltaAndTheScreenPoint) {
    target_screen0();
    fake->under = 0x1;
    // A turn of -120 goes into the high 16 bits, which gives 0xFF880000; the low half stays zero
    // because no key or button is held.
    fake->inject(tw::WM_MOUSEWHEEL, 640, 480, 1, static_cast<std::uint32_t>(-120) << 16);
    auto posted = fake->take();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].window, 0x101u);
    EXPECT_EQ(posted[0].wparam, 0xFF880000u);
    // Unlike clicks and moves, the wheel keeps the screen point, with no window origin subtracted.
    EXPECT_EQ(posted[0].lparam, lp(640, 480));
}

TEST_F(WebplayerMouse, OnlyTheDesktopAndTheWallpapersOwnWindowsForward) {
    target_screen0();
    fake->under = 0x900;  // another application
    fake->inject(tw::WM_LBUTTONDOWN, 10, 10, 1);
    fake->inject(tw::WM_LBUTTONUP, 10, 10, 2);
    EXPECT_TRUE(fake->take().empty());
    fake->under = 0x1;
    fake->point_monitor = 0x99;  // a monitor without an interactive wallpaper
    fake->inject(tw::WM_MOUSEMOVE, 10, 10, 3);
    EXPECT_TRUE(fake->take().empty());
    // point_monitor is still 0x99 here, so a window of the wallpaper itself is matched without
    // regard to the monitor under the pointer.
    fake->under = 0x101;  // the wallpaper's own window: it gets the message itself
    fake->inject(tw::WM_MOUSEMOVE, 50, 60, 4);
    EXPECT_EQ(fake->take(), (std::vector<Posted>{{0x101, tw::WM_MOUSEMOVE, 0, lp(40, 40)}}));
    fake->inject(tw::WM_XBUTTONDOWN, 50, 60, 5);
    EXPECT_TRUE(fake->take().empty()) << "extra buttons are never forwarded";
}

TEST_F(WebplayerMouse, APreviewWindowNeverGetsATarget) {
    tw_test::PlayerApp p;
    ASSERT_TRUE(tw::create_player_window(*p.host(), "web-0", "http://127.0.0.1:9/w.html"));
    auto native = *p.app().window("web-0")->native_handle();
    // The app's real window handle is entered into the fake tree below WorkerW, with a child on a
    // foreign thread, so the search finds a complete target first.
    fake->windows[native] = {0x3, "TirvaneWallpaper", 7, {0, 0, 1920, 1080}, 0x10};
    fake->windows[native + 1] = {native, "Chromium", 9};
    auto t = tw::find_hook_target(*p.host(), 0);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, (tw::HookTarget{0x10, 0x3, native + 1, 0}));
    // The tree stays the same; clearing `embed` alone must make the search return nothing.
    p.host()->page("web-0")->embed = false;
    EXPECT_FALSE(tw::find_hook_target(*p.host(), 0));
}

}  // namespace
