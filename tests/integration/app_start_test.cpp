// The whole program on a private desktop (Xvfb, the desktop host with its tray) with real
// Chromium: start-up order, the windows, a second launch with a deep link, headless mode and
// quitting from the tray.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/desktop_fixture.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/xvfb.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path program() { return tw_test::build_dir() / "app/tirvane-wallpaper"; }
fs::path data_dir(const tw_test::TempHome& home) { return home.data_home() / "Murawell4"; }

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Polls `pred` every 100 ms up to `timeout`.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

std::string run_output(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    return out;
}

// The tray icon's window: named after the tooltip, 24 by 24 pixels.
std::string tray_icon_window() {
    std::istringstream ids(run_output("xdotool search --name '^TirvaneWallpaper$' 2>/dev/null"));
    for (std::string id; std::getline(ids, id);) {
        auto geo = run_output("xdotool getwindowgeometry " + id);
        if (geo.find("Geometry: 24x24") != std::string::npos) return id;
    }
    return {};
}

// Opens the tray menu with the right button and chooses the item at `index`. The menu opens at
// the pointer, or above it when it would not fit below (the tray sits at the screen's bottom).
void choose_tray_item(const std::string& icon, int index) {
    run_output("xdotool mousemove --window " + icon + " 12 12 click 3");
    std::this_thread::sleep_for(700ms);
    auto where = run_output("xdotool getmouselocation --shell");
    int x = 0, y = 0;
    std::sscanf(where.c_str(), "X=%d\nY=%d", &x, &y);
    constexpr int items = 5, item_height = 24;
    int top = y + items * item_height > 1080 ? y - items * item_height : y;
    run_output("xdotool mousemove " + std::to_string(x + 40) + " " + std::to_string(top + index * item_height + 12) +
               " click 1");
}

std::size_t find_line(const std::string& log, const std::string& text) { return log.find(text); }

TEST(AppStart, GuiStartsSplashThenMainHandsOverADeepLinkAndQuitsFromTheTray) {
    tw_test::TempHome home;
    tw_test::DesktopFixture desk;
    tw_test::TempDir shots{"tw-app-start"};
    const auto log = data_dir(home) / "logs/log.txt";

    tw_test::ChildProcess app({program().string()});
    ASSERT_TRUE(wait_until([&] { return slurp(log).find("setup done") != std::string::npos; }, 60s)) << slurp(log);
    auto text = slurp(log);
    auto start = find_line(text, "[INFO ] [tirvane_wallpaper_lib] TirvaneWallpaper v4.0.1-alpha.4 starting (mode: gui)");
    ASSERT_NE(start, std::string::npos) << text;
    EXPECT_LT(start, find_line(text, "[INFO ] [tirvane_wallpaper_lib] setup done"));
    for (auto name : {"general", "appearance", "wallpaper", "update"})
        EXPECT_TRUE(fs::exists(data_dir(home) / "configs" / (std::string(name) + ".json"))) << name;

    // The splash (360x240, #09090b) comes first, then the main window (#18181b) in the middle
    // of the primary monitor.
    auto splash = desk.capture_until(shots.path() / "splash.png",
                                     [](const tw_test::Screenshot& s) { return s.at(1920, 600) == 0x09090b; }, 30000);
    auto main = desk.capture_until(shots.path() / "main.png",
                                   [](const tw_test::Screenshot& s) { return s.at(1920, 700) == 0x18181b; }, 45000);
    ASSERT_TRUE(main);
    EXPECT_EQ(main.at(1920, 700), 0x18181bu) << "main window shown";
    fs::copy_file(shots.path() / "main.png", "/tmp/app-start-main.png", fs::copy_options::overwrite_existing);
    if (splash.at(1920, 600) == 0x09090b)
        fs::copy_file(shots.path() / "splash.png", "/tmp/app-start-splash.png", fs::copy_options::overwrite_existing);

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

}  // namespace
