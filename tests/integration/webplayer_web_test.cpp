// A web wallpaper in real Chromium: a local animated page from a loopback server plays, pauses
// (its media stops and is muted), opens no window, shows a frozen frame through the media scheme,
// and quits.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "app/players/internal_player.hpp"
#include "core/media_url.hpp"
#include "tests/support/webplayer_fixture.hpp"
#include "tests/support/webview_http_server.hpp"

namespace tw = tirvane_wallpaper_lib;
namespace fs = std::filesystem;
using webview::Json;
using wallpaper_core::player::PlayMedia;

namespace {

constexpr auto kSlow = std::chrono::seconds(45);

TEST(WebplayerWebPage, AnAnimatedPagePlaysPausesFreezesAndQuits) {
    tw_test::WebplayerFolders f{"tw-webplayer-web"};
    ASSERT_TRUE(f.make_clip());

    tw_test::LoopbackHttpServer server;
    server.page("/popup.html", "<!doctype html><title>Popup page</title><p>popup</p>");
    server.page("/w.html", R"(<!doctype html><html><head><style>
      body { margin: 0; height: 100vh; background: rgb(200, 40, 160); animation: pulse 1s infinite alternate; }
      @keyframes pulse { from { background: rgb(200, 40, 160); } to { background: rgb(40, 160, 200); } }
      video { position: absolute; left: 0; bottom: 0; width: 160px; height: 120px; }
    </style></head><body><video id="v" autoplay loop src=")" + wallpaper_core::to_media_url(f.clip()) +
                                R"("></video></body></html>)");

    tw_test::PlayerApp p(f.chromium_options());
    tw::WebEngine engine(p.host());
    auto launched = p.rt().run(engine.launch(PlayMedia{{}, server.origin() + "/w.html?k=1"},
                                             {.screen = 1, .volume = 50, .embed_desktop = false}));
    ASSERT_TRUE(launched) << launched.error().message();
    auto player = *launched;
    ASSERT_TRUE(p.rt().run(player->attach()));
    auto w = *p.app().window("web-1");
    auto video = [&](const std::string& what) {
        return tw_test::evaluate(w, "(function(v){return " + what + "})(document.getElementById('v'))");
    };
    ASSERT_TRUE(tw_test::eventually([&] { return video("v.currentTime > 0.2") == Json(true); }, kSlow))
        << "the page's video plays from the media scheme: "
        << boost::json::serialize(video("v.readyState + ' ' + v.networkState + ' ' + (v.error && v.error.code) + ' ' + v.paused"));
    EXPECT_EQ(video("v.muted"), Json(false));

    // The wallpaper's page opens no window: five opens without a gesture are all refused.
    const auto windows_before = p.app().windows().size();
    tw_test::evaluate(w, "window.pops = [0, 1, 2, 3, 4].map(i => window.open('/popup.html?' + i, '', "
                         "'width=300,height=200')); true");
    EXPECT_TRUE(tw_test::eventually([&] {
        return tw_test::evaluate(w, "window.pops.every(x => x === null || x.closed)") == Json(true);
    }, kSlow)) << "a popup stayed open";
    EXPECT_EQ(p.app().windows().size(), windows_before);
    auto shot = (f.root / "web.png").string();
    ASSERT_TRUE(f.xvfb.screenshot(shot));
    tw_test::keep_screenshot(shot, "webplayer-web.png");

    ASSERT_TRUE(p.rt().run(player->set_paused(true)));
    ASSERT_TRUE(tw_test::eventually([&] { return video("v.paused && v.muted") == Json(true); }, kSlow))
        << boost::json::serialize(video("v.paused + ' ' + v.muted"));
    ASSERT_TRUE(p.rt().run(player->set_paused(false)));
    ASSERT_TRUE(tw_test::eventually([&] { return video("!v.paused && !v.muted") == Json(true); }, kSlow));

    // The capture is of the preview as it stands: 960 wide once the browser has taken the size.
    ASSERT_TRUE(tw_test::eventually([&] { return tw_test::evaluate(w, "innerWidth") == Json(960); }, kSlow))
        << boost::json::serialize(tw_test::evaluate(w, "innerWidth + 'x' + innerHeight"));
    ASSERT_TRUE(p.rt().run(player->freeze(true)));
    ASSERT_TRUE(tw_test::eventually([&] {
        return tw_test::evaluate(w, "(function(){const f=document.getElementById('__wp_freeze_frame');"
                                    "return !!f && f.complete && f.naturalWidth})()") == Json(960);
    }, kSlow)) << "the capture came back through http://media.localhost/tmp/: "
               << boost::json::serialize(tw_test::evaluate(
                      w, "(function(){const f=document.getElementById('__wp_freeze_frame');"
                         "return f ? f.complete + ' ' + f.naturalWidth + ' ' + f.src : 'no frame'})()"))
               << ", the capture on disk: "
               << (fs::exists(f.data / "tmp" / "freeze-web-1.png") ? fs::file_size(f.data / "tmp" / "freeze-web-1.png") : 0)
               << " bytes";
    EXPECT_TRUE(fs::exists(f.data / "tmp" / "freeze-web-1.png"));
    ASSERT_TRUE(f.xvfb.screenshot(shot));
    tw_test::keep_screenshot(shot, "webplayer-web-frozen.png");
    ASSERT_TRUE(p.rt().run(player->freeze(false)));
    ASSERT_TRUE(tw_test::eventually(
        [&] { return tw_test::evaluate(w, "!document.getElementById('__wp_freeze_frame')") == Json(true); }, kSlow));

    p.rt().run(player->quit());
    EXPECT_TRUE(tw_test::eventually([&] { return !p.app().window("web-1"); }, kSlow));
    EXPECT_FALSE(p.host()->page("web-1"));
    EXPECT_FALSE(p.rt().run(player->is_alive()));
}

}  // namespace
