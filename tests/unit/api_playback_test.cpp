// The facade over fake engines and desktop: sound rule, pause and resume, listing, volume,
// seek, playlists, covered screens, the supervisor and revival, screen sync.
#include <gtest/gtest.h>

#include "core/api/wallpaper_api.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/unit/api_fakes.hpp"

namespace {

using namespace api_test;
using namespace std::chrono_literals;
namespace lib = wallpaper_core::library;
using wallpaper_core::manager::ApiSettings;

// Each test gets a fresh fixture and so a fresh facade. The folder is declared before the core, so
// it is removed only after the facade that uses it has ended.
struct ApiTest : ::testing::Test {
    tw_test::TempDir dir;
    Core core{dir.path()};
    // An empty screen list means all screens. The call waits for the show to finish, so a test can
    // look at the players right after it.
    Status show(lib::Wallpaper w, std::vector<std::uint32_t> screens = {}) {
        return core.rt.run(core.api->show_on_screens(std::move(w), std::move(screens)));
    }
    // Runs one supervisor pass by hand, which lets a test place clock moves and player deaths
    // exactly between passes. False means that the supervisor is to end.
    bool tick() { return core.rt.run(core.api->supervisor_tick()); }
    // Changes a copy and writes it back whole, so the other settings keep their values.
    void set_behavior(lib::CoveredBehavior b) {
        auto s = core.api->settings();
        s.covered_behavior = b;
        core.api->set_settings(s);
    }
    // Replaces the whole list of covered screens. The players notice nothing until the next tick
    // asks the desktop.
    void cover(std::vector<std::uint32_t> screens) {
        std::lock_guard l(core.desktop_state->m);
        core.desktop_state->covered = std::move(screens);
    }
};

TEST_F(ApiTest, SoundOnAudioScreenOnlyPauseResumeAndList) {
    // Volume 40 with screen 1 as the sound source, set before the show, so both players are
    // launched with their final volumes: 0 and 40.
    core.rt.run(core.api->update_volume(40, 1));
    ASSERT_TRUE(show(video("/v.mp4")));
    auto p0 = core.player_on(0), p1 = core.player_on(1);
    ASSERT_TRUE(p0 && p1 && p0 != p1);
    EXPECT_EQ(p0->volume, 0u);
    EXPECT_EQ(p1->volume, 40u);

    core.rt.run(core.api->pause_screens(0));
    EXPECT_TRUE(p0->paused);
    EXPECT_FALSE(p1->paused);
    auto listed = core.rt.run(core.api->list_playing());
    // Both screens show the same file, yet there is an entry for each, so their pause states can
    // differ.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].running_info, (lib::RunningInfo{{0}, true}));
    EXPECT_EQ(listed[1].running_info, (lib::RunningInfo{{1}, false}));

    core.rt.run(core.api->resume_screens(0));
    EXPECT_FALSE(p0->paused);
    EXPECT_EQ(core.mpv->launches(), 2u);  // resumed, not replayed
    EXPECT_FALSE(core.rt.run(core.api->list_playing())[0].running_info.is_paused);

    // With -1 no screen is the source, and the player that had the sound is muted even though the
    // volume is 30.
    core.rt.run(core.api->update_volume(30, -1));
    EXPECT_EQ(p1->volume, 0u);
    // The volume is limited to 100, and after the index -2 the stored source is still -1.
    core.rt.run(core.api->update_volume(150, -2));
    EXPECT_EQ(core.api->settings().volume, 100u);
    EXPECT_EQ(core.api->settings().audio_source_index, -1);
}

TEST_F(ApiTest, ShowReportsEveryFailedScreenInOrder) {
    core.mpv->launch_error = "no mpv";
    // The webview is taken away as well, so the errors below come from mpv alone.
    core.webview->available = false;
    auto r = show(video("/v.mp4"));
    // One part per failed screen, in screen order; the failure on screen 0 does not keep screen 1
    // from being tried.
    EXPECT_EQ(r.error().message(), "屏幕 0: no mpv; 屏幕 1: no mpv");
    EXPECT_TRUE(show(video("/v.mp4"), {5}));  // no such screen: nothing to do
}

// A show refused before it touched the screen's player leaves the old play, still listed; one
// that failed after it had stopped the old player leaves nothing running, and nothing listed.
TEST_F(ApiTest, FailedShowLeavesNoOldPlayerRunningUnlisted) {
    ASSERT_TRUE(show(video("/v.mp4"), {0}));
    auto old = core.player_on(0);
    // With both engines gone the show is refused early: the old player gets no quit and the slot
    // still names /v.mp4.
    core.mpv->available = false;
    core.webview->available = false;
    ASSERT_FALSE(show(video("/w.mp4"), {0}));
    EXPECT_EQ(old->quits, 0);
    EXPECT_EQ(core.player_on(0), old);
    ASSERT_EQ(core.rt.run(core.api->list_playing()).size(), 1u);
    EXPECT_EQ(core.slot(0).wallpaper->file_path, std::filesystem::path("/v.mp4"));

    core.mpv->available = true;
    {
        std::lock_guard l(old->m);
        // Now the running player refuses the new file and, with the launch error below, a new
        // player cannot start either, so both ways to play /w.mp4 are closed. The lock is needed
        // because load reads this field under it.
        old->load_error = "No space left on device";
    }
    core.mpv->launch_error = "No space left on device";
    ASSERT_FALSE(show(video("/w.mp4"), {0}));
    // The old player was ended on the way, so the slot must not go on claiming /v.mp4.
    EXPECT_EQ(old->quits, 1);
    EXPECT_FALSE(core.slot(0).wallpaper);
    EXPECT_TRUE(core.rt.run(core.api->list_playing()).empty());
}

TEST_F(ApiTest, PauseWithoutPlayerThenResumeReplays) {
    ASSERT_TRUE(show(video("/v.mp4"), {0}));
    // The player is gone (a covered stop, a give-up): the handle is empty, the wallpaper stays.
    core.rt.run([](Core& c) -> Task<void> {
        auto g = co_await c.api->lock_manager();
        // Empties the handle directly, under the manager's lock. The engine double still holds the
        // player, but the slot no longer knows it.
        c.api->manager().slots[0].player = {};
    }(core));
    core.rt.run(core.api->pause_screens(0));
    // The user's wish is kept in the slot even when there is no player to pause.
    EXPECT_TRUE(core.slot(0).paused_by_user);
    core.rt.run(core.api->resume_screens(0));
    // The show was the first launch. With no player left to resume, the wallpaper kept in the slot
    // is played again, which is the second.
    EXPECT_EQ(core.mpv->launches(), 2u);
    EXPECT_FALSE(core.slot(0).paused_by_user);
}

TEST_F(ApiTest, StepPlaylistOrderAndRandom) {
    auto list = playlist({video("/0.mp4"), video("/1.mp4"), video("/2.mp4"), video("/3.mp4")});
    ASSERT_TRUE(show(list, {0}));
    // One step back from item 0 wraps round to the last of four, index 3.
    core.rt.run(core.api->step_playlist(0, -1));
    EXPECT_EQ(core.slot(0).wallpaper->meta.play_index, 3u);
    EXPECT_EQ(core.player_on(0)->media.path, "/3.mp4");

    ASSERT_TRUE(show(playlist({video("/0.mp4"), video("/1.mp4"), video("/2.mp4")}, true), {1}));
    // Starts at 0, so the first step is checked against item 0 as well.
    std::uint32_t prev = 0;
    // Thirty steps make a chance pass unlikely: if each of three items could come up equally,
    // thirty draws without a repeat would happen about five times in a million.
    for (int i = 0; i < 30; ++i) {
        core.rt.run(core.api->step_playlist(1, 1));
        const auto now = core.slot(1).wallpaper->meta.play_index;
        EXPECT_NE(now, prev);
        prev = now;
    }
}

TEST_F(ApiTest, SeekAndTime) {
    // Nothing plays yet, so there is no time to report.
    EXPECT_FALSE(core.rt.run(core.api->wallpaper_time(std::nullopt)));
    ASSERT_TRUE(show(video("/v.mp4"), {0}));
    auto p = core.player_on(0);
    // Unknown duration: nothing is sought, no error.
    EXPECT_TRUE(core.rt.run(core.api->seek_screens(std::nullopt, 10)));
    EXPECT_TRUE(p->seeks.empty());
    // A length of 200 seconds with the position at 3, which is what the percentages below are
    // worked out from.
    p->time = {200.0, 3.0};
    EXPECT_TRUE(core.rt.run(core.api->seek_screens(std::nullopt, 50)));
    // The target is in seconds from the start and the player takes percent: 50 of 200 gives 25.
    // Counted from the current position it would have been 26.5.
    EXPECT_EQ(p->seeks, std::vector<double>{25.0});
    EXPECT_TRUE(core.rt.run(core.api->seek_screens(0, 1000)));
    // 1000 of 200 seconds would be 500 percent, so the request is held at the end, 100.
    EXPECT_EQ(p->seeks.back(), 100.0);
    EXPECT_EQ(core.rt.run(core.api->wallpaper_time(std::nullopt)), (wallpaper_core::player::PlaybackTime{200.0, 3.0}));

    // A playlist image item: time from the item timer, no seeking.
    auto timed = image("/a.png");
    // Hours, minutes and seconds, so this item lasts 60 seconds.
    timed.setting.duration = "0:1:0";
    ASSERT_TRUE(show(playlist({timed}), {1}));
    core.clock.advance(1500ms);
    // An image has no player to ask. The length comes from its setting and the position from the
    // hand clock, moved by 1.5 seconds.
    EXPECT_EQ(core.rt.run(core.api->wallpaper_time(1)), (wallpaper_core::player::PlaybackTime{60.0, 1.5}));
    EXPECT_EQ(core.rt.run(core.api->seek_screens(1, 5)).error().message(), "当前壁纸不支持跳转");
}

TEST_F(ApiTest, PlaylistTimerAdvancesOnTime) {
    tw_test::LogCapture logs;
    auto a = video("/a.mp4"), b = video("/b.mp4");
    // Ten seconds per item; the two clock moves below stop at 9999 and then at exactly 10000 ms,
    // which pins the limit as inclusive.
    a.setting.duration = b.setting.duration = "0:0:10";
    ASSERT_TRUE(show(playlist({a, b}), {0}));
    core.clock.advance(9999ms);
    ASSERT_TRUE(tick());
    EXPECT_EQ(core.slot(0).wallpaper->meta.play_index, 0u);
    core.clock.advance(1ms);
    ASSERT_TRUE(tick());
    EXPECT_EQ(core.slot(0).wallpaper->meta.play_index, 1u);
    EXPECT_EQ(core.player_on(0)->media.path, "/b.mp4");
    EXPECT_TRUE(logs.contains("screen 0 playlist advance"));
    // The next item has a fresh timer.
    core.clock.advance(5s);
    // 15 seconds have passed since the show but only 5 for /b.mp4. A timer still counting from the
    // show would have moved on here.
    ASSERT_TRUE(tick());
    EXPECT_EQ(core.slot(0).wallpaper->meta.play_index, 1u);
}

TEST_F(ApiTest, AnItemThatTellsItsLengthLateStillPlaysForItsOwnLength) {
    // Neither item has a duration set and the fake reports an unknown length, so nothing yet tells
    // when to advance.
    ASSERT_TRUE(show(playlist({video("/a.mp4"), video("/b.mp4")}), {0}));
    auto p = core.player_on(0);
    ASSERT_TRUE(p);
    // The new file had not told its length by the end of the probe; it does by the next tick.
    {
        std::lock_guard l(p->m);
        // Two seconds long, with playback just begun.
        p->time = {2.0, 0.1};
    }
    ASSERT_TRUE(tick());
    // The tick asked the player again and took the real length into the slot, so the next two
    // seconds on the clock complete the item.
    EXPECT_EQ(core.slot(0).item_duration, std::optional<std::uint64_t>(2));
    core.clock.advance(2s);
    ASSERT_TRUE(tick());
    EXPECT_EQ(core.slot(0).wallpaper->meta.play_index, 1u) << "not held for the probe's stand-in hour";
}

TEST_F(ApiTest, RandomAdvanceNeverRepeatsTheCurrentItem) {
    auto items = std::vector<lib::Wallpaper>{video("/0.mp4"), video("/1.mp4"), video("/2.mp4")};
    // One second each, so every clock move in the loop below makes the current item due, and each
    // tick has to advance.
    for (auto& i : items) i.setting.duration = "0:0:1";
    ASSERT_TRUE(show(playlist(items, true), {0}));
    std::uint32_t prev = 0;
    for (int i = 0; i < 20; ++i) {
        core.clock.advance(1s);
        ASSERT_TRUE(tick());
        const auto now = core.slot(0).wallpaper->meta.play_index;
        // Same rule as for a step by hand, here on the timer's path. With equal chances for all
        // three items, twenty advances without a repeat would occur about three times in ten
        // thousand.
        EXPECT_NE(now, prev);
        prev = now;
    }
}

// No behaviour is set here, so this also shows that pausing is what the default settings do.
TEST_F(ApiTest, CoveredPausesUnderBehaviourOneAndResumes) {
    int notified = 0;
    core.api->set_listener([&](const auto&) { ++notified; });
    ASSERT_TRUE(show(video("/v.mp4")));
    auto p0 = core.player_on(0);
    cover({0});
    ASSERT_TRUE(tick());
    EXPECT_TRUE(p0->paused);
    // A covered pause also freezes the player, which the user's own pause test does not look at.
    EXPECT_TRUE(p0->frozen);
    EXPECT_FALSE(core.player_on(1)->paused);
    EXPECT_EQ(notified, 1);
    // The user's resume does not lift a covered pause; the list says not paused.
    core.rt.run(core.api->resume_screens(0));
    EXPECT_TRUE(p0->paused);
    EXPECT_FALSE(core.rt.run(core.api->list_playing())[0].running_info.is_paused);
    cover({});
    ASSERT_TRUE(tick());
    EXPECT_FALSE(p0->paused);
    EXPECT_FALSE(p0->frozen);
    // One call for the covering and one for the uncovering; the user's resume in between adds
    // none.
    EXPECT_EQ(notified, 2);
}

TEST_F(ApiTest, CoveredStopsUnderBehaviourTwoAndReplays) {
    tw_test::LogCapture logs;
    set_behavior(lib::CoveredBehavior::Stop);
    auto list = playlist({video("/0.mp4"), video("/1.mp4")});
    // Starts at the second item, so that a replay from the beginning of the list would be noticed.
    list.meta.play_index = 1;
    ASSERT_TRUE(show(list));
    auto p1 = core.player_on(1);
    cover({1});
    ASSERT_TRUE(tick());
    EXPECT_EQ(p1->quits, 1);
    // The player is gone but the wallpaper stays in the slot, since the replay needs it. The item
    // timer is cleared, so time spent covered does not count.
    EXPECT_FALSE(core.player_on(1));
    EXPECT_TRUE(core.slot(1).wallpaper);
    EXPECT_FALSE(core.slot(1).item_started);
    EXPECT_TRUE(logs.contains("screen 1 covered -> stop"));
    // A show while covered starts nothing.
    ASSERT_TRUE(show(video("/x.mp4"), {1}));
    EXPECT_FALSE(core.player_on(1));
    // The slot takes the new wallpaper at once even though no player is started for it.
    EXPECT_EQ(core.slot(1).playing->file_path, "/x.mp4");
    // Puts the list back while still covered, so the uncovering has to start the item at index 1
    // from the slot alone.
    ASSERT_TRUE(show(list, {1}));
    cover({});
    ASSERT_TRUE(tick());
    EXPECT_TRUE(logs.contains("screen 1 uncovered -> replay"));
    ASSERT_TRUE(core.player_on(1));
    EXPECT_EQ(core.player_on(1)->media.path, "/1.mp4");
    EXPECT_TRUE(core.slot(1).item_started);
}

TEST_F(ApiTest, BehaviourZeroOnlyNotifies) {
    set_behavior(lib::CoveredBehavior::None);
    int notified = 0;
    core.api->set_listener([&](const auto&) { ++notified; });
    ASSERT_TRUE(show(video("/v.mp4")));
    cover({0, 1});
    ASSERT_TRUE(tick());
    // Both screens change in the same tick and the listener is called once, not once per screen.
    EXPECT_EQ(notified, 1);
    EXPECT_FALSE(core.player_on(0)->paused);
    // The covering is recorded in the slot even though nothing acts on the player.
    EXPECT_TRUE(core.slot(0).covered);
}

TEST_F(ApiTest, AllCoveredSkipsDetection) {
    ASSERT_TRUE(show(video("/v.mp4")));
    // Read after the show, so detections made up to this point do not count in the comparison.
    const int before = core.desktop_state->detections.load();
    // Tells the supervisor that everything is covered. It then pauses both players without asking
    // the desktop, whose own list of covered screens is still empty.
    core.api->all_covered = true;
    ASSERT_TRUE(tick());
    EXPECT_EQ(core.desktop_state->detections.load(), before);
    EXPECT_TRUE(core.player_on(0)->paused);
    EXPECT_TRUE(core.player_on(1)->paused);
}

TEST_F(ApiTest, RevivesDeadPlayerThreeTimesThenGivesUp) {
    tw_test::LogCapture logs;
    ASSERT_TRUE(show(video("/v.mp4"), {0}));
    // The first three ticks each find a dead player and launch another. The fourth logs streak 4
    // but launches nothing, and the fifth checks that a screen given up stays quiet.
    for (int i = 1; i <= 5; ++i) {
        // After the give-up there is no player any more, hence the test for null.
        if (auto p = core.player_on(0)) p->alive = false;
        ASSERT_TRUE(tick());
    }
    EXPECT_EQ(core.mpv->launches(), 4u);  // the show and three revivals
    for (int streak = 1; streak <= 4; ++streak)
        EXPECT_TRUE(logs.contains(fmt::format("screen 0 player died unexpectedly (streak {}), reviving", streak)));
    // Counted over all records, because contains() could not tell one message from one repeated on
    // the fifth tick.
    int give_ups = 0;
    for (auto& r : logs.records())
        if (r.message == "screen 0 giving up player revival") {
            ++give_ups;
            EXPECT_EQ(r.level, base::log::Level::Error);
            EXPECT_EQ(r.target, "wallpaper_core::manager");
        }
    EXPECT_EQ(give_ups, 1);
    EXPECT_FALSE(core.player_on(0));
    EXPECT_FALSE(core.slot(0).wallpaper) << "nothing plays there, and nothing says so";
}

// Plays that cannot go on end on the tick that finds them: the player is quit, the screen gets
// its saved desktop wallpaper back, nothing lists the wallpaper, and the listener hears which
// item failed where. The other screen plays on.
TEST_F(ApiTest, APlayThatFailsAfterItBeganEndsAndIsAnnounced) {
    // One way for a play to fail: break_it damages the player on screen 0 and error is the reason
    // the listener should hear.
    struct Case {
        std::string name;
        std::function<void(Core&)> break_it;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"the player gives up on its media",
         [](Core& c) { c.player_on(0)->gave_up = "媒体无法播放: media error code=4"; },
         "媒体无法播放: media error code=4"},
        {"the player died of its file, which it tells once its end is collected",
         [](Core& c) {
             auto p = c.player_on(0);
             std::lock_guard l(p->m);
             // The reason becomes readable only through quit, so the supervisor has to end the
             // dead player before asking why it died.
             p->gave_up_once_ended = "媒体无法播放: unrecognized file format";
             p->alive = false;
         },
         "媒体无法播放: unrecognized file format"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tw_test::TempDir d;
        // Hides the fixture's core: each case needs its own, or the restores and launches of the
        // first would show in the second.
        Core core{d.path()};
        // One inner list per call of the listener, so the outer size counts calls and the inner
        // lists hold what was reported.
        std::vector<std::vector<wallpaper_core::api::PlayFailure>> heard;
        // What a status read on hearing of the change finds: the screen given back already.
        std::vector<std::uint32_t> seen_playing;
        core.api->set_listener([&](const auto& failed) {
            heard.push_back(failed);
            seen_playing.clear();
            // Reads the published view from inside the callback, which shows whether that view was
            // brought up to date before the listener was told.
            for (const auto& w : core.api->playing_view()->wallpapers)
                seen_playing.insert(seen_playing.end(), w.running_info.screen_indexes.begin(),
                                    w.running_info.screen_indexes.end());
        });
        // The picture the desktop had before the test shows anything, with position 2.
        core.desktop_state->wallpaper[0] = {"/before.jpg", 2};
        // The image replaces /before.jpg and the clip then takes the screen over from it. What
        // must come back later is the first picture, not /still.png.
        ASSERT_TRUE(core.rt.run(core.api->show_on_screens(image("/still.png"), {0})));
        auto clip = video("/clip.mp4");
        clip.meta.title = "clip";
        ASSERT_TRUE(core.rt.run(core.api->show_on_screens(clip, {})));
        auto first = core.player_on(0);
        auto other = core.player_on(1);
        tw_test::LogCapture logs;
        c.break_it(core);
        ASSERT_TRUE(core.rt.run(core.api->supervisor_tick()));
        // At least one, since ending a failed player more than once does no harm.
        EXPECT_GE(first->quits, 1);
        EXPECT_FALSE(core.player_on(0));
        EXPECT_FALSE(core.slot(0).wallpaper);
        EXPECT_FALSE(core.slot(0).playing);
        auto listed = core.rt.run(core.api->list_playing());
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].running_info.screen_indexes, std::vector<std::uint32_t>{1});
        EXPECT_EQ(core.player_on(1), other) << "the other screen plays on";
        ASSERT_EQ(core.desktop_state->restored.size(), 1u);
        EXPECT_EQ(core.desktop_state->restored[0].path, "/before.jpg") << "the desktop's own wallpaper is back";
        ASSERT_EQ(heard.size(), 1u);
        // A failure carries the screen, the title of the item and the player's own reason.
        EXPECT_EQ(heard[0], (std::vector<wallpaper_core::api::PlayFailure>{{0, "clip", c.error}}));
        EXPECT_EQ(seen_playing, std::vector<std::uint32_t>{1});
        EXPECT_TRUE(logs.contains("screen 0 play failed: " + c.error));
        // The next tick finds nothing more to say.
        ASSERT_TRUE(core.rt.run(core.api->supervisor_tick()));
        EXPECT_EQ(heard.size(), 1u);
    }
}

