// The playback core with the real mpv engine on the private two-monitor desktop. Built once the
// desktop layer and the mpv engine are part of the tree.
#if __has_include("core/system/syswallpaper.hpp") && __has_include("core/mpv/engine.hpp") && \
    __has_include("tests/support/desktop_fixture.hpp")
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>

#include <fmt/ranges.h>

#include "core/api/snapshot.hpp"
#include "core/api/system_events.hpp"
#include "core/api/wallpaper_api.hpp"
#include "core/manager/desktop_system.hpp"
#include "core/mpv/engine.hpp"
#include "core/system/syswallpaper.hpp"
#include "tests/support/desktop_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/unit/mpv_system_host.hpp"
#include "tests/unit/mpv_test_support.hpp"

namespace fs = std::filesystem;
using namespace wallpaper_core;
using namespace std::chrono_literals;

namespace {

using mpv_test::SystemHost;
using mpv_test::gone;

// Runs the playback core with real mpv processes on a two-monitor desktop and checks the screen,
// mpv's own properties and whether processes live or end. The fixture gives each test a fresh
// desktop and core. A test shows a wallpaper through the core, fetches a screen's player from the
// core's slots, then asks that mpv over its pipe, kills it, covers it or moves the monitors. Core
// coroutines are run through the shared runtime `rt`. A pid read through `pid_of` is remembered,
// so that mpv can be killed at the end even when the core no longer holds it.
library::Wallpaper video_wallpaper(const fs::path& file) {
    library::Wallpaper w;
    w.file_path = file;
    w.meta.type = library::WallpaperType::Video;
    w.setting.video_player = library::VideoPlayer::MPV_Player;
    // Floating players: the mpv engine does not find its window for embedding yet.
    w.setting.embed_desktop = false;
    return w;
}

// Member order matters: members are destroyed in reverse, so the fixture lets go of the core
// before the host, the runtime, the desktop and the data folder it was built on.
class PlaybackMpv : public ::testing::Test {
protected:
    tw_test::TempHome home;
    tw_test::TempDir data{"tw-playback-data"};
    // Empty until SetUp has found the clip, so a run without a test video fails before a desktop
    // is started.
    std::optional<tw_test::DesktopFixture> desk;
    mpv_test::AsyncRuntime rt;
    // One host serves all cores of a test, including the second one made by the tests that restart
    // the core.
    std::shared_ptr<HostServices> host = std::make_shared<SystemHost>();
    std::shared_ptr<api::WallpaperApi> core;
    fs::path video;
    std::vector<std::uint32_t> pids;  // every mpv seen, ended by pid at the end

    // One generated video for the whole suite.
    static inline std::unique_ptr<tw_test::TempDir> media;
    static void SetUpTestSuite() {
        media = std::make_unique<tw_test::TempDir>("tw-playback-media");
        // A failed generation leaves `media` null, which SetUp turns into a failure with a message
        // in place of a missing file later on.
        if (!mpv_test::make_test_video(*media / "clip.mp4", 30)) media.reset();
    }
    static void TearDownTestSuite() { media.reset(); }

