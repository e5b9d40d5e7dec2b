// The program's running state across runs on a private desktop (Xvfb, the desktop host with its
// tray, real mpv and Chromium): a video from the snapshot plays behind the icons, comes back
// after a quit and a restart, and a player left running by a killed run is adopted; quitting
// from the tray with live web players stops every screen.
#include <gtest/gtest.h>

#include <csignal>

#include "core/manager/desktop_system.hpp"
#include "core/media_url.hpp"
#include "core/system/syswallpaper.hpp"
#include "tests/support/app_process.hpp"
#include "tests/unit/mpv_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tw_test::wait_until;

constexpr std::uint32_t kWallpaperBlue = 0x0063B1;
constexpr std::uint32_t kRed = 0xFF0000, kGreen = 0x008000;
constexpr std::uint32_t kIconGreen = 0x2E7D32;  // the first icon of screen 0

std::string json_text(const fs::path& p) { return "\"" + p.string() + "\""; }

using tw_test::Reaper;

class AppRun : public ::testing::Test {
protected:
    explicit AppRun(tw_test::DesktopOptions options) : desk(std::move(options)) {}
    tw_test::TempHome home;
    tw_test::DesktopFixture desk;
    tw_test::TempDir media{"tw-app-media"};
    tw_test::TempDir shots{"tw-app-shots"};
    fs::path data = tw_test::program_data_dir(home);
    fs::path log = data / "logs/log.txt";
    Reaper reaper;

    void write_wallpaper_config(bool keep) {
        tw_test::write_text(data / "configs/wallpaper.json",
                            "{\"directories\": [" + json_text(media.path()) + "], \"keepWallpaper\": " +
                                (keep ? "true" : "false") + ", \"defaultVideoPlayer\": 1}");
    }
    // Starts the program headless (no window over the desktop) and waits for "setup done".
    tw_test::ChildProcess start() {
        const auto before = tw_test::slurp(log).size();
        tw_test::ChildProcess app({tw_test::program().string(), "--headless"});
        EXPECT_TRUE(wait_until([&] { return tw_test::slurp(log).find("setup done", before) != std::string::npos; }, 60s))
            << tw_test::slurp(log);
        return app;
    }
    // The one mpv the program started, once it exists.
    pid_t mpv_of(const tw_test::ChildProcess& app) {
        std::vector<pid_t> found;
        wait_until([&] { return !(found = tw_test::children_named(app.pid(), "mpv")).empty(); }, 60s);
        for (auto pid : found) reaper.pids.push_back(pid);
        return found.size() == 1 ? found[0] : -1;
    }
    // The video moves on screen 0, below the icon layer, and screen 1 keeps its wallpaper.
    void expect_video_on_screen_zero(const std::string& name) {
        auto first = desk.capture_until(shots / (name + "-1.png"), [](const tw_test::Screenshot& s) {
            return s.at(960, 540) != kWallpaperBlue && s.at(600, 300) != kWallpaperBlue;
        }, 60000);
        ASSERT_NE(first.at(960, 540), kWallpaperBlue) << name << ": nothing plays on screen 0\n" << tw_test::slurp(log);
        // A player that is slow to draw its next frames on a loaded machine still counts as moving.
        auto second = desk.capture_until(shots / (name + "-2.png"), [&](const tw_test::Screenshot& s) {
            return tw_test::changed_pixels(first, s, 0, 0, 1920, 1040) > 50;
        }, 30000);
        EXPECT_GT(tw_test::changed_pixels(first, second, 0, 0, 1920, 1040), 50) << name << ": the picture moves";
        EXPECT_EQ(second.at(60, 50), kIconGreen) << name << ": the icons stay above the video";
        EXPECT_EQ(second.at(2880, 540), kWallpaperBlue) << name << ": screen 1 keeps its wallpaper";
        tw_test::keep_screenshot(shots / (name + "-2.png"), "app-restart-" + name + ".png");
    }
    void quit_from_tray(tw_test::ChildProcess& app) {
        std::string icon;
        ASSERT_TRUE(wait_until([&] { return !(icon = tw_test::tray_icon_window()).empty(); }, 30s)) << "tray icon";
        tw_test::choose_tray_item(icon, 4);
        EXPECT_EQ(app.wait(20000), 0) << "quit ends the process with status 0 within seconds";
    }
};

