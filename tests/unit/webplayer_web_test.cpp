// The web wallpaper player on the in-process engine: launch, navigation, muting, the scripts,
// the freeze frame, the clock task and quit.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/players/internal_player.hpp"
#include "platform/webview/internal.hpp"  // the builder a window was made from
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/webplayer_support.hpp"

namespace tw = tirvane_wallpaper_lib;
using wallpaper_core::player::PlayerPtr;
using wallpaper_core::player::PlayMedia;
using wallpaper_core::player::PlayOptions;

namespace {

class WebplayerWeb : public ::testing::Test {
protected:
    WebplayerWeb() : p({.data_folder = data.path()}), engine(p.host()) {}

    PlayerPtr launch(std::uint32_t screen, std::string url, PlayOptions o = {}) {
        o.screen = screen;
        auto r = p.rt().run(engine.launch(PlayMedia{{}, std::move(url)}, o));
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : nullptr;
    }
    std::vector<std::string> evals(const std::string& label) { return p.engine().page(label).evaluations; }
    std::vector<std::string> ops(const std::string& label) { return p.engine().page(label).operations; }
    static bool has(const std::vector<std::string>& v, std::string_view s) {
        return std::find(v.begin(), v.end(), s) != v.end();
    }

    tw_test::TempDir data{"tw-webplayer-data"};
    tw_test::PlayerApp p;
    tw::WebEngine engine;
};

TEST_F(WebplayerWeb, TheEngineDescribesItself) {
    EXPECT_EQ(engine.name(), "web");
    EXPECT_TRUE(engine.video_players().empty());
    EXPECT_TRUE(engine.is_available());
    auto adopted = p.rt().run(engine.adopt(nullptr, 0));
    ASSERT_FALSE(adopted);
    EXPECT_EQ(adopted.error().message(), "web 播放器不支持跨启动接管");
}

TEST_F(WebplayerWeb, LaunchNeedsAUrlThatParses) {
    auto none = p.rt().run(engine.launch(PlayMedia{"/v/a.html", std::nullopt}, {}));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "web 播放器需要 URL");
    auto bad = p.rt().run(engine.launch(PlayMedia{{}, std::string("http://[bad")}, {}));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message().starts_with("bad url: ")) << bad.error().message();
    EXPECT_FALSE(p.app().window("web-0"));
}

TEST_F(WebplayerWeb, LaunchOpensAHiddenWindowLogsWithoutTheQueryAndSetsTheEntry) {
    tw_test::LogCapture logs;
    auto player = launch(0, "http://127.0.0.1:9/w.html?key=secret", {.volume = 30, .embed_desktop = false});
    ASSERT_TRUE(player);
    EXPECT_EQ(player->name(), "web");
    EXPECT_FALSE(player->embed_desktop());
    ASSERT_TRUE(p.app().window("web-0"));
    EXPECT_EQ(p.engine().page("web-0").url, "http://127.0.0.1:9/w.html?key=secret");
    EXPECT_FALSE(p.host()->page("web-0")->embed);
    EXPECT_TRUE(logs.contains("web_open: screen 0 url=http://127.0.0.1:9/w.html embed=false"));
    for (auto& m : logs.messages()) EXPECT_EQ(m.find("secret"), std::string::npos) << m;
    EXPECT_FALSE(p.engine().page("web-0").muted) << "volume 30 plays";
    EXPECT_FALSE(has(ops("web-0"), "show")) << "hidden until attach";
}

TEST_F(WebplayerWeb, ALaunchOnAKeptWindowNavigatesItToTheNewAddress) {
    ASSERT_TRUE(launch(0, "http://127.0.0.1:9/old.html"));
    ASSERT_TRUE(launch(0, "http://127.0.0.1:9/new.html"));
    EXPECT_TRUE(has(ops("web-0"), "navigate http://127.0.0.1:9/new.html"));
    EXPECT_TRUE(p.engine().wait_for("web-0", [](auto& s) { return s.url == "http://127.0.0.1:9/new.html"; }));
}

TEST_F(WebplayerWeb, VolumeZeroMutesAndPausingMutesAndStopsMedia) {
    auto player = launch(0, "http://127.0.0.1:9/w.html", {.volume = 0});
    EXPECT_TRUE(p.engine().page("web-0").muted);
    ASSERT_TRUE(p.rt().run(player->set_volume_level(150)));
    EXPECT_FALSE(p.engine().page("web-0").muted);
    ASSERT_TRUE(p.rt().run(player->set_paused(true)));
    EXPECT_TRUE(p.engine().page("web-0").muted);
    EXPECT_TRUE(has(evals("web-0"), tw::web_scripts::pause));
    ASSERT_TRUE(p.rt().run(player->set_volume_level(40)));
    EXPECT_TRUE(p.engine().page("web-0").muted) << "paused stays muted";
    ASSERT_TRUE(p.rt().run(player->set_paused(false)));
    EXPECT_FALSE(p.engine().page("web-0").muted);
    EXPECT_TRUE(has(evals("web-0"), tw::web_scripts::resume));
    ASSERT_TRUE(p.rt().run(player->set_volume_level(0)));
    ASSERT_TRUE(p.rt().run(player->set_paused(true)));
    ASSERT_TRUE(p.rt().run(player->set_paused(false)));
    EXPECT_TRUE(p.engine().page("web-0").muted) << "resuming at volume 0 keeps the page muted";
}

