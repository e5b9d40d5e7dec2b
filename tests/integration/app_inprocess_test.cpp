// The program's set-up run inside the test (its event loop on a thread of the test, real
// Chromium on a private desktop with the desktop host), to reach what only the program's own
// threads can: a page's listener for "playing-status-changed", and quitting with live web
// players from the event-loop thread (as the tray does) and from a runtime worker (as the
// control pipe's "app.quit" does).
#include <algorithm>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/startup/app_main.hpp"
#include "app/schemes/media_scheme.hpp"
#include "app/startup/runtime.hpp"
#include "app/schemes/schemes.hpp"
#include "app/startup/setup.hpp"
#include "app/startup/state.hpp"
#include "app/windows/tray.hpp"
#include "app/commands/command_table.hpp"
#include "core/async/block_on.hpp"
#include "core/async/runtime.hpp"
#include "core/config/data_dir.hpp"
#include "core/media_url.hpp"
#include "tests/support/app_process.hpp"
#include "tests/support/hang_report.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/webview_harness.hpp"

namespace {

namespace fs = std::filesystem;
namespace tw = tirvane_wallpaper_lib;
using namespace std::chrono_literals;
using webview::Json;

constexpr std::uint32_t kWallpaperBlue = 0x0063B1;

template <class T>
T run(wallpaper_core::async::Task<T> task) {
    return wallpaper_core::async::block_on(tw::app_runtime().io, std::move(task));
}

class InProcessApp : public ::testing::Test {
protected:
    tw_test::HangReport report;
    tw_test::TempHome home;
    tw_test::DesktopFixture desk;
    tw_test::TempDir media{"tw-app-media"};
    tw_test::TempDir shots{"tw-app-shots"};
    fs::path data;
    tw_test::WebviewHarness harness;
    webview::AppHandle app;
    std::shared_ptr<tw::AppState> state;

    // The framework configured as the program does it, with the program's own set-up.
    void start(bool headless) {
        data = wallpaper_core::data_root();
        ASSERT_TRUE(wallpaper_core::create_data_dirs(data));
        tw_test::write_text(data / "configs/wallpaper.json",
                            "{\"directories\": [\"" + media.path().string() + "\"], \"keepWallpaper\": false}");
        webview::Builder builder;
        builder.register_uri_scheme("media", tw::media_scheme_handler({[d = data] { return d; }, {}}));
        tw::register_program(builder, data, headless);
        app = harness.start(builder, tw::build_context());
        ASSERT_TRUE(tw_test::eventually([&] { return (state = app.try_state<tw::AppState>()) != nullptr; }))
            << "the set-up registers its state";
    }
    wallpaper_core::library::Wallpaper web_page() {
        const auto page = media / "page.html";
        tw_test::write_text(page, R"(<!doctype html><html><head><style>
          body { margin: 0; height: 100vh; background: rgb(200, 40, 160); animation: pulse 1s infinite alternate; }
          @keyframes pulse { from { background: rgb(200, 40, 160); } to { background: rgb(40, 160, 200); } }
        </style></head><body></body></html>)");
        wallpaper_core::library::Wallpaper w;
        w.file_path = page;
        w.file_url = wallpaper_core::to_media_url(page);
        w.meta.type = wallpaper_core::library::WallpaperType::Web;
        return w;
    }
    wallpaper_core::library::Wallpaper video_page() {
        const auto clip = media / "clip.webm";
        tw_test::ChildProcess enc({"mpv", "--no-config", "av://lavfi:testsrc=duration=20:size=320x240:rate=25",
                                   "--o=" + clip.string(), "--ovc=libvpx", "--of=webm"});
        EXPECT_EQ(enc.wait(120000), 0);
        wallpaper_core::library::Wallpaper w;
        w.file_path = clip;
        w.meta.type = wallpaper_core::library::WallpaperType::Video;
        w.setting.video_player = wallpaper_core::library::VideoPlayer::System_Player;
        return w;
    }
};

TEST_F(InProcessApp, APageListenerHearsPlayingStatusChangedAfterAPlaybackChange) {
    start(/*headless=*/false);
    std::optional<webview::Window> main;
    ASSERT_TRUE(tw_test::eventually([&] { return (main = app.window("main")).has_value(); }));
    ASSERT_TRUE(tw_test::eventually([&] {
        return tw_test::evaluate(*main, R"((function() {
          if (!window.__heard) {
            window.__heard = [];
            __TW__.listen('playing-status-changed', e => window.__heard.push(e.payload))
                  .then(() => window.__listening = true);
          }
          return window.__listening === true;
        })())") == Json(true);
    })) << "the main page listens";
    const auto heard = [&] { return tw_test::evaluate(*main, "JSON.stringify(window.__heard)"); };
    ASSERT_TRUE(tw_test::eventually([&] { return heard().is_string(); }));
    const auto before = heard();

    // A playback change as the commands make one: play, then tell the listener.
    auto shown = run(state->api->show_on_screens(web_page(), {1}));
    ASSERT_TRUE(shown) << shown.error().message();
    state->api->notify_status_changed();
    ASSERT_TRUE(tw_test::eventually([&] { return heard() != before; }, 40s));
    EXPECT_NE(heard().as_string().find("null"), std::string::npos) << "the event carries no payload: " << heard();
    // The listener's follow-up saves what plays now.
    EXPECT_TRUE(tw_test::eventually([&] { return tw_test::slurp(data / "snapshot.json").find("page.html") != std::string::npos; }));
}

