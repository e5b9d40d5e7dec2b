// The program's windows under real window managers (openbox, xfwm4) on a private Xvfb: one
// running app per manager shares the checks that a person would make with the pointer and the
// keyboard (xdotool's real input): the page shows, a title-bar drag, a click and an Alt+drag
// move and raise the window, keys reach the page after alt-tab, the icon is set, a web view and a
// window taken into the desktop stay there, and the browser writes nothing into the person's
// own Chromium folders, and keeps to X11 in a Wayland session.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "app/schemes/builtin_assets.hpp"
#include "platform/win/window.hpp"
#include "platform/win/window_x11.hpp"
#include "tests/support/app_process.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/webview_harness.hpp"
#include "tests/support/xvfb.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef None
#undef Bool
#undef Status

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using webview::Json;

constexpr std::uint32_t kWmPageBlue = 0x0080FF;
constexpr std::uint32_t kWmWallpaperGreen = 0x00C800;
constexpr int kWmBarHeight = 40;

// The X server as the test sees it, on a connection of its own.
class WmView {
public:
    explicit WmView(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
    ~WmView() {
        if (d_) XCloseDisplay(d_);
    }
    WmView(const WmView&) = delete;
    WmView& operator=(const WmView&) = delete;
    Display* d() const { return d_; }
    ::Window root() const { return DefaultRootWindow(d_); }
    Atom atom(const char* name) const { return XInternAtom(d_, name, False); }

    std::vector<unsigned long> cardinals(::Window w, const char* name, Atom type, long length = 1 << 16) const {
        Atom t = 0;
        int f = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<unsigned long> out;
        if (XGetWindowProperty(d_, w, atom(name), 0, length, False, type, &t, &f, &n, &after, &data) == Success &&
            data && f == 32)
            out.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + n);
        if (data) XFree(data);
        return out;
    }
    bool has_wm() const { return !cardinals(root(), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty(); }
    ::Window parent(::Window w) const {
        ::Window r = 0, p = 0, *kids = nullptr;
        unsigned n = 0;
        if (!XQueryTree(d_, w, &r, &p, &kids, &n)) return 0;
        if (kids) XFree(kids);
        return p;
    }
    // Bottom first, as the manager keeps them.
    std::vector<unsigned long> stacking() const {
        return cardinals(root(), "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
    }
    bool above(::Window upper, ::Window lower) const {
        auto s = stacking();
        auto u = std::find(s.begin(), s.end(), upper), l = std::find(s.begin(), s.end(), lower);
        return u != s.end() && l != s.end() && u > l;
    }
    ::Window client_of_class(const std::string& cls) const {
        for (auto w : cardinals(root(), "_NET_CLIENT_LIST", XA_WINDOW)) {
            XClassHint h{};
            if (!XGetClassHint(d_, w, &h)) continue;
            const bool match = h.res_class && cls == h.res_class;
            if (h.res_name) XFree(h.res_name);
            if (h.res_class) XFree(h.res_class);
            if (match) return w;
        }
        return 0;
    }
    long wm_state(::Window w) const {
        auto s = cardinals(w, "WM_STATE", atom("WM_STATE"));
        return s.empty() ? -1 : static_cast<long>(s[0]);
    }
    // Returns once the manager has handled every request made before: it answers a frame-extents
    // request for a fresh window with that window's _NET_FRAME_EXTENTS.
    bool barrier() const {
        ::Window probe = XCreateSimpleWindow(d_, root(), 0, 0, 10, 10, 0, 0, 0);
        XSelectInput(d_, probe, PropertyChangeMask);
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = probe;
        e.xclient.message_type = atom("_NET_REQUEST_FRAME_EXTENTS");
        e.xclient.format = 32;
        XSendEvent(d_, root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
        XSync(d_, False);
        const bool answered = tw_test::wait_for([&] {
            return !cardinals(probe, "_NET_FRAME_EXTENTS", XA_CARDINAL).empty();
        }, 10000);
        XDestroyWindow(d_, probe);
        XSync(d_, False);
        return answered;
    }

private:
    Display* d_;
};

bool wm_xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return tw_test::ChildProcess(argv).wait(20000) == 0;
}

std::vector<std::string> wm_command(const std::string& wm) {
    if (wm == "openbox") return {"openbox", "--sm-disable"};
    return {"xfwm4", "--compositor=off", "--sm-client-disable"};
}

class FramesUnderWm : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        ASSERT_TRUE(view.d());
        // A session bus of the test's own (xfwm4 reads its settings over it), never one started
        // on demand, whose daemons would outlive the test; no accessibility bridge on it.
        const fs::path socket = home.root() / "session-bus";
        bus = tw_test::ChildProcess({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + socket.string()});
        ASSERT_TRUE(tw_test::wait_for([&] { return fs::exists(socket); }, 20000)) << "no session bus";
        keep_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket.string());
        keep_env("NO_AT_BRIDGE", "1");
        wm = tw_test::ChildProcess(wm_command(GetParam()));
        ASSERT_TRUE(tw_test::wait_for([&] { return view.has_wm(); }, 30000)) << GetParam() << " did not start";
        builder.register_uri_scheme("skin", [](const webview::AppHandle&, const webview::Request& r, webview::Responder out) {
            const bool wallpaper = r.url.find("wallpaper.html") != std::string::npos;
            out.respond({200, {{"Content-Type", "text/html"}},
                         wallpaper ? "<!doctype html><body style='margin:0;background:rgb(0,200,0)'></body>"
                                   : fmt::format(
                                         "<!doctype html><body style='margin:0;background:rgb(0,128,255)'>"
                                         "<div id=bar style='height:{}px;background:rgb(255,128,0)'></div><script>"
                                         "window.keys='';window.drags=0;"
                                         "addEventListener('keydown',e=>{{window.keys+=e.key}});"
                                         "bar.addEventListener('mousedown',e=>{{if(e.button===0)"
                                         "window.__TW__.window.startDragging().then(()=>{{window.drags++}})}});"
                                         "</script></body>",
                                         kWmBarHeight),
                         nullptr});
        });
        // A Wayland session whose compositor never answers: a browser that took it for its
        // display would wait on it for ever; it must keep to X11.
        wayland = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string wayland_path = (home.runtime_dir() / "wayland-tw").string();
        ASSERT_LT(wayland_path.size(), sizeof addr.sun_path);
        std::memcpy(addr.sun_path, wayland_path.c_str(), wayland_path.size() + 1);
        ASSERT_EQ(::bind(wayland, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(wayland, 16), 0);
        keep_env("WAYLAND_DISPLAY", "wayland-tw");
        keep_env("XDG_SESSION_TYPE", "wayland");
    }
    void TearDown() override {
        harness.stop();
        // What the bus started for the manager (its settings daemon) ends with it.
        tw_test::Reaper started_by_bus;
        if (bus.running()) started_by_bus.pids = tw_test::children_of(bus.pid());
        xterm.stop();
        wm.stop();
        bus.stop();
        if (wayland >= 0) ::close(wayland);
        for (const auto& [name, value] : saved_env)
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
    }
    // Sets `name` for the test's run, put back as it was afterwards.
    void keep_env(const std::string& name, const std::string& value) {
        const char* old = std::getenv(name.c_str());
        saved_env.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        setenv(name.c_str(), value.c_str(), 1);
    }
    webview::Context context() {
        webview::Context c;
        c.product_name = "TestApp";
        c.identifier = "test.frames";
        c.icon_png = std::string(tirvane_wallpaper_lib::builtin_file("/icons/128x128.png"));
        auto permissions = webview::core_default_permissions();
        permissions.insert(webview::permission::window("start_dragging"));
        c.capabilities = {webview::Capability{"local", {"*"}, {"skin"}, {}, {}, permissions}};
        return c;
    }
    // Where the window lies on the root.
    tw_test::WindowBox box(::Window w) { return tw_test::window_on_root(xvfb.display(), w); }
    // Drags with button 1 from (x, y) by (dx, dy) in steps, `ready` holding once the press was
    // taken, and lets go once `moved` holds (or its deadline passed).
    template <class Ready, class Moved>
    bool drag(int x, int y, int dx, int dy, Ready ready, Moved moved) {
        if (!wm_xdotool({"mousemove", std::to_string(x), std::to_string(y), "mousedown", "1"})) return false;
        bool ok = tw_test::wait_for(ready, 20000);
        for (int k = 1; k <= 8 && ok; ++k)
            ok = wm_xdotool({"mousemove", std::to_string(x + dx * k / 8), std::to_string(y + dy * k / 8)});
        ok = ok && tw_test::wait_for(moved, 20000);
        return wm_xdotool({"mouseup", "1"}) && ok;
    }