// A revival whose replay fails is tried again at the next ticks, one replay per tick, and only
// the third failed one gives the screen up, with the replay's own reason.
TEST_F(ApiTest, AFailedRevivalIsTriedAgainUntilTheThirdThenAnnounced) {
    std::vector<wallpaper_core::api::PlayFailure> heard;
    // Joins the failures of all calls into one list, unlike the test above, since here it matters
    // that exactly one is reported in total.
    core.api->set_listener([&](const auto& failed) { heard.insert(heard.end(), failed.begin(), failed.end()); });
    auto clip = video("/clip.mp4");
    clip.meta.title = "clip";
    // Both screens play the same clip. When its file goes away later, screen 1 must not suffer,
    // because its own player is still alive.
    ASSERT_TRUE(show(clip, {}));
    auto other = core.player_on(1);
    core.player_on(0)->alive = false;
    {
        std::lock_guard l(core.desktop_state->m);
        // The player is dead and its file is gone, so each replay fails before a player is
        // launched.
        core.desktop_state->missing_files = {"/clip.mp4"};
    }
    tw_test::LogCapture logs;
    // Two failed replays: the listener hears nothing and the slot keeps its wallpaper, as a third
    // try is still to come.
    for (int streak = 1; streak <= 2; ++streak) {
        ASSERT_TRUE(tick());
        EXPECT_TRUE(heard.empty()) << "streak " << streak;
        EXPECT_TRUE(core.slot(0).wallpaper) << "streak " << streak;
    }
    EXPECT_TRUE(logs.contains("screen 0 reviving again (streak 2)"));
    // The file is back before the third: the revival plays it, and the streak ends there.
    {
        std::lock_guard l(core.desktop_state->m);
        core.desktop_state->missing_files.clear();
    }
    ASSERT_TRUE(tick());
    ASSERT_TRUE(core.player_on(0));
    ASSERT_TRUE(tick());
    // The third tick revived the player and this fourth one found it alive, which clears the
    // streak.
    EXPECT_EQ(core.slot(0).revival_streak, 0u);

    // Gone for good: three failed replays, then the screen is given back with the reason.
    core.player_on(0)->alive = false;
    {
        std::lock_guard l(core.desktop_state->m);
        core.desktop_state->missing_files = {"/clip.mp4"};
    }
    // The cleared streak allows three full tries again. Had it stayed at 2, the screen would have
    // been given up too early.
    for (int t = 0; t < 3; ++t) ASSERT_TRUE(tick());
    EXPECT_EQ(heard, (std::vector<wallpaper_core::api::PlayFailure>{{0, "clip", "文件不存在: /clip.mp4"}}));
    EXPECT_FALSE(core.slot(0).wallpaper);
    // The surviving player is the very same object, so it was not restarted either.
    EXPECT_EQ(core.player_on(1), other) << "the other screen plays on";
    ASSERT_TRUE(tick());
    EXPECT_EQ(heard.size(), 1u);
}

