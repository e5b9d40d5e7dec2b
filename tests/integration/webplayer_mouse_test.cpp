// Mouse forwarding in real Chromium: a click the X server sees over a "Progman" desktop window
// reaches the interactive web wallpaper behind it; two clicks 100 ms apart are a double click.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "app/internal_player.hpp"
#include "app/mouse_hook.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/webplayer_support.hpp"
#include "tests/support/webview_http_server.hpp"
#include "tests/support/xvfb.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace tw = tirvane_wallpaper_lib;
using webview::Json;
using wallpaper_core::player::PlayMedia;

namespace {

// Upper limit for each polled wait on Chromium, not a fixed pause.
constexpr auto kSlow = std::chrono::seconds(45);

TEST(WebplayerMouseForwarding, ClicksOverTheDesktopReachTheWallpaperPage) {
    // The virtual display comes first because the browser, the mouse system and the test's own
    // Xlib connection all need an X server to connect to.
    tw_test::Xvfb xvfb{1280, 800};
    tw_test::TempHome home;
    tw_test::LoopbackHttpServer server;
    // Events are noted with their client coordinates, so a failed wait prints where the clicks
    // arrived as well as which ones.
    server.page("/m.html", R"(<!doctype html><body style="margin:0;height:100vh;background:#2a6">
      <script>window.got = [];
      for (const t of ['mousedown', 'mouseup', 'click', 'dblclick'])
        document.addEventListener(t, e => window.got.push(t + ' ' + e.clientX + ',' + e.clientY));
      </script></body>)");
    auto system = tw::make_x11_mouse_system();
    ASSERT_TRUE(system);
    tw::set_mouse_system(system);

    tw_test::PlayerApp p({.engine = webview::EngineKind::Chromium});
    tw::WebEngine engine(p.host());
    // The embedding is played by the test: the window stays where it is and counts as embedded.
    auto launched = p.rt().run(engine.launch(PlayMedia{{}, server.origin() + "/m.html"},
                                             {.screen = 0, .mouse_interaction = true, .embed_desktop = true}));
    ASSERT_TRUE(launched) << launched.error().message();
    auto player = *launched;
    ASSERT_TRUE(p.rt().run(player->attach()));
    auto w = *p.app().window("web-0");
    // Waits until the page's script has run. Before that window.got does not exist and a click
    // would go unrecorded.
    ASSERT_TRUE(tw_test::eventually([&] { return tw_test::evaluate(w, "Array.isArray(window.got)") == Json(true); },
                                    kSlow));

    // The desktop's own window over everything, as the icon layer lies over an embedded wallpaper.
    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_TRUE(dpy);
    XSetWindowAttributes a{};
    // Override-redirect keeps a window manager from moving or framing the window, so it stays
    // exactly over the whole 1280x800 screen.
    a.override_redirect = True;
    // An InputOnly window draws nothing but receives the pointer. The clicks therefore land on it
    // and not on the player, and can reach the page by forwarding alone.
    Window desk = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1280, 800, 0, CopyFromParent, InputOnly,
                                CopyFromParent, CWOverrideRedirect, &a);
    XClassHint hint{const_cast<char*>("Progman"), const_cast<char*>("Progman")};
    // The class is set before the window is mapped, so that it already counts as the desktop when
    // it first appears. The casts are there because XClassHint has non-const fields.
    XSetClassHint(dpy, desk, &hint);
    XMapRaised(dpy, desk);
    // Waits until the server has handled the requests above. Without it they could still sit in
    // Xlib's buffer when the clicks come.
    XSync(dpy, False);

    ASSERT_TRUE(tw_test::eventually([&] {
        tw::refresh_hook_targets(*p.host());
        return !tw::hook_targets().empty() && tw::mouse_hook_running();
    }, kSlow));
    auto target = tw::hook_targets()[0];
    // The target's real place on the screen is asked for instead of assumed, because the click
    // position is counted from it.
    auto rect = system->window_rect(target.input);
    ASSERT_TRUE(rect);

    auto got = [&] {
        auto v = tw_test::evaluate(w, "window.got.join('|')");
        return v.is_string() ? std::string(v.as_string()) : std::string();
    };
    // A point well inside the wallpaper: with the window at 0,0 it is 200,150.
    int px = rect->left + 200, py = rect->top + 150;
    tw_test::ChildProcess click({"xdotool", "mousemove", std::to_string(px), std::to_string(py), "click", "1"});
    ASSERT_EQ(click.wait(30000), 0);
    ASSERT_TRUE(tw_test::eventually([&] { return got().find("click") != std::string::npos; }, kSlow)) << got();
    EXPECT_NE(got().find("mousedown"), std::string::npos);
    // Clears the first click, so that a dblclick found below comes from the pair alone. The
    // pointer has not moved since.
    tw_test::evaluate(w, "window.got = []");
    tw_test::ChildProcess twice({"xdotool", "click", "--repeat", "2", "--delay", "100", "1"});
    ASSERT_EQ(twice.wait(30000), 0);
    ASSERT_TRUE(tw_test::eventually([&] { return got().find("dblclick") != std::string::npos; }, kSlow)) << got();

    p.rt().run(player->quit());
    // Not polled: once quit has returned, the target list must be empty and the hook stopped.
    EXPECT_TRUE(tw::hook_targets().empty());
    EXPECT_FALSE(tw::mouse_hook_running());
    // The desktop window stays until the hook has stopped, and the mouse system is removed last of
    // all.
    XDestroyWindow(dpy, desk);
    XCloseDisplay(dpy);
    tw::set_mouse_system(nullptr);
}

}  // namespace
