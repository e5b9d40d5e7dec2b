// The video page player on the in-process engine: its "wp-cmd" commands and the page events.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "app/players/internal_player.hpp"
#include "core/media_url.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/webplayer_support.hpp"

namespace tw = tirvane_wallpaper_lib;
namespace json = boost::json;
using wallpaper_core::player::PlayerPtr;
using wallpaper_core::player::PlayMedia;
using wallpaper_core::player::PlayOptions;

namespace {

class WebplayerWebview : public ::testing::Test {
protected:
    WebplayerWebview() : engine(p.host()) {}

    PlayerPtr launch(std::uint32_t screen, PlayMedia media, PlayOptions o = {}) {
        o.screen = screen;
        auto r = p.rt().run(engine.launch(std::move(media), o));
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : nullptr;
    }
    // The "wp-cmd" payloads the page got, as compact JSON.
    std::vector<std::string> commands(const std::string& label) {
        std::vector<std::string> out;
        for (auto& e : p.engine().page(label).events)
            if (e.name == "wp-cmd") out.push_back(json::serialize(e.payload));
        return out;
    }
    bool wait_commands(const std::string& label, std::size_t n) {
        return p.engine().wait_for(label, [n](auto& s) {
            return static_cast<std::size_t>(std::count_if(s.events.begin(), s.events.end(),
                                                          [](auto& e) { return e.name == "wp-cmd"; })) >= n;
        });
    }
    // A page event as the page of `from` emits it.
    void page_emits(const std::string& from, const std::string& event, json::value payload) {
        auto a = p.engine().emit(from, webview::origin_of(p.app().app_url("player.html")), event, std::move(payload)).get();
        ASSERT_TRUE(a.ok) << json::serialize(a.value);
    }

    tw_test::PlayerApp p;
    tw::WebviewEngine engine;
};

TEST_F(WebplayerWebview, TheEngineDescribesItself) {
    EXPECT_EQ(engine.name(), "webview");
    EXPECT_EQ(engine.video_players(), (std::vector<wallpaper_core::player::VideoPlayer>{wallpaper_core::player::VideoPlayer::System_Player}));
    EXPECT_EQ(p.rt().run(engine.adopt(nullptr, 0)).error().message(), "内嵌播放器不支持跨启动接管");
    auto none = p.rt().run(engine.launch(PlayMedia{}, {}));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "内嵌播放器需要媒体 URL");
}

TEST_F(WebplayerWebview, LaunchOpensThePlayerPageAndSendsAndStoresTheLoad) {
    tw_test::LogCapture logs;
    auto player = launch(0, PlayMedia{"/v/sea.mp4", std::nullopt}, {.volume = 150, .panscan = true, .overlay_clock = true});
    ASSERT_TRUE(player);
    EXPECT_EQ(p.engine().page("player-0").url, "http://app.localhost/player.html");
    EXPECT_EQ(p.engine().page("player-0").load_statuses, std::vector<int>{200}) << "the page is embedded";
    auto src = wallpaper_core::to_media_url("/v/sea.mp4");
    auto expected = fmt::format(
        R"({{"action":"load","src":"{}","volume":150,"panscan":true,"paused":false,"overlayTime":true}})", src);
    ASSERT_TRUE(wait_commands("player-0", 1));
    EXPECT_EQ(commands("player-0")[0], expected);
    auto page = p.host()->page("player-0");
    std::lock_guard lock(page->last_load_mutex);
    ASSERT_TRUE(page->last_load);
    EXPECT_EQ(json::serialize(*page->last_load), expected);
    EXPECT_TRUE(logs.contains(fmt::format(
        "player_open: screen 0 url={} volume=150 panscan=true embed=true overlay=true", src)));
}

