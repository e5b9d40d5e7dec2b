// Playing one slot: duration texts, engine choice, reuse, images as the desktop wallpaper.
#include <gtest/gtest.h>

#include "core/manager/play.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/unit/api_fakes.hpp"

namespace {

using namespace api_test;
namespace lib = wallpaper_core::library;
using wallpaper_core::manager::parse_colon_numbers;

// Parts that are not plain numbers are dropped before the rest is counted, and exactly two or
// three must remain. "a:1:2" keeps 1 and 2, read as hours and minutes: 3600 + 120 = 3720. "-1:30"
// keeps only 30 and so gives nothing, like "90". A part too big for 64 bits is dropped the same
// way, which leaves 0:0 and the result 0. The largest value that still fits is kept, and the
// multiplication by 3600 stops at the maximum instead of wrapping round.
TEST(ManagerParseColonNumbers, ReadsHoursMinutesSecondsAndHoursMinutes) {
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
        {"01:30:00", 5400}, {"1:30", 5400},      {" 0 : 0 : 45 ", 45}, {"90", std::nullopt},
        {"a:1:2", 3720},    {"+1:+2:+3", 3723},  {"", std::nullopt},   {"1:2:3:4", std::nullopt},
        {"x:y", std::nullopt}, {"-1:30", std::nullopt}, {"99999999999999999999:0:0", 0},
        {"18446744073709551615:0:0", std::numeric_limits<std::uint64_t>::max()},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_colon_numbers(text), want) << text;
}

TEST(ManagerNextPlayIndex, StepsModuloAndRandomNeverRepeats) {
    using wallpaper_core::manager::next_play_index;
    // Indexes are unsigned, so a step back from 0 must wrap to the last item (3 of 4) and not to a
    // huge number.
    EXPECT_EQ(next_play_index(0, -1, 4, false), 3u);
    EXPECT_EQ(next_play_index(3, 1, 4, false), 0u);
    EXPECT_EQ(next_play_index(0, 1, 1, false), 0u);
    // With a single item there is no other to pick, so random mode has to return the same index
    // rather than search for a different one.
    EXPECT_EQ(next_play_index(0, 1, 1, true), 0u);
    // The random pick is repeated so that a repeat of the current index would almost surely show
    // up. With two items the result is fully determined: from 0 it can only be 1.
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(next_play_index(0, 1, 2, true), 1u);
        EXPECT_NE(next_play_index(2, 1, 3, true), 2u);
    }
}

// The directory is declared before the core because the core is built from its path. Members are
// destroyed in reverse order, so the core is gone before its directory is.
struct PlayTest : ::testing::Test {
    tw_test::TempDir dir;
    Core core{dir.path()};
    // Runs the API's task to its end and hands back its status, so a test can look at the slots
    // right after the call. Screen 0 is the default target, and an empty list means every screen.
    Status show(lib::Wallpaper w, std::vector<std::uint32_t> screens = {0}) {
        return core.rt.run(core.api->show_on_screens(std::move(w), std::move(screens)));
    }
};

TEST_F(PlayTest, ChoosesEngineByKindFallingBackToAnyAvailable) {
    ASSERT_TRUE(show(video("/v.mp4", lib::VideoPlayer::MPV_Player)));
    EXPECT_EQ(core.player_on(0)->name(), "mpv");
    // The same path is shown again with another player setting, so the change of engine can come
    // only from that setting and not from the file.
    ASSERT_TRUE(show(video("/v.mp4", lib::VideoPlayer::System_Player)));
    EXPECT_EQ(core.player_on(0)->name(), "webview");
    // libmpv asked for but unavailable: the first available engine serving any kind.
    ASSERT_TRUE(show(video("/v.mp4", lib::VideoPlayer::Libmpv_Player)));
    EXPECT_EQ(core.player_on(0)->name(), "mpv");
    // With both video engines switched off even the fallback finds nothing, and the show fails
    // with the screen number in front of the reason.
    core.mpv->available = false;
    core.webview->available = false;
    EXPECT_EQ(show(video("/v.mp4")).error().message(), "屏幕 0: 无可用视频播放引擎");
}