TEST_F(ApiTest, APlaylistItemThatFailsNamesTheItem) {
    std::vector<wallpaper_core::api::PlayFailure> heard;
    core.api->set_listener([&](const auto& failed) { heard.insert(heard.end(), failed.begin(), failed.end()); });
    auto broken = video("/broken.mp4");
    broken.meta.title = "broken";
    // The broken item comes first and is the one playing; the list has a title of its own, which
    // must not appear in the report.
    ASSERT_TRUE(show(playlist({broken, video("/fine.mp4")}), {1}));
    core.player_on(1)->gave_up = "媒体无法播放: media error code=4";
    ASSERT_TRUE(tick());
    EXPECT_EQ(heard, (std::vector<wallpaper_core::api::PlayFailure>{{1, "broken", "媒体无法播放: media error code=4"}}));
    // The failure ends the whole playlist on that screen, even though the second item was not
    // tried.
    EXPECT_FALSE(core.slot(1).wallpaper);
}

TEST_F(ApiTest, StreakResetsWhenRevivedPlayerLives) {
    ASSERT_TRUE(show(video("/v.mp4"), {0}));
    core.player_on(0)->alive = false;
    ASSERT_TRUE(tick());
    // A successful launch alone does not clear the streak. The next tick has to find the new
    // player alive, otherwise one that dies at once would be revived without end.
    EXPECT_EQ(core.slot(0).revival_streak, 1u);
    ASSERT_TRUE(tick());
    EXPECT_EQ(core.slot(0).revival_streak, 0u);
}