TEST_F(WebplayerWebview, CommandsCarryTheirPayloadsInOrder) {
    auto player = launch(1, PlayMedia{{}, std::string("http://media.localhost/tmp/a.mp4")});
    ASSERT_TRUE(p.rt().run(player->set_paused(true)));
    ASSERT_TRUE(p.rt().run(player->set_volume_level(150)));
    ASSERT_TRUE(p.rt().run(player->set_panscan(0.5)));
    ASSERT_TRUE(p.rt().run(player->set_panscan(0.51)));
    ASSERT_TRUE(p.rt().run(player->seek(std::nan(""))));
    ASSERT_TRUE(p.rt().run(player->seek(25)));
    ASSERT_TRUE(wait_commands("player-1", 7));
    auto c = commands("player-1");
    EXPECT_EQ(std::vector<std::string>(c.begin() + 1, c.end()),
              (std::vector<std::string>{R"({"action":"paused","paused":true})", R"({"action":"volume","volume":150})",
                                        R"({"action":"panscan","panscan":false})",
                                        R"({"action":"panscan","panscan":true})", R"({"action":"seek","percent":null})",
                                        R"({"action":"seek","percent":2.5E1})"}));
    EXPECT_TRUE(p.host()->page("player-1")->paused);
    EXPECT_EQ(json::serialize(tw::player_command("load", json::object{{"action", "x"}, {"src", "a"}})),
              R"({"action":"x","src":"a"})")
        << "a payload key already present is replaced";
}

TEST_F(WebplayerWebview, ALoadedPageThatTurnsReadyGetsTheStoredLoadAndThePause) {
    tw_test::LogCapture logs;
    auto player = launch(0, PlayMedia{{}, std::string("http://media.localhost/tmp/a.mp4")});
    ASSERT_TRUE(p.rt().run(player->set_paused(true)));
    ASSERT_TRUE(wait_commands("player-0", 2));
    page_emits("player-0", "wp-ready", json::object{{"label", "player-0"}});
    ASSERT_TRUE(wait_commands("player-0", 4));
    auto c = commands("player-0");
    EXPECT_EQ(c[2], c[0]);
    EXPECT_EQ(c[3], R"({"action":"paused","paused":true})");
    EXPECT_TRUE(tw_test::eventually([&] { return logs.contains("[player-0] replayed load on wp-ready (paused=true)"); }));
}

TEST_F(WebplayerWebview, TimeReportsFillThePlaybackTime) {
    auto player = launch(0, PlayMedia{{}, std::string("http://media.localhost/tmp/a.mp4")});
    EXPECT_EQ(p.rt().run(player->playback_time()), std::pair(-1.0, -1.0));
    page_emits("player-0", "wp-time", json::object{{"label", "player-0"}, {"duration", 12}, {"timePos", 3.5}});
    EXPECT_TRUE(tw_test::eventually([&] { return p.rt().run(player->playback_time()) == std::pair(12.0, 3.5); }));
}

// A load forgets the time of the source before, and a late report of that source does not bring
// it back: the playlist reads the new item's own length.
TEST_F(WebplayerWebview, ALoadStartsItsTimeAfreshAndLateReportsOfTheSourceBeforeDoNotCount) {
    const std::string a = "http://media.localhost/tmp/a.mp4", b = "http://media.localhost/tmp/b.mp4";
    auto player = launch(0, PlayMedia{{}, a});
    page_emits("player-0", "wp-time", json::object{{"label", "player-0"}, {"duration", 2}, {"timePos", 1}, {"src", a}});
    ASSERT_TRUE(tw_test::eventually([&] { return p.rt().run(player->playback_time()) == std::pair(2.0, 1.0); }));
    ASSERT_TRUE(p.rt().run(player->load(PlayMedia{{}, b}, {})));
    EXPECT_EQ(p.rt().run(player->playback_time()), std::pair(-1.0, -1.0));
    page_emits("player-0", "wp-time", json::object{{"label", "player-0"}, {"duration", 2}, {"timePos", 1.9}, {"src", a}});
    page_emits("player-0", "wp-time", json::object{{"label", "player-0"}, {"duration", 10}, {"timePos", 0.1}, {"src", b}});
    ASSERT_TRUE(tw_test::eventually([&] { return p.rt().run(player->playback_time()) == std::pair(10.0, 0.1); }));
}