    void SetUp() override {
        ASSERT_TRUE(media) << "mpv could not make the test video";
        video = *media / "clip.mp4";
        // The desktop must be up before the core, because make_core syncs the screens at once.
        desk.emplace();
        core = make_core();
    }
    void TearDown() override {
        // A test may have reset `core` itself. The shutdown comes before the kills, so the core
        // first gets to end its players in its own way.
        if (core) rt.run(api::shutdown_api(core, false));
        for (auto pid : pids) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    // Builds a core over the test's data folder, so a second one finds the snapshot the first one
    // saved. With `supervised` false no supervisor is spawned, and the test decides when a check
    // happens by calling supervisor_tick.
    std::shared_ptr<api::WallpaperApi> make_core(bool supervised = true) {
        auto engine = std::make_shared<mpv::MpvEngine>(data.path(), host, rt.runtime());
        auto c = api::WallpaperApi::create(data.path(), host, player::EngineRegistry({engine}),
                                           manager::system_desktop(), rt.runtime());
        rt.run(c->sync_screens());
        if (supervised) api::spawn_supervisor(c);
        return c;
    }
    // Gives null when no slot has this screen, when its slot holds no live player, or when the
    // player is not an mpv one. The shared pointer keeps the player object usable after the
    // manager lock is released, even if the core drops it from the slot.
    std::shared_ptr<mpv::MpvPlayer> player_on(std::uint32_t screen) {
        // The core and the screen are passed as parameters, not captured: a coroutine's frame
        // keeps its parameters, while captures would live in the lambda object, a temporary here.
        return rt.run([](api::WallpaperApi& a, std::uint32_t s) -> async::Task<std::shared_ptr<mpv::MpvPlayer>> {
            auto g = co_await a.lock_manager();
            for (auto& slot : a.manager().slots)
                if (slot.screen_index == s)
                    co_return std::dynamic_pointer_cast<mpv::MpvPlayer>(manager::live_player(slot.player));
            co_return nullptr;
        }(*core, screen));
    }
    // Besides returning the pid it records it for TearDown, which is why some tests call it and
    // ignore the result.
    std::uint32_t pid_of(const std::shared_ptr<mpv::MpvPlayer>& p) {
        auto pid = rt.run(p->current_mpv_pid());
        pids.push_back(pid);
        return pid;
    }
    // Opens a new connection for each read. A failed connection and a refused or unanswered
    // property both come back as JSON null, which differs from the values the tests wait for, so
    // `eventually` simply tries again.
    boost::json::value property(const std::shared_ptr<mpv::MpvPlayer>& p, const std::string& name) {
        auto c = rt.run(mpv::connect_mpv_pipe(p->pipe_path()));
        if (!c) return nullptr;
        mpv::LockedMpvConnection lc(std::move(*c));
        auto r = rt.run(mpv::mpv_get_property(lc, name));
        return r ? *r : boost::json::value(nullptr);
    }
    // Generous limits: the machine is shared; the one-second pace is the benchmark's business.
    template <class Pred>
    bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
        // The limit is looked at between tries; a predicate that blocks can make the whole wait
        // longer.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (pred()) return true;
            std::this_thread::sleep_for(50ms);
        }
        // One last try after the limit, so that a condition that came true during the final sleep
        // still counts.
        return pred();
    }
};

// An empty screen list puts the wallpaper on both monitors, with one mpv process for each. The
// sound belongs to screen 1 alone: its mpv gets 60 and the other gets 0.
TEST_F(PlaybackMpv, SoundOnOneScreenPauseResumeAndList) {
    // Set before anything plays, so the core has to keep the volume and its screen until the
    // players are launched.
    rt.run(core->update_volume(60, 1));
    auto shown = rt.run(core->show_on_screens(video_wallpaper(video), {}));
    ASSERT_TRUE(shown) << shown.error().message();
    auto p0 = player_on(0), p1 = player_on(1);
    ASSERT_TRUE(p0 && p1);
    EXPECT_NE(pid_of(p0), pid_of(p1));
    // Every read waits for its answer: a loaded mpv may not answer its pipe at once (null).
    EXPECT_TRUE(eventually([&] { return property(p1, "volume") == boost::json::value(60.0); }));
    EXPECT_TRUE(eventually([&] { return property(p0, "volume") == boost::json::value(0.0); }));

    rt.run(core->pause_screens(0));
    EXPECT_TRUE(eventually([&] { return property(p0, "pause") == boost::json::value(true); }));
    EXPECT_TRUE(eventually([&] { return property(p1, "pause") == boost::json::value(false); }));
    auto listed = rt.run(core->list_playing());
    // One entry per screen, in screen order: entry 0 is the paused one, entry 1 belongs to screen
    // 1.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_TRUE(listed[0].running_info.is_paused);
    EXPECT_EQ(listed[1].running_info.screen_indexes, std::vector<std::uint32_t>{1});
    rt.run(core->resume_screens(0));
    EXPECT_TRUE(eventually([&] { return property(p0, "pause") == boost::json::value(false); }));
}

// Makes a 64x64 picture of one colour. False when convert cannot be started, takes longer than 60
// s or exits with an error.
bool make_image(const fs::path& out, const char* color) {
    auto p = win::Process::spawn("/usr/bin/convert", {"-size", "64x64", std::string("xc:") + color, out.string()});
    return p && p->wait_for(std::chrono::seconds(60)) && p->exit_status() == 0;
}

