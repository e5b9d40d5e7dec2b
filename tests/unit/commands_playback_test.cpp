// The playback commands through the dispatcher, over the playback core's doubles: screen
// selection, the volume rule, show failures, seeking and the time reply; after each change
// the snapshot, then the status listener, then the answer.
#include <gtest/gtest.h>

#include "core/json/json.hpp"
#include "core/media_url.hpp"
#include "tests/support/app_process.hpp"
#include "tests/unit/commands_fixture.hpp"

namespace {

using namespace commands_test;
namespace json = boost::json;
namespace lib = wallpaper_core::library;

// Sends playback commands through CommandApp and then looks at what they left behind: the slots
// and player doubles of screens 0 and 1, the stored settings, the snapshot file and the count of
// notifications. SetUp starts the app before each body; the listing test at the end has no fixture
// because it sets its folders before it starts the app itself. Showing also notifies and saves, so
// a test takes the count, and removes the snapshot where it matters, right before the command it
// checks.
struct Playback : ::testing::Test {
    CommandApp app;
    void SetUp() override { app.start(); }
    // The result is dereferenced unchecked, so pass only records that to_value can turn into JSON.
    Json wallpaper_arg(const lib::Wallpaper& w) { return *wallpaper_core::json::to_value(w); }
    // The record names no screens, so the video goes to both. A failed ASSERT in here leaves only
    // this helper, and the calling test runs on.
    void show_both() {
        auto r = app.call("show_wallpaper", json::object{{"wallpaper", wallpaper_arg(api_test::video("/v.mp4"))}});
        ASSERT_TRUE(r.ok) << r.value;
        ASSERT_TRUE(app.core.player_on(0) && app.core.player_on(1));
    }
    // Tells only that the file exists, not which command wrote it: remove the file first to learn
    // about a single call.
    bool snapshot_written() { return std::filesystem::exists(app.core.api->snapshot_path()); }
};

TEST_F(Playback, PauseSelectsEveryScreenForAbsentNullAndNegative) {
    for (Json args : {Json(json::object{}), Json(json::object{{"screenIndex", nullptr}}),
                      Json(json::object{{"screenIndex", -3}})}) {
        show_both();
        // Taken after show_both, whose own notification would otherwise be counted.
        const int before = app.notified;
        auto r = app.call("pause_wallpaper", args);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.value, nullptr);
        EXPECT_TRUE(app.core.slot(0).paused_by_user && app.core.slot(1).paused_by_user) << args;
        EXPECT_EQ(app.notified, before + 1);
        // No index resumes both screens, so the next round starts from unpaused slots.
        app.call("resume_wallpaper");
        EXPECT_FALSE(app.core.slot(0).paused_by_user || app.core.slot(1).paused_by_user);
    }
    // Both slots are unpaused after the loop, so a pause on slot 0 could only come from this call
    // reaching too far.
    EXPECT_TRUE(app.call("pause_wallpaper", json::object{{"screenIndex", 1}}).ok);
    EXPECT_FALSE(app.core.slot(0).paused_by_user);
    EXPECT_TRUE(app.core.slot(1).paused_by_user);
    // A screen that does not exist changes nothing, but still saves and notifies.
    std::filesystem::remove(app.core.api->snapshot_path());
    const int before = app.notified;
    EXPECT_EQ(app.call("pause_wallpaper", json::object{{"screenIndex", 5}}).value, nullptr);
    EXPECT_TRUE(snapshot_written());
    EXPECT_EQ(app.notified, before + 1);
    // An index sent as text is refused and not converted to a number.
    EXPECT_FALSE(app.call("pause_wallpaper", json::object{{"screenIndex", "1"}}).ok);
}

