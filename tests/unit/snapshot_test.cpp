// snapshot.json: its exact form, the reading rules, save and restore with adoption, the
// previous version's import, system events and shut-down.
#include <gtest/gtest.h>

#include <future>

#include "core/api/snapshot.hpp"
#include "core/api/system_events.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/webview_harness.hpp"
#include "tests/unit/api_fakes.hpp"

namespace {

using namespace api_test;
namespace api = wallpaper_core::api;
namespace lib = wallpaper_core::library;
using tw_test::read_file;
using tw_test::write_file;

// Drives the saving and restoring of snapshot.json against fake players and a fake desktop in a
// temporary folder. The fixture's helpers run the coroutines to their end on the core's runtime,
// so a test can check the fakes right after a call. Replacing the core on the same folder stands
// for a new program start: the files stay, while the fakes and their counters begin again.
// Restoring takes wallpapers from the file, or from a given fallback when the file is unusable,
// and adopts running players before it launches new ones. The last test reads the older import
// format and needs no core.
struct SnapshotTest : ::testing::Test {
    tw_test::TempDir dir;
    // Optional so that emplace() can destroy the old core and build the next one on the same
    // folder. It is declared after dir and therefore destroyed before the folder is removed.
    std::optional<Core> core{std::in_place, dir.path()};
    // The list names zero-based screens. Left empty, as in the session lock test, it still puts a
    // player on screen 0.
    Status show(lib::Wallpaper w, std::vector<std::uint32_t> screens = {}) {
        return core->rt.run(core->api->show_on_screens(std::move(w), std::move(screens)));
    }
    void save() { core->rt.run(core->api->save_snapshot()); }
    void restore(std::vector<api::ScreenSnapshot> fallback = {}) {
        core->rt.run(api::restore_snapshot(*core->api, std::move(fallback)));
    }
    std::filesystem::path file() const { return dir / "snapshot.json"; }
    // The path goes into the JSON unescaped, so it must hold no quotes or backslashes. Doubled
    // braces are fmt's way to write one: "/a.mp4" gives
    // {"filePath":"/a.mp4","meta":{"type":3},"setting":{"videoPlayer":1}}. Tests that play such an
    // entry count its launches on the mpv fake.
    std::string minimal_wallpaper(std::string path) {
        return fmt::format(R"({{"filePath":"{}","meta":{{"type":3}},"setting":{{"videoPlayer":1}}}})", path);
    }
};

TEST_F(SnapshotTest, EmptyTableHasExactForm) {
    save();
    // Compares the whole text, so indentation, key order, the default values and the missing final
    // line break are all fixed by this one case.
    EXPECT_EQ(read_file(file()),
              "{\n  \"wallpapers\": [],\n  \"apiSettings\": {\n    \"audioSourceIndex\": 0,\n    \"volume\": 0,\n"
              "    \"coveredBehavior\": 1,\n    \"defaultVideoPlayer\": 2\n  }\n}");
    // A leftover temporary file would mean that the save did not finish its last step, the rename
    // onto the real name.
    EXPECT_FALSE(std::filesystem::exists(dir / "snapshot.json.tmp"));
}

TEST_F(SnapshotTest, EntriesCarryPlayerStateAndImgRestore) {
    // Set before the image is shown, because the picture to put back has to be the one the desktop
    // had until then. It returns below as the entry's imgRestore, with the path and the position 3
    // unchanged.
    core->desktop_state->wallpaper[1] = {"/old.jpg", 3};
    ASSERT_TRUE(show(video("/v.mp4"), {0}));
    ASSERT_TRUE(show(image("/i.png"), {1}));
    save();
    const auto text = read_file(file());
    auto parsed = api::read_snapshot_text(text);
    ASSERT_TRUE(parsed) << parsed.error().message();
    ASSERT_EQ(parsed->wallpapers.size(), 2u);
    ASSERT_EQ(parsed->wallpapers[0].players.size(), 1u);
    EXPECT_EQ(parsed->wallpapers[0].players[0].kind, "mpv");
    EXPECT_EQ(parsed->wallpapers[0].players[0].data, (boost::json::value{{"ipcServerName", "mpv-0"}}));
    // The two entries are opposites: the video has a player and no picture to put back, the image
    // has a picture to put back and no player.
    EXPECT_FALSE(parsed->wallpapers[0].img_restore);
    EXPECT_TRUE(parsed->wallpapers[1].players.empty());
    EXPECT_EQ(parsed->wallpapers[1].img_restore, (wallpaper_core::manager::ImgRestore{"monitor-1", "/old.jpg", 3}));
    // Keys absent rather than empty, nested at the entry's depth, no final line break.
    EXPECT_NE(text.find("\n      \"players\": [\n        {\n          \"kind\": \"mpv\",\n"), std::string::npos);
    EXPECT_NE(text.find("\"imgRestore\": {\n        \"monitorId\": \"monitor-1\","), std::string::npos);
    // The older form kept the player's state under an "mpv" key of the entry. It is still read but
    // no longer written; the "kind": "mpv" value does not match this search, since no colon
    // follows it.
    EXPECT_EQ(text.find("\"mpv\":"), std::string::npos);
    EXPECT_EQ(text.back(), '}');
    auto rewritten = api::write_snapshot_text(*parsed);
    ASSERT_TRUE(rewritten);
    // Reading and writing again must give the same bytes, so nothing in the file is lost or
    // reordered by the reader.
    EXPECT_EQ(*rewritten, text);
}

TEST_F(SnapshotTest, BrokenFilesCountAsNoSnapshot) {
    // The volume 55 serves as a tracer: if the reader took the settings from a file it should
    // refuse as a whole, the comparison with the defaults below would fail.
    const std::string settings = R"("apiSettings":{"volume":55})";
    const std::string entry = R"({"wallpaper":)" + minimal_wallpaper("/file.mp4") + "}";
    const std::vector<std::string> broken = {
        R"({"wallpapers":[)" + entry + "]," + settings,             // torn
        R"({"wallpapers":[)" + entry + "]," + settings + "} x",      // trailing text
        R"({"wallpapers":[],"wallpapers":[],)" + settings + "}",    // duplicate key
        R"({"wallpapers":[],"apiSettings":{"volume":1,"volume":2}})",
        R"({"wallpapers":[]})",                                      // no apiSettings
        R"({"wallpapers":[],"apiSettings":{"coveredBehavior":3}})",
        R"({"wallpapers":[],"apiSettings":{"volume":-1}})",
        R"({"wallpapers":[{"players":[]}],"apiSettings":{}})",       // no wallpaper
        R"({"wallpapers":[{"wallpaper":{},"imgRestore":{"monitorId":"m","path":"p"}}],"apiSettings":{}})",
        "\xff\xfe",
    };
    // Each text must be refused completely, even where its wallpaper entry is well formed. The
    // sign is the fallback's path on screen 0, not "/file.mp4".
    for (const auto& text : broken) {
        write_file(file(), text);
        api::ScreenSnapshot fb;
        fb.wallpaper = video("/fallback.mp4");
        restore({fb});
        EXPECT_EQ(core->api->settings(), wallpaper_core::manager::ApiSettings{}) << text;
        ASSERT_TRUE(core->slot(0).wallpaper) << text;
        EXPECT_EQ(core->slot(0).wallpaper->file_path, "/fallback.mp4") << text;
        // Frees the screens for the next text. Restoring fills free screens only, and a wallpaper
        // left from this round would let the next one pass without any restore.
        core->rt.run(core->api->stop_screens(std::nullopt));
    }
}

TEST_F(SnapshotTest, ValidFileWinsOverFallbackAndSetsSettings) {
    write_file(file(), R"({"wallpapers":[{"wallpaper":)" + minimal_wallpaper("/saved.mp4") +
                           R"(,"imgRestore":{"monitorId":"m","path":"/p.jpg","position":9}}],"apiSettings":{}})");
    auto s = core->api->settings();
    // Changed in memory first, so that the empty apiSettings object can be seen to work: it is
    // accepted and means the defaults, hence 70 must be gone after the restore.
    s.volume = 70;
    core->api->set_settings(s);
    api::ScreenSnapshot fb;
    fb.wallpaper = video("/fallback.mp4");
    restore({fb});
    EXPECT_EQ(core->api->settings(), wallpaper_core::manager::ApiSettings{});
    EXPECT_EQ(core->slot(0).wallpaper->file_path, "/saved.mp4");
    // The file says 9, which is brought down to 4; an out-of-range position does not make the file
    // unusable, unlike a coveredBehavior of 3 in the test above.
    EXPECT_EQ(core->slot(0).img_restore->position, 4);
    // The fallback is all or nothing: with a valid file it does not even fill the screen left
    // free.
    EXPECT_FALSE(core->slot(1).wallpaper);
}

// The stored configuration's two playback settings hold over what the snapshot (or, without
// one, the facade's defaults) says, before anything plays.
TEST_F(SnapshotTest, ConfiguredSettingsHoldOverTheFilesAndTheDefaults) {
    using VP = lib::VideoPlayer;
    // Both values differ from what the file in this test says (1 and 2), so neither can pass by
    // coincidence.
    const api::ConfiguredPlayback mpv_please{lib::CoveredBehavior::None, VP::MPV_Player};
    const std::string by_default = R"({"filePath":"/d.mp4","meta":{"type":3},"setting":{"videoPlayer":0}})";
    for (bool with_file : {true, false}) {
        SCOPED_TRACE(with_file ? "with a snapshot" : "without one");
        core.emplace(dir.path());
        // The round without a file needs this, as the previous round wrote one and the new core
        // uses the same folder.
        std::filesystem::remove(file());
        std::vector<api::ScreenSnapshot> fallback;
        if (with_file) {
            write_file(file(), R"({"wallpapers":[{"wallpaper":)" + by_default +
                                   R"(}],"apiSettings":{"volume":40,"defaultVideoPlayer":2,"coveredBehavior":1}})");
        } else {
            fallback.push_back(api::ScreenSnapshot{.wallpaper = video("/d.mp4", VP::Default_Player)});
        }
        core->rt.run(api::restore_snapshot(*core->api, std::move(fallback), mpv_please));
        const auto s = core->api->settings();
        EXPECT_EQ(s.default_video_player, VP::MPV_Player);
        EXPECT_EQ(s.covered_behavior, lib::CoveredBehavior::None);
        if (with_file) {
            EXPECT_EQ(s.volume, 40u) << "the rest stays the file's";
        }
        // The launch shows the order of the steps: had the settings been applied after the
        // wallpaper was shown, the default from the file, 2, would have chosen the player.
        EXPECT_EQ(core->mpv->launches(), 1u) << "a video left to the default plays with mpv";
        EXPECT_EQ(core->webview->launches(), 0u);
    }
}

TEST_F(SnapshotTest, RestoreAfterCrashAdoptsTheLivePlayer) {
    ASSERT_TRUE(show(video("/v.mp4"), {1}));
    save();
    // The program ends without shut-down; its mpv keeps running. A new start:
    core.emplace(dir.path());
    tw_test::LogCapture logs;
    restore();
    // The new core has new fakes, so zero launches means that this start took over the running
    // player and did not start a second one beside it.
    EXPECT_EQ(core->mpv->launches(), 0u);
    ASSERT_EQ(core->mpv->adopted.size(), 1u);
    auto adopted = core->mpv->adopted[0];
    EXPECT_EQ(core->player_on(0), adopted);  // the first free screen
    EXPECT_EQ(adopted->loads, 0);             // not loaded again
    // One attach is needed because the player moves: it was saved on screen 1 and goes to screen
    // 0.
    EXPECT_EQ(adopted->attaches, 1);
    EXPECT_EQ(core->slot(0).playing->file_path, "/v.mp4");
}

TEST_F(SnapshotTest, AdoptionFallsThroughStatesAndLegacyEntry) {
    tw_test::LogCapture logs;
    // Two candidates in one entry: a state of an unknown kind, which is logged and passed over,
    // and then the old "mpv" object directly in the entry. The latter reaches the adoption as it
    // stands in the file, which the single adopt call confirms.
    write_file(file(), R"({"wallpapers":[{"wallpaper":)" + minimal_wallpaper("/a.mp4") +
                           R"(,"players":[{"kind":"vlc","data":1}],"mpv":{"ipcServerName":"mpv-9"}}],"apiSettings":{}})");
    restore();
    EXPECT_TRUE(logs.contains("screen 0 unknown player engine vlc"));
    ASSERT_EQ(core->mpv->adopt_calls.size(), 1u);
    EXPECT_EQ(core->mpv->adopt_calls[0], (boost::json::value{{"ipcServerName", "mpv-9"}}));
    EXPECT_EQ(core->mpv->launches(), 0u);
}

TEST_F(SnapshotTest, FailedAdoptionPlaysAfresh) {
    tw_test::LogCapture logs;
    // The saved state is well formed but the player refuses to be taken over. That must cost a log
    // line and a fresh launch, not the wallpaper.
    core->mpv->adoptable = false;
    write_file(file(), R"({"wallpapers":[{"wallpaper":)" + minimal_wallpaper("/a.mp4") +
                           R"(,"players":[{"kind":"mpv","data":{"ipcServerName":"x"}}]}],"apiSettings":{}})");
    restore();
    EXPECT_TRUE(logs.contains("screen 0 engine mpv restore error: not adoptable"));
    EXPECT_EQ(core->mpv->launches(), 1u);
}

// A screen whose restore fails (a player slow to come up on a loaded machine) is tried again;
// giving up is an error in the log, not a silent empty screen.
TEST_F(SnapshotTest, FailedRestoreOfAScreenIsTriedAgainAndGivingUpIsLogged) {
    write_file(file(), R"({"wallpapers":[{"wallpaper":)" + minimal_wallpaper("/a.mp4") + R"(}],"apiSettings":{}})");
    {
        tw_test::LogCapture logs;
        // The first two launches fail and the third works, so three attempts are just enough. The
        // log numbers the failed tries 1 and 2 of 3, and no third failure follows.
        core->mpv->launch_failures = 2;
        restore();
        EXPECT_EQ(core->mpv->launch_attempts, 3);
        ASSERT_TRUE(core->player_on(0)) << "the third try plays";
        EXPECT_EQ(core->slot(0).wallpaper->file_path, "/a.mp4");
        EXPECT_TRUE(logs.contains("screen 0 restore try 1 of 3 failed: mpv pipe connect timeout"));
        EXPECT_TRUE(logs.contains("screen 0 restore try 2 of 3 failed: mpv pipe connect timeout"));
    }
    // A new core resets the attempt counter; otherwise the second half would count on from 3 and
    // the check for 3 attempts would mean nothing.
    core.emplace(dir.path());
    tw_test::LogCapture logs;
    // More failures than tries, so the number of attempts is bounded by the restore itself and not
    // by the fake running out of failures.
    core->mpv->launch_failures = 10;
    restore();
    EXPECT_EQ(core->mpv->launch_attempts, 3);
    EXPECT_FALSE(core->player_on(0));
    bool logged = false;
    for (auto& r : logs.records())
        if (r.message == "screen 0 restore failed, nothing plays there: mpv pipe connect timeout") {
            logged = true;
            // The level matters as much as the text: the screen stays empty, so this message must
            // stand out from those about the single tries.
            EXPECT_EQ(r.level, base::log::Level::Error);
        }
    EXPECT_TRUE(logged);
}

TEST_F(SnapshotTest, DisplayChangeDoesNotAdoptAPlayerTwice) {
    core->desktop_state->screens = 1;
    // Starts over with one screen, so that the change to two below leaves exactly one new screen
    // to fill.
    core.emplace(dir.path(), 1);
    ASSERT_TRUE(show(video("/v.mp4"), {0}));
    save();
    auto p0 = core->player_on(0);
    core->desktop_state->screens = 2;
    int notified = 0;
    core->api->set_listener([&](const auto&) { ++notified; });
    std::vector<std::string> signals;
    api::SystemEventHooks hooks;
    int calendar = 0;
    // Counts forced calls only, so the check for 1 also proves that the event passes true. The
    // coroutine uses captures of this lambda, which is kept alive by hooks until run() returns.
    hooks.apply_calendar_now = [&](bool force) -> Task<void> {
        if (force) ++calendar;
        co_return;
    };
    hooks.publish_signal = [&](std::string_view s) { signals.emplace_back(s); };
    core->rt.run(api::on_system_event({api::SystemEvent::Kind::DisplayChanged}, core->api, hooks));
    // The saved state names the player still running on screen 0. Adopting it for screen 1 would
    // leave two screens sharing one player, so the new screen must get a launch of its own with
    // the same media.
    EXPECT_TRUE(core->mpv->adopt_calls.empty());
    auto p1 = core->player_on(1);
    ASSERT_TRUE(p1);
    EXPECT_NE(p1, p0);
    EXPECT_EQ(p1->media.path, "/v.mp4");
    // One event gives one notification, one forced calendar run and one page signal, however many
    // screens were filled.
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(calendar, 1);
    EXPECT_EQ(signals, std::vector<std::string>{"refresh-page"});
}

TEST_F(SnapshotTest, DisplayChangeFitsEveryLivePlayerToItsMonitorAgain) {
    ASSERT_TRUE(show(video("/v.mp4"), {0, 1}));
    auto p0 = core->player_on(0), p1 = core->player_on(1);
    ASSERT_TRUE(p0 && p1);
    ASSERT_EQ(p0->attaches, 1);
    // Empty hooks are accepted, so the handler must cope with callbacks that are not set. The
    // second attach is what fits a player to its monitor's new size; the pointer comparison below
    // rules out a restart as the cause.
    core->rt.run(api::on_system_event({api::SystemEvent::Kind::DisplayChanged}, core->api, {}));
    EXPECT_EQ(core->player_on(0), p0) << "the same player, not a new one";
    EXPECT_EQ(p0->attaches, 2);
    EXPECT_EQ(p1->attaches, 2);
}

TEST_F(SnapshotTest, EntriesFillFreeScreensInOrderAndSurplusIsDropped) {
    // Three entries for the two screens of the default core. There is no file in the folder, so
    // the fallback is used, and the third entry must not replace one already placed.
    std::vector<api::ScreenSnapshot> fb(3);
    fb[0].wallpaper = video("/0.mp4");
    fb[1].wallpaper = video("/1.mp4");
    fb[2].wallpaper = video("/2.mp4");
    restore(fb);
    EXPECT_EQ(core->slot(0).wallpaper->file_path, "/0.mp4");
    EXPECT_EQ(core->slot(1).wallpaper->file_path, "/1.mp4");
    EXPECT_EQ(core->mpv->launches(), 2u);
}

TEST_F(SnapshotTest, LaterSaveWins) {
    ASSERT_TRUE(show(video("/v.mp4"), {0}));
    // Many saves racing with a stop: the last one written holds the final state.
    std::vector<std::future<void>> saves;
    for (int i = 0; i < 8; ++i)
        saves.push_back(std::async(std::launch::async, [&] { core->rt.run(core->api->save_snapshot()); }));
    // Runs while the saves are under way, so some of them may still see the wallpaper and others
    // not. Which ones do is left to chance.
    core->rt.run(core->api->stop_screens(std::nullopt));
    // All the racing saves are collected before the last one starts, so none of them can write
    // after it. The lambdas also refer to the fixture's core, which must outlive them.
    for (auto& f : saves) f.get();
    save();
    auto parsed = api::read_snapshot_text(read_file(file()));
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->wallpapers.empty());
}