TEST_F(PlaybackMpv, ImageGoesToTheDesktopHostAndStopPutsThePreviousBack) {
    ASSERT_TRUE(make_image(data / "before.png", "red"));
    ASSERT_TRUE(make_image(data / "picture.png", "blue"));
    // Set past the core, so that the host already has a wallpaper of its own which the core must
    // note before it shows its picture.
    auto before = manager::system_desktop()->set_wallpaper((data / "before.png").string(), 0, 4);
    ASSERT_TRUE(before) << before.error().message();
    library::Wallpaper img;
    img.file_path = data / "picture.png";
    img.meta.type = library::WallpaperType::Img;
    img.setting.fit = library::FitMode::Center;
    ASSERT_TRUE(rt.run(core->show_on_screens(img, {0})));
    auto com = system::syswallpaper::desktop_wallpaper_com();
    ASSERT_TRUE(com);
    auto ids = system::syswallpaper::monitor_device_paths(**com);
    ASSERT_FALSE(ids.empty());
    // The host is asked which file it holds for the monitor, so this check needs no screenshot.
    EXPECT_EQ(*system::syswallpaper::get_monitor_wallpaper(**com, ids[0]), (data / "picture.png").string());
    win::DESKTOP_WALLPAPER_POSITION pos{};
    ASSERT_TRUE(win::SUCCEEDED((*com)->GetPosition(&pos)));
    // FitMode::Center has to reach the host as its own centre position; the path alone would not
    // show that the fit was passed on.
    EXPECT_EQ(pos, win::DWPOS_CENTER);
    rt.run(core->stop_screens(0));
    // Stopping must bring back the file that was set before the core's picture, not leave the
    // picture or a blank desktop.
    EXPECT_EQ(*system::syswallpaper::get_monitor_wallpaper(**com, ids[0]), (data / "before.png").string());
}