class AppRestart : public AppRun {
protected:
    AppRestart() : AppRun({}) {}
};

// A third monitor for an image wallpaper, which replaces the monitor's desktop wallpaper.
class AppQuit : public AppRun {
protected:
    AppQuit() : AppRun({.monitors = "1920x1080+0+0,1920x1080+1920+0,1920x1080+3840+0"}) {}
};

bool make_image(const fs::path& out, const char* color) {
    tw_test::ChildProcess p({"convert", "-size", "64x64", std::string("xc:") + color, out.string()});
    return p.wait(60000) == 0;
}

TEST_F(AppRestart, VideoFromTheSnapshotPlaysAgainAfterAQuitAndIsAdoptedAfterAKill) {
    const auto clip = media / "clip.mp4";
    ASSERT_TRUE(mpv_test::make_test_video(clip, 30));
    write_wallpaper_config(/*keep=*/true);
    // What an earlier run left: a video on the first screen, played by the mpv program.
    tw_test::write_text(data / "snapshot.json", R"({"wallpapers": [{"wallpaper": {"filePath": )" + json_text(clip) +
                                                    R"(, "meta": {"type": 3, "title": "clip"}, "setting": {"videoPlayer": 0}}}],
                                                    "apiSettings": {"defaultVideoPlayer": 1}})");

    auto first = start();
    const pid_t first_mpv = mpv_of(first);
    ASSERT_GT(first_mpv, 0) << "the restore plays the snapshot's video with mpv\n" << tw_test::slurp(log);
    expect_video_on_screen_zero("first-run");

    // Quit with keepWallpaper: the player ends, the snapshot stays, the desktop comes back.
    quit_from_tray(first);
    EXPECT_TRUE(wait_until([&] { return !tw_test::process_alive(first_mpv); }, 10s)) << "the player quits";
    ASSERT_TRUE(fs::exists(data / "snapshot.json"));
    EXPECT_EQ(desk.capture(shots / "after-quit.png").at(960, 540), kWallpaperBlue);

    // The next start plays it anew from the snapshot.
    auto second = start();
    const pid_t second_mpv = mpv_of(second);
    ASSERT_GT(second_mpv, 0) << tw_test::slurp(log);
    EXPECT_NE(second_mpv, first_mpv);
    expect_video_on_screen_zero("second-run");
    // Its player state is in the snapshot before the program dies without its shut-down.
    ASSERT_TRUE(wait_until([&] {
        return tw_test::slurp(data / "snapshot.json").find("\"pid\": " + std::to_string(second_mpv)) != std::string::npos;
    }, 30s)) << tw_test::slurp(data / "snapshot.json");
    ::kill(second.pid(), SIGKILL);
    second.wait(10000);
    ASSERT_TRUE(tw_test::process_alive(second_mpv)) << "a killed program leaves its player running";

    // The third start adopts the running player instead of starting another one.
    const auto saved = fs::last_write_time(data / "snapshot.json");
    const auto third_log = tw_test::slurp(log).size();
    auto third = start();
    // The restore ends with a save of what it restored.
    EXPECT_TRUE(wait_until([&] { return fs::last_write_time(data / "snapshot.json") != saved; }, 30s));
    EXPECT_TRUE(tw_test::children_named(third.pid(), "mpv").empty()) << "no second player";
    EXPECT_TRUE(tw_test::process_alive(second_mpv));
    const auto third_lines = tw_test::slurp(log).substr(third_log);
    EXPECT_NE(third_lines.find("adopted, pid=" + std::to_string(second_mpv)), std::string::npos) << third_lines;
    EXPECT_EQ(third_lines.find("play_video screen 0"), std::string::npos) << "not played anew\n" << third_lines;
    expect_video_on_screen_zero("adopted");
    quit_from_tray(third);
    EXPECT_TRUE(wait_until([&] { return !tw_test::process_alive(second_mpv); }, 10s)) << "the adopted player quits";
}

