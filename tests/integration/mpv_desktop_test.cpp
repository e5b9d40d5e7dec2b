// The real mpv embedded behind the desktop icons, under Xvfb with the desktop host
// (two 1920x1080 monitors side by side).
#include "core/mpv/engine.hpp"
#include "core/mpv/window.hpp"

#include <gtest/gtest.h>

#include <csignal>

#include "core/system/screens.hpp"
#include "tests/support/desktop_fixture.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/unit/mpv_system_host.hpp"
#include "tests/unit/mpv_test_support.hpp"

namespace fs = std::filesystem;
using namespace wallpaper_core;
using namespace wallpaper_core::mpv;
using namespace std::chrono_literals;

namespace {

using mpv_test::SystemHost;

// Plays a generated clip in a real mpv on screen 1 and checks, through the window tree and through
// screenshots, that the picture lies between the wallpaper and the icons. One test takes a single
// player through launch, attach, pause, volume, panscan, seek and a kill, and the later steps rely
// on the state the earlier ones left. Screenshots are judged by the two colours below and by
// counting sampled pixels that differ between two shots. Coordinates span the whole desktop, so
// screen 1 begins at x = 1920.
constexpr std::uint32_t kWallpaperBlue = 0x0063B1;
constexpr std::uint32_t kIconRed = 0xC62828;

// Pixels that differ inside a rectangle of two screenshots.
int changed_pixels(const tw_test::Screenshot& a, const tw_test::Screenshot& b, int x0, int y0, int x1, int y1) {
    int n = 0;
    // One pixel in four is compared along both axes, with x1 and y1 left out: a full 1920x1080
    // screen gives 480 x 270 = 129600 samples.
    for (int y = y0; y < y1; y += 4)
        for (int x = x0; x < x1; x += 4) n += a.at(x, y) != b.at(x, y);
    return n;
}

// The pattern of mpv's test source has its colour bars on screen 1 once it plays there.
bool shows_video_on_screen_one(const tw_test::Screenshot& s) {
    // The first point is the centre of screen 1 (1920 + 960, 540). Both must have left the
    // wallpaper's blue.
    return s.at(2880, 540) != kWallpaperBlue && s.at(1920 + 600, 300) != kWallpaperBlue;
}

TEST(MpvOnTheDesktop, PlaysEmbeddedBehindTheIconsOfScreenOne) {
    tw_test::TempHome home;
    tw_test::DesktopFixture desk;
    tw_test::TempDir data{"tw-mpv-desk"};
    mpv_test::AsyncRuntime rt;
    auto engine = std::make_shared<MpvEngine>(data.path(), std::make_shared<SystemHost>(), rt.runtime());
    fs::path video = data / "clip.mp4";
    ASSERT_TRUE(mpv_test::make_test_video(video, 8));

    player::PlayOptions o;
    o.screen = 1;
    o.volume = 35;
    o.embed_desktop = true;
    player::PlayMedia media{video, std::nullopt};
    auto launched = rt.run(engine->launch(media, o));
    ASSERT_TRUE(launched) << launched.error().message();
    auto p = std::dynamic_pointer_cast<MpvPlayer>(*launched);
    const auto pid = rt.run(p->current_mpv_pid());
    auto attached = rt.run(p->attach());
    ASSERT_TRUE(attached) << attached.error().message();

    // The window of the process now lies in the WorkerW behind the icon layer, over screen 1.
    // The window of the process now lies in a WorkerW behind the icon layer, over screen 1.
    win::HWND window = nullptr;
    for (win::HWND top : system::top_level_windows()) {
        if (system::window_class_name(top) != "WorkerW") continue;
        win::HWND child = win::FindWindowExW(top, nullptr, "mpv", nullptr);
        win::DWORD owner = 0;
        // The comma operator fills `owner` first and then compares it, so an mpv window of another
        // process is passed over.
        if (child && (win::GetWindowThreadProcessId(child, &owner), owner == pid)) window = child;
    }
    ASSERT_NE(window, nullptr);
    win::HWND worker = win::GetParent(window);
    ASSERT_NE(worker, nullptr);
    EXPECT_EQ(system::window_class_name(worker), "WorkerW");
    auto top = system::top_level_windows();
    auto it = std::find(top.begin(), top.end(), worker);
    ASSERT_NE(it, top.end());
    ASSERT_NE(it, top.begin());
    // The entry just before the worker is taken as the window above it; the check against begin()
    // makes `it - 1` valid.
    EXPECT_NE(win::FindWindowExW(*(it - 1), nullptr, "SHELLDLL_DefView", nullptr), nullptr) << "icons above";
    win::RECT r;
    ASSERT_TRUE(win::GetWindowRect(window, &r));
    EXPECT_EQ(r, (win::RECT{1920, 0, 3840, 1080}));

    auto shot1 = desk.capture_until(data / "embedded1.png", shows_video_on_screen_one);
    ASSERT_TRUE(shows_video_on_screen_one(shot1));
    std::this_thread::sleep_for(700ms);
    auto shot2 = desk.capture(data / "embedded2.png");
    tw_test::keep_screenshot(data / "embedded2.png");
    EXPECT_GT(changed_pixels(shot1, shot2, 1920, 0, 3840, 1080), 50) << "the video moves";
    EXPECT_EQ(shot2.at(960, 540), kWallpaperBlue) << "screen 0 keeps its wallpaper";
    EXPECT_EQ(shot2.at(1920 + 60, 50), kIconRed) << "the icon layer is drawn above the video";

    // Paused, the picture stands still.
    ASSERT_TRUE(rt.run(p->set_paused(true)));
    // Without this pause the first still could show a frame drawn before mpv acted on the command.
    std::this_thread::sleep_for(500ms);
    auto still1 = desk.capture(data / "still1.png");
    std::this_thread::sleep_for(700ms);
    auto still2 = desk.capture(data / "still2.png");
    EXPECT_EQ(changed_pixels(still1, still2, 1920, 0, 3840, 1080), 0);
    ASSERT_TRUE(rt.run(p->set_volume_level(10)));
    ASSERT_TRUE(rt.run(p->set_panscan(1.0)));
    ASSERT_TRUE(rt.run(p->seek(50.0)));
    std::this_thread::sleep_for(300ms);
    auto [duration, position] = rt.run(p->playback_time());
    EXPECT_NEAR(duration, 8.0, 0.2);
    // 50 % of 8 s is 4 s. The player is still paused, so the 300 ms wait adds nothing; the
    // tolerance leaves room for a seek that lands on a nearby key frame.
    EXPECT_NEAR(position, 4.0, 0.45);

    ::kill(static_cast<pid_t>(pid), SIGKILL);
    auto t0 = std::chrono::steady_clock::now();
    // Starts as true so that the loop asks at least once; it ends at the first false or after 2 s.
    bool alive = true;
    while (alive && mpv_test::seconds_since(t0) < 2.0) alive = rt.run(p->is_alive());
    EXPECT_FALSE(alive) << "is_alive turns false within 2 s of the kill";
    rt.run(p->quit());
}

}  // namespace
