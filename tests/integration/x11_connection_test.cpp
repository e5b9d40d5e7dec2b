// The process's one X connection: the window layer, the frames, the tray and the mouse hook
// share it and its one event thread, and a lost X server ends that thread and every wait on
// it without ending the process, crashing or hanging.
#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/webview/x11_frames.hpp"
#include "platform/win/mouse_system.hpp"
#include "platform/win/window_x11.hpp"
#include "platform/win/x11_connection.hpp"
#include "tests/support/app_process.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/webview_harness.hpp"
#include "tests/support/xvfb.hpp"

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xlibint.h>
#undef Status  // Xlib's
#undef Bool

namespace {

// The threads of this process that read X events.
int event_threads() {
    int n = 0;
    for (auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "x11-events") ++n;
    }
    return n;
}

void xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    tw_test::ChildProcess p(argv);
    p.wait(10000);
}

// Runs `f` on a thread of its own; false when it has not returned within `timeout` (the thread
// is then left behind: the test has failed).
bool finishes(std::function<void()> f, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    std::thread([f = std::move(f), done] {
        f();
        done->set_value();
    }).detach();
    return future.wait_for(timeout) == std::future_status::ready;
}

// Everything that talks to X in one process, on one display.
struct Parts {
    std::shared_ptr<win::WindowSystem> ws;
    std::shared_ptr<webview::X11Frames> frames;
    std::shared_ptr<win::MouseSystem> mouse;
    std::thread hook;
    std::atomic<int> hook_events{0};
    std::atomic<bool> hook_ended{false};
    std::uint64_t frame = 0;
    tw_test::WebviewHarness harness;
    std::shared_ptr<webview::TrayIcon> tray;

    explicit Parts(const std::string& display) {
        ws = win::open_x11_window_system(display);
        frames = webview::X11Frames::open();
        mouse = win::make_x11_mouse_system();
        webview::Builder builder;
        auto app = harness.start(builder, webview::Context{}, webview::EngineKind::Test);
        webview::TrayBuilder b;
        b.id = "tray";
        auto built = app.build_tray(b);
        EXPECT_TRUE(built) << built.error().message();
        if (!ws || !frames || !mouse || !built) return;
        tray = *built;
        webview::FrameOptions o;
        o.title = "frame";
        o.wm_class = "TestFrame";
        frame = frames->create(o, {});
        frames->set_visible(frame, true);
        std::promise<base::Status> installed;
        auto ready = installed.get_future();
        hook = std::thread([this, &installed] {
            installed.set_value(mouse->install_hook([this](const win::MouseEvent&) { ++hook_events; }));
            mouse->run_hook_loop();
            hook_ended = true;
        });
        EXPECT_TRUE(ready.get());
    }
    bool ok() const { return ws && frames && mouse && tray; }
    ~Parts() {
        if (mouse) mouse->quit_hook_loop();
        if (hook.joinable()) hook.join();
        harness.app().remove_tray_by_id("tray");
        tray.reset();
        harness.stop();
    }
};

TEST(X11Connection, TheWindowLayerFramesTrayAndHookShareOneConnectionAndOneEventThread) {
    tw_test::Xvfb xvfb{800, 600};
    const int before = event_threads();
    {
        Parts parts(xvfb.display());
        ASSERT_TRUE(parts.ok());

        EXPECT_EQ(win::X11Connection::shared(xvfb.display()), win::X11Connection::shared());
        EXPECT_EQ(event_threads(), before + 1);

        // Each part still gets its own events from the shared thread: the hook its raw clicks,
        // the window layer the frame (a top-level window of this process).
        xdotool({"mousemove", "100", "100", "click", "1"});
        EXPECT_TRUE(tw_test::eventually([&] { return parts.hook_events > 0; }, std::chrono::seconds(20)));
        EXPECT_TRUE(parts.ws->is_window(win::hwnd_from(parts.frame)));
        auto top = parts.ws->top_level_windows();
        EXPECT_NE(std::find(top.begin(), top.end(), win::hwnd_from(parts.frame)), top.end());
    }
    // The connection closes with its last user, and its thread ends.
    EXPECT_TRUE(tw_test::eventually([&] { return event_threads() == before; }, std::chrono::seconds(10)));
}