// The names of this process's threads, one per task in /proc.
std::vector<std::string> task_names() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
        auto name = tw_test::slurp(task.path() / "comm");
        while (!name.empty() && name.back() == '\n') name.pop_back();
        out.push_back(name);
    }
    return out;
}

std::size_t tasks_named(const std::string& name) {
    const auto names = task_names();
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}

// The set-up's threads that reach the app (the mouse-hook refresh loop, the system-event
// forwarder) end with its event loop and are joined: counted in /proc/self/task by name before
// the start, while it runs and after it.
TEST_F(InProcessApp, TheSetUpsThreadsEndWithTheAppAndReleaseIt) {
    ASSERT_EQ(tasks_named("mouse-hook-refr") + tasks_named("wp4-event-forwa"), 0u);
    start(/*headless=*/true);
    ASSERT_TRUE(tw_test::eventually([&] { return tasks_named("mouse-hook-refr") == 1 && tasks_named("wp4-event-forwa") == 1; }))
        << "the refresh loop and the event forwarder run";
    state.reset();
    app = {};
    harness.stop();
    EXPECT_TRUE(tw_test::eventually([&] { return tasks_named("mouse-hook-refr") == 0 && tasks_named("wp4-event-forwa") == 0; }, 20s))
        << "the refresh loop and the event forwarder end with the app";
}

// The app's end frees it: once its loop has ended, nothing keeps the state the set-up registered,
// so its destructors (and what they flush or stop) run. After the program's own quit (the tray's,
// with the core shut down) the core API and the framework's app core go as well. A bare exit
// request leaves the core running (its schedule and supervisor keep the API, and through the
// player host the app core, until the process ends), but the state still goes with the loop.
enum class EndBy { Quit, Exit };

class InProcessEnd : public InProcessApp, public ::testing::WithParamInterface<EndBy> {};

TEST_P(InProcessEnd, TheLoopsEndFreesTheAppState) {
    start(/*headless=*/true);
    std::weak_ptr<webview::AppCore> core = app.core();
    std::weak_ptr<tw::AppState> registered = state;
    std::weak_ptr<wallpaper_core::api::WallpaperApi> api = state->api;
    state.reset();
    if (GetParam() == EndBy::Quit) app.run_on_main_thread([a = app] { tw::quit_app(a); });
    else app.exit(0);
    app = {};
    ASSERT_TRUE(tw_test::eventually([&] { return !harness.running(); }, 30s)) << "the loop ends";
    EXPECT_EQ(harness.exit_code(), 0);
    harness.stop();
    EXPECT_TRUE(tw_test::eventually([&] { return registered.expired(); }, 20s)) << "the app state is freed";
    if (GetParam() != EndBy::Quit) return;
    EXPECT_TRUE(tw_test::eventually([&] { return api.expired(); }, 20s)) << "the core API is freed";
    EXPECT_TRUE(tw_test::eventually([&] { return core.expired(); }, 20s))
        << "the app core is freed (" << core.use_count() << " owners left)";
}

INSTANTIATE_TEST_SUITE_P(Ends, InProcessEnd, ::testing::Values(EndBy::Quit, EndBy::Exit),
                         [](const auto& info) { return std::string(info.param == EndBy::Quit ? "Quit" : "Exit"); });

// Who quits: the event-loop thread (tray), a runtime worker (app.quit) or the main page's
// exit_app command.
enum class QuitFrom { EventLoop, RuntimeWorker, Page };

class InProcessQuit : public InProcessApp, public ::testing::WithParamInterface<QuitFrom> {};

wallpaper_core::async::Task<void> quit_later(webview::AppHandle app) {
    co_await wallpaper_core::async::sleep_for(100ms);
    tw::quit_app(app);
}

