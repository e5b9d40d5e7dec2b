// The program in a person's own desktop session (a real window manager and a real desktop
// program that draws icons, on two RandR monitors), started the way its autostart entry starts
// it, with no desktop host running: it brings its own, a clip plays visibly on each monitor, a
// stopped monitor shows the other desktop as it was, application windows never hide the other
// monitor's wallpaper, nothing open reads as covered, and nothing of ours stays on the root.
// One program per session serves every check.

#include <algorithm>
#include <fstream>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/config/autostart.hpp"
#include "tests/support/app_process.hpp"
#include "tests/support/real_session.hpp"
#include "tests/unit/mpv_test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using tw_test::wait_until;

// The Exec line of the autostart entry the program writes, for a headless start.
std::string autostart_exec(const tw_test::TempHome& home) {
    auto set = wallpaper_core::apply_autostart(true, true, tw_test::program());
    if (!set) return {};
    std::ifstream in(home.config_home() / "autostart" / "TirvaneWallpaper.desktop");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("Exec=")) return line.substr(5);
    return {};
}

struct Monitor {
    int x0, x1;
};
constexpr Monitor kMonitors[] = {{0, 1920}, {1920, 3840}};
constexpr int kTop = 60, kBottom = 1000;  // clear of the panels at either edge

// `play` are the monitors a clip plays on, one after the other; the first is stopped again when
// there are two, the only one at the end otherwise.
void drive_session(tw_test::RealSessionOptions options, std::vector<int> play) {
    tw_test::TempHome home;
    fs::create_directories(home.home() / "Desktop");
    for (const char* name : {"notes.txt", "photos", "report.txt"}) {
        if (std::string_view(name) == "photos") fs::create_directories(home.home() / "Desktop" / name);
        else tw_test::write_text(home.home() / "Desktop" / name, "hello\n");
    }
    tw_test::RealSession session(options);
    tw_test::TempDir media{"tw-session-media"}, shots{"tw-session-shots"};
    const std::string tag = options.wm + "-" + options.desktop;
    ASSERT_TRUE(mpv_test::make_test_video(media / "clip.mp4", 120));
    const fs::path data = tw_test::program_data_dir(home), log = data / "logs/log.txt";
    tw_test::write_text(data / "configs/wallpaper.json",
                        "{\"directories\": [\"" + media.path().string() + "\"], \"defaultVideoPlayer\": 3}");
    ASSERT_FALSE(session.root_has("_TW_DESKTOP_MONITORS")) << "no desktop host runs beforehand";

    // The desktop as the person had it, icons and all, once it has settled.
    tw_test::Screenshot before;
    ASSERT_TRUE(wait_until([&] {
        auto a = session.capture(shots / "desktop-a.png");
        std::this_thread::sleep_for(300ms);
        before = session.capture(shots / "desktop-b.png");
        return a && before && tw_test::changed_pixels(a, before, 0, 0, 3840, 1080) == 0;
    }, 60s));
    tw_test::keep_screenshot(shots / "desktop-b.png", tag + "-before.png");

    const std::string exec = autostart_exec(home);
    ASSERT_FALSE(exec.empty());
    tw_test::ChildProcess app({"/bin/sh", "-c", "exec " + exec});
    ASSERT_TRUE(wait_until([&] { return tw_test::slurp(log).find("control pipe listening: ") != std::string::npos; },
                           90s))
        << tw_test::slurp(log);
    ASSERT_TRUE(session.root_has("_TW_DESKTOP_MONITORS")) << "the program brought its desktop layer";

    // Both monitors, as the program counts them, with nothing open: nothing covered.
    auto screens = tw_test::control_call("get_screens");
    ASSERT_TRUE(screens.is_array()) << screens;
    ASSERT_EQ(screens.as_array().size(), 2u) << screens;
    EXPECT_EQ(screens.at(0).at("bounds"), "0, 0, 1920, 1080") << screens;
    EXPECT_EQ(screens.at(1).at("bounds"), "1920, 0, 1920, 1080") << screens;
    auto coverage = tw_test::control_call("get_screen_coverage");
    ASSERT_TRUE(coverage.is_array()) << coverage;
    for (auto& c : coverage.as_array()) EXPECT_LT(c.at("percent").as_int64(), 90) << coverage;

    auto wallpapers = tw_test::control_call("get_wallpapers");
    ASSERT_TRUE(wallpapers.is_array() && !wallpapers.as_array().empty()) << wallpapers;

    // Each monitor plays: it is no longer the desktop, and two of its pictures differ.
    auto playing_on = [&](const Monitor& m, const std::string& name) {
        tw_test::Screenshot a, b;
        return wait_until([&] {
            a = session.capture(shots / (name + "-a.png"));
            std::this_thread::sleep_for(200ms);
            b = session.capture(shots / (name + "-b.png"));
            return a && b && tw_test::changed_pixels(before, b, m.x0, kTop, m.x1, kBottom) > 5000 &&
                   tw_test::changed_pixels(a, b, m.x0, kTop, m.x1, kBottom) > 500;
        }, 60s);
    };
    // What the window manager and the server hold, for a failure's report.
    auto windows = [&] {
        return "stacking " + ::testing::PrintToString(session.stacking()) + "\n" +
               tw_test::run_output("DISPLAY=" + session.display() + " xwininfo -root -tree | grep -v '1x1+'");
    };
    // One monitor after the other, each checked as it starts.
    for (int screen : play) {
        json::value item = wallpapers.at(0);
        item.as_object()["runningInfo"] = json::object{{"screenIndexes", json::array{screen}}, {"isPaused", false}};
        auto shown = tw_test::control_call("show_wallpaper", {{"wallpaper", item}});
        ASSERT_FALSE(shown.is_object() && shown.as_object().contains("error")) << shown << tw_test::slurp(log);
        EXPECT_TRUE(playing_on(kMonitors[screen], "play" + std::to_string(screen))) << windows() << tw_test::slurp(log);
    }
    tw_test::keep_screenshot(shots / "play1-b.png", tag + "-playing.png");
    // A monitor with nothing playing shows the other desktop as it was (its wallpaper, right of
    // the icons, which may have been laid out anew).
    if (play.size() == 1) {
        EXPECT_LT(tw_test::changed_pixels(before, session.capture(shots / "idle0.png"), 400, kTop, 1920, kBottom), 50);
    }
    // Ours lies above the other desktop's windows in the window manager's order.
    {
        auto stack = session.stacking();
        auto others = session.other_desktop_windows();
        ASSERT_FALSE(others.empty());
        auto pos = [&](unsigned long w) { return std::find(stack.begin(), stack.end(), w) - stack.begin(); };
        unsigned long progman = 0;
        for (auto w : stack)
            if (std::find(others.begin(), others.end(), w) == others.end() && pos(w) > pos(others[0])) {
                progman = w;
                break;
            }
        EXPECT_NE(progman, 0u) << "a window lies above the other desktop";
    }

    // Stopped: the other desktop comes back there as it was.
    auto stop_on = [&](int screen) {
        auto stopped = tw_test::control_call("stop_wallpaper", {{"screenIndex", screen}});
        EXPECT_FALSE(stopped.is_object() && stopped.as_object().contains("error")) << stopped;
        const Monitor& m = kMonitors[screen];
        EXPECT_TRUE(wait_until([&] {
            auto now = session.capture(shots / "stopped.png");
            return now && tw_test::changed_pixels(before, now, m.x0, kTop, m.x1, kBottom) < 50;
        }, 30s)) << "monitor " << screen << " shows the desktop it had";
        tw_test::keep_screenshot(shots / "stopped.png", tag + "-stopped-" + std::to_string(screen) + ".png");
    };
    if (play.size() == 2) {
        stop_on(0);
        EXPECT_TRUE(playing_on(kMonitors[1], "still1")) << "monitor 1 plays on";
    }

    // An application window opened, raised and maximised on monitor 0: monitor 1 keeps its
    // wallpaper in view, and the covered screen is monitor 0 only.
    session.start_xterm("80x24+200+200", "tw-term");
    const unsigned long term = session.window_titled("tw-term");
    EXPECT_TRUE(playing_on(kMonitors[1], "xterm-open"));
    session.raise(term);
    EXPECT_TRUE(playing_on(kMonitors[1], "xterm-raised"));
    session.maximise(term);
    EXPECT_TRUE(wait_until([&] {
        auto c = tw_test::control_call("get_screen_coverage");
        return c.is_array() && c.at(0).at("covered") == true && c.at(1).at("covered") == false;
    }, 30s)) << tw_test::control_call("get_screen_coverage");
    EXPECT_TRUE(playing_on(kMonitors[1], "xterm-max"));
    tw_test::keep_screenshot(shots / "xterm-max-b.png", tag + "-xterm-maximised.png");

    if (play.size() == 1) stop_on(1);

    // Quit: the program and its desktop layer go, and so does everything they put on the root.
    (void)tw_test::control_call("app.quit");
    EXPECT_EQ(app.wait(60000), 0) << tw_test::slurp(log);
    EXPECT_TRUE(wait_until([&] { return session.root_properties("_TW_").empty(); }, 20s))
        << ::testing::PrintToString(session.root_properties("_TW_"));
}

// Both monitors, one after the other: the second in-process player starts while the first plays.
TEST(RealSession, OpenboxWithPcmanfmDesktop) { drive_session({.wm = "openbox", .desktop = "pcmanfm"}, {0, 1}); }

// xfdesktop lays its icons out anew when the work area changes (the tray strip the host adds
// where no tray runs): monitor 0, where they are, is compared only while it stays so.
TEST(RealSession, Xfwm4WithXfdesktop) { drive_session({.wm = "xfwm4", .desktop = "xfdesktop"}, {1}); }

}  // namespace