// The monitors change places, then one goes: each picture, its status line and the desktop
// wallpaper put back stay with their own monitor (the host names them DISPLAY1, DISPLAY2).
TEST_F(PlaybackMpv, PicturesStatusAndRestoreFollowTheirMonitorThroughASwapAndARemoval) {
    // Red is the wallpaper to be put back, blue the picture the core shows, and the third colour
    // the bare desktop. With one flat colour for each, a single pixel tells which of them a
    // monitor shows.
    constexpr std::uint32_t kRed = 0xFF0000, kBlue = 0x0000FF, kDesktop = 0x0063B1;
    ASSERT_TRUE(make_image(data / "before.png", "red"));
    ASSERT_TRUE(make_image(data / "picture.png", "blue"));
    ASSERT_TRUE(manager::system_desktop()->set_wallpaper((data / "before.png").string(), 0, 4));
    library::Wallpaper img;
    img.file_path = data / "picture.png";
    img.meta.type = library::WallpaperType::Img;
    img.setting.fit = library::FitMode::Fill;
    auto clip = video_wallpaper(video);
    // Embedded here, unlike in the other tests with this helper, because the clip has to lie in
    // the desktop of its own monitor and move with it.
    clip.setting.embed_desktop = true;
    ASSERT_TRUE(rt.run(core->show_on_screens(img, {0})));
    auto shown = rt.run(core->show_on_screens(clip, {1}));
    ASSERT_TRUE(shown) << shown.error().message();
    // Video is recognised by exclusion. Black is ruled out too, so an mpv window without a picture
    // yet does not pass.
    auto is_video = [](std::uint32_t px) { return px != kRed && px != kBlue && px != kDesktop && px != 0; };
    // `x0` is the left edge of a monitor: 1920 samples (2880, 540) and (2520, 300). The returned
    // lambda copies `x0` and `is_video`, since it is used after this call has returned.
    auto video_at = [&](int x0) {
        return [=](const tw_test::Screenshot& s) { return is_video(s.at(x0 + 960, 540)) && is_video(s.at(x0 + 600, 300)); };
    };
    auto shot = desk->capture_until(data / "before-swap.png", [&](const tw_test::Screenshot& s) {
        return s.at(960, 540) == kBlue && video_at(1920)(s);
    });
    ASSERT_EQ(shot.at(960, 540), kBlue);
    ASSERT_TRUE(video_at(1920)(shot));
    // Pairs of first screen index and file, in the order the core lists them, so one comparison
    // checks both which screens play and what they play.
    auto screens_of = [&] {
        std::vector<std::pair<std::uint32_t, fs::path>> out;
        for (auto& w : rt.run(core->list_playing())) out.emplace_back(w.running_info.screen_indexes.at(0), *w.file_path);
        return out;
    };
    // The desktop command moves the monitors; this hands the core the matching event, so it has to
    // be called after the command.
    auto display_changed = [&] {
        rt.run(api::on_system_event(api::SystemEvent{api::SystemEvent::Kind::DisplayChanged}, core, {}));
    };

    // The first geometry is DISPLAY1's: it goes from x = 0 to x = 1920 while DISPLAY2 goes to x =
    // 0. Screens are numbered from the left, so the image's index turns from 0 to 1 and the clip's
    // from 1 to 0.
    ASSERT_TRUE(desk->command("monitors 1920x1080+1920+0,1920x1080+0+0"));
    display_changed();
    shot = desk->capture_until(data / "after-swap.png", [&](const tw_test::Screenshot& s) {
        return s.at(2880, 540) == kBlue && video_at(0)(s);
    });
    tw_test::keep_screenshot(data / "after-swap.png");
    EXPECT_EQ(shot.at(2880, 540), kBlue) << "DISPLAY1 keeps its image on the right";
    EXPECT_TRUE(video_at(0)(shot)) << "DISPLAY2 keeps its clip on the left";
    EXPECT_EQ(screens_of(), (std::vector<std::pair<std::uint32_t, fs::path>>{{0, video}, {1, img.file_path.value()}}));
    auto moved = player_on(0);
    ASSERT_TRUE(moved);
    // Read now, because after the removal no slot leads to this process any more.
    const auto moved_pid = pid_of(moved);

    // Screen 1 is DISPLAY1 since the swap, so red must appear at x = 2880.
    rt.run(core->stop_screens(1));
    shot = desk->capture_until(data / "stopped.png", [&](const tw_test::Screenshot& s) { return s.at(2880, 540) == kRed; });
    EXPECT_EQ(shot.at(2880, 540), kRed) << "DISPLAY1 gets its own wallpaper back";
    EXPECT_TRUE(video_at(0)(shot));
    // Shown again, so that the removal below has a picture to keep.
    ASSERT_TRUE(rt.run(core->show_on_screens(img, {1})));

    // DISPLAY2, on the left, goes: its player ends, DISPLAY1 keeps its image as screen 0.
    ASSERT_TRUE(desk->command("monitors 1920x1080+1920+0"));
    display_changed();
    EXPECT_TRUE(eventually([&] { return mpv_test::gone(moved_pid); }));
    // DISPLAY1 still lies at x = 1920 but is now the leftmost monitor, so its index falls back to
    // 0 while its pixels are still read at x = 2880.
    EXPECT_EQ(screens_of(), (std::vector<std::pair<std::uint32_t, fs::path>>{{0, img.file_path.value()}}));
    shot = desk->capture(data / "after-removal.png");
    EXPECT_EQ(shot.at(2880, 540), kBlue) << "the monitor still in use is not blanked";
    auto com = system::syswallpaper::desktop_wallpaper_com();
    ASSERT_TRUE(com);
    // The device path names the monitor itself; its screen index has changed twice by now, from 0
    // to 1 and back.
    const std::string display1 = "\\\\?\\DISPLAY#DISPLAY1#0";
    EXPECT_EQ(*system::syswallpaper::get_monitor_wallpaper(**com, display1), (data / "picture.png").string());
    rt.run(core->stop_screens(0));
    // The saved wallpaper must have followed the monitor through both changes and through the
    // second showing of the picture.
    EXPECT_EQ(*system::syswallpaper::get_monitor_wallpaper(**com, display1), (data / "before.png").string());
}