    tw_test::TempHome home;
    tw_test::Xvfb xvfb{1280, 800};
    WmView view{xvfb.display()};
    tw_test::ChildProcess bus;
    tw_test::ChildProcess wm;
    tw_test::ChildProcess xterm;
    tw_test::TempDir shots{"tw-frames-wm"};
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env;
    int wayland = -1;  // the silent compositor's socket
    webview::Builder builder;
    tw_test::WebviewHarness harness;
};

TEST_P(FramesUnderWm, WindowsShowMoveRaiseTakeKeysAndStayInTheDesktop) {
    const std::string wm_name = GetParam();
    auto app = harness.start(builder, context());
    webview::WindowBuilder b("main", "http://skin.localhost/main.html");
    b.title = "Frames";
    b.size = {480, 320};
    b.position = webview::Position{300, 200};
    b.decorations = false;
    b.visible = false;
    auto built = app.build_window(b);
    ASSERT_TRUE(built) << built.error().message();
    webview::Window w = *built;
    ASSERT_TRUE(tw_test::eventually([&] { return w.native_handle().has_value(); }));
    const ::Window frame = static_cast<::Window>(*w.native_handle());
    ASSERT_TRUE(tw_test::eventually([&] { return tw_test::evaluate(w, "document.readyState") == Json("complete"); }));
    ASSERT_TRUE(w.show());

    // The page shows in its frame, which the manager holds.
    tw_test::RootGrabber grab(xvfb.display());
    ASSERT_TRUE(tw_test::eventually([&] {
        auto at = box(frame);
        return at.width == 480 && grab.pixel(at.x + 240, at.y + 200) == kWmPageBlue;
    })) << wm_name << ": the main window does not show its page";
    EXPECT_EQ(view.wm_state(frame), 1) << "the frame is a managed window (NormalState)";
    ASSERT_TRUE(xvfb.screenshot((shots / "page.png").string()));
    tw_test::keep_screenshot(shots / "page.png", "frames-" + wm_name + "-page.png");

    // The program's icon for taskbars.
    auto icon = view.cardinals(frame, "_NET_WM_ICON", XA_CARDINAL);
    ASSERT_EQ(icon.size(), 2u + 128u * 128u);
    EXPECT_EQ(icon[0], 128u);
    EXPECT_EQ(icon[1], 128u);

    // A title-bar drag moves it.
    auto start = box(frame);
    ASSERT_TRUE(drag(start.x + 240, start.y + kWmBarHeight / 2, 120, 80,
                     [&] { return tw_test::evaluate(w, "window.drags") == Json(1); },
                     [&] { auto now = box(frame); return now.x == start.x + 120 && now.y == start.y + 80; }))
        << wm_name << ": the title-bar drag left the window at " << box(frame).x << "," << box(frame).y << " from "
        << start.x << "," << start.y;

    // An xterm opened over it; a click on the window raises it again.
    const auto moved = box(frame);
    xterm = tw_test::ChildProcess({"xterm", "-class", "WmTerm", "-geometry", fmt::format("60x20+{}+{}", moved.x - 100, moved.y + 60)});
    ::Window term = 0;
    ASSERT_TRUE(tw_test::wait_for([&] { return (term = view.client_of_class("WmTerm")) != 0 && view.above(term, frame); }, 30000))
        << "the xterm never came over the window";
    ASSERT_TRUE(wm_xdotool({"mousemove", std::to_string(moved.x + 440), std::to_string(moved.y + 280), "click", "1"}));
    ASSERT_TRUE(tw_test::wait_for([&] { return view.above(frame, term); }, 20000)) << wm_name << ": a click does not raise the window";
    EXPECT_TRUE(tw_test::wait_for([&] { return grab.pixel(moved.x + 10, moved.y + 200) == kWmPageBlue; }, 20000))
        << "the raised page shows where the xterm was";

    // Alt+drag, the manager's own move, works on the page.
    ASSERT_TRUE(wm_xdotool({"keydown", "alt"}));
    const bool alt_moved = drag(moved.x + 300, moved.y + 200, 60, 40, [] { return true; }, [&] {
        auto now = box(frame);
        return now.x == moved.x + 60 && now.y == moved.y + 40;
    });
    ASSERT_TRUE(wm_xdotool({"keyup", "alt"}));
    EXPECT_TRUE(alt_moved) << wm_name << ": Alt+drag left the window at " << box(frame).x << "," << box(frame).y;

    // Keys reach the page after alt-tab from the xterm.
    const auto term_at = box(term);
    ASSERT_TRUE(wm_xdotool({"mousemove", std::to_string(term_at.x + 20), std::to_string(term_at.y + 20), "click", "1"}));
    ASSERT_TRUE(tw_test::wait_for([&] {
        auto active = view.cardinals(view.root(), "_NET_ACTIVE_WINDOW", XA_WINDOW);
        return !active.empty() && active[0] == term;
    }, 20000));
    ASSERT_TRUE(wm_xdotool({"key", "alt+Tab"}));
    ASSERT_TRUE(tw_test::wait_for([&] {
        auto active = view.cardinals(view.root(), "_NET_ACTIVE_WINDOW", XA_WINDOW);
        return !active.empty() && active[0] == frame;
    }, 20000)) << wm_name << ": alt-tab did not activate the window";
    ASSERT_TRUE(wm_xdotool({"type", "abc"}));
    // (Chromium may also report the Alt of the alt-tab as the window gets the focus.)
    EXPECT_TRUE(tw_test::eventually([&] { return tw_test::evaluate(w, "window.keys.endsWith('abc')") == Json(true); }, 20s))
        << wm_name << ": the page got " << boost::json::serialize(tw_test::evaluate(w, "window.keys"));

    // The desktop layer's window, below all, and what goes into it: a web view and a window the
    // manager held, neither of which the manager takes back.
    auto ws = win::open_x11_window_system(xvfb.display());
    ASSERT_TRUE(ws);
    win::ScopedWindowSystem use(ws);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = 0x404040;
    ::Window desktop = XCreateWindow(view.d(), view.root(), 800, 560, 480, 240, 0, CopyFromParent, InputOutput,
                                     CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
    XMapWindow(view.d(), desktop);
    XLowerWindow(view.d(), desktop);
    // A shown window, and one iconic as mpv's starts, which a manager still holds unmapped.
    for (const bool iconic : {false, true}) {
        SCOPED_TRACE(iconic ? "iconic" : "shown");
        ::Window held = XCreateSimpleWindow(view.d(), view.root(), 100, 500, 200, 100, 0, 0, 0xFF0000);
        XMapWindow(view.d(), held);
        XSync(view.d(), False);
        ASSERT_TRUE(tw_test::wait_for([&] { return view.wm_state(held) == NormalState; }, 20000))
            << "the manager never took the window";
        if (iconic) {
            XIconifyWindow(view.d(), held, DefaultScreen(view.d()));
            XSync(view.d(), False);
            ASSERT_TRUE(tw_test::wait_for([&] { return view.wm_state(held) == IconicState; }, 20000));
        }
        ASSERT_TRUE(win::SetParent(win::hwnd_from(held), win::hwnd_from(desktop)));
        EXPECT_NE(view.wm_state(held), NormalState) << "given up by the manager";
        EXPECT_NE(view.wm_state(held), IconicState) << "given up by the manager";
        ASSERT_TRUE(view.barrier());
        EXPECT_EQ(view.parent(held), desktop) << wm_name << " took the window back";
    }

    webview::WindowBuilder pb("player-0", "http://skin.localhost/wallpaper.html");
    pb.visible = false;
    pb.decorations = false;
    pb.skip_taskbar = true;
    pb.resizable = false;
    pb.size = {480, 240};
    auto player = app.build_window(pb);
    ASSERT_TRUE(player) << player.error().message();
    ASSERT_TRUE(tw_test::eventually([&] {
        return player->native_handle().has_value() && tw_test::evaluate(*player, "document.readyState") == Json("complete");
    }));
    const auto wallpaper = win::hwnd_from(*player->native_handle());
    ASSERT_TRUE(win::SetParent(wallpaper, win::hwnd_from(desktop)));
    ASSERT_TRUE(win::SetWindowPos(wallpaper, nullptr, 0, 0, 480, 240, win::SWP_NOZORDER));
    ASSERT_TRUE(player->show());
    EXPECT_TRUE(tw_test::eventually([&] { return grab.pixel(1040, 700) == kWmWallpaperGreen; }, 40s))
        << wm_name << ": the web-view wallpaper is not visible";
    ASSERT_TRUE(view.barrier());
    EXPECT_EQ(grab.pixel(1040, 700), kWmWallpaperGreen) << "the wallpaper stays";
    ASSERT_TRUE(xvfb.screenshot((shots / "desktop.png").string()));
    tw_test::keep_screenshot(shots / "desktop.png", "frames-" + wm_name + "-desktop.png");

    // Nothing in the person's own Chromium folders.
    EXPECT_FALSE(fs::exists(home.config_home() / "chromium"));
    EXPECT_FALSE(fs::exists(home.home() / ".cache" / "chromium"));
}

INSTANTIATE_TEST_SUITE_P(RealWindowManagers, FramesUnderWm, ::testing::Values("openbox", "xfwm4"),
                         [](const auto& info) { return info.param; });

}  // namespace
