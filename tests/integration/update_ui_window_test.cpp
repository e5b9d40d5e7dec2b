// The interface update inside the running program: the start-up task finds a newer interface
// on a loopback update server, applies it and the main window (real Chromium on a private
// desktop) shows the new pages through the ui scheme.
#include <gtest/gtest.h>

#include "app/startup/app_main.hpp"
#include "app/schemes/media_scheme.hpp"
#include "app/startup/runtime.hpp"
#include "app/schemes/schemes.hpp"
#include "app/startup/setup.hpp"
#include "app/startup/state.hpp"
#include "app/update/ui_update.hpp"
#include "core/config/data_dir.hpp"
#include "tests/support/app_process.hpp"
#include "tests/support/desktop_fixture.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/update_fixture.hpp"
#include "tests/support/webview_harness.hpp"
#include "tests/support/xvfb.hpp"

namespace {

namespace fs = std::filesystem;
namespace tw = tirvane_wallpaper_lib;
using namespace std::chrono_literals;
using tw_test::ArchiveEntry;
using tw_test::HttpTestServer;

// The background from the package's css/app.css as 0xRRGGBB: rgb(12,200,90) is 0C, C8, 5A. Change
// both together.
constexpr std::uint32_t kNewInterfaceGreen = 0x0CC85A;

TEST(UiUpdateWindow, StartUpApplyShowsTheNewInterfaceInTheMainWindow) {
    tw_test::TempHome home;
    tw_test::DesktopFixture desk;
    tw_test::TempDir scratch{"tw-ui-window"};
    HttpTestServer server;
    tw_test::ClientRoute route{{server.connect_to("updates.test")}};

    // Asked for after TempHome is set up, so that the data folder belongs to this test.
    const fs::path data = wallpaper_core::data_root();
    ASSERT_TRUE(wallpaper_core::create_data_dirs(data));
    // uiUrl names the manifest in full, so no channel or ui/ part is added. The package address in
    // the manifest is relative to it and gives /ui/pkg.zip.
    tw_test::write_text(data / "configs/update.json", R"({"uiUrl":"http://updates.test/ui/manifest.json"})");
    server.serve("/ui/manifest.json", HttpTestServer::text(R"({"version":"5.0.0","url":"pkg.zip","notes":"green"})"));
    // The page itself has no colour. The green comes from the linked stylesheet, so seeing it on
    // the screen proves that a second file of the package is served through the ui scheme too.
    tw_test::write_archive(scratch / "pkg.zip", tw_test::ArchiveKind::zip,
                           {{ArchiveEntry::Type::file, "index.html",
                             "<!doctype html><html><head><title>new interface</title>"
                             "<link rel=stylesheet href=\"css/app.css\"></head><body></body></html>"},
                            {ArchiveEntry::Type::file, "css/app.css",
                             "html,body{margin:0;height:100%;background:rgb(12,200,90)}"}});
    server.serve("/ui/pkg.zip", HttpTestServer::text(tw_test::slurp(scratch / "pkg.zip")));

    webview::Builder builder;
    // The schemes and the setup are registered on the builder before the harness starts the app
    // with it. The update is not called by the test at all; the start-up task has to find it.
    builder.register_uri_scheme("media", tw::media_scheme_handler({[d = data] { return d; }, {}}));
    tw::register_skin_protocol(builder);
    tw::register_appres_protocol(builder);
    tw::register_ui_protocol(builder);
    tw::register_setup(builder, data, /*headless=*/false);
    tw_test::WebviewHarness harness;
    auto app = harness.start(builder, tw::build_context());

    std::optional<webview::Window> main;
    ASSERT_TRUE(tw_test::eventually([&] { return (main = app.window("main")).has_value(); }));
    // The window may first show other pages, so address and title are polled together until both
    // belong to the applied package. The window is looked up anew each time, and a missing one
    // just means another try.
    ASSERT_TRUE(tw_test::eventually([&] {
        auto m = app.window("main");
        return m && tw_test::evaluate(*m, "location.href + '|' + document.title") ==
                        webview::Json("http://ui.localhost/index.html|new interface");
    })) << "the main window shows the applied interface";
    EXPECT_TRUE(fs::is_regular_file(data / "ui-versions/5.0.0/index.html"));
    EXPECT_EQ(tw::ui_update::read_update_settings(data).ui_active, true) << "the switch saved uiActive";

    // The window opens on the first monitor: its middle, not the screen's.
    auto pos = main->outer_position();
    auto size = main->inner_size();
    ASSERT_TRUE(pos && size);
    const double scale = main->scale_factor();
    // The position is scaled to pixels while the size is already in pixels. With x = 100, a scale
    // of 1.5 and a width of 1200 the middle is 100 * 1.5 + 600 = 750.
    const int cx = static_cast<int>(pos->x * scale + size->width / 2), cy = static_cast<int>(pos->y * scale + size->height / 2);
    const auto png = scratch / "ui-update-main.png";
    // The title can be right before the page is painted, so captures are repeated for up to 30
    // seconds until the middle pixel is green.
    auto shot = desk.capture_until(png, [&](const tw_test::Screenshot& s) {
        return s && s.at(cx, cy) == kNewInterfaceGreen;
    }, 30000);
    // Kept before the assertion, so the picture is there to look at when the colour never came.
    tw_test::keep_screenshot(png, "ui-update-main.png");
    ASSERT_TRUE(shot);
    EXPECT_EQ(shot.at(cx, cy), kNewInterfaceGreen) << "the window's middle is the new page";
}

}  // namespace