TEST(X11Connection, ALostServerIsLoggedOnceAndEndsTheThreadsWithoutEndingTheProcess) {
    tw_test::LogCapture log;
    auto xvfb = std::make_unique<tw_test::Xvfb>(800, 600);
    const std::string display = xvfb->display();
    const int before = event_threads();
    auto parts = std::make_unique<Parts>(display);
    ASSERT_TRUE(parts->ok());
    auto conn = win::X11Connection::shared(display);
    ASSERT_TRUE(conn);

    // Another thread keeps using the window layer while the server goes.
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop) (void)parts->ws->window_rect(win::hwnd_from(parts->frame));
    });
    kill(xvfb->pid(), SIGKILL);

    EXPECT_TRUE(tw_test::eventually([&] { return conn->lost(); }, std::chrono::seconds(20)));
    EXPECT_TRUE(tw_test::eventually([&] { return parts->hook_ended.load(); }, std::chrono::seconds(20)))
        << "the hook loop ends with the connection";
    EXPECT_TRUE(tw_test::eventually([&] { return event_threads() == before; }, std::chrono::seconds(20)));
    stop = true;
    EXPECT_TRUE(finishes([&] { busy.join(); })) << "a call on the lost connection hangs";

    // Calls now fail at once, on any thread.
    EXPECT_TRUE(finishes([&] {
        EXPECT_FALSE(parts->ws->is_window(win::hwnd_from(parts->frame)));
        EXPECT_FALSE(parts->ws->send_message(parts->ws->desktop_window(), 0x0400, 0, 0, 5000));
        parts->frames->set_title(parts->frame, "after");
        (void)parts->tray->set_tooltip("after");
        EXPECT_FALSE(parts->mouse->install_hook([](const win::MouseEvent&) {}));
    }));
    // Everything closes.
    EXPECT_TRUE(finishes([&] {
        parts.reset();
        conn.reset();
    }));

    auto lines = log.messages();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& m) {
                                return m == "the X server connection " + display + " was lost";
                            }),
              1);

    // A new server gets a fresh connection.
    xvfb.reset();
    tw_test::Xvfb next{640, 480};
    auto fresh = win::X11Connection::shared(next.display());
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh->lost());
    auto ws = win::open_x11_window_system(next.display());
    ASSERT_TRUE(ws);
    EXPECT_TRUE(ws->is_window(ws->desktop_window()));
}

// A request asked under the lock leaves when the lock is let go, from any thread: left in
// Xlib's buffer it would wait for the next writer, on a quiet connection the event thread's
// idle wake-up a second later (a web view resized in its frame kept its old size that long).
TEST(X11Connection, WhatIsAskedUnderTheLockIsSentWhenItIsLetGo) {
    tw_test::Xvfb xvfb{640, 480};
    auto conn = win::X11Connection::shared(xvfb.display());
    ASSERT_TRUE(conn);
    Display* dpy = conn->display();
    ::Window w = 0;
    {
        auto lock = conn->lock();
        w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 10, 10, 0, 0, 0);
    }
    const auto sent = [&] {
        auto lock = conn->lock();
        return dpy->bufptr == dpy->buffer;
    };
    EXPECT_TRUE(sent());
    const auto ask = [&](int n) {
        auto outer = conn->lock();
        {
            auto inner = conn->lock();
            XResizeWindow(dpy, w, static_cast<unsigned>(20 + n), 20);
        }
        EXPECT_FALSE(dpy->bufptr == dpy->buffer) << "an inner lock's release leaves the request to the outer one";
    };
    ask(1);
    EXPECT_TRUE(sent());
    std::thread other([&] { ask(2); });
    other.join();
    EXPECT_TRUE(sent());

    // What the server holds: the last size asked.
    Display* peer = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(peer, nullptr);
    XWindowAttributes a{};
    ASSERT_TRUE(XGetWindowAttributes(peer, w, &a));
    EXPECT_EQ(a.width, 22);
    XCloseDisplay(peer);
    auto lock = conn->lock();
    XDestroyWindow(dpy, w);
}

}  // namespace

