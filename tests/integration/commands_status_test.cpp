// The screen and status commands on a two-monitor desktop host, over the playback core's
// doubles: the compact JSON of ScreenInfo and PlayingStatus byte for byte, and a screen paused
// because it is covered.
#include <gtest/gtest.h>

#include "core/json/json.hpp"
#include "core/media_url.hpp"
#include "tests/support/desktop_fixture.hpp"
#include "tests/unit/commands_fixture.hpp"

namespace {

using namespace commands_test;
namespace json = boost::json;
namespace lib = wallpaper_core::library;

// Sends commands by name with JSON arguments and checks the replies against the desktop fixture.
// The first test goes through idle, show, volume and pause, and splices kScreens into the longer
// status text, because the screen list appears there unchanged. The second reaches past the
// commands for part of its setup: it writes the policy and the covered screens straight into the
// core, runs the coverage pass, then reads the outcome back through commands.
constexpr const char* kScreens =
    R"([{"index":0,"bitsPerPixel":32,"bounds":"0, 0, 1920, 1080","deviceName":"DISPLAY1","primary":true,)"
    R"("workingArea":"0, 0, 1920, 1040"},{"index":1,"bitsPerPixel":32,"bounds":"1920, 0, 1920, 1080",)"
    R"("deviceName":"DISPLAY2","primary":false,"workingArea":"1920, 0, 1920, 1080"}])";

// Member order matters: the desktop is built before the app and destroyed after it.
struct StatusCommands : ::testing::Test {
    tw_test::DesktopFixture desk;
    CommandApp app;
    void SetUp() override { app.start(); }
    std::string compact(const lib::Wallpaper& w) { return *wallpaper_core::json::to_compact(w); }
};

TEST_F(StatusCommands, ScreensAndPlayingStatusAreCompactJsonInTheirKeyOrder) {
    auto screens = app.call("get_screens");
    ASSERT_TRUE(screens.ok) << screens.value;
    // Comparing the serialized text also pins the key order, which equality of boost::json objects
    // ignores.
    EXPECT_EQ(json::serialize(screens.value), kScreens);

    auto idle = app.call("get_playing_status");
    ASSERT_TRUE(idle.ok) << idle.value;
    EXPECT_EQ(json::serialize(idle.value), std::string(R"({"screens":)") + kScreens +
                                               R"(,"wallpapers":[],"volume":0,"audioScreenIndex":0,"coveredScreens":[]})");

    // One video on both screens, shown with a URL that is not its own; sound on screen 1.
    auto w = api_test::video("/lib/a b.mp4");
    w.file_url = "http://media.localhost/elsewhere.mp4";
    ASSERT_TRUE(app.call("show_wallpaper", json::object{{"wallpaper", *wallpaper_core::json::to_value(w)}}).ok);
    ASSERT_TRUE(app.call("set_volume", json::object{{"volume", 35}, {"screenIndex", 1}}).ok);
    ASSERT_TRUE(app.call("pause_wallpaper", json::object{{"screenIndex", 0}}).ok);

    // The status holds one entry per screen, so a wallpaper on two screens is expected twice, each
    // with a one-element screen list and its own pause flag. The URL is the one made from the file
    // path, not the one passed to show_wallpaper.
    auto expected = [&](std::uint32_t screen, bool paused) {
        auto e = w;
        e.file_url = wallpaper_core::to_media_url("/lib/a b.mp4");
        e.running_info = {{screen}, paused};
        return compact(e);
    };
    auto status = app.call("get_playing_status");
    ASSERT_TRUE(status.ok);
    EXPECT_EQ(json::serialize(status.value), std::string(R"({"screens":)") + kScreens + R"(,"wallpapers":[)" +
                                                 expected(0, true) + "," + expected(1, false) +
                                                 R"(],"volume":35,"audioScreenIndex":1,"coveredScreens":[]})");
}

TEST_F(StatusCommands, ACoveredScreenIsListedAsCoveredNotPaused) {
    auto s = app.core.api->settings();
    s.covered_behavior = lib::CoveredBehavior::Pause;
    app.core.api->set_settings(s);
    ASSERT_TRUE(app.call("show_wallpaper", json::object{{"wallpaper", *wallpaper_core::json::to_value(api_test::video("/v.mp4"))}}).ok);
    {
        // The lock is confined to this block, so it is released before the coverage pass runs.
        std::lock_guard l(app.core.desktop_state->m);
        app.core.desktop_state->covered = {1};
    }
    app.core.rt.run(app.core.api->apply_coverage());
    ASSERT_TRUE(app.core.player_on(1)->paused) << "the covered policy paused the player";
    auto status = app.call("get_playing_status");
    ASSERT_TRUE(status.ok);
    EXPECT_EQ(status.value.at("coveredScreens"), (json::array{1}));
    // Entry 1 is screen 1. Its player is paused, yet isPaused stays false: a pause by the covered
    // policy shows up in coveredScreens instead.
    EXPECT_EQ(status.value.at("wallpapers").at(1).at("runningInfo"),
              (json::object{{"screenIndexes", json::array{1}}, {"isPaused", false}}));

    auto coverage = app.call("get_screen_coverage");
    ASSERT_TRUE(coverage.ok);
    EXPECT_EQ(json::serialize(coverage.value),
              R"([{"screenIndex":0,"percent":0,"covered":false},{"screenIndex":1,"percent":100,"covered":true}])");
}

}  // namespace