TEST_P(InProcessQuit, QuitWithLiveWebPlayersStopsEveryScreenAndExitsWithZero) {
    start(/*headless=*/GetParam() != QuitFrom::Page);
    ASSERT_TRUE(run(state->api->show_on_screens(web_page(), {0})));
    ASSERT_TRUE(run(state->api->show_on_screens(video_page(), {1})));
    state->api->notify_status_changed();
    ASSERT_TRUE(tw_test::eventually([&] { return app.window("web-0") && app.window("player-1"); }));
    ASSERT_TRUE(tw_test::eventually([&] { return fs::exists(data / "snapshot.json"); }));
    auto playing = desk.capture_until(shots / "playing.png", [](const tw_test::Screenshot& s) {
        return s.at(960, 540) != kWallpaperBlue && s.at(2880, 540) != kWallpaperBlue;
    }, 60000);
    ASSERT_NE(playing.at(960, 540), kWallpaperBlue) << "the web page plays on screen 0";
    ASSERT_NE(playing.at(2880, 540), kWallpaperBlue) << "the video page plays on screen 1";

    if (GetParam() == QuitFrom::EventLoop) {
        app.run_on_main_thread([a = app] { tw::quit_app(a); });
    } else if (GetParam() == QuitFrom::RuntimeWorker) {
        boost::asio::co_spawn(tw::app_runtime().io, quit_later(app), boost::asio::detached);
    } else {
        std::optional<webview::Window> main;
        ASSERT_TRUE(tw_test::eventually([&] { return (main = app.window("main")).has_value(); }));
        ASSERT_TRUE(tw_test::eventually([&] {
            return tw_test::evaluate(*main, "typeof __TW__ === 'object' && (__TW__.invoke('exit_app', {}), true)") ==
                   Json(true);
        })) << "the main page asks to exit";
    }
    ASSERT_TRUE(tw_test::eventually([&] { return !harness.running(); }, 20s)) << "no deadlock: the loop ends";
    EXPECT_EQ(harness.exit_code(), 0);
    EXPECT_FALSE(fs::exists(data / "snapshot.json")) << "removed: keepWallpaper is off";
    auto after = desk.capture(shots / "after.png");
    EXPECT_EQ(after.at(960, 540), kWallpaperBlue) << "screen 0 shows its desktop wallpaper again";
    EXPECT_EQ(after.at(2880, 540), kWallpaperBlue) << "screen 1 shows its desktop wallpaper again";
}

wallpaper_core::async::Task<void> show_on_first_screen(std::shared_ptr<wallpaper_core::api::WallpaperApi> api,
                                                       wallpaper_core::library::Wallpaper w) {
    std::vector<std::uint32_t> screens{0};
    (void)co_await api->show_on_screens(std::move(w), std::move(screens));
}

// The tray's quit blocks the event loop while the core shuts down; a web player that is still
// starting then waits for page events that only that loop delivers.
TEST_F(InProcessApp, QuitFromTheEventLoopWhileAWebPlayerStartsEndsWithinSeconds) {
    tw_test::HttpTestServer server;
    auto slow = tw_test::HttpTestServer::text("<!doctype html><body style='background:#c828a0'></body>");
    slow.head_delay = 60s;
    server.serve("/slow.html", slow);
    start(/*headless=*/true);
    auto page = web_page();
    page.file_url = server.url("/slow.html");
    boost::asio::co_spawn(tw::app_runtime().io, show_on_first_screen(state->api, page), boost::asio::detached);
    ASSERT_TRUE(tw_test::eventually([&] { return app.window("web-0").has_value(); })) << "the player starts";

    ASSERT_TRUE(tw_test::eventually([&] { return fs::exists(data / "snapshot.json"); }));

    const auto asked = std::chrono::steady_clock::now();
    app.run_on_main_thread([a = app] { tw::quit_app(a); });
    // The core shut-down ends by removing the snapshot (keepWallpaper is off).
    ASSERT_TRUE(tw_test::eventually([&] { return !fs::exists(data / "snapshot.json"); }, 60s));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 8s) << "the shut-down does not wait out the player's start";
    ASSERT_TRUE(tw_test::eventually([&] { return !harness.running(); }, 60s)) << "the loop ends";
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 12s) << "the browser's shut-down waits for no window start";
    EXPECT_EQ(harness.exit_code(), 0);
}

INSTANTIATE_TEST_SUITE_P(Callers, InProcessQuit,
                         ::testing::Values(QuitFrom::EventLoop, QuitFrom::RuntimeWorker, QuitFrom::Page),
                         [](const auto& info) {
                             switch (info.param) {
                                 case QuitFrom::EventLoop: return std::string("EventLoop");
                                 case QuitFrom::RuntimeWorker: return std::string("RuntimeWorker");
                                 default: return std::string("Page");
                             }
                         });

}  // namespace