namespace {

// A move asked right after a resize keeps the new size, and a resize keeps the new place: each
// sends only what it changes, not the frame's kept geometry, which the server's notices reach
// only later.
TEST(X11Frames, AMoveRightAfterAResizeKeepsTheNewSize) {
    tw_test::Xvfb xvfb{1600, 1200};
    Parts parts(xvfb.display());
    ASSERT_TRUE(parts.ok());
    Display* dpy = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(dpy, nullptr);
    const auto geometry = [&] {
        ::Window root;
        int x = 0, y = 0;
        unsigned w = 0, h = 0, border = 0, depth = 0;
        XGetGeometry(dpy, static_cast<::Window>(parts.frame), &root, &x, &y, &w, &h, &border, &depth);
        return std::array<int, 4>{x, y, static_cast<int>(w), static_cast<int>(h)};
    };
    for (int round = 0; round < 20; ++round) {
        const double w = 400 + 37 * round, h = 300 + 23 * round, x = 10 + 11 * round, y = 20 + 7 * round;
        parts.frames->move_resize(parts.frame, std::nullopt, webview::Size{w, h});
        parts.frames->move_resize(parts.frame, webview::Position{x, y}, std::nullopt);
        const std::array<int, 4> want{static_cast<int>(x), static_cast<int>(y), static_cast<int>(w), static_cast<int>(h)};
        EXPECT_TRUE(tw_test::eventually([&] { return geometry() == want; }, std::chrono::seconds(10)))
            << "round " << round << ": " << geometry()[0] << "," << geometry()[1] << " " << geometry()[2] << "x"
            << geometry()[3];
    }
    XCloseDisplay(dpy);
}

// A frame that stays on top (the splash) is never covered by another top-level frame: not when
// that one is shown, focused or brought back from minimized, whatever the order they were made in.
TEST(X11Frames, AFrameThatStaysOnTopIsNeverCoveredByAnotherOne) {
    tw_test::Xvfb xvfb{1024, 768};
    auto frames = webview::X11Frames::open();
    ASSERT_TRUE(frames);
    Display* dpy = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(dpy, nullptr);
    // Bottom-to-top order of the given windows among the root's children.
    const auto stacking = [&](std::vector<std::uint64_t> of) {
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned n = 0;
        std::vector<std::uint64_t> order;
        if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n))
            for (unsigned k = 0; k < n; ++k)
                if (std::find(of.begin(), of.end(), children[k]) != of.end()) order.push_back(children[k]);
        if (children) XFree(children);
        return order;
    };
    webview::FrameOptions top;
    top.title = "splash";
    top.always_on_top = true;
    const auto splash = frames->create(top, {});
    frames->set_visible(splash, true);
    webview::FrameOptions plain;
    plain.title = "main";
    const auto main = frames->create(plain, {});  // made after: above the splash until placed
    const auto viewable = [&](bool yes) {
        return tw_test::eventually([&] {
            XWindowAttributes a{};
            return XGetWindowAttributes(dpy, static_cast<::Window>(main), &a) && (a.map_state == IsViewable) == yes;
        }, std::chrono::seconds(10));
    };
    const auto focused = [&] {
        return tw_test::eventually([&] {
            ::Window w = 0;
            int revert = 0;
            XGetInputFocus(dpy, &w, &revert);
            return w == static_cast<::Window>(main);
        }, std::chrono::seconds(10));
    };
    // The frames' own connection places a window before it maps or focuses it: once that is seen
    // here, the order is read, with no wait for it to settle.
    const std::vector<std::uint64_t> want{main, splash};
    frames->set_visible(main, true);
    ASSERT_TRUE(viewable(true));
    EXPECT_EQ(stacking({main, splash}), want) << "shown";
    frames->focus(main);
    ASSERT_TRUE(focused());
    EXPECT_EQ(stacking({main, splash}), want) << "focused";
    frames->set_minimized(main, true);
    ASSERT_TRUE(viewable(false));
    frames->set_minimized(main, false);
    ASSERT_TRUE(viewable(true));
    EXPECT_EQ(stacking({main, splash}), want) << "back from minimized";
    // Once the splash is hidden, the window is raised as usual.
    frames->set_visible(splash, false);
    frames->focus(main);
    EXPECT_TRUE(tw_test::eventually([&] { return stacking({main, splash}) == std::vector<std::uint64_t>{splash, main}; },
                                    std::chrono::seconds(10)));
    XCloseDisplay(dpy);
}

