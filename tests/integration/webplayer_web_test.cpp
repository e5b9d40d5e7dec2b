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

// The time limit handed to the waits in these tests. It is generous because each wait depends on a
// real browser process.
constexpr auto kSlow = std::chrono::seconds(45);

// The stages share one player and run in order: each starts from the state the last one left, so
// the mute and window checks hold only if the earlier stages ended as expected.
TEST(WebplayerWebPage, AnAnimatedPagePlaysPausesFreezesAndQuits) {
    tw_test::WebplayerFolders f{"tw-webplayer-web"};
    ASSERT_TRUE(f.make_clip());

    tw_test::LoopbackHttpServer server;
    server.page("/popup.html", "<!doctype html><title>Popup page</title><p>popup</p>");
    // The page comes from the loopback server, but its video address is a media scheme one, so
    // playback also shows that a foreign page can load library media. The video tag has no muted
    // attribute, which gives the later mute checks a meaning.
    server.page("/w.html", R"(<!doctype html><html><head><style>
      body { margin: 0; height: 100vh; background: rgb(200, 40, 160); animation: pulse 1s infinite alternate; }
      @keyframes pulse { from { background: rgb(200, 40, 160); } to { background: rgb(40, 160, 200); } }
      video { position: absolute; left: 0; bottom: 0; width: 160px; height: 120px; }
    </style></head><body><video id="v" autoplay loop src=")" + wallpaper_core::to_media_url(f.clip()) +
                                R"("></video></body></html>)");

    tw_test::PlayerApp p(f.chromium_options());
    tw::WebEngine engine(p.host());
    // The first PlayMedia field stays empty because the page has no file on disk; the address
    // alone names it. The volume is above zero so that the video can be expected unmuted.
    auto launched = p.rt().run(engine.launch(PlayMedia{{}, server.origin() + "/w.html?k=1"},
                                             {.screen = 1, .volume = 50, .embed_desktop = false}));
    ASSERT_TRUE(launched) << launched.error().message();
    auto player = *launched;
    ASSERT_TRUE(p.rt().run(player->attach()));
    auto w = *p.app().window("web-1");
    // Wraps an expression on v in a function called with the video element: "v.muted" becomes
    // (function(v){return v.muted})(document.getElementById('v')).
    auto video = [&](const std::string& what) {
        return tw_test::evaluate(w, "(function(v){return " + what + "})(document.getElementById('v'))");
    };
    // A moving currentTime shows real playback, where a mere !v.paused would also hold for a video
    // still waiting for data.
    ASSERT_TRUE(tw_test::eventually([&] { return video("v.currentTime > 0.2") == Json(true); }, kSlow))
        << "the page's video plays from the media scheme: "
        << boost::json::serialize(video("v.readyState + ' ' + v.networkState + ' ' + (v.error && v.error.code) + ' ' + v.paused"));
    // Fixes the starting point: the mute seen after the pause must come from set_paused, not from
    // the page.
    EXPECT_EQ(video("v.muted"), Json(false));

    // The wallpaper's page opens no window: five opens without a gesture are all refused.
    const auto windows_before = p.app().windows().size();
    // The closing "true" is the value of the script, so the evaluation need not carry an array of
    // window objects back to the test.
    tw_test::evaluate(w, "window.pops = [0, 1, 2, 3, 4].map(i => window.open('/popup.html?' + i, '', "
                         "'width=300,height=200')); true");
    // Both a null result and a window that was closed afterwards count as refused, hence the
    // polling.
    EXPECT_TRUE(tw_test::eventually([&] {
        return tw_test::evaluate(w, "window.pops.every(x => x === null || x.closed)") == Json(true);
    }, kSlow)) << "a popup stayed open";
    // The same question asked on the application's side: the page's view alone would not show a
    // window left in the application's list.
    EXPECT_EQ(p.app().windows().size(), windows_before);
    auto shot = (f.root / "web.png").string();
    ASSERT_TRUE(f.xvfb.screenshot(shot));
    tw_test::keep_screenshot(shot, "webplayer-web.png");

    ASSERT_TRUE(p.rt().run(player->set_paused(true)));
    // Both conditions sit in one expression, so they must hold at the same moment.
    ASSERT_TRUE(tw_test::eventually([&] { return video("v.paused && v.muted") == Json(true); }, kSlow))
        << boost::json::serialize(video("v.paused + ' ' + v.muted"));
    // Resuming has to lift the mute as well as the pause, or the wallpaper would play on in
    // silence.
    ASSERT_TRUE(p.rt().run(player->set_paused(false)));
    ASSERT_TRUE(tw_test::eventually([&] { return video("!v.paused && !v.muted") == Json(true); }, kSlow));

    // The capture is of the preview as it stands: 960 wide once the browser has taken the size.
    ASSERT_TRUE(tw_test::eventually([&] { return tw_test::evaluate(w, "innerWidth") == Json(960); }, kSlow))
        << boost::json::serialize(tw_test::evaluate(w, "innerWidth + 'x' + innerHeight"));
    ASSERT_TRUE(p.rt().run(player->freeze(true)));
    ASSERT_TRUE(tw_test::eventually([&] {
        // The && chain gives false while the frame is absent or still loading, and its natural
        // width once loaded. So only a loaded capture as wide as the 960 pixel page equals
        // Json(960).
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
    // Unfreezing must take the frame element out of the page, not just hide it.
    ASSERT_TRUE(tw_test::eventually(
        [&] { return tw_test::evaluate(w, "!document.getElementById('__wp_freeze_frame')") == Json(true); }, kSlow));

    // The result of quit is not looked at; the three checks below judge it. The window is polled
    // first, and the host's page and is_alive are then read once.
    p.rt().run(player->quit());
    EXPECT_TRUE(tw_test::eventually([&] { return !p.app().window("web-1"); }, kSlow));
    EXPECT_FALSE(p.host()->page("web-1"));
    EXPECT_FALSE(p.rt().run(player->is_alive()));
}

// One page tries seven reads by different routes: its own file must come back, and the other six
// must be refused.
TEST(WebplayerWebPage, ALocalPageReadsItsOwnFolderOnlyNeverAnotherWallpaperNorTmp) {
    tw_test::WebplayerFolders f{"tw-webplayer-origin"};
    // Both sites lie side by side in the same library folder, so being in the library is not
    // enough to make a file readable.
    const fs::path site = f.lib / "site-a";
    tw_test::write_file(site / "index.html", "<!doctype html><title>site a</title><body>a</body>");
    tw_test::write_file(site / "own.txt", "mine");
    tw_test::write_file(f.lib / "site-b" / "secret.txt", "secret of b");
    tw_test::write_file(f.data / "tmp" / "upload.txt", "an upload");
    // The wallpaper's own file on the shared host, framed: it tries the other wallpaper from there.
    const std::string secret = wallpaper_core::to_media_url(f.lib / "site-b" / "secret.txt");
    tw_test::write_file(site / "probe.html",
                        "<!doctype html><script>fetch('" + secret + "').then(r => r.text()).catch(() => 'blocked')"
                        ".then(t => parent.postMessage('framed:' + t, '*'));</script>");

    tw_test::PlayerApp p(f.chromium_options());
    tw::WebEngine engine(p.host());
    const fs::path page = site / "index.html";
    // The address passed in is on the shared media host, yet the origin check below expects the
    // page to run on another one.
    auto launched = p.rt().run(engine.launch(PlayMedia{page, wallpaper_core::to_media_url(page)},
                                             {.screen = 1, .volume = 0, .embed_desktop = false}));
    ASSERT_TRUE(launched) << launched.error().message();
    auto w = *p.app().window("web-1");
    ASSERT_TRUE(tw_test::eventually([&] { return tw_test::evaluate(w, "document.title") == Json("site a"); }, kSlow));
    EXPECT_NE(tw_test::evaluate(w, "location.origin"), Json("http://media.localhost"));

    // Its length cuts the host off the secret's address, so the same path can also be tried on the
    // page's own origin.
    const std::string shared = "http://media.localhost";
    // Each fetch probe stores the text, "status N" for an error answer, or "blocked" when the
    // fetch itself fails. The XMLHttpRequest and the framed page add the keys xhr and framed.
    tw_test::evaluate(w, R"(window.results = {};
      addEventListener('message', e => { if (String(e.data).startsWith('framed:')) results.framed = e.data.slice(7); });
      window.probe = (k, u) => fetch(u).then(r => r.ok ? r.text() : 'status ' + r.status).catch(() => 'blocked')
        .then(v => { results[k] = v; });
      probe('own', 'own.txt');
      probe('other on its own host', location.origin + ')" + secret.substr(shared.size()) + R"(');
      probe('other on the shared host', ')" + secret + R"(');
      probe('tmp on its own host', location.origin + '/tmp/upload.txt');
      probe('tmp on the shared host', 'http://media.localhost/tmp/upload.txt');
      const x = new XMLHttpRequest();
      x.onload = () => { results.xhr = x.responseText; };
      x.onerror = () => { results.xhr = 'blocked'; };
      x.open('GET', ')" + secret + R"(');
      x.send();
      const frame = document.createElement('iframe');
      frame.src = ')" + wallpaper_core::to_media_url(site / "probe.html") + R"(';
      document.body.appendChild(frame);
      true)");
    Json results;
    ASSERT_TRUE(tw_test::eventually([&] {
        // Gives false until all seven keys are there and the object after that, so is_object()
        // doubles as the test for completion.
        results = tw_test::evaluate(w, "Object.keys(window.results).length === 7 && window.results");
        return results.is_object();
    }, kSlow)) << boost::json::serialize(tw_test::evaluate(w, "window.results"));
    EXPECT_EQ(results.at("own"), Json("mine")) << results;
    // The other six may fail in either way: "blocked" and "status 403" both pass, while "secret of
    // b" or "an upload" does not.
    for (const auto& [k, v] : results.as_object()) {
        if (k == "own") continue;
        const std::string got(v.as_string());
        EXPECT_TRUE(got == "blocked" || got.starts_with("status 4")) << k << ": " << got;
    }
    p.rt().run((*launched)->quit());
}

}  // namespace