TEST_F(WebplayerWeb, WhatAWebPageCannotDo) {
    auto player = launch(0, "http://127.0.0.1:9/w.html");
    auto sought = p.rt().run(player->seek(50));
    ASSERT_FALSE(sought);
    EXPECT_EQ(sought.error().message(), "web 壁纸不支持跳转");
    EXPECT_EQ(p.rt().run(player->playback_time()), std::pair(-1.0, -1.0));
    EXPECT_TRUE(p.rt().run(player->set_panscan(1.0)));
    EXPECT_FALSE(p.rt().run(player->snapshot()));
}

TEST_F(WebplayerWeb, APreviewAttachesCenteredAt960By540AndNeverTouchesTheDesktop) {
    auto player = launch(0, "http://127.0.0.1:9/w.html", {.embed_desktop = false});
    ASSERT_TRUE(p.rt().run(player->attach()));
    auto o = ops("web-0");
    EXPECT_TRUE(has(o, "set_size 960x540"));
    EXPECT_TRUE(has(o, "center"));
    EXPECT_TRUE(has(o, "show"));
    EXPECT_TRUE(p.attaches().empty());
}

TEST_F(WebplayerWeb, AnEmbeddedAttachFailureLeavesTheWindowHidden) {
    auto player = launch(1, "http://127.0.0.1:9/w.html");
    p.attach_result = false;
    auto st = p.rt().run(player->attach());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "挂载到桌面失败（WorkerW 不可用）");
    EXPECT_FALSE(has(ops("web-1"), "show"));
    p.attach_result = true;
    ASSERT_TRUE(p.rt().run(player->attach()));
    ASSERT_EQ(p.attaches().size(), 2u);
    EXPECT_EQ(p.attaches()[1].second, 1u);
    EXPECT_TRUE(has(ops("web-1"), "show"));
}

TEST_F(WebplayerWeb, MouseInteractionFollowsTheOption) {
    auto player = launch(0, "http://127.0.0.1:9/w.html", {.mouse_interaction = true, .embed_desktop = false});
    ASSERT_TRUE(p.rt().run(player->attach()));
    EXPECT_TRUE(p.host()->page("web-0")->mouse);
    EXPECT_TRUE(has(ops("web-0"), "set_ignore_cursor_events false"));
    ASSERT_TRUE(p.rt().run(player->load(PlayMedia{{}, std::string("http://127.0.0.1:9/b.html")}, {})));
    EXPECT_FALSE(p.host()->page("web-0")->mouse);
    EXPECT_TRUE(has(ops("web-0"), "set_ignore_cursor_events true"));
}

TEST_F(WebplayerWeb, LoadNavigatesAndKnowsItsErrors) {
    auto player = launch(0, "http://127.0.0.1:9/w.html");
    auto none = p.rt().run(player->load(PlayMedia{"/x.html", std::nullopt}, {}));
    EXPECT_EQ(none.error().message(), "web 播放器需要 URL");
    auto bad = p.rt().run(player->load(PlayMedia{{}, std::string("http://[bad")}, {}));
    EXPECT_TRUE(bad.error().message().starts_with("bad url: "));
    ASSERT_TRUE(p.rt().run(player->load(PlayMedia{{}, std::string("http://127.0.0.1:9/c.html")}, {.volume = 0})));
    EXPECT_TRUE(has(ops("web-0"), "navigate http://127.0.0.1:9/c.html"));
    EXPECT_TRUE(p.engine().page("web-0").muted);
    p.rt().run(player->quit());
    auto gone = p.rt().run(player->load(PlayMedia{{}, std::string("http://127.0.0.1:9/d.html")}, {}));
    EXPECT_EQ(gone.error().message(), "web 窗口不存在");
    EXPECT_EQ(p.rt().run(player->attach()).error().message(), "web 窗口不存在");
    EXPECT_EQ(p.rt().run(player->freeze(true)).error().message(), "web-0 窗口不存在");
    EXPECT_EQ(tw::web_set_muted(*p.host(), 0, true).error().message(), "web-0 窗口不存在");
    EXPECT_EQ(tw::eval_in_web_window(*p.host(), 0, "1").error().message(), "web-0 窗口不存在");
}

