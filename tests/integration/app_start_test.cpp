// The whole program on a private desktop (Xvfb, the desktop host with its tray) with real
// Chromium: start-up order, the windows, a second launch with a deep link, headless mode and
// quitting from the tray.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/app_process.hpp"
#include "tests/support/desktop_fixture.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/xvfb.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using tw_test::choose_tray_item;
using tw_test::program;
using tw_test::run_output;
using tw_test::slurp;
using tw_test::tray_icon_window;
using tw_test::wait_until;
using tw_test::write_text;
fs::path data_dir(const tw_test::TempHome& home) { return tw_test::program_data_dir(home); }

// Both windows open centred on the first monitor, above its 40-pixel taskbar (1920x1040): the
// splash (360x240) at (780, 400), the main window (1024x680) at (448, 180).
constexpr int kSplashX = 780, kSplashY = 400;
constexpr int kMainX = 448, kMainY = 180, kMainW = 1024, kMainH = 680;
// A point of the splash that the main window also covers, and one of the main window below it.
constexpr int kMidX = kSplashX + 180, kSplashMidY = kSplashY + 180, kMainLowY = kMainY + 500;

// The splash page's progress track (#27272a, its bar #e4e4e7) below the logo, in the middle.
// `s` starts at (x0, y0) of the screen.
bool splash_painted(const tw_test::Screenshot& s, int x0 = 0, int y0 = 0) {
    for (int y = kSplashY + 150; y < kSplashY + 180; ++y)
        for (int x = kSplashX + 120; x < kSplashX + 240; ++x)
            if (s.at(x - x0, y - y0) == 0x27272a || s.at(x - x0, y - y0) == 0xe4e4e7) return true;
    return false;
}

// The splash's logo (72x72, blue) above the track: a good part of its middle is bluish.
bool logo_painted(const tw_test::Screenshot& s, int x0 = 0, int y0 = 0) {
    int blue = 0;
    for (int y = kSplashY + 80; y < kSplashY + 140; ++y)
        for (int x = kSplashX + 150; x < kSplashX + 210; ++x) {
            const auto p = s.at(x - x0, y - y0);
            const auto r = (p >> 16) & 0xff, b = p & 0xff;
            blue += b > 0xb0 && b > r;
        }
    return blue > 600;
}

std::size_t find_line(const std::string& log, const std::string& text) { return log.find(text); }