// The settings are left at their defaults here. The cover window is placed at x = 1920 with the
// size of screen 1, so that screen's mpv must pause while the one on screen 0 plays on.
TEST_F(PlaybackMpv, CoveringAMonitorPausesItUnderBehaviourOne) {
    ASSERT_TRUE(rt.run(core->show_on_screens(video_wallpaper(video), {})));
    auto p1 = player_on(1);
    // Called to record the pid for the clean-up.
    pid_of(p1);
    tw_test::ChildProcess cover({tw_test::DesktopFixture::test_program("tw_color_window").string(), "Cover", "Cover",
                                 "336699", "1920", "0", "1920", "1080", "--maximized"},
                                false);
    EXPECT_TRUE(eventually([&] { return property(p1, "pause") == boost::json::value(true); }, 10s));
    EXPECT_TRUE(eventually([&] { return property(player_on(0), "pause") == boost::json::value(false); }));
    cover.stop();
    // The same player is asked again: uncovering has to resume it, not start another.
    EXPECT_TRUE(eventually([&] { return property(p1, "pause") == boost::json::value(false); }, 10s));
}

TEST_F(PlaybackMpv, CoveringAMonitorStopsAndReplaysUnderBehaviourTwo) {
    auto s = core->settings();
    // `s` is a copy, so the change takes effect through set_settings; it is made before the
    // wallpaper is shown.
    s.covered_behavior = library::CoveredBehavior::Stop;
    core->set_settings(s);
    ASSERT_TRUE(rt.run(core->show_on_screens(video_wallpaper(video), {1})));
    // The pid is kept because the slot is about to lose its player.
    const auto first = pid_of(player_on(1));
    tw_test::ChildProcess cover({tw_test::DesktopFixture::test_program("tw_color_window").string(), "Cover", "Cover",
                                 "336699", "1920", "0", "1920", "1080", "--maximized"},
                                false);
    EXPECT_TRUE(eventually([&] { return !player_on(1); }, 10s));
    // An empty slot does not prove that the process ended, so that is waited for separately.
    EXPECT_TRUE(eventually([&] { return gone(first); }, 10s));
    cover.stop();
    // Uncovering starts the wallpaper again in a new player, whose pid is then recorded for
    // TearDown.
    EXPECT_TRUE(eventually([&] { return player_on(1) != nullptr; }, 10s));
    pid_of(player_on(1));
}

// Each round kills the current mpv and then takes one tick. The ticks of rounds 0, 1 and 2 start a
// new player, which the next round finds under another pid; the tick of round 3 gives up and
// leaves the slot empty.
TEST_F(PlaybackMpv, KilledPlayerIsRevivedThreeTimesThenGivenUp) {
    // The test takes the ticks itself: a tick of the supervisor's own between a revival and the
    // next kill would find the new player alive and rightly start the count again.
    rt.run(api::shutdown_api(core, false));
    core = make_core(false);
    tw_test::LogCapture logs;
    ASSERT_TRUE(rt.run(core->show_on_screens(video_wallpaper(video), {0})));
    // No player has pid 0, so the comparison in round 0 passes.
    std::uint32_t last = 0;
    for (int round = 0; round < 4; ++round) {
        auto p = player_on(0);
        ASSERT_TRUE(p) << "round " << round;
        const auto pid = pid_of(p);
        ASSERT_NE(pid, last) << "round " << round << ": a new player";
        last = pid;
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        // The tick must come after the death shows. Taken earlier, it would find a living player
        // and start nothing, and the next round would meet the same pid.
        ASSERT_TRUE(eventually([&] { return !rt.run(p->is_alive()); }, 30s)) << "round " << round;
        ASSERT_TRUE(rt.run(core->supervisor_tick()));
        if (round < 3) {
            EXPECT_FALSE(logs.contains("screen 0 giving up player revival")) << "round " << round;
        }
    }
    // The message is checked after the fourth tick, so together with the checks in the loop it
    // must come at exactly that point.
    EXPECT_TRUE(logs.contains("screen 0 giving up player revival"));
    EXPECT_FALSE(player_on(0));
    // Given up: a later tick starts nothing.
    ASSERT_TRUE(rt.run(core->supervisor_tick()));
    EXPECT_FALSE(player_on(0));
}

// The first bytes of a real clip: mpv opens the file and gives up on it.
fs::path truncated_copy(const fs::path& clip, const fs::path& out) {
    const std::string bytes = tw_test::read_file(clip);
    // substr takes what there is when the clip is shorter than 2000 bytes.
    tw_test::write_file(out, bytes.substr(0, 2000));
    return out;
}

