// The program's set-up and command table in the test's process with real Chromium on a private
// two-monitor desktop: a skin page loads "/_sdk/client.js", lists the library, shows a video on
// screen 1 and reads the playing status, all through WallpaperClient.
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
    })())", 90s);
    std::fprintf(stderr, "shown\n");
    ASSERT_EQ(shown, Json(R"({"error":null,"data":true})"));

    auto shot = desk.capture_until(shots.path() / "skin-show.png", [](const tw_test::Screenshot& s) {
        return s.at(2880, 540) != kWallpaperBlue;
    }, 60000);
    std::fprintf(stderr, "captured\n");
    tw_test::keep_screenshot(shots.path() / "skin-show.png", "commands-skin-show.png");
    EXPECT_NE(shot.at(2880, 540), kWallpaperBlue) << "the video plays on screen 1";
    EXPECT_EQ(shot.at(960, 540), kWallpaperBlue) << "screen 0 keeps its desktop wallpaper";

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

    auto stopped = tw_test::evaluate(*main, "WallpaperClient.api.stopWallpaper().then(r => JSON.stringify(r))", 60s);
    EXPECT_EQ(stopped, Json(R"({"error":null,"data":null})"));
    std::fprintf(stderr, "stopping\n");
    harness.stop();
}

}  // namespace