TEST(AppStart, GuiStartsSplashThenMainHandsOverADeepLinkAndQuitsFromTheTray) {
    tw_test::TempHome home;
    tw_test::DesktopFixture desk;
    tw_test::TempDir shots{"tw-app-start"};
    const auto log = data_dir(home) / "logs/log.txt";

    // The splash shows only once its page has painted, which may come after the main page has
    // ended it: its own test below has a main page that leaves it to the fallback.
    constexpr std::uint32_t kSplash = 0x09090b, kMain = 0x18181b;
    tw_test::ChildProcess app({program().string()});

    ASSERT_TRUE(wait_until([&] { return slurp(log).find("setup done") != std::string::npos; }, 60s)) << slurp(log);
    auto text = slurp(log);
    auto start = find_line(text, "[INFO ] [tirvane_wallpaper_lib] TirvaneWallpaper v4.0.1-alpha.4 starting (mode: gui)");
    ASSERT_NE(start, std::string::npos) << text;
    EXPECT_LT(start, find_line(text, "[INFO ] [tirvane_wallpaper_lib] setup done"));
    for (auto name : {"general", "appearance", "wallpaper", "update"})
        EXPECT_TRUE(fs::exists(data_dir(home) / "configs" / (std::string(name) + ".json"))) << name;

    // After the splash (360x240, #09090b), if it showed, the main window (#18181b) on the first monitor.
    auto main = desk.capture_until(
        shots.path() / "main.png",
        [](const tw_test::Screenshot& s) { return s.at(kMidX, kMainLowY) == kMain && s.at(kMidX, kSplashMidY) != kSplash; }, 45000);
    ASSERT_TRUE(main);
    EXPECT_EQ(main.at(kMidX, kMainLowY), kMain) << "main window shown";
    EXPECT_NE(main.at(kMidX, kSplashMidY), kSplash) << "the splash is gone";
    tw_test::keep_screenshot(shots.path() / "main.png", "app-start-main.png");

    // A second launch hands over its deep link and ends with status 0.
    tw_test::ChildProcess second({program().string(), "murawell4://settings"});
    EXPECT_EQ(second.wait(30000), 0);
    ASSERT_TRUE(wait_until([&] { return slurp(log).find("deep link target: settings") != std::string::npos; }, 30s));
    EXPECT_NE(slurp(log).find(R"(single-instance args: ["murawell4://settings"])"), std::string::npos);

    // The tray's fifth item quits: the snapshot goes (keepWallpaper is off) and the exit status is 0.
    std::string icon;
    ASSERT_TRUE(wait_until([&] { return !(icon = tray_icon_window()).empty(); }, 30s)) << "tray icon docked";
    choose_tray_item(icon, 4);
    EXPECT_EQ(app.wait(30000), 0);
    EXPECT_FALSE(fs::exists(data_dir(home) / "snapshot.json"));
    EXPECT_TRUE(fs::exists(data_dir(home) / "configs/window.json")) << "window state saved on quit";
}

// The splash shows once its page has painted, above the main window that the set-up shows
// beneath it: a frame of it on screen has its logo. The main page here never ends the splash, so
// the fallback closes it 5 s after that page has loaded. The root window is read straight from
// the X server from the moment the program starts.
TEST(AppStart, TheSplashShowsWithItsLogoAboveTheMainWindowUntilTheFallbackClosesIt) {
    tw_test::TempHome home;
    tw_test::DesktopFixture desk;
    tw_test::TempDir shots{"tw-app-splash"};
    const auto log = data_dir(home) / "logs/log.txt";
    const auto skins = data_dir(home) / "skins";
    write_text(data_dir(home) / "configs/appearance.json", R"({"theme":"zinc","mode":"dark","skin":"quiet"})");
    write_text(skins / "quiet/skin.json",
               R"({"id":"quiet","name":"quiet","version":"1.0.0","type":"app","entry":"index.html","compat":4})");
    write_text(skins / "quiet/index.html", "<!doctype html><body style='margin:0;background:#18181b'>quiet</body>");

    constexpr std::uint32_t kSplash = 0x09090b;
    tw_test::RootGrabber grabber(desk.display());
    tw_test::ChildProcess app({program().string()});
    tw_test::Screenshot splash;
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until && !splash;) {
        auto box = grabber.grab(kSplashX, kSplashY, 360, 240);
        if (box && box.at(180, 180) == kSplash && logo_painted(box, kSplashX, kSplashY))
            if (auto s = grabber.grab(); s && s.at(kMidX, kSplashMidY) == kSplash && logo_painted(s)) splash = std::move(s);
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(splash) << "the splash shows its logo";
    ASSERT_TRUE(tw_test::save_png(splash, shots.path() / "splash.png"));
    tw_test::keep_screenshot(shots.path() / "splash.png", "app-start-splash.png");
    EXPECT_TRUE(splash_painted(splash)) << "and its progress track (see app-start-splash.png)";
    // 360 by 240 in the middle of the first monitor's work area.
    const int l = kSplashX, t = kSplashY, r = kSplashX + 359, b = kSplashY + 239;
    for (auto [x, y] : {std::pair{l + 1, t + 1}, {r - 1, t + 1}, {l + 1, b - 1}, {r - 1, b - 1}})
        EXPECT_EQ(splash.at(x, y), kSplash) << x << "," << y;
    for (auto [x, y] : {std::pair{l - 3, t - 3}, {r + 3, t - 3}, {l - 3, b + 3}, {r + 3, b + 3}})
        EXPECT_NE(splash.at(x, y), kSplash) << x << "," << y;

    // The fallback's line first: under load the main window can cover the splash for a moment as
    // it is shown, before the splash is raised again.
    ASSERT_TRUE(wait_until(
        [&] { return slurp(log).find("splash fallback: hide_loading not called after main window load, closing") != std::string::npos; },
        60s))
        << "the fallback closes the splash";
    ASSERT_TRUE(wait_until([&] { return grabber.pixel(kMidX, kSplashMidY) != kSplash; }, 30s)) << "the splash goes";
    std::string icon;
    ASSERT_TRUE(wait_until([&] { return !(icon = tray_icon_window()).empty(); }, 30s)) << "tray icon docked";
    choose_tray_item(icon, 4);
    EXPECT_EQ(app.wait(30000), 0);
}

TEST(AppStart, HeadlessHasNoWindowStaysUpAndExitsWithCodeZeroOnQuit) {
    tw_test::TempHome home;
    tw_test::DesktopFixture desk;
    const auto log = data_dir(home) / "logs/log.txt";
    // keepWallpaper on: the snapshot stays after quitting.
    fs::create_directories(data_dir(home) / "configs");
    std::ofstream(data_dir(home) / "configs/wallpaper.json") << R"({"keepWallpaper": true})";

    tw_test::ChildProcess app({program().string(), "--headless"});
    ASSERT_TRUE(wait_until([&] { return slurp(log).find("setup done") != std::string::npos; }, 60s)) << slurp(log);
    EXPECT_NE(slurp(log).find("starting (mode: headless)"), std::string::npos);
    EXPECT_EQ(slurp(log).find("main window target"), std::string::npos) << "no main window built";
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(app.running()) << "a headless process keeps running without windows";
    EXPECT_TRUE(run_output("xdotool search --onlyvisible --name 'Tirvane壁纸' 2>/dev/null").empty());

    std::string icon;
    ASSERT_TRUE(wait_until([&] { return !(icon = tray_icon_window()).empty(); }, 30s));
    ASSERT_TRUE(wait_until([&] { return fs::exists(data_dir(home) / "snapshot.json"); }, 20s));
    choose_tray_item(icon, 4);
    EXPECT_EQ(app.wait(30000), 0);
    EXPECT_TRUE(fs::exists(data_dir(home) / "snapshot.json")) << "kept as keepWallpaper says";
}

// From the first moment of a start until the main window shows, the browser's own window never
// shows as a blank white window over the desktop before it is taken into its frame. The screen
// outside the splash and main frames is sampled on a grid straight from the X server, and a
// sample counts only where the desktop was not white before.
TEST(AppStart, NoBlankBrowserWindowFlashesOverTheDesktop) {
    tw_test::TempHome home;
    tw_test::DesktopFixture desk;
    tw_test::TempDir shots{"tw-app-flash"};
    constexpr std::uint32_t kMain = 0x18181b, kWhite = 0xffffff;
    tw_test::RootGrabber grabber(desk.display());
    std::vector<std::pair<int, int>> grid;
    // The frames: the main window and the splash inside it.
    auto in_frames = [](int x, int y) {
        return x >= kMainX - 8 && x < kMainX + kMainW + 8 && y >= kMainY - 10 && y < kMainY + kMainH + 10;
    };
    for (int y = 24; y < 1080; y += 48)
        for (int x = 24; x < 3840; x += 96)
            if (!in_frames(x, y) && grabber.pixel(x, y) != kWhite) grid.emplace_back(x, y);

    tw_test::ChildProcess app({program().string()});
    int sweeps = 0, worst = 0;
    tw_test::Screenshot flash;
    for (auto until = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < until;) {
        int white = 0;
        for (auto [x, y] : grid) white += grabber.pixel(x, y) == kWhite;
        if (white > worst) {
            worst = white;
            flash = grabber.grab();
        }
        ++sweeps;
        if (grabber.pixel(kMidX, kMainLowY) == kMain) break;
    }
    if (flash) {
        tw_test::save_png(flash, shots.path() / "flash.png");
        tw_test::keep_screenshot(shots.path() / "flash.png", "app-start-flash.png");
    }
    EXPECT_LE(worst, 3) << "white samples in the worst of " << sweeps << " sweeps (see app-start-flash.png)";
    auto main = desk.capture_until(shots.path() / "main.png",
                                   [](const tw_test::Screenshot& s) { return s.at(kMidX, kMainLowY) == kMain; }, 45000);
    ASSERT_EQ(main.at(kMidX, kMainLowY), kMain) << "the main window shows in the end";

    std::string icon;
    ASSERT_TRUE(wait_until([&] { return !(icon = tray_icon_window()).empty(); }, 30s)) << "tray icon docked";
    choose_tray_item(icon, 4);
    EXPECT_EQ(app.wait(30000), 0);
}

}  // namespace