TEST_F(Playback, VolumeTable) {
    show_both();
    // The rows run in order on the same two players and build on each other. The volume is capped
    // at 100 and stored apart from the audio screen; a player gets the stored volume if its screen
    // is the audio screen and 0 otherwise. Row one stores 100 and picks screen 1, giving 0 and
    // 100. Row two sends -3, which leaves screen 1 chosen, giving 0 and 40. Moving row two would
    // change its expected values.
    struct Case {
        Json args;
        std::uint32_t stored;
        std::int32_t audio;
        std::uint32_t v0, v1;
    } cases[] = {
        {json::object{{"volume", 150}, {"screenIndex", 1}}, 100, 1, 0, 100},
        {json::object{{"volume", 40}, {"screenIndex", -3}}, 40, 1, 0, 40},  // -2 and below keep the audio screen
        {json::object{{"volume", 40}}, 40, -1, 0, 0},                      // no index: every screen muted
        {json::object{{"volume", 60}, {"screenIndex", 0}, {"extra", 1}}, 60, 0, 60, 0},
    };
    for (auto& c : cases) {
        const int before = app.notified;
        auto r = app.call("set_volume", c.args);
        ASSERT_TRUE(r.ok) << r.value;
        auto s = app.core.api->settings();
        EXPECT_EQ(s.volume, c.stored) << c.args;
        EXPECT_EQ(s.audio_source_index, c.audio) << c.args;
        EXPECT_EQ(app.core.player_on(0)->volume, c.v0) << c.args;
        EXPECT_EQ(app.core.player_on(1)->volume, c.v1) << c.args;
        EXPECT_EQ(app.notified, before + 1);
    }
    const int before = app.notified;
    // A negative number, a fraction and a missing key are each refused while the arguments are
    // read.
    for (Json bad : {Json(json::object{{"volume", -1}}), Json(json::object{{"volume", 50.5}}), Json(json::object{})}) {
        auto r = app.call("set_volume", bad);
        EXPECT_FALSE(r.ok);
        // Only the start of the message is compared, since the rest depends on what is wrong with
        // the value.
        EXPECT_TRUE(std::string(r.value.as_string()).starts_with("invalid args `volume` for command `set_volume`: "))
            << r.value;
    }
    // 60 comes from the last row of the table, so none of the refused calls touched the settings.
    EXPECT_EQ(app.core.api->settings().volume, 60u);
    EXPECT_EQ(app.notified, before);
}

TEST_F(Playback, ShowOnListedScreensAndItsFailure) {
    auto w = api_test::video("/v.mp4");
    w.running_info.screen_indexes = {1};
    // The URL names another file than the record's own path, which shows which of the two is
    // played.
    w.file_url = wallpaper_core::to_media_url("/lib/from url.mp4");
    auto r = app.call("show_wallpaper", json::object{{"wallpaper", wallpaper_arg(w)}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, true);
    EXPECT_FALSE(app.core.player_on(0));
    ASSERT_TRUE(app.core.player_on(1));
    EXPECT_EQ(app.core.slot(1).wallpaper->file_path, std::filesystem::path("/lib/from url.mp4"))
        << "the page's URL is mapped back to the path";
    EXPECT_TRUE(snapshot_written());
    EXPECT_EQ(app.notified, 1);

    std::filesystem::remove(app.core.api->snapshot_path());
    // With mpv failing to launch and the web view unavailable, the show on screen 0 has to fail.
    // The answer puts the screen's number before mpv's error.
    app.core.mpv->launch_error = "no mpv";
    app.core.webview->available = false;
    auto other = api_test::video("/w.mp4");
    other.running_info.screen_indexes = {0};  // no player there yet: the launch fails
    auto failed = app.call("show_wallpaper", json::object{{"wallpaper", wallpaper_arg(other)}});
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.value, "屏幕 0: no mpv");
    EXPECT_FALSE(snapshot_written()) << "no snapshot after a failed show that changed nothing";
    EXPECT_EQ(app.notified, 1) << "no notification after a failed show that changed nothing";

    // Disk full: the new file cannot be played on screen 1, whose old play is stopped. The
    // screen is given back, the snapshot says so, and the window hears of it.
    {
        // The player's field is set under its mutex, and the scope releases the lock before the
        // next command works on the same player.
        auto old = app.core.player_on(1);
        std::lock_guard l(old->m);
        old->load_error = "No space left on device";
    }
    // Loading into the running player and launching a new one now fail with the same text, so the
    // expected answer holds whichever is tried last.
    app.core.mpv->launch_error = "No space left on device";
    other.running_info.screen_indexes = {1};
    failed = app.call("show_wallpaper", json::object{{"wallpaper", wallpaper_arg(other)}});
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.value, "屏幕 1: No space left on device");
    EXPECT_FALSE(app.core.player_on(1));
    EXPECT_TRUE(snapshot_written());
    // The first show and this failure count; the failure on screen 0 in between did not.
    EXPECT_EQ(app.notified, 2);

    auto empty = app.call("show_wallpaper", json::object{});
    EXPECT_EQ(empty.value, "invalid args `wallpaper` for command `show_wallpaper`: command show_wallpaper missing "
                           "required key wallpaper");
}