// A main-frame load that fails shows the program's own dark page with the reason (escaped), and
// the player reports it until the next address is loaded.
TEST_F(WebplayerWeb, APageThatDidNotLoadShowsOurPageAndFailsThePlayer) {
    tw_test::LogCapture logs;
    auto player = launch(0, "http://127.0.0.1:9/w.html?k=secret");
    EXPECT_EQ(p.rt().run(player->play_error()), std::nullopt);
    auto window = p.app().window("web-0");
    ASSERT_TRUE(window);
    auto& on_failed = window->core()->builder.on_load_failed;
    ASSERT_TRUE(on_failed) << "every player window shows its own page for a failed load";
    const std::string page = on_failed("http://127.0.0.1:9/w.html?k=secret", "ConnectionRefused<b>");
    EXPECT_NE(page.find("background:#15171a"), std::string::npos) << "dark";
    EXPECT_NE(page.find("ConnectionRefused&lt;b&gt;"), std::string::npos) << "the reason, escaped";
    EXPECT_NE(page.find("http://127.0.0.1:9/w.html"), std::string::npos);
    EXPECT_EQ(page.find("secret"), std::string::npos) << "no query";
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    EXPECT_EQ(p.rt().run(player->play_error()), std::optional<std::string>("页面无法加载: ConnectionRefused<b>"));
    EXPECT_TRUE(logs.contains("[player:web-0] page did not load: http://127.0.0.1:9/w.html (ConnectionRefused<b>)"));
    ASSERT_TRUE(p.rt().run(player->load(PlayMedia{{}, std::string("http://127.0.0.1:9/c.html")}, {})));
    EXPECT_EQ(p.rt().run(player->play_error()), std::nullopt);
    // A launch onto the kept window starts clean too.
    (void)on_failed("http://127.0.0.1:9/c.html", "NameNotResolved");
    auto again = launch(0, "http://127.0.0.1:9/d.html");
    EXPECT_EQ(p.rt().run(again->play_error()), std::nullopt);
}

TEST_F(WebplayerWeb, FreezeWritesTheCaptureIntoTmpAndShowsItThroughTheMediaScheme) {
    auto player = launch(2, "http://127.0.0.1:9/w.html");
    ASSERT_TRUE(p.rt().run(player->freeze(true)));
    auto file = data.path() / "tmp" / "freeze-web-2.png";
    ASSERT_TRUE(p.engine().wait_for("web-2", [](auto& s) {
        return std::any_of(s.evaluations.begin(), s.evaluations.end(),
                           [](auto& e) { return e.find("__wp_freeze_frame") != std::string::npos && e.find("img") != std::string::npos; });
    }));
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(tw_test::read_file(file).substr(1, 3), "PNG");
    std::string script;
    for (auto& e : evals("web-2"))
        if (e.find("http://media.localhost/tmp/freeze-web-2.png?t=") != std::string::npos) script = e;
    ASSERT_FALSE(script.empty());
    EXPECT_NE(script.find("object-fit:cover;z-index:2147483647;pointer-events:none;border:0;margin:0;padding:0;"),
              std::string::npos);
    ASSERT_TRUE(p.rt().run(player->freeze(false)));
    EXPECT_TRUE(has(evals("web-2"), tw::web_scripts::freeze_removal));
    EXPECT_EQ(tw::freeze_frame_url(2, -5), "http://media.localhost/tmp/freeze-web-2.png?t=0");
}

TEST_F(WebplayerWeb, TheClockIsAppliedRepeatedlyAndRemovedOnce) {
    auto player = launch(0, "http://127.0.0.1:9/w.html", {.overlay_clock = true});
    auto count = [&] {
        auto e = evals("web-0");
        return std::count(e.begin(), e.end(), std::string(tw::web_scripts::clock));
    };
    ASSERT_TRUE(tw_test::eventually([&] { return count() >= 2; }, std::chrono::seconds(5)));
    ASSERT_TRUE(p.rt().run(player->load(PlayMedia{{}, std::string("http://127.0.0.1:9/w.html")}, {})));
    EXPECT_TRUE(has(evals("web-0"), tw::web_scripts::clock_removal));
    EXPECT_NE(tw::web_scripts::clock.find("position:fixed;top:16px;right:24px;z-index:2147483647;pointer-events:none;color:#fff"),
              std::string::npos);
    EXPECT_NE(tw::web_scripts::clock.find("toLocaleTimeString('zh-CN',{hour12:false})"), std::string::npos);
    EXPECT_NE(tw::web_scripts::clock.find("window.__wpClockTimer=setInterval(tick,500)"), std::string::npos);
}

TEST_F(WebplayerWeb, QuitEndsWindowAndEntryEvenWhenTheWindowIsAlreadyGone) {
    auto player = launch(0, "http://127.0.0.1:9/w.html");
    EXPECT_TRUE(p.rt().run(player->is_alive()));
    ASSERT_TRUE(p.app().window("web-0")->destroy());
    ASSERT_TRUE(tw_test::eventually([&] { return !p.app().window("web-0"); }));
    EXPECT_FALSE(p.rt().run(player->is_alive()));
    EXPECT_TRUE(p.host()->page("web-0"));
    p.rt().run(player->quit());
    EXPECT_FALSE(p.host()->page("web-0"));
}

}  // namespace