TEST_F(ApiTest, ImageIsNeverRevived) {
    ASSERT_TRUE(show(image("/a.png"), {0}));
    ASSERT_TRUE(tick());
    // An image runs without a player, and that absence must not be taken for a death.
    EXPECT_EQ(core.slot(0).revival_streak, 0u);
}

TEST_F(ApiTest, SupervisorEndsWhenInactive) {
    core.api->supervisor_active = false;
    // False is the signal for the loop that runs these ticks to stop.
    EXPECT_FALSE(tick());
}

TEST_F(ApiTest, SupervisorLoopTicksOnItsOwnAndLetsTheFacadeGo) {
    ASSERT_TRUE(show(video("/v.mp4"), {0}));
    auto p = core.player_on(0);
    // From here the ticks come from the supervisor's own loop in real time; neither tick() nor the
    // hand clock is used in this test.
    wallpaper_core::api::spawn_supervisor(core.api);
    cover({0});
    // Polls for at most 50 times 50 ms, 2.5 seconds, and stops as soon as the pause arrives.
    for (int i = 0; i < 50 && !p->paused; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(p->paused);  // within about a second
    // Watches the facade without keeping it alive. Once the test's pointer is reset, a loop that
    // held a strong reference between ticks would keep it from expiring.
    std::weak_ptr<wallpaper_core::api::WallpaperApi> weak = core.api;
    core.api.reset();
    for (int i = 0; i < 50 && !weak.expired(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(weak.expired());
}

TEST_F(ApiTest, SyncScreensQuitsPlayersOfRemovedMonitors) {
    core.desktop_state->wallpaper[1] = {"/old.jpg", 0};
    ASSERT_TRUE(show(video("/v.mp4"), {0}));
    ASSERT_TRUE(show(image("/i.png"), {1}));
    // The video follows an image on the same screen, so the picture to put back has to survive
    // from the show before.
    ASSERT_TRUE(show(video("/v.mp4"), {1}));
    auto p1 = core.player_on(1);
    // Takes away the second monitor; the facade learns of it at the sync below.
    core.desktop_state->screens = 1;
    core.rt.run(core.api->sync_screens());
    EXPECT_EQ(p1->quits, 1);
    ASSERT_EQ(core.desktop_state->restored.size(), 1u);
    // The original picture is put back, not /i.png, which the facade itself had set.
    EXPECT_EQ(core.desktop_state->restored[0].path, "/old.jpg");
    EXPECT_EQ(core.rt.run(core.api->list_playing()).size(), 1u);
    core.desktop_state->screens = 3;
    core.rt.run(core.api->sync_screens());
    // A screen without a slot would give a default record, so the index shows that a slot was
    // really made. It is empty, as the listing still has one entry.
    EXPECT_EQ(core.slot(2).screen_index, 2u);
    EXPECT_EQ(core.rt.run(core.api->list_playing()).size(), 1u);
}

// A slot follows its monitor's name: after the monitors swap order each one keeps its picture,
// its place in the listing and the desktop wallpaper to put back.
TEST_F(ApiTest, SwappedMonitorsKeepTheirPicturesStatusAndRestore) {
    core.desktop_state->names = {"A", "B"};
    core.rt.run(core.api->sync_screens());
    // Set under index 0, which is monitor A at this point; the restore at the end has to find it
    // although A is then at index 1.
    core.desktop_state->wallpaper[0] = {"/a-old.jpg", 2};
    ASSERT_TRUE(show(image("/a.png"), {0}));
    ASSERT_TRUE(show(video("/b.mp4"), {1}));
    auto old_b = core.player_on(1);
    ASSERT_TRUE(old_b);

    core.desktop_state->names = {"B", "A"};
    core.rt.run(core.api->sync_screens());
    EXPECT_EQ(old_b->quits, 1) << "its windows are named by its old screen";
    auto b = core.player_on(0);
    // The video moved from index 1 to 0 by way of a new player, because a player is bound to the
    // screen it was launched for.
    ASSERT_TRUE(b && b != old_b);
    EXPECT_EQ(b->screen, 0u);
    EXPECT_EQ(b->media.path, "/b.mp4");
    // A shows an image, and an image has no player.
    EXPECT_EQ(core.player_on(1), nullptr);
    auto listed = core.rt.run(core.api->list_playing());
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].file_path, "/b.mp4");
    EXPECT_EQ(listed[0].running_info, (lib::RunningInfo{{0}, false}));
    EXPECT_EQ(listed[1].file_path, "/a.png");
    EXPECT_EQ(listed[1].running_info, (lib::RunningInfo{{1}, false}));
    EXPECT_EQ(core.slot(0).monitor, "B");
    EXPECT_EQ(core.slot(1).monitor, "A");
    // Both monitors are still there and keep their pictures, so nothing is put back at the swap.
    EXPECT_TRUE(core.desktop_state->restored.empty());

    core.rt.run(core.api->stop_screens(1));
    ASSERT_EQ(core.desktop_state->restored.size(), 1u);
    // Index 1 is now A. The record names the monitor, so the picture returns to A and not to
    // whatever sits at A's old index.
    EXPECT_EQ(core.desktop_state->restored[0], (wallpaper_core::manager::ImgRestore{"A", "/a-old.jpg", 2}));
    EXPECT_EQ(b->quits, 0);
    // The first player for /b.mp4 and its replacement after the swap; stopping the other screen
    // started nothing.
    EXPECT_EQ(core.mpv->launches(), 2u);
}

// The monitor that goes takes its own slot with it, never the one still in use.
TEST_F(ApiTest, RemovedMonitorTakesItsOwnSlotOnly) {
    core.desktop_state->names = {"A", "B"};
    core.rt.run(core.api->sync_screens());
    core.desktop_state->wallpaper[1] = {"/b-old.jpg", 3};
    ASSERT_TRUE(show(video("/a.mp4"), {0}));
    ASSERT_TRUE(show(image("/b.png"), {1}));
    auto a = core.player_on(0);

    core.desktop_state->names = {"B"};
    // Kept in step with the names, because the fake's coverage check counts by this number.
    core.desktop_state->screens = 1;
    core.rt.run(core.api->sync_screens());
    // By position, index 1 would be the one to go. By name it is A, at index 0, whose player is
    // ended.
    EXPECT_EQ(a->quits, 1);
    EXPECT_TRUE(core.desktop_state->restored.empty()) << "B still shows its image";
    auto listed = core.rt.run(core.api->list_playing());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].file_path, "/b.png");
    EXPECT_EQ(listed[0].running_info, (lib::RunningInfo{{0}, false}));
    EXPECT_EQ(core.slot(0).monitor, "B");

    // A comes back on the left: a slot of its own, empty, and B's moves over.
    core.desktop_state->names = {"A", "B"};
    core.desktop_state->screens = 2;
    core.rt.run(core.api->sync_screens());
    EXPECT_EQ(core.slot(0).monitor, "A");
    // A returns as a new monitor: its earlier video is not brought back.
    EXPECT_FALSE(core.slot(0).wallpaper);
    EXPECT_EQ(core.slot(1).monitor, "B");
    core.rt.run(core.api->stop_screens(1));
    ASSERT_EQ(core.desktop_state->restored.size(), 1u);
    // B went from index 1 to 0 and back to 1, and its saved picture with position 3 came through
    // both moves.
    EXPECT_EQ(core.desktop_state->restored[0], (wallpaper_core::manager::ImgRestore{"B", "/b-old.jpg", 3}));
}