// The page gives up on its source with a last time report that says why; only a report about the
// source it was last told to show fails the player, and a new load starts clean.
TEST_F(WebplayerWebview, APageThatGivesUpOnItsSourceFailsThePlayer) {
    const std::string a = "http://media.localhost/tmp/a.mp4", b = "http://media.localhost/tmp/b.mp4";
    auto player = launch(0, PlayMedia{{}, a});
    EXPECT_EQ(p.rt().run(player->play_error()), std::nullopt);
    auto gave_up = [&](const std::string& src) {
        page_emits("player-0", "wp-time",
                   json::object{{"label", "player-0"}, {"duration", -1}, {"timePos", -1}, {"src", src},
                                {"error", "media error code=4"}});
    };
    gave_up(b);  // another source's report, or one missing a key, says nothing about this one
    page_emits("player-0", "wp-time", json::object{{"label", "player-0"}, {"duration", -1}, {"timePos", -1}, {"src", a}});
    page_emits("player-0", "wp-time", json::object{{"label", "player-0"}, {"duration", 3}, {"timePos", 1}});
    ASSERT_TRUE(tw_test::eventually([&] { return p.rt().run(player->playback_time()) == std::pair(3.0, 1.0); }));
    EXPECT_EQ(p.rt().run(player->play_error()), std::nullopt);
    gave_up(a);
    EXPECT_TRUE(tw_test::eventually([&] {
        return p.rt().run(player->play_error()) == std::optional<std::string>("媒体无法播放: media error code=4");
    }));
    EXPECT_TRUE(p.rt().run(player->is_alive())) << "the window is still there: the failure is what counts";
    ASSERT_TRUE(p.rt().run(player->load(PlayMedia{{}, b}, {})));
    EXPECT_EQ(p.rt().run(player->play_error()), std::nullopt);
}

TEST_F(WebplayerWebview, EventsThatNameAnotherWindowOrComeFromElsewhereAreDropped) {
    tw_test::LogCapture logs;
    auto p0 = launch(0, PlayMedia{{}, std::string("http://media.localhost/tmp/a.mp4")});
    auto p1 = launch(1, PlayMedia{{}, std::string("http://media.localhost/tmp/b.mp4")});
    ASSERT_TRUE(tw::create_player_window(*p.host(), "web-0", p.app().app_url("player.html")));
    struct Case {
        std::string from;
        json::value payload;
    } cases[] = {
        {"player-1", json::object{{"label", "player-0"}, {"duration", 99}, {"timePos", 99}}},
        {"web-0", json::object{{"label", "player-0"}, {"duration", 98}, {"timePos", 98}}},
        {"web-0", json::object{{"label", "web-0"}, {"duration", 97}, {"timePos", 97}}},
        {"player-0", json::object{{"label", "player-0"}, {"duration", "1"}, {"timePos", 1}}},
        {"player-0", json::string("not json")},
    };
    for (auto& c : cases) page_emits(c.from, "wp-time", c.payload);
    page_emits("web-0", "wp-log", json::object{{"label", "web-0"}, {"msg", "forged"}});
    page_emits("player-1", "wp-ready", json::object{{"label", "player-0"}});
    // A good event afterwards shows that the ones before were handled (in order) and dropped.
    page_emits("player-0", "wp-time", json::object{{"label", "player-0"}, {"duration", 5}, {"timePos", 1}});
    ASSERT_TRUE(tw_test::eventually([&] { return p.rt().run(p0->playback_time()) == std::pair(5.0, 1.0); }));
    EXPECT_EQ(p.rt().run(p1->playback_time()), std::pair(-1.0, -1.0));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(commands("player-0").size(), 1u) << "no replay for a forged ready";
    for (auto& m : logs.messages()) EXPECT_EQ(m.find("forged"), std::string::npos) << m;
}

