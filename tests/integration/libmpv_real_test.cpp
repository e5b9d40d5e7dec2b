// The libmpv engine with Debian's real libmpv on a private X desktop (Xvfb and the desktop
// host with two monitors): a generated test video plays on screen 0 behind the icon layer,
// and the operations act on the real player.
#include <cmath>

#include <gtest/gtest.h>

#include "core/libmpv/engine.hpp"
#include "tests/support/desktop_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_clip.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/unit/libmpv_test_support.hpp"

namespace lm = wallpaper_core::libmpv;
namespace pl = wallpaper_core::player;
using namespace std::chrono_literals;

namespace {

const std::filesystem::path kSystemLibmpv = "/usr/lib/x86_64-linux-gnu/libmpv.so.2";

// Pixels that differ between two captures inside [x0, x1).
long changed_pixels(const tw_test::Screenshot& a, const tw_test::Screenshot& b, int x0, int x1) {
    long n = 0;
    for (int y = 0; y < std::min(a.height, b.height); y += 2)
        for (int x = x0; x < x1; x += 2)
            if (a.at(x, y) != b.at(x, y)) ++n;
    return n;
}

std::string property(const lm::LibmpvPlayer& p, const char* name) {
    return lm::get_libmpv_property(*p.cell(), name).value_or("(none)");
}

TEST(LibmpvReal, PlaysAGeneratedVideoBehindTheIconsOfScreen0) {
    if (!std::filesystem::exists(kSystemLibmpv)) GTEST_SKIP() << "no libmpv.so.2 on this machine";
    tw_test::TempDir dir("tw-libmpv-real");
    tw_test::DesktopFixture desk;
    tw_test::LogCapture logs;
    tw_test::NamedRuntime rt;
    const auto video = dir.path() / "testsrc.mkv";
    ASSERT_TRUE(tw_test::make_test_clip(video, {.source = "testsrc2", .seconds = 10, .size = "640x360",
                                                .encoder = {"--ovc=mpeg4", "--ovcopts=qscale=4", "--no-audio"}}));

    lm::LibmpvEngine engine(std::make_shared<tw_test::FixedHost>(kSystemLibmpv), rt.runtime());
    ASSERT_TRUE(engine.is_available());
    pl::PlayOptions options;
    options.screen = 0;
    options.volume = 0;
    options.embed_desktop = true;
    auto launched = rt.run(engine.launch({video, std::nullopt}, options));
    ASSERT_TRUE(launched) << launched.error().message();
    auto& player = static_cast<lm::LibmpvPlayer&>(**launched);
    const auto hwnd = player.host_window();
    EXPECT_TRUE(logs.contains(fmt::format("libmpv[0] launched, hwnd=0x{:x}, embed=true", win::hwnd_value(hwnd))));

    // Already in place and shown when mpv opens its output: mpv would take a later map of its
    // parent for one of its own window and never show that window.
    {
        char early[64] = {};
        win::GetClassNameW(win::GetParent(hwnd), early, sizeof early);
        EXPECT_STREQ(early, "WorkerW");
        EXPECT_TRUE(win::IsWindowVisible(hwnd));
    }
    auto attached = rt.run(player.attach());
    ASSERT_TRUE(attached) << attached.error().message();
    char cls[64] = {};
    win::GetClassNameW(win::GetParent(hwnd), cls, sizeof cls);
    EXPECT_STREQ(cls, "WorkerW");  // behind the icon layer
    win::RECT rect;
    ASSERT_TRUE(win::GetWindowRect(hwnd, &rect));
    EXPECT_EQ(rect, (win::RECT{0, 0, 1920, 1080}));

    ASSERT_TRUE(tw_test::wait_for([&] { return rt.run(player.playback_time()).second > 0.3; }, 20000))
        << "the video does not play";
    auto [duration, position] = rt.run(player.playback_time());
    EXPECT_NEAR(duration, 10.0, 0.2);

    // Moving video on screen 0; screen 1 keeps still.
    auto first = desk.capture(dir / "libmpv-screen0-a.png");
    std::this_thread::sleep_for(700ms);
    auto second = desk.capture(dir / "libmpv-screen0-b.png");
    ASSERT_TRUE(first && second);
    EXPECT_GT(changed_pixels(first, second, 0, 1920), 2000);
    EXPECT_LT(changed_pixels(first, second, 1920, 3840), 200);
    tw_test::keep_screenshot(dir / "libmpv-screen0-b.png", "libmpv-screen0.png");

    // Pause holds the position, play moves it on.
    ASSERT_TRUE(rt.run(player.set_paused(true)));
    EXPECT_EQ(property(player, "pause"), "yes");
    double held = rt.run(player.playback_time()).second;
    std::this_thread::sleep_for(500ms);
    EXPECT_NEAR(rt.run(player.playback_time()).second, held, 0.05);
    ASSERT_TRUE(rt.run(player.set_paused(false)));
    EXPECT_TRUE(tw_test::wait_for([&] { return rt.run(player.playback_time()).second > held + 0.2; }, 5000));

    ASSERT_TRUE(rt.run(player.set_volume_level(20)));
    EXPECT_EQ(property(player, "volume"), "20.000000");
    ASSERT_TRUE(rt.run(player.set_panscan(1.0)));  // sent as "1"
    EXPECT_EQ(property(player, "panscan"), "1.000000");
    ASSERT_TRUE(rt.run(player.set_panscan(0.5)));  // sent as "0.5"
    EXPECT_EQ(property(player, "panscan"), "0.500000");

    ASSERT_TRUE(rt.run(player.seek(50.0)));
    EXPECT_TRUE(tw_test::wait_for(
        [&] { return std::abs(rt.run(player.playback_time()).second - 5.0) < 1.0; }, 5000))
        << rt.run(player.playback_time()).second;
    EXPECT_TRUE(rt.run(player.is_alive()));

    // A file mpv cannot read: its complaint arrives in our log through the pump.
    auto broken = tw_test::make_media_file(dir.path(), "broken.mp4");
    ASSERT_TRUE(rt.run(player.load({broken, std::nullopt}, options)));
    EXPECT_TRUE(tw_test::wait_for(
        [&] {
            for (auto& r : logs.records())
                if (r.target == "wallpaper_core::libmpv" && r.message.starts_with("libmpv [") &&
                    r.level != base::log::Level::Info)
                    return true;
            return false;
        },
        10000));

    rt.run(player.quit());
    EXPECT_FALSE(rt.run(player.is_alive()));
    auto after = rt.run(player.set_paused(true));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message(), "引擎已退出");
    EXPECT_EQ(rt.run(player.playback_time()), (pl::PlaybackTime{-1.0, -1.0}));
    rt.run(player.quit());
    EXPECT_TRUE(tw_test::wait_for([&] { return !win::IsWindow(hwnd); }, 5000));
}