// The failure can surface in two ways: the launch succeeds and the listener later gets the reason,
// or show_on_screens itself returns it. Both must end with an empty slot, an empty list and no
// second launch.
TEST_F(PlaybackMpv, ClipMpvCannotPlayEndsAsAFailedPlayWithItsReason) {
    // The test takes the ticks itself, to count revivals.
    rt.run(api::shutdown_api(core, false));
    core = make_core(false);
    // Guards `failed`, which the listener fills and `heard` copies, whichever thread the listener
    // is called on.
    std::mutex mutex;
    std::vector<api::PlayFailure> failed;
    core->set_listener([&](const std::vector<api::PlayFailure>& f) {
        std::lock_guard lock(mutex);
        failed.insert(failed.end(), f.begin(), f.end());
    });
    auto heard = [&] {
        std::lock_guard lock(mutex);
        return failed;
    };
    tw_test::LogCapture logs;
    auto w = video_wallpaper(truncated_copy(video, data / "broken.mp4"));
    w.meta.title = "Broken clip";
    constexpr std::string_view reason = "媒体无法播放: unrecognized file format";
    auto shown = rt.run(core->show_on_screens(w, {0}));
    if (shown) {
        // The player may already have left its slot, so null is no failure here.
        if (auto p = player_on(0)) pid_of(p);
        // Each try takes one supervisor tick, and the wait ends once a tick has led to a report.
        ASSERT_TRUE(eventually([&] { return rt.run(core->supervisor_tick()) && !heard().empty(); }, 60s));
        const auto f = heard();
        ASSERT_EQ(f.size(), 1u);
        // The report carries the screen and the title as fields, so its text lacks the screen
        // prefix that the error of show_on_screens has.
        EXPECT_EQ(f[0], (api::PlayFailure{0, "Broken clip", std::string(reason)})) << f[0].error;
    } else {
        // A loaded machine: mpv gave up before its pipe was reached, and the start says why, from
        // mpv's log. mpv's log writer can drop the log's last lines as mpv exits; then the start
        // gives mpv's exit status for a file it could not play.
        EXPECT_THAT(shown.error().message(), ::testing::AnyOf(fmt::format("屏幕 0: {}", reason),
                                                              "屏幕 0: 媒体无法播放: mpv 退出码 2"));
        EXPECT_TRUE(heard().empty());
    }
    EXPECT_FALSE(player_on(0));
    EXPECT_TRUE(rt.run(core->list_playing()).empty());
    const auto messages = logs.messages();
    // One launch when mpv's pipe was reached, none when mpv gave up first; never a revival.
    EXPECT_EQ(std::ranges::count_if(messages, [](const std::string& m) { return m.starts_with("mpv[0] launched"); }),
              shown ? 1 : 0)
        << "no revival of a player that gave up: " << fmt::format("{}", fmt::join(messages, "\n"));
    // Nothing is started again.
    ASSERT_TRUE(rt.run(core->supervisor_tick()));
    EXPECT_FALSE(player_on(0));
    // The extra tick must not report the same failure again, nor report one that the start already
    // returned.
    EXPECT_EQ(heard().size(), shown ? 1u : 0u);
}