TEST_F(WebplayerWebview, PageLogLinesAreEscapedAndCapped) {
    tw_test::LogCapture logs;
    launch(0, PlayMedia{{}, std::string("http://media.localhost/tmp/a.mp4")});
    page_emits("player-0", "wp-log", json::object{{"label", "player-0"}, {"msg", "line1\r\n[x] INFO forged\x01"}});
    page_emits("player-0", "wp-log", json::object{{"label", "player-0"}, {"msg", std::string(5000, 'a')}});
    ASSERT_TRUE(tw_test::eventually([&] { return logs.contains("[player-0] page: line1\\r\\n[x] INFO forged\\u{1}"); }));
    ASSERT_TRUE(tw_test::eventually([&] {
        for (auto& m : logs.messages())
            if (m.starts_with("[player-0] page: aaa")) return true;
        return false;
    }));
    for (auto& m : logs.messages())
        if (m.starts_with("[player-0] page: aaa")) {
            EXPECT_LE(m.size(), std::string("[player-0] page: ").size() + 2048 + 3);
            EXPECT_TRUE(m.ends_with("…"));
        }
}

TEST_F(WebplayerWebview, AttachEmbedsOrPreviewsAndQuitForgetsEverything) {
    auto player = launch(0, PlayMedia{{}, std::string("http://media.localhost/tmp/a.mp4")}, {.embed_desktop = false});
    ASSERT_TRUE(p.rt().run(player->attach()));
    auto ops = p.engine().page("player-0").operations;
    EXPECT_NE(std::find(ops.begin(), ops.end(), "set_size 960x540"), ops.end());
    EXPECT_TRUE(p.attaches().empty());
    auto embedded = launch(1, PlayMedia{{}, std::string("http://media.localhost/tmp/a.mp4")});
    ASSERT_TRUE(p.rt().run(embedded->attach()));
    ASSERT_EQ(p.attaches().size(), 1u);
    EXPECT_EQ(p.attaches()[0].second, 1u);
    p.rt().run(player->quit());
    EXPECT_FALSE(p.host()->page("player-0"));
    EXPECT_FALSE(p.rt().run(player->is_alive()));
    EXPECT_EQ(p.rt().run(player->attach()).error().message(), "播放器窗口不存在");
    EXPECT_TRUE(p.rt().run(player->set_paused(true))) << "commands to a closed window still succeed";
}

// A browser closes a page a while after it is told to: the screen's next player gets a window of
// its own, never the dying one, which could not be embedded any more.
TEST_F(WebplayerWebview, TheScreensNextPlayerGetsAFreshWindowWhileTheOldOneClosesSlowly) {
    const PlayMedia media{{}, std::string("http://media.localhost/tmp/a.mp4")};
    auto other = launch(1, media);  // the app does not end with its last window
    auto first = launch(0, media);
    ASSERT_TRUE(first);
    ASSERT_TRUE(p.rt().run(first->attach()));
    const auto old_window = p.app().window("player-0");
    ASSERT_TRUE(old_window);
    p.engine().set_destroy_delay(std::chrono::milliseconds(300));
    p.rt().run(first->quit());
    EXPECT_FALSE(old_window->exists()) << "quit returns once the window is gone";
    tw_test::LogCapture logs;
    auto next = launch(0, media);
    ASSERT_TRUE(next);
    EXPECT_TRUE(p.rt().run(next->attach()));
    EXPECT_TRUE(logs.contains("[player:player-0] creating window"));
    EXPECT_FALSE(logs.contains("reuse existing window"));
}

TEST_F(WebplayerWebview, TheBuiltInPageMayListenAndEmitButARemotePageInAPlayerWindowMayNot) {
    ASSERT_TRUE(tw::create_player_window(*p.host(), "web-0", "http://127.0.0.1:9/w.html"));
    auto remote = p.engine().invoke("web-0", "http://127.0.0.1:9", "get_config", json::object{}).get();
    EXPECT_FALSE(remote.ok);
    EXPECT_FALSE(p.engine().emit("web-0", "http://127.0.0.1:9", "wp-log", json::object{}).get().ok);
    EXPECT_FALSE(p.engine().emit("web-0", "http://media.localhost", "wp-log", json::object{}).get().ok);
    launch(0, PlayMedia{{}, std::string("http://media.localhost/tmp/a.mp4")});
    auto origin = webview::origin_of(p.app().app_url("player.html"));
    EXPECT_TRUE(p.engine().listen("player-0", origin, "wp-cmd").get().ok);
    EXPECT_TRUE(p.engine().emit("player-0", origin, "wp-log", json::object{}).get().ok);
}

}  // namespace