TEST_F(PlayTest, ReusesPlayerOfSameEngineAndEmbedFlag) {
    ASSERT_TRUE(show(video("/a.mp4")));
    auto first = core.player_on(0);
    ASSERT_TRUE(show(video("/b.mp4")));
    EXPECT_EQ(core.player_on(0), first);
    // The fake counts only loads into a running player, not the media it was launched with. One
    // load and one launch after two shows prove that the second video went into the existing
    // player.
    EXPECT_EQ(first->loads, 1);
    EXPECT_EQ(first->media.path, "/b.mp4");
    EXPECT_EQ(core.mpv->launches(), 1u);

    auto floating = video("/c.mp4");
    // The embed flag is part of what makes a player reusable. A change of it alone, with the same
    // engine, must quit the old player and launch another.
    floating.setting.embed_desktop = false;
    ASSERT_TRUE(show(floating));
    EXPECT_NE(core.player_on(0), first);
    EXPECT_EQ(first->quits, 1);
    EXPECT_EQ(core.mpv->launches(), 2u);
}

TEST_F(PlayTest, FailedReuseRelaunches) {
    tw_test::LogCapture logs;
    ASSERT_TRUE(show(video("/a.mp4")));
    auto first = core.player_on(0);
    // The next load into the running player will fail. The show must still succeed: the broken
    // player is quit once, a second one is launched, and the cause is left in the log only.
    first->load_error = "pipe closed";
    ASSERT_TRUE(show(video("/b.mp4")));
    EXPECT_EQ(first->quits, 1);
    EXPECT_EQ(core.mpv->launches(), 2u);
    EXPECT_TRUE(logs.contains("screen 0 engine mpv reuse failed (pipe closed), relaunching"));
}

TEST_F(PlayTest, ErrorTextsOfEveryRefusedItem) {
    tw_test::LogCapture logs;
    lib::Wallpaper unsupported;
    lib::Wallpaper exe;
    exe.meta.type = lib::WallpaperType::Exe;
    auto no_path = image("");
    no_path.file_path.reset();
    auto no_source = video("");
    no_source.file_path.reset();
    auto web = video("/index.html");
    web.meta.type = lib::WallpaperType::Web;
    core.web->launch_error = "page refused";
    auto detached = video("/d.mp4");
    // Each row is refused for a reason of its own, and the text reaches both the caller and the
    // log behind its screen prefix. The web row shows that an engine's own launch error is passed
    // on unchanged.
    const std::vector<std::pair<lib::Wallpaper, std::string>> cases = {
        {unsupported, "不支持的文件类型"},
        {exe, "exe 壁纸暂不支持"},
        {playlist({}), "嵌套播放列表不支持"},
        {no_path, "缺少文件路径"},
        {no_source, "缺少媒体源"},
        {web, "page refused"},
    };
    for (const auto& [w, text] : cases) {
        auto r = show(w);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "屏幕 0: " + text);
        EXPECT_TRUE(logs.contains("screen 0 play failed: " + text)) << text;
        // A refused item must not be recorded in the slot, which also lets the next row start from
        // an empty one.
        EXPECT_FALSE(core.slot(0).wallpaper);
    }
}