TEST_F(AppQuit, TrayQuitWithALiveWebPageAndVideoPageStopsEveryScreenAndPutsTheWallpaperBack) {
    const auto clip = media / "clip.webm";
    tw_test::ChildProcess enc({"mpv", "--no-config", "av://lavfi:testsrc=duration=20:size=320x240:rate=25",
                               "--o=" + clip.string(), "--ovc=libvpx", "--of=webm"});
    ASSERT_EQ(enc.wait(120000), 0);
    const auto page = media / "page.html";
    tw_test::write_text(page, R"(<!doctype html><html><head><style>
      body { margin: 0; height: 100vh; background: rgb(200, 40, 160); animation: pulse 1s infinite alternate; }
      @keyframes pulse { from { background: rgb(200, 40, 160); } to { background: rgb(40, 160, 200); } }
    </style></head><body></body></html>)");
    ASSERT_TRUE(make_image(media / "before.png", "red"));
    ASSERT_TRUE(make_image(media / "picture.png", "green"));
    ASSERT_TRUE(wallpaper_core::manager::system_desktop()->set_wallpaper((media / "before.png").string(), 2, 4));
    write_wallpaper_config(/*keep=*/false);
    // A web page on screen 0, the video page (the system player) on screen 1, an image on screen 2.
    tw_test::write_text(data / "snapshot.json",
                        R"({"wallpapers": [{"wallpaper": {"filePath": )" + json_text(page) + R"(, "fileUrl": ")" +
                            wallpaper_core::to_media_url(page) + R"(", "meta": {"type": 4}}},
                          {"wallpaper": {"filePath": )" + json_text(clip) +
                            R"(, "meta": {"type": 3}, "setting": {"videoPlayer": 2}}},
                          {"wallpaper": {"filePath": )" + json_text(media / "picture.png") +
                            R"(, "meta": {"type": 1}, "setting": {"fit": 4}}}],
                         "apiSettings": {}})");

    auto app = start();
    auto playing = desk.capture_until(shots / "players.png", [](const tw_test::Screenshot& s) {
        return s.at(960, 540) != kWallpaperBlue && s.at(2880, 540) != kWallpaperBlue && s.at(4800, 540) == kGreen;
    }, 180000);
    tw_test::keep_screenshot(shots / "players.png", "app-quit-players.png");
    ASSERT_NE(playing.at(960, 540), kWallpaperBlue) << "the web page plays on screen 0\n" << tw_test::slurp(log);
    ASSERT_NE(playing.at(2880, 540), kWallpaperBlue) << "the video page plays on screen 1\n" << tw_test::slurp(log);
    EXPECT_EQ(playing.at(4800, 540), kGreen) << "the image is screen 2's desktop wallpaper";
    EXPECT_EQ(playing.at(60, 50), kIconGreen);

    quit_from_tray(app);
    EXPECT_FALSE(fs::exists(data / "snapshot.json")) << "removed: keepWallpaper is off";
    auto after = desk.capture(shots / "after.png");
    tw_test::keep_screenshot(shots / "after.png", "app-quit-after.png");
    EXPECT_EQ(after.at(960, 540), kWallpaperBlue) << "screen 0 shows its desktop wallpaper again";
    EXPECT_EQ(after.at(2880, 540), kWallpaperBlue) << "screen 1 shows its desktop wallpaper again";
    EXPECT_EQ(after.at(4800, 540), kRed) << "screen 2 has its earlier desktop wallpaper back";
    auto com = wallpaper_core::system::syswallpaper::desktop_wallpaper_com();
    ASSERT_TRUE(com);
    auto ids = wallpaper_core::system::syswallpaper::monitor_device_paths(**com);
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(*wallpaper_core::system::syswallpaper::get_monitor_wallpaper(**com, ids[2]), (media / "before.png").string());
}

}  // namespace
