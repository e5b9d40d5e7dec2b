// A web wallpaper embedded behind the desktop icons of screen 1 of the desktop host: it shows,
// and clicks on the desktop over it reach its page, two of them 100 ms apart as a double click.
#include <gtest/gtest.h>

#include "app/players/internal_player.hpp"
#include "app/players/mouse_hook.hpp"
#include "tests/support/desktop_fixture.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/webplayer_support.hpp"
#include "tests/support/webview_http_server.hpp"

namespace tw = tirvane_wallpaper_lib;
using webview::Json;
using wallpaper_core::player::PlayMedia;

namespace {

// A generous limit for each wait on the browser. The waits poll and end as soon as their condition
// holds, so a quick run does not pay for it.
constexpr auto kSlow = std::chrono::seconds(45);

TEST(WebplayerDesktop, AnInteractiveWallpaperBehindTheIconsShowsAndTakesClicks) {
    tw_test::DesktopFixture desk;
    tw_test::TempHome home;
    tw_test::LoopbackHttpServer server;
    // The page notes the type of each mouse event in window.got, which the test reads back. Its
    // background rgb(200,40,160) is the 0xC828A0 looked for in the screenshots.
    server.page("/d.html", R"HTML(<!doctype html><body style="margin:0;height:100vh;background:rgb(200,40,160)">
      <script>window.got = [];
      for (const t of ['mousedown', 'click', 'dblclick'])
        document.addEventListener(t, e => window.got.push(t));
      </script></body>)HTML");
    auto system = tw::make_x11_mouse_system();
    ASSERT_TRUE(system);
    // Set before the player starts, so that the hook works with this X11 system. It is taken out
    // again at the end, after the hook has stopped.
    tw::set_mouse_system(system);
    tw_test::PlayerApp p({.engine = webview::EngineKind::Chromium, .real_desktop = true});
    tw::WebEngine engine(p.host());
    // The media has no file, just an address. Screen 1 is the second monitor, which is why the
    // window is called web-1.
    auto launched = p.rt().run(engine.launch(PlayMedia{{}, server.origin() + "/d.html"},
                                             {.screen = 1, .mouse_interaction = true, .embed_desktop = true}));
    ASSERT_TRUE(launched) << launched.error().message();
    auto player = *launched;
    auto attached = p.rt().run(player->attach());
    ASSERT_TRUE(attached) << attached.error().message();
    auto w = *p.app().window("web-1");

    tw_test::TempDir shots{"tw-webplayer-desktop"};
    // With two monitors of 1920x1080 side by side, x = 2880 is 1920 + 960, the middle of the
    // second one, and x = 960 is the middle of the first.
    auto shot = desk.capture_until(shots / "desk.png", [](const tw_test::Screenshot& s) {
        return s.at(2880, 540) == 0xC828A0;
    }, 45000);
    tw_test::keep_screenshot(shots / "desk.png", "webplayer-desktop.png");
    ASSERT_TRUE(shot);
    EXPECT_EQ(shot.at(2880, 540), 0xC828A0u) << "the page on monitor 1";
    EXPECT_NE(shot.at(960, 540), 0xC828A0u) << "monitor 0 keeps its desktop";

    // The targets are refreshed on every try, because the embedded window may not be ready as a
    // target the first time. Clicking before the hook runs would lose the click.
    ASSERT_TRUE(tw_test::eventually([&] {
        tw::refresh_hook_targets(*p.host());
        return !tw::hook_targets().empty() && tw::mouse_hook_running();
    }, kSlow));
    // A result that is not a string becomes an empty one, so the polls below simply try again.
    auto got = [&] {
        auto v = tw_test::evaluate(w, "window.got.join('|')");
        return v.is_string() ? std::string(v.as_string()) : std::string();
    };
    tw_test::ChildProcess click({"xdotool", "mousemove", "2880", "600", "click", "1"});
    ASSERT_EQ(click.wait(30000), 0);
    ASSERT_TRUE(tw_test::eventually([&] { return got().find("click") != std::string::npos; }, kSlow)) << got();
    // Emptied so that events of the single click cannot be taken for part of the double click.
    tw_test::evaluate(w, "window.got = []");
    // No move this time: the pointer is still at 2880,600 from the first click, and both clicks
    // must hit the same spot to count as a double click.
    tw_test::ChildProcess twice({"xdotool", "click", "--repeat", "2", "--delay", "100", "1"});
    ASSERT_EQ(twice.wait(30000), 0);
    ASSERT_TRUE(tw_test::eventually([&] { return got().find("dblclick") != std::string::npos; }, kSlow)) << got();

    p.rt().run(player->quit());
    // The window closes some time after quit returns, so this is polled. Once it is gone, the host
    // must have forgotten the page and the hook must have stopped, since no interactive wallpaper
    // remains.
    EXPECT_TRUE(tw_test::eventually([&] { return !p.app().window("web-1"); }, kSlow));
    EXPECT_FALSE(p.host()->page("web-1"));
    EXPECT_FALSE(tw::mouse_hook_running());
    tw::set_mouse_system(nullptr);
}

}  // namespace