TEST_F(PlayTest, AFileThatIsGoneIsRefusedBeforeAnyPlayerStarts) {
    tw_test::LogCapture logs;
    core.desktop_state->missing_files = {"/gone.mp4", "/gone.png", "/gone/index.html"};
    auto web = video("/gone/index.html");
    web.meta.type = lib::WallpaperType::Web;
    web.file_url = "http://media.localhost/gone/index.html";
    auto clocked = image("/gone.png");
    // An image with a clock overlay gets its own row, so the file check is shown to hold for it as
    // well as for a plain image.
    clocked.setting.overlay = lib::OverlayConfig{.time = true};
    const std::vector<std::pair<lib::Wallpaper, std::string>> cases = {
        {video("/gone.mp4", lib::VideoPlayer::MPV_Player), "/gone.mp4"},
        {video("/gone.mp4", lib::VideoPlayer::System_Player), "/gone.mp4"},
        {image("/gone.png"), "/gone.png"},
        {clocked, "/gone.png"},
        {web, "/gone/index.html"},
        {playlist({video("/gone.mp4")}), "/gone.mp4"},
    };
    for (const auto& [w, path] : cases) {
        auto r = show(w);
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().message(), "屏幕 0: 文件不存在: " + path);
        EXPECT_TRUE(logs.contains("screen 0 play failed: 文件不存在: " + path));
        EXPECT_FALSE(core.slot(0).wallpaper);
        EXPECT_FALSE(core.slot(0).playing);
    }
    // Attempts are counted here, not successful launches, so a player that was tried and failed
    // would show up too. The check for the file therefore has to come before the choice of engine
    // is acted on.
    EXPECT_EQ(core.mpv->launch_attempts + core.webview->launch_attempts + core.web->launch_attempts, 0);
    EXPECT_FALSE(core.desktop_state->wallpaper.contains(0)) << "the desktop wallpaper is left alone";
    // A wallpaper known only by its address has no file to miss.
    auto remote = video("");
    remote.file_path.reset();
    remote.meta.type = lib::WallpaperType::Web;
    remote.file_url = "https://example.invalid/";
    EXPECT_TRUE(show(remote));
}

TEST_F(PlayTest, AShowRefusedBeforeItStartsLeavesEveryScreenAsItWas) {
    // The empty screen list starts the video on both screens, giving the refused shows below
    // something they could wrongly disturb.
    ASSERT_TRUE(core.rt.run(core.api->show_on_screens(video("/a.mp4"), {})));
    auto p0 = core.player_on(0), p1 = core.player_on(1);
    core.desktop_state->missing_files = {"/gone.mp4"};
    // The missing file is asked for on screen 0 alone and then on all screens. In both cases the
    // refusal must come before any running player is quit or any slot rewritten.
    for (const std::vector<std::uint32_t>& screens : {std::vector<std::uint32_t>{0}, std::vector<std::uint32_t>{}}) {
        auto r = core.rt.run(core.api->show_on_screens(video("/gone.mp4"), screens));
        ASSERT_FALSE(r);
        for (std::uint32_t i : {0u, 1u}) {
            EXPECT_EQ(core.player_on(i), i == 0 ? p0 : p1) << "screen " << i << " plays on";
            ASSERT_TRUE(core.slot(i).wallpaper);
            EXPECT_EQ(core.slot(i).wallpaper->file_path, std::filesystem::path("/a.mp4"));
        }
    }
    EXPECT_EQ(p0->quits + p1->quits, 0);
    EXPECT_EQ(core.rt.run(core.api->list_playing()).size(), 2u);
}

TEST_F(PlayTest, AttachFailureQuitsNewPlayer) {
    // Attaching happens after the launch, so by the time it fails a player is already running. It
    // has to be quit there, because the slot never takes it over and nothing else would end it.
    core.mpv->attach_error = "no desktop";
    EXPECT_EQ(show(video("/a.mp4")).error().message(), "屏幕 0: 挂载到桌面失败: no desktop");
    ASSERT_EQ(core.mpv->launches(), 1u);
    EXPECT_EQ(core.mpv->last()->quits, 1);
    EXPECT_FALSE(core.player_on(0));
}

TEST_F(PlayTest, ImageBecomesDesktopWallpaperAndStopPutsPreviousBack) {
    core.desktop_state->wallpaper[0] = {"/old.jpg", 2};
    ASSERT_TRUE(show(video("/a.mp4")));
    auto player = core.player_on(0);
    ASSERT_TRUE(show(image("/one.png", true, lib::FitMode::Span)));
    EXPECT_EQ(player->quits, 1);
    // The second value of the pair is the position code handed to the desktop; the Span fit mode
    // arrives there as 5.
    EXPECT_EQ(core.desktop_state->wallpaper[0], (std::pair<std::string, std::int32_t>{"/one.png", 5}));
    // The second image replaces the first while "/one.png" is on the desktop. Saving again at this
    // point would make the later stop restore "/one.png" instead of the user's "/old.jpg".
    ASSERT_TRUE(show(image("/two.png")));
    // The first saved wallpaper is never overwritten.
    ASSERT_TRUE(core.slot(0).img_restore);
    EXPECT_EQ(core.slot(0).img_restore->path, "/old.jpg");

    tw_test::LogCapture logs;
    core.rt.run(core.api->stop_screens(0));
    ASSERT_EQ(core.desktop_state->restored.size(), 1u);
    EXPECT_EQ(core.desktop_state->restored[0], (wallpaper_core::manager::ImgRestore{"monitor-0", "/old.jpg", 2}));
    EXPECT_TRUE(logs.contains("restore desktop wallpaper: monitor-0 -> /old.jpg"));
    // The saved entry is used up by the restore, so a later image can save the desktop's state
    // anew.
    EXPECT_FALSE(core.slot(0).img_restore);
}