// A pause or resume the player did not take is tried again, and the slot never claims a state
// the player has not confirmed.
TEST_F(ApiTest, PauseAndResumeThatFailAreAppliedByTheSupervisorOnceThePlayerAnswers) {
    tw_test::LogCapture logs;
    ASSERT_TRUE(show(video("/v.mp4"), {0}));
    auto p0 = core.player_on(0);
    ASSERT_TRUE(p0);
    // An optional: false means the player is known to run, while an empty value means its state is
    // not known.
    EXPECT_EQ(core.slot(0).player_paused, false);

    struct Step {
        bool pause;
        const char* word;
    };
    // The order matters: the resume round starts from the paused state that the first round has
    // left behind.
    for (const Step step : {Step{true, "pause"}, Step{false, "resume"}}) {
        SCOPED_TRACE(step.word);
        // Traced through: the request and its retry bring 3 down to 1, the tick's first try uses
        // up the last one, and its retry succeeds within the same tick.
        p0->pause_failures = 3;  // the request and its immediate retry fail, then one more
        if (step.pause) core.rt.run(core.api->pause_screens(0));
        else core.rt.run(core.api->resume_screens(0));
        EXPECT_EQ(p0->paused, !step.pause) << "nothing reached the player yet";
        // Stored as unknown, the state cannot match what was asked, so the next tick has a reason
        // to try again.
        EXPECT_EQ(core.slot(0).player_paused, std::nullopt) << "unknown, not what was asked";
        EXPECT_TRUE(logs.contains(fmt::format("screen 0 {} failed, trying again: mpv ipc timeout", step.word)));

        ASSERT_TRUE(tick());
        EXPECT_EQ(p0->paused, step.pause);
        EXPECT_EQ(core.slot(0).player_paused, step.pause);
        EXPECT_EQ(p0->pause_failures, 0);
        EXPECT_TRUE(logs.contains(fmt::format("screen 0 {} applied after 1 failed attempts", step.word)));
    }
    // A failed pause is no sign of death, so the player must not be replaced on account of it.
    EXPECT_EQ(core.mpv->launches(), 1u) << "the player was kept";
}

// A player that stopped answering is ended before its replacement starts: it may only be slow,
// and would otherwise play on beside it.
TEST_F(ApiTest, PlayerDeclaredDeadIsQuitBeforeItsReplacementStarts) {
    ASSERT_TRUE(show(video("/v.mp4"), {0}));
    auto first = core.player_on(0);
    // Only the flag changes; the player has not been told to quit, just as a slow one would not
    // have been.
    first->alive = false;
    ASSERT_TRUE(tick());
    // Without this quit the first player might wake up again and play beside the second on the
    // same screen.
    EXPECT_EQ(first->quits, 1);
    auto second = core.player_on(0);
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->quits, 0);
}

}  // namespace