// A process that ends with exit() while its event thread still works through queued events
// ends cleanly (Xlib's destructor frees its locks; the event thread must be out of Xlib by then).
TEST(X11ConnectionExit, AProcessEndingWhileItsEventThreadWorksEndsCleanly) {
    tw_test::Xvfb x(640, 480);
    const auto probe = std::filesystem::path(TW_BUILD_DIR) / "tests/programs/x11_exit_probe";
    int clean = 0;
    std::string failures;
    for (int i = 0; i < 40; ++i) {
        tw_test::ChildProcess p({probe.string(), std::to_string(20 + i % 5 * 10)});
        const int status = p.wait(20000);
        if (status == 0) ++clean;
        else failures += " " + std::to_string(status);
    }
    EXPECT_EQ(clean, 40) << "exit statuses of the others:" << failures;
}

}  // namespace

namespace {

// The frames of a private X server, and a connection of the test's own to it.
struct FramesOnXvfb : ::testing::Test {
    tw_test::Xvfb xvfb{1024, 768};
    std::shared_ptr<webview::X11Frames> frames = webview::X11Frames::open();
    Display* dpy = XOpenDisplay(xvfb.display().c_str());
    void SetUp() override {
        ASSERT_TRUE(frames);
        ASSERT_NE(dpy, nullptr);
    }
    void TearDown() override {
        if (dpy) XCloseDisplay(dpy);
    }
};

// The browser's window is found by the token in its class name once it is shown (an app window
// is named after its first address), or by its title; never a window of another process, never
// one without the token, and never one by its class name before the browser has mapped it.
TEST_F(FramesOnXvfb, FindsTheBrowsersWindowByTheTokenInItsClassNameOrItsTitle) {
    const Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);
    const auto window = [&](long pid, const char* res_name, const char* title, bool shown = true) {
        ::Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 50, 50, 0, 0, 0);
        XChangeProperty(dpy, w, pid_atom, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
        const std::string cls = std::string(res_name) + '\0' + "Chromium" + '\0';
        XChangeProperty(dpy, w, XA_WM_CLASS, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(cls.data()), static_cast<int>(cls.size()));
        if (title) XStoreName(dpy, w, title);
        if (shown) XMapWindow(dpy, w);
        return static_cast<std::uint64_t>(w);
    };
    const std::string by_class = "1f2e3d4c5b6a79881f2e3d4c5b6a7988", by_title = "aa00aa00aa00aa00aa00aa00aa00aa00";
    const auto unnamed = window(4242, ("tw-boot.localhost__" + by_class).c_str(), nullptr);
    const auto titled = window(4242, "tw-boot.localhost", by_title.c_str());
    (void)window(5151, "tw-boot.localhost__feedfeedfeedfeedfeedfeedfeedfeed", nullptr);
    const std::string unmapped = "0123456789abcdef0123456789abcdef";
    const auto later = window(4242, ("tw-boot.localhost__" + unmapped).c_str(), nullptr, false);
    XSync(dpy, False);
    EXPECT_EQ(frames->find_window(4242, unmapped), std::nullopt) << "a window the browser has not mapped yet";
    XMapWindow(dpy, static_cast<::Window>(later));
    XSync(dpy, False);
    EXPECT_EQ(frames->find_window(4242, unmapped), later);
    EXPECT_EQ(frames->find_window(4242, by_class), unnamed);
    EXPECT_EQ(frames->find_window(4242, by_title), titled);
    EXPECT_EQ(frames->find_window(4242, "feedfeedfeedfeedfeedfeedfeedfeed"), std::nullopt) << "another process's window";
    EXPECT_EQ(frames->find_window(4242, ""), std::nullopt);
}