TEST_F(PlayTest, StopGivesAMonitorWithoutAPictureItsDefaultBack) {
    core.desktop_state->wallpaper[0] = {"", 2};
    ASSERT_TRUE(show(image("/one.png", true)));
    core.rt.run(core.api->stop_screens(0));
    ASSERT_EQ(core.desktop_state->restored.size(), 1u);
    EXPECT_EQ(core.desktop_state->restored[0].path, "");
}

TEST_F(PlayTest, ImageWithoutKeepWallpaperSavesNothing) {
    core.desktop_state->wallpaper[0] = {"/old.jpg", 2};
    // The second argument is the keep flag. Without it nothing is saved, so the stop has nothing
    // to put back and the image stays on the desktop.
    ASSERT_TRUE(show(image("/one.png", false)));
    EXPECT_FALSE(core.slot(0).img_restore);
    core.rt.run(core.api->stop_screens(0));
    EXPECT_TRUE(core.desktop_state->restored.empty());
    EXPECT_EQ(core.desktop_state->wallpaper[0].first, "/one.png");
}

TEST_F(PlayTest, SetWallpaperFailureIsReported) {
    core.desktop_state->screens = 1;  // monitor 1 went away, its slot is still there
    ASSERT_TRUE(show(video("/a.mp4"), {1}));
    auto old = core.player_on(1);
    auto r = show(image("/x.png"), {1});
    EXPECT_EQ(r.error().message(), "屏幕 1: 设置桌面壁纸失败: monitor 1 not found");
    // The old player is quit before the desktop call is made, so a failure of that call leaves the
    // slot empty and does not bring the video back.
    EXPECT_EQ(old->quits, 1);
    EXPECT_TRUE(wallpaper_core::manager::is_empty(core.slot(1).player));
}

TEST_F(PlayTest, PlaylistDurationFromTextProbeOrDefault) {
    auto timed = image("/a.png");
    timed.setting.duration = "0:0:10";
    ASSERT_TRUE(show(playlist({timed, image("/b.png")})));
    EXPECT_EQ(core.slot(0).item_duration, 10u);

    // No text, no player: probing gives up and the item lasts an hour.
    ASSERT_TRUE(show(playlist({image("/b.png")})));
    EXPECT_EQ(core.slot(0).item_duration, 3600u);

    // A video whose player tells 0.4 s lasts one second.
    ASSERT_TRUE(show(video("/warm.mp4")));
    core.player_on(0)->time = {0.4, 0.0};
    ASSERT_TRUE(show(playlist({video("/s.mp4")})));
    EXPECT_EQ(core.slot(0).item_duration, 1u);

    // Not a playlist and no text: no timer.
    ASSERT_TRUE(show(video("/plain.mp4")));
    EXPECT_FALSE(core.slot(0).item_duration);
}

TEST_F(PlayTest, PlaylistIndexIsClamped) {
    auto list = playlist({video("/0.mp4"), video("/1.mp4"), video("/2.mp4")});
    // Three items allow the indexes 0 to 2, so a stored 7 plays the last one. The slot's playing
    // entry holds the chosen item, not the list around it.
    list.meta.play_index = 7;
    ASSERT_TRUE(show(list));
    EXPECT_EQ(core.player_on(0)->media.path, "/2.mp4");
    EXPECT_EQ(core.slot(0).playing->file_path, "/2.mp4");
}

}  // namespace
