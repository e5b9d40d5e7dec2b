// Work areas and covered screens on an X desktop with panels: a panel's strut takes its edge
// off the monitor it lies on only, and only application windows on the current workspace
// cover a screen (docks, desktops, menus and windows of another workspace never do).
#include <gtest/gtest.h>

#include "core/system/screens.hpp"
#include "tests/support/desktop_fixture.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

// A mapped top-level window of its own connection, with an EWMH type and extra CARDINAL props.
class AreaWindow {
public:
    AreaWindow(Display* dpy, int x, int y, int w, int h, const char* type) : dpy_(dpy) {
        XSetWindowAttributes a{};
        a.override_redirect = False;
        win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect, &a);
        if (type) {
            Atom t = XInternAtom(dpy_, type, False);
            XChangeProperty(dpy_, win_, XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&t), 1);
        }
    }
    ~AreaWindow() {
        XDestroyWindow(dpy_, win_);
        XSync(dpy_, False);
    }
    void cardinals(const char* prop, std::vector<long> v) {
        XChangeProperty(dpy_, win_, XInternAtom(dpy_, prop, False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(v.data()), static_cast<int>(v.size()));
    }
    void show() {
        XMapWindow(dpy_, win_);
        XSync(dpy_, False);
    }

private:
    Display* dpy_;
    Window win_;
};

TEST(DesktopAreas, StrutsShrinkTheirMonitorAndOnlyApplicationWindowsCover) {
    tw_test::DesktopFixture desk({.tray = false});
    Display* dpy = XOpenDisplay(desk.display().c_str());
    ASSERT_NE(dpy, nullptr);
    long current = 0;
    XChangeProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_NET_CURRENT_DESKTOP", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&current), 1);
    {
        // A 30-pixel top panel on the right monitor, and a 50-pixel left dock on the left one.
        AreaWindow top(dpy, 1920, 0, 1920, 30, "_NET_WM_WINDOW_TYPE_DOCK");
        top.cardinals("_NET_WM_STRUT_PARTIAL", {0, 0, 30, 0, 0, 0, 0, 0, 1920, 3839, 0, 0});
        top.show();
        AreaWindow left(dpy, 0, 0, 50, 1080, "_NET_WM_WINDOW_TYPE_DOCK");
        left.cardinals("_NET_WM_STRUT", {50, 0, 0, 0});
        left.show();
        // Not application windows: a desktop over the left monitor, a menu; and a normal window
        // on another workspace. The one application window hides half the right monitor.
        AreaWindow desktop(dpy, 0, 0, 1920, 1080, "_NET_WM_WINDOW_TYPE_DESKTOP");
        desktop.show();
        AreaWindow menu(dpy, 1920, 0, 1920, 1080, "_NET_WM_WINDOW_TYPE_POPUP_MENU");
        menu.show();
        AreaWindow elsewhere(dpy, 0, 0, 1920, 1080, "_NET_WM_WINDOW_TYPE_NORMAL");
        elsewhere.cardinals("_NET_WM_DESKTOP", {1});
        elsewhere.show();
        AreaWindow app(dpy, 1920, 0, 960, 1080, nullptr);
        app.show();

        auto screens = wallpaper_core::system::list_screens();
        ASSERT_EQ(screens.size(), 2u);
        EXPECT_EQ(screens[0].working_area, "50, 0, 1870, 1080");
        EXPECT_EQ(screens[1].working_area, "1920, 30, 1920, 1050");
        auto coverage = wallpaper_core::system::detect_covered_screens({});
        ASSERT_EQ(coverage.size(), 2u);
        EXPECT_EQ(coverage[0].percent, 0u);
        EXPECT_EQ(coverage[1].percent, 50u);
        EXPECT_FALSE(coverage[1].covered);
    }
    XCloseDisplay(dpy);
}

}  // namespace
