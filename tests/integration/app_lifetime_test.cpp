// The program's own life on a private two-monitor desktop (Xvfb, the desktop host, real
// Chromium): player windows started, reused and ended on both screens fifty times while the
// main window is shown, hidden and maximised never end the program, and a main window whose
// browser dies comes back.
#include <gtest/gtest.h>

#include <csignal>

#include <boost/json.hpp>

#include "app/schemes/media_scheme.hpp"
#include "app/startup/app_main.hpp"
#include "app/startup/state.hpp"
#include "app/windows/tray.hpp"
#include "core/config/data_dir.hpp"
#include "tests/support/app_process.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/webview_harness.hpp"
#include "tests/unit/mpv_test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace tw = tirvane_wallpaper_lib;
namespace json = boost::json;
using namespace std::chrono_literals;
using webview::Json;

// The browser this process started for the given profile folder name ("chromium": the main
// window's), or -1.
pid_t browser_with_profile(const std::string& profile_name) {
    for (pid_t pid : tw_test::children_of(::getpid())) {
        const std::string cmdline = tw_test::slurp(fmt::format("/proc/{}/cmdline", pid));
        for (std::size_t at = 0; at < cmdline.size();) {
            const auto end = std::min(cmdline.find('\0', at), cmdline.size());
            const std::string_view arg(cmdline.data() + at, end - at);
            if (arg.starts_with("--user-data-dir=") && fs::path(arg.substr(16)).filename() == profile_name) return pid;
            at = end + 1;
        }
    }
    return -1;
}

class AppLifetime : public ::testing::Test {
protected:
    tw_test::TempHome home;
    tw_test::DesktopFixture desk;
    tw_test::TempDir media{"tw-lifetime-media"};
    std::optional<webview::Window> main;
    webview::AppHandle app;

    json::value invoke(const std::string& command, const json::object& args) {
        auto page = app.window("main");
        if (!page) return json::object{{"err", "no main window"}};
        const Json r = tw_test::evaluate(*page,
                                         "__TW__.invoke('" + command + "', " + json::serialize(args) +
                                             ").then(v => JSON.stringify({ok: v}), e => JSON.stringify({err: String(e)}))",
                                         60s);
        if (!r.is_string()) return json::object{{"err", "no answer: " + json::serialize(r)}};
        return json::parse(r.as_string());
    }
    static json::object show_args(const fs::path& file, std::uint32_t screen) {
        return {{"wallpaper", json::object{{"filePath", file.string()},
                                           {"meta", json::object{{"title", file.stem().string()}, {"type", 3}}},
                                           {"setting", json::object{{"videoPlayer", 2}}},
                                           {"runningInfo", json::object{{"screenIndexes", json::array{screen}},
                                                                        {"isPaused", false}}}}}};
    }
};