TEST_F(SnapshotTest, FailedSaveIsLogged) {
    tw_test::LogCapture logs;
    std::filesystem::create_directory(file());  // the rename cannot replace a folder
    // The save returns normally although it fails, so the log is the only place where the failure
    // can be seen.
    save();
    bool found = false;
    for (auto& m : logs.messages()) found |= m.starts_with("save snapshot failed: ");
    EXPECT_TRUE(found);
}

TEST_F(SnapshotTest, ShutdownStopsRestoresAndRemovesUnlessKept) {
    for (bool keep : {false, true}) {
        core.emplace(dir.path());
        // Has to be in place before the image is shown, since the shut-down puts back the picture
        // remembered at that moment.
        core->desktop_state->wallpaper[0] = {"/old.jpg", 1};
        ASSERT_TRUE(show(image("/i.png"), {0}));
        ASSERT_TRUE(show(video("/v.mp4"), {1}));
        // Held here because the screen no longer lists the player after the shut-down, while its
        // quit counter is still to be read.
        auto p1 = core->player_on(1);
        save();
        core->rt.run(api::shutdown_api(core->api, keep));
        EXPECT_FALSE(core->api->supervisor_active);
        EXPECT_EQ(p1->quits, 1);
        // Only screen 0 carried an image, so one picture is put back; the video on screen 1 just
        // has its player quit. Both happen whether or not the file is kept.
        ASSERT_EQ(core->desktop_state->restored.size(), 1u);
        EXPECT_EQ(core->desktop_state->restored[0].path, "/old.jpg");
        EXPECT_EQ(core->desktop_state->refreshes, 1);
        EXPECT_EQ(std::filesystem::exists(file()), keep);
        EXPECT_TRUE(core->rt.run(core->api->list_playing()).empty());
    }
}