// The reused player is asked for the new item's length only once it plays the new file: each
// item is held for its own length, not for the one before it.
TEST_F(PlaybackMpv, PlaylistItemsPlayEachForTheirOwnLength) {
    // The order makes a length carried over from the item before visible: item 1 would then end
    // after about 2 s, not 10, and item 2 would last about 10 s, above its limit of 8.5.
    const std::vector<int> lengths = {2, 10, 5};
    library::Wallpaper list;
    list.meta.title = "list";
    list.meta.type = library::WallpaperType::Playlist;
    for (int seconds : lengths) {
        const auto clip = data / fmt::format("clip{}.mp4", seconds);
        ASSERT_TRUE(mpv_test::make_test_video(clip, seconds));
        list.meta.wallpapers.push_back(video_wallpaper(clip));
    }
    // -1 means that nothing plays and matches no item of the list.
    auto index = [&] {
        auto playing = rt.run(core->list_playing());
        return playing.empty() ? -1 : static_cast<int>(playing[0].meta.play_index);
    };
    ASSERT_TRUE(rt.run(core->show_on_screens(list, {0})));
    pid_of(player_on(0));
    // When each index began, until the list is back at its first item.
    std::vector<std::chrono::steady_clock::time_point> began = {std::chrono::steady_clock::now()};
    int last = 0;
    // Three items need four times: the three starts and the return to item 0. The lengths add up
    // to 17 s, so 60 s leaves room for slow file changes.
    while (began.size() < 4 && std::chrono::steady_clock::now() - began.front() < 60s) {
        const int now = index();
        if (now != last) {
            began.push_back(std::chrono::steady_clock::now());
            last = now;
        }
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(began.size(), 4u) << "the list went round once";
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        // Item i lasts from its own start to the next one. For the 10 s clip the limits below are
        // 9 and 13.5 s.
        const double held = std::chrono::duration<double>(began[i + 1] - began[i]).count();
        // Whole seconds on a one-second tick, and a loaded machine's start of the next file.
        EXPECT_GE(held, lengths[i] - 1.0) << "item " << i;
        EXPECT_LE(held, lengths[i] + 3.5) << "item " << i;
    }
}

// SIGSTOP leaves the process and its socket in place but keeps it from answering, so looking
// whether the process exists would not notice it. The supervisor must replace it while calls for
// the playing time still return.
TEST_F(PlaybackMpv, StoppedPlayerIsRevivedWhileTheTimeStillAnswers) {
    tw_test::LogCapture logs;
    ASSERT_TRUE(rt.run(core->show_on_screens(video_wallpaper(video), {0})));
    auto hung = player_on(0);
    ASSERT_TRUE(hung);
    const auto pid = pid_of(hung);
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGSTOP), 0);
    const auto stopped = std::chrono::steady_clock::now();
    std::shared_ptr<mpv::MpvPlayer> revived;
    while (!revived && std::chrono::steady_clock::now() - stopped < 30s) {
        const auto asked = std::chrono::steady_clock::now();
        (void)rt.run(core->wallpaper_time(0));
        // The revival may take up to 30 s, but a single question must not be held up that long by
        // the hung player.
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s) << "get_wallpaper_time waits for the hung player";
        // A revival shows as another player object. `hung` still holds the old one, so the new one
        // cannot have its address.
        if (auto now = player_on(0); now && now != hung) revived = now;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(revived) << "a stopped mpv is noticed";
    EXPECT_NE(pid_of(revived), pid);
    EXPECT_TRUE(logs.contains(fmt::format("mpv[0] pid={} is stopped and does not answer", pid)));
    EXPECT_TRUE(logs.contains("screen 0 player died unexpectedly (streak 1), reviving"));
    EXPECT_TRUE(eventually([&] { return gone(pid); })) << "the stopped mpv is ended";
    // A duration above 0 shows that the new mpv has opened the file and answers.
    EXPECT_TRUE(eventually([&] {
        auto t = rt.run(core->wallpaper_time(0));
        return t && t->first > 0;
    }));
}

// The player of screen 1 is killed just before a start that must fail on screen 0. The start has
// to return within 8 s with mpv's reason, and the supervisor must still replace the killed player.
TEST_F(PlaybackMpv, FileMpvCannotOpenFailsAtOnceAndTheOtherScreenIsRevivedMeanwhile) {
    ASSERT_TRUE(rt.run(core->show_on_screens(video_wallpaper(video), {1})));
    auto other = player_on(1);
    ASSERT_TRUE(other);
    const auto other_pid = pid_of(other);
    // 4096 times the letter x: the file exists and can be read, but it holds no media.
    tw_test::write_file(data / "garbage.mp4", std::string(4096, 'x'));
    auto w = video_wallpaper(data / "garbage.mp4");
    w.setting.embed_desktop = true;  // the window search is where such an mpv used to be waited for
    ::kill(static_cast<pid_t>(other_pid), SIGKILL);
    const auto began = std::chrono::steady_clock::now();
    auto shown = rt.run(core->show_on_screens(w, {0}));
    // Taken before the checks, so that it measures the start alone.
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(shown);
    // Only the beginning is compared, since the reason after it is mpv's own wording.
    EXPECT_THAT(shown.error().message(), ::testing::StartsWith("屏幕 0: 媒体无法播放: ")) << "mpv's own reason";
    EXPECT_LT(took, 8s);
    EXPECT_FALSE(player_on(0));
    std::shared_ptr<mpv::MpvPlayer> revived;
    EXPECT_TRUE(eventually([&] {
        auto now = player_on(1);
        // The assignment at the end is deliberate: it keeps the very player that passed the checks
        // and is true because `now` is not null.
        return now && now != other && (revived = now);
    }, 10s)) << "the other screen is revived meanwhile";
    if (revived) pid_of(revived);
}