TEST_F(AppLifetime, PlayerWindowsComingAndGoingNeverEndTheProgramAndTheMainWindowComesBack) {
    const fs::path clip_a = media / "a.mp4", clip_b = media / "b.mp4";
    ASSERT_TRUE(mpv_test::make_test_video(clip_a, 20));
    fs::copy_file(clip_a, clip_b);
    const fs::path data = wallpaper_core::data_root();
    ASSERT_TRUE(wallpaper_core::create_data_dirs(data));
    tw_test::write_text(data / "configs/wallpaper.json",
                        "{\"directories\": [\"" + media.path().string() + "\"], \"keepWallpaper\": false}");

    tw_test::LogCapture logs;
    // What the program said, for a failed check.
    struct Told {
        tw_test::LogCapture& logs;
        ~Told() {
            if (!::testing::Test::HasFailure()) return;
            for (const auto& r : logs.records())
                if (r.level <= base::log::Level::Info) std::fprintf(stderr, "[%s] %s\n", r.target.c_str(), r.message.c_str());
        }
    } told{logs};
    tw_test::WebviewHarness harness;
    harness.on_run_event = [](const webview::AppHandle& h, const webview::RunEvent& e) { tw::on_run_event(h, e); };
    webview::Builder builder;
    builder.register_uri_scheme("media", tw::media_scheme_handler({[d = data] { return d; }, {}}));
    tw::register_program(builder, data, /*headless=*/false);
    app = harness.start(builder, tw::build_context());
    ASSERT_TRUE(tw_test::eventually([&] { return app.try_state<tw::AppState>() != nullptr; }));
    ASSERT_TRUE(tw_test::eventually([&] { return (main = app.window("main")).has_value(); }));
    // A loaded machine can take long over the main page's first load.
    ASSERT_TRUE(tw_test::eventually([&] { return tw_test::evaluate(*main, "typeof __TW__ === 'object'") == Json(true); },
                                    150s))
        << tw_test::evaluate(*main, "location.href");

    // Shown, hidden, maximised; on each screen a clip starts, the next round's clip reuses its
    // window, and every fifth round ends the window of one screen.
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        switch (round % 3) {
            case 0: (void)main->show(); (void)main->unmaximize(); break;
            case 1: (void)main->hide(); break;
            default: (void)main->show(); (void)main->maximize(); break;
        }
        const std::uint32_t screen = round % 2;
        const auto shown = invoke("show_wallpaper", show_args(round % 4 < 2 ? clip_a : clip_b, screen));
        EXPECT_TRUE(shown.as_object().contains("ok")) << shown;
        if (round % 5 == 4) {
            const auto stopped = invoke("stop_wallpaper", {{"screenIndex", static_cast<int>(screen)}});
            EXPECT_TRUE(stopped.as_object().contains("ok")) << stopped;
        }
        ASSERT_TRUE(harness.running()) << "the program ended by itself";
        const auto status = invoke("get_playing_status", {});
        ASSERT_TRUE(status.as_object().contains("ok")) << "the program answers: " << status;
    }
    (void)main->show();
    // The last round ended screen 1's window; screen 0 plays the round before's clip.
    const auto last = invoke("get_playing_status", {});
    ASSERT_TRUE(last.as_object().contains("ok"));
    ASSERT_EQ(last.at("ok").at("wallpapers").as_array().size(), 1u) << last;
    EXPECT_EQ(last.at("ok").at("wallpapers").at(0).at("runningInfo").at("screenIndexes"), (json::array{0})) << last;

    // Every player window ends: the main window stays, and so does the program.
    EXPECT_TRUE(invoke("stop_wallpaper", {}).as_object().contains("ok"));
    ASSERT_TRUE(tw_test::eventually([&] { return !app.window("player-0") && !app.window("player-1"); }, 30s));
    EXPECT_TRUE(harness.running());

    // An HEVC clip in MKV, which the browser's video element cannot picture: a failed play with
    // its reason, announced, and the desktop back; or, where the browser can decode it, a play.
    const fs::path hevc = media / "hevc.mkv";
    ASSERT_TRUE(tw_test::make_test_clip(hevc, {.seconds = 8, .size = "640x360", .encoder = {"--ovc=libx265", "--of=matroska"}}));
    ASSERT_EQ(tw_test::evaluate(*main, R"((async () => {
      window.__failed = [];
      await __TW__.listen('playing-status-changed', (e) => {
        const f = e.payload && e.payload.failed;
        if (Array.isArray(f)) window.__failed.push(...f);
      });
      return true;
    })())"), Json(true));
    EXPECT_TRUE(invoke("show_wallpaper", show_args(hevc, 0)).as_object().contains("ok"));
    // The browser refuses the file (a media error) or plays it without a picture: either way the
    // page gives up on it.
    auto gave_up = [&] {
        for (const auto& m : logs.messages())
            if (m.starts_with("screen 0 play failed: 媒体无法播放: ")) return true;
        return false;
    };
    const bool failed = tw_test::eventually(gave_up, 40s);
    if (failed) {
        EXPECT_TRUE(tw_test::eventually([&] {
            const auto now = invoke("get_playing_status", {});
            return now.as_object().contains("ok") && now.at("ok").at("wallpapers").as_array().empty();
        }, 20s)) << "the screen is given back";
        EXPECT_TRUE(tw_test::eventually([&] {
            return tw_test::evaluate(*main, "window.__failed.length") != Json(0);
        }, 20s)) << "the window hears of the failure";
        EXPECT_EQ(desk.capture(media / "hevc.png").at(200, 540), 0x0063B1u) << "the desktop is back";
    } else {
        const auto first = desk.capture(media / "hevc-1.png");
        EXPECT_TRUE(tw_test::eventually([&] {
            return tw_test::changed_pixels(first, desk.capture(media / "hevc-2.png"), 0, 0, 1920, 1040) > 50;
        }, 20s)) << "a clip said to play moves";
        EXPECT_TRUE(invoke("stop_wallpaper", {}).as_object().contains("ok"));
    }

    // The main window's browser dies: the death is logged, and the window comes back.
    const pid_t browser = browser_with_profile("chromium");
    ASSERT_GT(browser, 0) << "the main window's browser";
    ASSERT_EQ(::kill(browser, SIGKILL), 0);
    EXPECT_TRUE(tw_test::eventually([&] { return logs.contains("the main window is gone (its browser ended): bringing it back"); }, 30s));
    ASSERT_TRUE(tw_test::eventually([&] {
        const pid_t now = browser_with_profile("chromium");
        return now > 0 && now != browser && app.window("main").has_value();
    }, 60s)) << "a new browser shows the main window";
    EXPECT_TRUE(tw_test::eventually([&] { return !fs::exists(fmt::format("/proc/{}", browser)); }, 30s))
        << "the dead browser is reaped, not left a zombie";
    ASSERT_TRUE(tw_test::eventually([&] {
        auto page = app.window("main");
        return page && tw_test::evaluate(*page, "typeof __TW__ === 'object'") == Json(true);
    }, 60s));
    EXPECT_TRUE(invoke("get_playing_status", {}).as_object().contains("ok"));
    EXPECT_TRUE(harness.running());

    app.run_on_main_thread([a = app] { tw::quit_app(a, "the test ends"); });
    ASSERT_TRUE(tw_test::eventually([&] { return !harness.running(); }, 30s));
    EXPECT_EQ(harness.exit_code(), 0);
    EXPECT_TRUE(logs.contains("quit: the test ends"));
    EXPECT_TRUE(logs.contains("the program ends with exit code 0"));
}

}  // namespace