// A quit that drops the wallpapers keeps the running settings: the next start has the volume
// and the sound screen it had, and nothing plays.
TEST_F(SnapshotTest, TheSettingsOutliveAQuitThatDropsTheWallpapers) {
    // Values other than the defaults, which are 0 for both, so that a new core starting with the
    // defaults would be noticed.
    auto s = core->api->settings();
    s.volume = 42;
    s.audio_source_index = 1;
    core->api->set_settings(s);
    ASSERT_TRUE(show(video("/v.mp4"), {0}));
    save();
    core->rt.run(api::shutdown_api(core->api, false));
    // With the snapshot proven gone, the 42 read by the next core must have been kept apart from
    // it. Restoring then finds settings but no wallpapers.
    ASSERT_FALSE(std::filesystem::exists(file()));
    core.emplace(dir.path());
    restore();
    EXPECT_EQ(core->api->settings().volume, 42u);
    EXPECT_EQ(core->api->settings().audio_source_index, 1);
    EXPECT_TRUE(core->rt.run(core->api->list_playing()).empty()) << "the wallpapers are not restored";
}

// A quit chosen while the restore waits on slow adoptions (stale pipes) stops the restore at its
// next step: the shut-down does not wait for the rest, and nothing starts after it.
TEST_F(SnapshotTest, ShutdownDuringARestoreDoesNotWaitForTheRestore) {
    core->mpv->adoptable = false;
    // Each adoption takes a second and then fails, so a restore that went on to its end would need
    // 2 entries times 6 states, or 12 seconds.
    core->mpv->adopt_delay = std::chrono::milliseconds(1000);
    std::string players = "[";
    for (int i = 0; i < 6; ++i) players += fmt::format(R"({}{{"kind":"mpv","data":{{"n":{}}}}})", i ? "," : "", i);
    players += "]";
    std::string entries;
    for (const char* path : {"/a.mp4", "/b.mp4"})
        entries += std::string(entries.empty() ? "" : ",") + R"({"wallpaper":)" + minimal_wallpaper(path) +
                   R"(,"players":)" + players + "}";
    write_file(file(), R"({"wallpapers":[)" + entries + R"(],"apiSettings":{}})");  // 12 s of adoptions

    auto restoring = std::async(std::launch::async, [&] { restore(); });
    // Waits for the first adopt call so that the shut-down surely falls into a running restore.
    // The list is read under the fake's mutex because the other thread is adding to it.
    ASSERT_TRUE(tw_test::eventually([&] {
        std::lock_guard l(core->mpv->m);
        return !core->mpv->adopt_calls.empty();
    }, std::chrono::seconds(10)));
    const auto t0 = std::chrono::steady_clock::now();
    core->rt.run(api::shutdown_api(core->api, false));
    const auto took = std::chrono::steady_clock::now() - t0;
    // The restore must be over before the counts are read; otherwise a launch that comes late
    // could be missed by the last check.
    restoring.get();
    EXPECT_LT(took, std::chrono::seconds(5)) << "at most the adoption under way, not the twelve";
    std::lock_guard l(core->mpv->m);
    // Leaves room for a few adoptions begun before the stop takes effect, yet stays far below the
    // 12 that the file asks for.
    EXPECT_LE(core->mpv->adopt_calls.size(), 3u);
    EXPECT_TRUE(core->mpv->launched.empty()) << "no entry is played afresh after the quit";
}