TEST_F(Playback, SeekAndTime) {
    // With nothing playing, both numbers are -1 and the command still answers normally.
    auto none = app.call("get_wallpaper_time");
    EXPECT_EQ(json::serialize(none.value), R"({"duration":-1,"position":-1})");
    EXPECT_EQ(app.call("set_progress", json::object{{"progress", 30}}).value, nullptr) << "nothing plays: nothing to seek";

    show_both();
    for (int s : {0, 1}) {
        std::lock_guard l(app.core.player_on(s)->m);
        app.core.player_on(s)->time = {120.0, 12.5};
    }
    // Seconds go in and a percentage of the duration reaches the player: 30 of 120 seconds is 25.
    // Beyond the end, 500 is held at 100, and -5 is held at 0. The last row shows that a
    // floating-point 30.0 is accepted like the integer.
    struct Case {
        Json progress;
        double percent;
    } cases[] = {{30, 25.0}, {500, 100.0}, {-5, 0.0}, {30.0, 25.0}};
    for (auto& c : cases) {
        auto r = app.call("set_progress", json::object{{"progress", c.progress}, {"screenIndex", 1}});
        ASSERT_TRUE(r.ok) << r.value;
        auto p1 = app.core.player_on(1);
        std::lock_guard l(p1->m);
        ASSERT_FALSE(p1->seeks.empty());
        EXPECT_DOUBLE_EQ(p1->seeks.back(), c.percent) << c.progress;
    }
    EXPECT_TRUE(app.core.player_on(0)->seeks.empty()) << "only the chosen screen seeks";
    auto time = app.call("get_wallpaper_time", json::object{{"screenIndex", 1}}).value;
    // A whole number of seconds goes out as an integer; the double 120.0 would be serialised in
    // exponent form.
    EXPECT_EQ(json::serialize(time.at("duration")), "120");
    EXPECT_EQ(time.at("position").as_double(), 12.5);
    EXPECT_EQ(time.as_object().begin()->key(), "duration");

    // A playlist image shown without a player has a time but cannot seek.
    auto timed = api_test::image("/a.png");
    // The middle field counts minutes, so this is the 60 seconds expected below.
    timed.setting.duration = "0:1:0";
    auto list = api_test::playlist({timed});
    list.running_info.screen_indexes = {0};
    ASSERT_TRUE(app.call("show_wallpaper", json::object{{"wallpaper", wallpaper_arg(list)}}).ok);
    EXPECT_EQ(app.call("get_wallpaper_time", json::object{{"screenIndex", 0}}).value.at("duration"), 60);
    EXPECT_EQ(app.call("set_progress", json::object{{"progress", 10}, {"screenIndex", 0}}).value, "当前壁纸不支持跳转");
    EXPECT_EQ(app.notified, 2) << "seeking neither saves nor notifies (two shows did)";
}

TEST_F(Playback, StopAndPlaylistStepsNotify) {
    auto list = api_test::playlist({api_test::video("/a.mp4"), api_test::video("/b.mp4"), api_test::video("/c.mp4")});
    ASSERT_TRUE(app.call("show_wallpaper", json::object{{"wallpaper", wallpaper_arg(list)}}).ok);
    int before = app.notified;
    // The wallpaper key is not one the command needs, and sending it does no harm.
    EXPECT_TRUE(app.call("play_next_in_playlist", json::object{{"wallpaper", json::object{}}}).ok);
    EXPECT_EQ(app.core.slot(0).wallpaper->meta.play_index, 1u);
    EXPECT_EQ(app.core.slot(1).wallpaper->meta.play_index, 1u) << "no screenIndex: every screen steps";
    EXPECT_TRUE(app.call("play_prev_in_playlist", json::object{{"screenIndex", 0}}).ok);
    EXPECT_EQ(app.core.slot(0).wallpaper->meta.play_index, 0u);
    EXPECT_EQ(app.core.slot(1).wallpaper->meta.play_index, 1u);
    EXPECT_TRUE(app.call("stop_wallpaper", json::object{{"screenIndex", 1}}).ok);
    EXPECT_FALSE(app.core.slot(1).wallpaper);
    EXPECT_TRUE(app.core.slot(0).wallpaper);
    // Next, previous and stop notify once each, however many screens they change; the show came
    // before the count was taken.
    EXPECT_EQ(app.notified, before + 3);
}

}  // namespace

namespace {

TEST(LibraryListing, GetWallpapersListsTheConfiguredFoldersWithMediaUrls) {
    commands_test::CommandApp app;
    tw_test::TempDir lib_dir{"tw-listing"};
    // The bytes are no picture, yet the file is expected in the listing.
    tw_test::write_text(lib_dir.path() / "a b.png", "not really a png");
    {
        // The configuration is shared with the app and changed under its mutex; the block releases
        // the lock before the app starts.
        std::lock_guard l(*app.state->config_mutex);
        app.state->config->wallpaper.directories = {lib_dir.path().string()};
    }
    app.start();
    for (int round = 0; round < 2; ++round) {  // twice: the scan's job and its copies are owned once
        auto r = app.call("get_wallpapers");
        ASSERT_TRUE(r.ok) << r.value;
        ASSERT_EQ(r.value.as_array().size(), 1u) << r.value;
        EXPECT_EQ(r.value.at(0).at("fileUrl"), Json(wallpaper_core::to_media_url(lib_dir.path() / "a b.png")));
    }
    {
        std::lock_guard l(*app.state->config_mutex);
        app.state->config->wallpaper.directories = {(lib_dir.path() / "missing").string()};
    }
    // A configured folder that does not exist gives an empty list, not an error.
    EXPECT_EQ(app.call("get_wallpapers").value, boost::json::array{});
}

}  // namespace
