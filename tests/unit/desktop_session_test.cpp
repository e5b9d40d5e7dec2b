// Which sessions can have a wallpaper behind their desktop: X11 ones, not Wayland ones.
#include <cstdlib>
#include <optional>
#include <string>

#include <fstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/system/workerw.hpp"
#include "platform/win/window_x11.hpp"
#include "tests/support/xvfb.hpp"
#include "tests/unit/commands_fixture.hpp"

// Last: Xlib's macros would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// Sets (or, with none, removes) an environment variable for one scope.
class SessionVariable {
public:
    SessionVariable(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value->c_str(), 1);
        else unsetenv(name);
    }
    ~SessionVariable() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

struct SessionCase {
    std::optional<std::string> display, wayland, type;
    bool placeable;
};

TEST(DesktopSession, OnlyX11SessionsTakeAWallpaperBehindTheDesktop) {
    const SessionCase cases[] = {
        {":0", std::nullopt, "x11", true},
        {":0", std::nullopt, std::nullopt, true},
        {":0", "", "tty", true},                     // an empty WAYLAND_DISPLAY names no compositor
        {std::nullopt, "wayland-0", std::nullopt, true},  // no X display: nothing to place anyway
        {":0", "wayland-0", std::nullopt, false},    // Xwayland beside a compositor
        {":0", std::nullopt, "wayland", false},
    };
    for (const auto& c : cases) {
        SessionVariable d("DISPLAY", c.display), w("WAYLAND_DISPLAY", c.wayland), t("XDG_SESSION_TYPE", c.type);
        auto reason = wallpaper_core::system::workerw::desktop_unavailable();
        EXPECT_EQ(!reason.has_value(), c.placeable)
            << c.display.value_or("-") << " " << c.wayland.value_or("-") << " " << c.type.value_or("-");
        if (reason) {
            EXPECT_EQ(*reason, wallpaper_core::system::workerw::kWaylandDesktop);
        }
    }
}

// A top-level window as desktop programs and the desktop host make theirs: a class (none when
// empty), the EWMH desktop type or none, this process's pid, mapped or not.
::Window session_window(Display* d, const char* cls, bool desktop_type, bool mapped) {
    ::Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 64, 64, 0, 0, 0);
    if (*cls) {
        XClassHint hint{const_cast<char*>(cls), const_cast<char*>(cls)};
        XSetClassHint(d, w, &hint);
    }
    if (desktop_type) {
        Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
        XChangeProperty(d, w, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&type), 1);
    }
    long pid = getpid();
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    if (mapped) XMapWindow(d, w);
    XSync(d, False);
    return w;
}

TEST(DesktopSession, TheAnswerNamesAnotherProgramsDesktopWindowAndAWaylandSession) {
    tw_test::Xvfb xvfb(640, 480);
    auto ws = win::open_x11_window_system(xvfb.display());
    ASSERT_TRUE(ws);
    win::ScopedWindowSystem use(ws);
    Display* d = XOpenDisplay(xvfb.display().c_str());
    ASSERT_TRUE(d);
    SessionVariable w("WAYLAND_DISPLAY", std::nullopt), t("XDG_SESSION_TYPE", "x11");
    commands_test::CommandApp app;
    app.start();
    auto answer = [&] {
        auto r = app.call("get_desktop_session");
        EXPECT_TRUE(r.ok) << boost::json::serialize(r.value);
        return r.value;
    };
    auto expect = [](bool wayland, bool other, const std::string& program) {
        return commands_test::Json(
            boost::json::object{{"wayland", wayland}, {"otherDesktop", other}, {"otherDesktopProgram", program}});
    };
    // The desktop host's own desktop window, an application and a desktop window not shown.
    session_window(d, "Progman", true, true);
    session_window(d, "XTerm", false, true);
    session_window(d, "Caja", true, false);
    EXPECT_EQ(answer(), expect(false, false, ""));

    ::Window xfdesktop = session_window(d, "Xfdesktop", true, true);
    EXPECT_EQ(answer(), expect(false, true, "xfdesktop"));
    XDestroyWindow(d, xfdesktop);
    XSync(d, False);

    // No class: the program is the one its pid names.
    std::string comm;
    std::getline(std::ifstream("/proc/self/comm"), comm);
    session_window(d, "", true, true);
    EXPECT_EQ(answer(), expect(false, true, comm));

    SessionVariable wayland("XDG_SESSION_TYPE", "wayland");
    EXPECT_EQ(answer().as_object().at("wayland"), commands_test::Json(true));
    XCloseDisplay(d);
}

}  // namespace
