// A page of the real program downloads a generated video and its cover from a loopback server:
// the files land in the first library folder with their side-car, the page hears the status
// events, the history lists the download and the library scan finds the new wallpaper.
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "app/startup/app_main.hpp"
#include "app/commands/command_table.hpp"
#include "app/schemes/media_scheme.hpp"
#include "app/schemes/schemes.hpp"
#include "app/startup/setup.hpp"
#include "app/startup/state.hpp"
#include "core/config/data_dir.hpp"
#include "core/library/scan.hpp"
#include "tests/support/app_process.hpp"
#include "tests/support/desktop_fixture.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/webview_harness.hpp"

namespace {

namespace fs = std::filesystem;
namespace tw = tirvane_wallpaper_lib;
using namespace std::chrono_literals;
using webview::Json;

class AppDownload : public ::testing::Test {
protected:
    tw_test::TempHome home;
    tw_test::DesktopFixture desk;
    tw_test::TempDir media{"tw-dl-media"};
    tw_test::TempDir library{"tw-dl-lib"};
    tw_test::HttpTestServer server;
    fs::path data;
    tw_test::WebviewHarness harness;
    webview::AppHandle app;
    std::shared_ptr<tw::AppState> state;

    void start() {
        data = wallpaper_core::data_root();
        ASSERT_TRUE(wallpaper_core::create_data_dirs(data));
        tw_test::write_text(data / "configs/wallpaper.json",
                            "{\"directories\": [\"" + (library.path() / "first").string() + "\", \"" +
                                library.path().string() + "\"], \"keepWallpaper\": false}");
        webview::Builder builder;
        builder.register_uri_scheme("media", tw::media_scheme_handler({[d = data] { return d; }, {}}));
        tw::register_program(builder, data, /*headless=*/false);
        app = harness.start(builder, tw::build_context());
        ASSERT_TRUE(tw_test::eventually([&] { return (state = app.try_state<tw::AppState>()) != nullptr; }));
    }
};

TEST_F(AppDownload, APageDownloadsAVideoWithItsCoverIntoTheFirstLibraryFolder) {
    const auto clip = media / "clip.webm";
    tw_test::ChildProcess enc({"mpv", "--no-config", "av://lavfi:testsrc=duration=2:size=160x120:rate=10",
                               "--o=" + clip.string(), "--ovc=libvpx", "--of=webm"});
    ASSERT_EQ(enc.wait(120000), 0);
    const std::string video = tw_test::slurp(clip);
    ASSERT_GT(video.size(), 1000u);
    server.serve("/files/clip.webm", tw_test::HttpTestServer::text(video));
    const std::string cover = std::string("\x89PNG\r\n\x1a\n") + "only the signature of a png";
    server.serve("/files/cover.png", tw_test::HttpTestServer::text(cover));

    start();
    std::optional<webview::Window> main;
    ASSERT_TRUE(tw_test::eventually([&] { return (main = app.window("main")).has_value(); }));
    const std::string script = R"((function() {
      if (!window.__dl) {
        window.__dl = {events: []};
        __TW__.listen('download-status-changed', e => window.__dl.events.push(e.payload)).then(() =>
          __TW__.invoke('download_wallpaper', {
            wallpaperUrl: ')" + server.url("/files/clip.webm?sig=abc") + R"(',
            coverUrl: ')" + server.url("/files/cover.png") + R"(',
            meta: {id: 'dl-1', title: 'Test pattern', author: 'tester'}
          })).then(v => window.__dl.reply = v, e => window.__dl.reply = 'rejected ' + e);
      }
      return JSON.stringify(window.__dl);
    })())";
    Json seen;
    ASSERT_TRUE(tw_test::eventually([&] {
        seen = tw_test::evaluate(*main, script);
        return seen.is_string() && seen.as_string().find("\"isDownloadCompleted\":true") != std::string::npos &&
               seen.as_string().find("\"reply\"") != std::string::npos;
    }, 90s)) << seen;
    EXPECT_NE(seen.as_string().find("\"reply\":true"), std::string::npos) << seen;

    const fs::path first = library.path() / "first";
    EXPECT_EQ(tw_test::slurp(first / "dl-1.webm"), video);
    EXPECT_TRUE(fs::exists(first / ".metadata/dl-1.cover.png"));
    EXPECT_TRUE(fs::exists(first / ".metadata/dl-1.webm.meta.json"));

    auto history = tw_test::evaluate(*main, R"((async () => JSON.stringify(await __TW__.invoke('get_download_history', {})))())");
    ASSERT_TRUE(history.is_string()) << history;
    EXPECT_NE(history.as_string().find("\"id\":\"dl-1\""), std::string::npos) << history;
    EXPECT_TRUE(tw_test::eventually([&] {
        return tw_test::slurp(data / "configs/download-history.json").find("dl-1.webm") != std::string::npos;
    }));

    // The other commands, as a page calls them, while the entry is still listed.
    auto calls = tw_test::evaluate(*main, R"((async () => {
      const settle = p => p.then(v => v, e => 'rejected ' + e);
      return JSON.stringify({
        item: await settle(__TW__.invoke('get_download_item_status', {id: 'dl-1'})),
        none: await settle(__TW__.invoke('get_download_item_status', {id: 'nope'})),
        noArg: await settle(__TW__.invoke('get_download_item_status', {})),
        list: await settle(__TW__.invoke('get_download_status', {})),
        noId: await settle(__TW__.invoke('download_wallpaper', {wallpaperUrl: 'http://127.0.0.1:1/x.mp4', meta: {}})),
        cancel: await settle(__TW__.invoke('cancel_download_wallpaper', {id: 'nope'})),
        removed: await settle(__TW__.invoke('remove_download_history_item', {id: 'dl-1'})),
        after: await settle(__TW__.invoke('get_download_history', {})),
      });
    })())");
    ASSERT_TRUE(calls.is_string()) << calls;
    auto v = boost::json::parse(calls.as_string()).as_object();
    EXPECT_EQ(v.at("item").at("isDownloadCompleted"), true) << calls;
    EXPECT_EQ(v.at("item").at("totalBytes").to_number<std::uint64_t>(), video.size() + cover.size()) << calls;
    EXPECT_EQ(v.at("none"), nullptr);
    EXPECT_EQ(v.at("noArg").as_string(),
              "rejected invalid args `id` for command `get_download_item_status`: command get_download_item_status "
              "missing required key id");
    EXPECT_EQ(v.at("list").at("items").as_array().size(), 1u) << calls;
    EXPECT_EQ(v.at("noId").as_string(), "rejected meta.id is required");
    EXPECT_EQ(v.at("cancel"), nullptr);
    EXPECT_EQ(v.at("removed"), nullptr);
    EXPECT_EQ(v.at("after").as_array().size(), 0u) << calls;
    EXPECT_EQ(tw_test::slurp(first / "dl-1.webm"), video) << "the history is a list only: the files stay";

    std::vector<fs::path> folders{first};
    auto listed = wallpaper_core::library::scan_library(folders, "mpv", {});
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].meta.id, "dl-1");
    EXPECT_EQ(listed[0].meta.title, "Test pattern");
    EXPECT_EQ(listed[0].meta.type, wallpaper_core::library::WallpaperType::Video);
}

}  // namespace