// A core stays idle after a file it cannot play: only play_error tells, and a file loaded
// after it plays without the earlier failure counting.
TEST(LibmpvReal, PlayErrorNamesTheFileTheCoreGaveUpOnUntilTheNextLoad) {
    if (!std::filesystem::exists(kSystemLibmpv)) GTEST_SKIP() << "no libmpv.so.2 on this machine";
    tw_test::TempDir dir("tw-libmpv-real");
    tw_test::DesktopFixture desk;
    tw_test::NamedRuntime rt;
    // An mp4 keeps its index at the end: its first bytes are no file mpv recognises.
    const auto video = dir.path() / "testsrc.mp4";
    ASSERT_TRUE(tw_test::make_test_clip(video, {.seconds = 4}));
    const auto broken = dir.path() / "broken.mp4";
    tw_test::write_file(broken, tw_test::read_file(video).substr(0, 2000));

    lm::LibmpvEngine engine(std::make_shared<tw_test::FixedHost>(kSystemLibmpv), rt.runtime());
    pl::PlayOptions options;
    options.embed_desktop = false;
    auto launched = rt.run(engine.launch({broken, std::nullopt}, options));
    ASSERT_TRUE(launched) << launched.error().message();
    auto& player = **launched;
    std::optional<std::string> why;
    EXPECT_TRUE(tw_test::wait_for([&] { return (why = rt.run(player.play_error())).has_value(); }, 20000));
    EXPECT_EQ(why, "媒体无法播放: unrecognized file format");
    EXPECT_TRUE(rt.run(player.is_alive())) << "the core outlives the file";

    ASSERT_TRUE(rt.run(player.load({video, std::nullopt}, options)));
    EXPECT_EQ(rt.run(player.play_error()), std::nullopt);
    ASSERT_TRUE(tw_test::wait_for([&] { return rt.run(player.playback_time()).second > 0.3; }, 20000));
    EXPECT_EQ(rt.run(player.play_error()), std::nullopt);
    rt.run(player.quit());
}

}  // namespace