TEST_F(SnapshotTest, ShutdownWithoutDesktopObjectWarnsOnce) {
    tw_test::LogCapture logs;
    // A desktop that cannot be refreshed must not make the shut-down fail: the run returns as
    // usual and the reason is found in the log.
    core->desktop_state->refresh_fails = true;
    core->rt.run(api::shutdown_api(core->api, false));
    EXPECT_TRUE(logs.contains("refresh desktop failed: class not registered"));
}

TEST_F(SnapshotTest, SessionLockAndUnlock) {
    for (auto behavior : {lib::CoveredBehavior::None, lib::CoveredBehavior::Pause, lib::CoveredBehavior::Stop}) {
        core.emplace(dir.path());
        auto s = core->api->settings();
        s.covered_behavior = behavior;
        core->api->set_settings(s);
        ASSERT_TRUE(show(video("/v.mp4")));
        // Kept from before the lock, because with Stop the player is quit and the screen may hold
        // another one after the unlock.
        auto p0 = core->player_on(0);
        int notified = 0;
        core->api->set_listener([&](const auto&) { ++notified; });
        core->rt.run(api::on_system_event({api::SystemEvent::Kind::SessionLocked}, core->api, {}));
        EXPECT_TRUE(core->api->all_covered);
        // The test never calls save() here. The folder is shared by the three rounds, so this
        // check says most in the first one, when no earlier file can exist.
        EXPECT_TRUE(std::filesystem::exists(file()));
        EXPECT_EQ(notified, 1);
        // The three behaviours differ only here: Pause pauses the player, Stop quits it, and None
        // leaves it playing. The covered flag, the file and the notification are the same for all.
        EXPECT_EQ(p0->paused, behavior == lib::CoveredBehavior::Pause);
        EXPECT_EQ(p0->quits.load(), behavior == lib::CoveredBehavior::Stop ? 1 : 0);
        core->rt.run(api::on_system_event({api::SystemEvent::Kind::SessionUnlocked}, core->api, {}));
        EXPECT_FALSE(core->api->all_covered);
        // Looks the player up again instead of using p0. Whatever the lock did, screen 0 must have
        // a player that is not paused after the unlock.
        ASSERT_TRUE(core->player_on(0));
        EXPECT_FALSE(core->player_on(0)->paused);
        EXPECT_EQ(notified, 2);
    }
}