// A browser window taken into a frame fills it and stays beneath the curtain, whatever the browser
// does with it afterwards: raising it, or placing and sizing it as a window of its own.
TEST_F(FramesOnXvfb, ATakenInWindowStaysBeneathTheCurtainAndFillsItsFrame) {
    webview::FrameOptions o;
    o.width = 500;
    o.height = 300;
    o.background = webview::Rgba{0x18, 0x18, 0x1b, 255};
    const auto frame = frames->create(o, {});
    frames->set_visible(frame, true);
    ::Window client = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 800, 600, 0, 0, 0xffffff);
    XMapWindow(dpy, client);
    XSync(dpy, False);
    frames->adopt(frame, client);
    const auto geometry = [&] {
        ::Window root;
        int x = 0, y = 0;
        unsigned w = 0, h = 0, border = 0, depth = 0;
        XGetGeometry(dpy, client, &root, &x, &y, &w, &h, &border, &depth);
        return std::array<int, 4>{x, y, static_cast<int>(w), static_cast<int>(h)};
    };
    const std::array<int, 4> fills{0, 0, 500, 300};
    EXPECT_TRUE(tw_test::eventually([&] { return geometry() == fills; }, std::chrono::seconds(10)));
    // What the X server shows in the frame's middle: the curtain's colour, not the client's white.
    tw_test::RootGrabber grabber(xvfb.display());
    const auto [fx, fy] = frames->position(frame);
    const auto middle = [&] {
        auto shot = grabber.grab(fx + 250, fy + 150, 1, 1);
        return shot ? static_cast<unsigned long>(shot.at(0, 0)) : 0ul;
    };
    XRaiseWindow(dpy, client);
    XSync(dpy, False);
    EXPECT_EQ(middle(), 0x18181bul) << "a raised client covered the curtain";
    XMoveResizeWindow(dpy, client, -10000, -10000, 800, 600);
    XSync(dpy, False);
    EXPECT_TRUE(tw_test::eventually([&] { return geometry() == fills; }, std::chrono::seconds(10)))
        << geometry()[0] << "," << geometry()[1] << " " << geometry()[2] << "x" << geometry()[3];
    frames->lift_curtain(frame);
    // The client draws (as the browser does once its page has painted) and shows.
    GC gc = XCreateGC(dpy, client, 0, nullptr);
    XSetForeground(dpy, gc, 0xffffff);
    EXPECT_TRUE(tw_test::eventually([&] {
        XFillRectangle(dpy, client, gc, 0, 0, 500, 300);
        XSync(dpy, False);
        return middle() == 0xfffffful;
    }, std::chrono::seconds(10))) << "the client shows once the curtain is gone";
    XFreeGC(dpy, gc);
    frames->destroy(frame);
}

// The page the browser drew beneath the curtain is there the moment the curtain goes: the X
// server kept it, and the browser is not asked to draw it again (a frame or two later).
TEST_F(FramesOnXvfb, WhatTheClientDrewBeneathTheCurtainShowsWhenItGoesWithoutARedraw) {
    webview::FrameOptions o;
    o.width = 400;
    o.height = 260;
    o.background = webview::Rgba{0x18, 0x18, 0x1b, 255};
    const auto frame = frames->create(o, {});
    frames->set_visible(frame, true);
    ::Window client = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 400, 260, 0, 0, 0x18181b);
    XSelectInput(dpy, client, ExposureMask);
    XMapWindow(dpy, client);
    XSync(dpy, False);
    frames->adopt(frame, client);
    tw_test::RootGrabber grabber(xvfb.display());
    const auto [fx, fy] = frames->position(frame);
    const auto middle = [&] {
        auto shot = grabber.grab(fx + 200, fy + 130, 1, 1);
        return shot ? static_cast<unsigned long>(shot.at(0, 0)) : 0ul;
    };
    GC gc = XCreateGC(dpy, client, 0, nullptr);
    XSetForeground(dpy, gc, 0x3a7bd5);
    XFillRectangle(dpy, client, gc, 0, 0, 400, 260);
    XSync(dpy, False);
    EXPECT_EQ(middle(), 0x18181bul) << "the curtain hides the drawing";
    XEvent e;
    while (XCheckWindowEvent(dpy, client, ExposureMask, &e)) {
    }
    frames->lift_curtain(frame);
    EXPECT_TRUE(tw_test::eventually([&] { return middle() == 0x3a7bd5ul; }, std::chrono::seconds(10)))
        << "the kept drawing shows without the client drawing again";
    XSync(dpy, False);
    EXPECT_FALSE(XCheckWindowEvent(dpy, client, ExposureMask, &e)) << "the client was asked to draw it again";
    // Later drawings go straight to the screen as before.
    XSetForeground(dpy, gc, 0x00ff00);
    XFillRectangle(dpy, client, gc, 0, 0, 400, 260);
    XSync(dpy, False);
    EXPECT_TRUE(tw_test::eventually([&] { return middle() == 0x00ff00ul; }, std::chrono::seconds(10)));
    XFreeGC(dpy, gc);
    frames->destroy(frame);
}

}  // namespace