TEST_F(PlaybackMpv, PlayersLeaveNoSocketBehind) {
    // Lists the entries of the pipe folder whose names have the form of a launch-made pipe; other
    // files there are left out of the count.
    auto sockets = [] {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(*win::pipe_folder()))
            if (mpv::is_ipc_server_name(e.path().filename().string())) out.push_back(e.path());
        return out;
    };
    // What a killed mpv of an earlier run left: a socket nobody serves.
    const auto stale = *win::pipe_folder() / mpv::new_ipc_server_name();
    {
        // bind creates the socket file, and closing the descriptor does not remove it, so a name
        // stays that refuses connections.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // At most size - 1 bytes are copied into the zeroed struct, so the path stays
        // null-terminated.
        std::strncpy(addr.sun_path, stale.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    ASSERT_TRUE(rt.run(core->show_on_screens(video_wallpaper(video), {0})));
    auto p = player_on(0);
    ASSERT_TRUE(p);
    pid_of(p);
    // The live player's socket has the same form of name, so a count of 1 shows that served
    // sockets are told from dead ones.
    EXPECT_EQ(mpv::remove_stale_mpv_sockets(), 1u);
    EXPECT_FALSE(fs::exists(stale));
    ASSERT_EQ(sockets().size(), 1u) << "the live player's socket stays";
    // No screen index means all screens are stopped.
    rt.run(core->stop_screens(std::nullopt));
    EXPECT_TRUE(sockets().empty()) << "a player's socket goes with it";
}

// The second core must take over the running process from the snapshot, not launch another. Saving
// comes first, since the snapshot is what tells the new core of this mpv.
TEST_F(PlaybackMpv, RestartWithoutShutdownAdoptsTheRunningMpv) {
    ASSERT_TRUE(rt.run(core->show_on_screens(video_wallpaper(video), {0})));
    const auto pid = pid_of(player_on(0));
    rt.run(core->save_snapshot());
    // The program ends without shut-down: the facade goes, its mpv keeps playing.
    core->supervisor_active = false;
    // Dropping the core without shutdown_api must leave its mpv running.
    core.reset();
    // Longer than one supervisor tick; an mpv that ended along with the core would be gone by
    // then.
    std::this_thread::sleep_for(1500ms);
    ASSERT_FALSE(gone(pid));

    tw_test::LogCapture logs;
    core = make_core();
    rt.run(api::restore_snapshot(*core, {}));
    auto p = player_on(0);
    ASSERT_TRUE(p);
    // The same pid shows an adoption; a new launch would have another.
    EXPECT_EQ(rt.run(p->current_mpv_pid()), pid);
    EXPECT_TRUE(logs.contains(fmt::format("mpv[0] adopted, pid={}", pid)));
}

// The opposite of a restart: a proper shutdown ends both processes and removes the file that a
// later start would adopt them from.
TEST_F(PlaybackMpv, ShutdownEndsEveryPlayerAndRemovesTheSnapshot) {
    ASSERT_TRUE(rt.run(core->show_on_screens(video_wallpaper(video), {})));
    // Both pids are read while the slots still hold the players.
    const auto a = pid_of(player_on(0)), b = pid_of(player_on(1));
    rt.run(core->save_snapshot());
    // Checked first, since the last line would also pass if the snapshot had never been written.
    ASSERT_TRUE(fs::exists(data / "snapshot.json"));
    rt.run(api::shutdown_api(core, false));
    // Leaves `core` null, so TearDown does not shut it down a second time.
    core.reset();
    EXPECT_TRUE(eventually([&] { return gone(a) && gone(b); }));
    EXPECT_FALSE(fs::exists(data / "snapshot.json"));
}

}  // namespace

#endif