TEST(SnapshotImportV3, ReadsUsableEntriesAndLogsTheirCount) {
    tw_test::TempDir dir;
    tw_test::LogCapture logs;
    // A folder without the old file gives an empty list and logs nothing, which the comparison of
    // all messages further down confirms.
    EXPECT_TRUE(api::import_v3_snapshot(dir / "missing").empty());
    // Four elements, of which one is usable: the second has no item1, the third has no path and an
    // unknown type, and the last is a number. Bad elements are skipped one by one and do not spoil
    // the good one.
    write_file(dir / "WallpaperApiSnapshot.json",
               R"({"data":[{"item1":{"filePath":"/a.mp4","meta":{"type":3}}},{"item2":{}},)"
               R"({"item1":{"meta":{"type":99}}}, 5]})");
    auto list = api::import_v3_snapshot(dir.path());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].wallpaper.file_path, "/a.mp4");
    EXPECT_TRUE(list[0].players.empty());
    EXPECT_FALSE(list[0].img_restore);
    // Comparing the full list shows that the skipped elements leave no messages of their own; the
    // count of 1 covers imported entries, not the 4 found.
    EXPECT_EQ(logs.messages(), std::vector<std::string>{"从 v3 导入 1 条壁纸快照"});
    // Here data is an object where a list is expected, and below the text is not JSON at all. Both
    // give an empty list without throwing.
    write_file(dir / "WallpaperApiSnapshot.json", R"({"data":{"item1":{}}})");
    EXPECT_TRUE(api::import_v3_snapshot(dir.path()).empty());
    write_file(dir / "WallpaperApiSnapshot.json", "{not json");
    EXPECT_TRUE(api::import_v3_snapshot(dir.path()).empty());
    // Still the one message from the successful import: an import that yields nothing stays
    // silent, whatever the cause.
    EXPECT_EQ(logs.messages().size(), 1u);
}

}  // namespace
