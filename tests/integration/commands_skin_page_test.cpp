// The program's set-up and command table in the test's process with real Chromium on a private
// two-monitor desktop: a skin page loads "/_sdk/client.js", lists the library, shows a video on
// screen 1 and reads the playing status, all through WallpaperClient; then the author's guide's
// skeleton does the same as a skin of its own.
#include <gtest/gtest.h>

#include <cstdio>

#include <boost/json.hpp>

#include "app/startup/app_main.hpp"
#include "app/commands/command_table.hpp"
#include "app/schemes/media_scheme.hpp"
#include "app/schemes/schemes.hpp"
#include "app/startup/setup.hpp"
#include "app/startup/state.hpp"
#include "core/config/data_dir.hpp"
#include "core/media_url.hpp"
#include "tests/support/app_process.hpp"
#include "tests/support/skin_guide.hpp"
#include "tests/support/webview_harness.hpp"

namespace {

namespace fs = std::filesystem;
namespace tw = tirvane_wallpaper_lib;
using namespace std::chrono_literals;
using webview::Json;

constexpr std::uint32_t kWallpaperBlue = 0x0063B1;

class SkinPage : public ::testing::Test {
protected:
    tw_test::TempHome home;
    tw_test::DesktopFixture desk;
    tw_test::TempDir media{"tw-skin-media"};
    tw_test::TempDir shots{"tw-skin-shots"};
    tw_test::WebviewHarness harness;
    webview::AppHandle app;
};

TEST_F(SkinPage, ListsTheLibraryShowsAVideoOnScreenOneAndReadsTheStatus) {
    const auto clip = media.path() / "clip one.webm";
    {
        tw_test::ChildProcess enc({"mpv", "--no-config", "av://lavfi:testsrc=duration=10:size=320x240:rate=25",
                                   "--o=" + clip.string(), "--ovc=libvpx", "--of=webm"});
        ASSERT_EQ(enc.wait(120000), 0) << "the test clip is made";
    }
    std::fprintf(stderr, "clip made\n");
    const fs::path data = wallpaper_core::data_root();
    ASSERT_TRUE(wallpaper_core::create_data_dirs(data));
    tw_test::write_text(data / "configs/wallpaper.json",
                        "{\"directories\": [\"" + media.path().string() + "\"], \"keepWallpaper\": false}");
    tw_test::write_text(data / "skins/probe/index.html", R"(<!doctype html><html><head>
      <script src="/_sdk/client.js"></script></head><body>probe skin</body></html>)");

    webview::Builder builder;
    builder.register_uri_scheme("media", tw::media_scheme_handler({[data] { return data; }, {}}));
    tw::register_program(builder, data, /*headless=*/false);
    app = harness.start(builder, tw::build_context());
    ASSERT_TRUE(tw_test::eventually([&] { return app.try_state<tw::AppState>() != nullptr; }));
    std::optional<webview::Window> main;
    ASSERT_TRUE(tw_test::eventually([&] { return (main = app.window("main")).has_value(); }));
    ASSERT_TRUE(main->navigate("http://skin.localhost/probe/index.html"));
    ASSERT_TRUE(tw_test::eventually([&] {
        return tw_test::evaluate(*main, "typeof WallpaperClient === 'object' && WallpaperClient.api.isRunningInClient()") ==
               Json(true);
    })) << "the skin page has the client and the bridge";

    std::fprintf(stderr, "skin page ready\n");
    auto listed = tw_test::evaluate(*main, R"((async () => {
      const r = await WallpaperClient.api.getWallpapers();
      return JSON.stringify(r);
    })())", 60s);
    std::fprintf(stderr, "listed\n");
    ASSERT_TRUE(listed.is_string()) << listed;
    auto reply = boost::json::parse(listed.as_string());
    ASSERT_TRUE(reply.at("error").is_null()) << reply;
    auto& items = reply.at("data").as_array();
    ASSERT_EQ(items.size(), 1u) << reply;
    const std::string url = wallpaper_core::to_media_url(clip);
    EXPECT_EQ(items[0].at("fileUrl"), Json(url));
    EXPECT_EQ(items[0].at("filePath"), Json(clip.string()));

    // Shown as a page would: the listed record, the in-page video player, screen 1 only.
    auto shown = tw_test::evaluate(*main, R"((async () => {
      const w = (await WallpaperClient.api.getWallpapers()).data[0];
      w.setting.videoPlayer = WallpaperClient.types.VideoPlayer.System_Player;
      w.runningInfo = {screenIndexes: [1], isPaused: false};
      return JSON.stringify(await WallpaperClient.api.showWallpaper(w));
    })())", 240s);  // a first in-page player starts a browser of its own: slow on a loaded machine
    std::fprintf(stderr, "shown\n");
    ASSERT_EQ(shown, Json(R"({"error":null,"data":true})"));

    auto shot = desk.capture_until(shots.path() / "skin-show.png", [](const tw_test::Screenshot& s) {
        return s.at(2880, 540) != kWallpaperBlue;
    }, 60000);
    std::fprintf(stderr, "captured\n");
    tw_test::keep_screenshot(shots.path() / "skin-show.png", "commands-skin-show.png");
    EXPECT_NE(shot.at(2880, 540), kWallpaperBlue) << "the video plays on screen 1";
    // Left of the main window, which opens in the middle of screen 0.
    EXPECT_EQ(shot.at(200, 540), kWallpaperBlue) << "screen 0 keeps its desktop wallpaper";

    auto status = tw_test::evaluate(*main, R"((async () => JSON.stringify(await WallpaperClient.api.getPlayingStatus()))())",
                                    60s);
    ASSERT_TRUE(status.is_string()) << status;
    auto s = boost::json::parse(status.as_string());
    ASSERT_TRUE(s.at("error").is_null()) << s;
    auto& playing = s.at("data").at("wallpapers").as_array();
    ASSERT_EQ(playing.size(), 1u) << s;
    EXPECT_EQ(playing[0].at("fileUrl"), Json(url));
    EXPECT_EQ(playing[0].at("runningInfo").at("screenIndexes"), (boost::json::array{1}));
    EXPECT_EQ(s.at("data").at("screens").as_array().size(), 2u);

    // What the author's guide says of these answers, as the program gives them.
    auto facts = tw_test::evaluate(*main, R"((async () => {
      const c = WallpaperClient.api;
      const screens = (await c.getScreens()).data;
      const time = (await c.getWallpaperTime(1)).data;
      const skin = await c.setActiveSkin('no-such-skin');
      const config = await c.setConfig('Appearance', {theme: 'zinc', mode: 'dark', skin: 'no-such-skin'});
      return JSON.stringify({bounds: screens.map((x) => x.bounds), time: Object.keys(time),
                             folders: (await c.listFolders('')).data, skin, config});
    })())", 60s);
    ASSERT_TRUE(facts.is_string()) << facts;
    auto f = boost::json::parse(facts.as_string());
    EXPECT_EQ(f.at("bounds"), (boost::json::array{"0, 0, 1920, 1080", "1920, 0, 1920, 1080"}));
    EXPECT_EQ(f.at("time"), (boost::json::array{"duration", "position"}));
    EXPECT_EQ(f.at("folders"), (boost::json::array{media.path().string().c_str()}));
    EXPECT_EQ(f.at("skin").at("data"), Json(false));
    EXPECT_TRUE(f.at("config").at("data").is_null());
    EXPECT_EQ(f.at("config").at("error"), f.at("skin").at("error")) << f;
    EXPECT_EQ(f.at("skin").at("error"), R"(no skin "no-such-skin" is installed: the skins folder has no folder of that name)") << f;

    auto stopped = tw_test::evaluate(*main, "WallpaperClient.api.stopWallpaper().then(r => JSON.stringify(r))", 60s);
    EXPECT_EQ(stopped, Json(R"({"error":null,"data":null})"));

    // The author's guide's own skeleton, activated through the page commands as a skin author
    // would: its list fills from getWallpapers, a real click on its "screen 1" button shows the
    // clip there alone, and the status line it reads from getPlayingStatus says so.
    ASSERT_TRUE(tw_test::write_guide_skeleton(data / "skins/my-skin"));
    // The page is replaced by the activation, so its own answer may never arrive: the new page is
    // the answer.
    (void)tw_test::evaluate(*main, "WallpaperClient.api.setActiveSkin('my-skin'), true");
    ASSERT_TRUE(tw_test::eventually([&] {
        return main->url().value_or("") == "http://skin.localhost/my-skin/index.html" &&
               tw_test::evaluate(*main, "document.body.dataset.count || ''") == Json("1");
    }, 60s)) << "the skeleton lists the one clip";
    EXPECT_EQ(tw_test::evaluate(*main, "document.getElementById('status').textContent"), Json("nothing playing"));
    const auto blue_at = [](int x) { return [x](const tw_test::Screenshot& s) { return s.at(x, 1000) == kWallpaperBlue; }; };
    ASSERT_TRUE(desk.capture_until(shots.path() / "stopped.png", blue_at(2120), 60000).at(2120, 1000) == kWallpaperBlue)
        << "screen 1 is back to its desktop wallpaper";
    // The skins folder changed under the watcher, so the page may be loaded once more, even between
    // finding the button and the click: the button is looked for and clicked until the status follows.
    const auto click_screen_one = [&] {
        webview::Json at;
        if (!tw_test::eventually([&] {
                at = tw_test::evaluate(*main, R"((() => {
          const b = [...document.querySelectorAll('#list button')].find((e) => e.textContent === 'screen 1');
          if (!b || document.body.dataset.count !== '1') return null;
          const r = b.getBoundingClientRect();
          return [Math.round(window.screenX + r.left + r.width / 2),
                  Math.round(window.screenY + window.outerHeight - window.innerHeight + r.top + r.height / 2)];
        })())");
                return at.is_array();
            }, 60s)) {
            ADD_FAILURE() << at << " at " << main->url().value_or("");
            return false;
        }
        tw_test::ChildProcess click({"xdotool", "mousemove", std::to_string(at.as_array()[0].to_number<int>()),
                                     std::to_string(at.as_array()[1].to_number<int>()), "click", "1"});
        return click.wait(30000) == 0;
    };
    // One line for one screen: "screen 1: " and the clip's title or file name.
    const auto playing_on_screen_one = [&] {
        auto v = tw_test::evaluate(*main, "document.getElementById('status').textContent");
        return v.is_string() && v.as_string().starts_with("screen 1: clip one") && v.as_string().find(", ") == std::string::npos;
    };
    bool followed = false;
    for (int attempt = 0; attempt < 4 && !followed; ++attempt) {
        ASSERT_TRUE(click_screen_one());
        followed = tw_test::eventually(playing_on_screen_one, 60s);
    }
    ASSERT_TRUE(followed) << tw_test::evaluate(*main, "document.getElementById('status').textContent");
    shot = desk.capture_until(shots.path() / "skeleton.png", [](const tw_test::Screenshot& s) {
        return s.at(2120, 1000) != kWallpaperBlue;
    }, 60000);
    tw_test::keep_screenshot(shots.path() / "skeleton.png", "commands-skin-skeleton.png");
    EXPECT_NE(shot.at(2120, 1000), kWallpaperBlue) << "the clip plays on screen 1";
    EXPECT_EQ(shot.at(200, 1000), kWallpaperBlue) << "screen 0 keeps its desktop wallpaper";

    // The ways back the guide names: the built-in interface, then the official skin.
    (void)tw_test::evaluate(*main, "WallpaperClient.api.setActiveSkin('default'), true");
    EXPECT_TRUE(tw_test::eventually([&] { return main->url().value_or("") == app.app_url("index.html"); }, 60s));
    (void)tw_test::evaluate(*main, "window.__TW__.invoke('set_active_skin', {id: 'fluent'}), true");
    EXPECT_TRUE(tw_test::eventually([&] {
        return main->url().value_or("") == "http://skin.localhost/fluent/index.html" &&
               tw_test::evaluate(*main, "typeof WallpaperClient") == Json("object");
    }, 60s)) << main->url().value_or("");
    // The program ends with nothing on its way: the stop answered and screen 1 back to its desktop.
    EXPECT_EQ(tw_test::evaluate(*main, "WallpaperClient.api.stopWallpaper().then(r => JSON.stringify(r))", 60s),
              Json(R"({"error":null,"data":null})"));
    EXPECT_EQ(desk.capture_until(shots.path() / "end.png", blue_at(2120), 60000).at(2120, 1000), kWallpaperBlue);
    std::fprintf(stderr, "stopping\n");
    harness.stop();
}

}  // namespace
