// The control methods over the playback core's doubles: the parameter rules, the error texts,
// the methods that need no application state, and the closing step after playback changes.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "app/control/control_methods.hpp"
#include "core/async/timeout.hpp"
#include "core/system/events.hpp"
#include "platform/win/window_memory.hpp"
#include "core/config/config.hpp"
#include "core/config/data_dir.hpp"
#include "core/json/json.hpp"
#include "tests/unit/commands_fixture.hpp"

namespace {

using namespace commands_test;
namespace ctl = tirvane_wallpaper_lib::control;
namespace json = boost::json;
namespace fs = std::filesystem;
using Reply = base::Result<json::value>;

// Holds an app with its state and a library folder inside the app's own temporary directory. The
// folder path is built from app, so app has to be declared before it.
struct ControlMethods : ::testing::Test {
    CommandApp app;
    fs::path library = app.dir.path() / "library";

    void SetUp() override {
        fs::create_directories(library);
        // Set before start, so the app comes up with this folder as its library. The delete test
        // relies on it to tell paths inside from paths outside.
        app.state->config->wallpaper.directories = {library.string()};
        app.start();
    }
    // Runs the method's coroutine on the core's runtime and blocks until it has answered, so tests
    // can be written as plain steps. Without params the method gets an empty object.
    Reply call(const std::string& method, json::value params = json::object{}) {
        return app.core.rt.run(ctl::dispatch_method(app.app, method, std::move(params)));
    }
    // Builds the JSON form of a video wallpaper. The file need not exist to be shown here:
    // "/lib/a.mp4" is never created.
    json::value wallpaper_value(const std::string& path) {
        return *wallpaper_core::json::to_value(api_test::video(path));
    }
    // Also false when the screen has no player, so a false answer alone does not prove that
    // something is playing there.
    bool paused(std::uint32_t screen) {
        auto p = app.core.player_on(screen);
        return p && p->paused;
    }
};

TEST(ControlParams, ScreenIndexFromEitherKeyAndOnlyWholeNumbers) {
    // screenIndex wins whenever it is present, even with an unusable value: "1" or null beside a
    // valid screen_index gives no value instead of 0. 1.0 is parsed as a floating-point number and
    // doesn't count as whole. One above INT64_MAX gives no value instead of wrapping, and -1 is
    // passed on for the caller to judge.
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {R"({"screenIndex":1,"screen_index":0})", 1},
        {R"({"screen_index":0})", 0},
        {R"({"screenIndex":"1","screen_index":0})", std::nullopt},
        {R"({"screenIndex":-1})", -1},
        {R"({"screenIndex":1.0})", std::nullopt},
        {R"({"screenIndex":true})", std::nullopt},
        {R"({"screenIndex":null,"screen_index":0})", std::nullopt},
        {R"({"screenIndex":9223372036854775807})", INT64_MAX},
        {R"({"screenIndex":9223372036854775808})", std::nullopt},
        {R"([1])", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& [params, expected] : cases) EXPECT_EQ(ctl::param_screen_index(json::parse(params)), expected) << params;
}

TEST(ControlNoState, FourMethodsWorkBeforeTheStateAndTheRestWait) {
    // The runtime outlives the app's loop: a task still queued there holds its handlers.
    tw_test::TestRuntime rt;
    tw_test::WebviewHarness harness;
    webview::Builder builder;
    auto app = harness.start(builder, tw::build_context(), webview::EngineKind::Test);
    auto call = [&](const char* method) { return rt.run(ctl::dispatch_method(app, method, json::object{})); };

    auto info = call("app_info");
    ASSERT_TRUE(info) << info.error().message();
    // The text is compared as a whole, so the order of the fields is fixed too. The skin is empty
    // because no state is there to read it from. Doubled braces in the format string print as
    // single ones.
    EXPECT_EQ(json::serialize(*info), fmt::format(R"({{"name":"TirvaneWallpaper","version":"4.0.1-alpha.4",)"
                                                  R"("headless":false,"skin":"","pid":{}}})",
                                                  ::getpid()));
    EXPECT_EQ(call("clear_github_session"), Reply(json::value(std::uint64_t{0})));
    EXPECT_EQ(call("ui.show"), Reply(json::value(true)));
    // An unknown name gets the same answer as a real method, so the state is checked before the
    // name is looked up.
    for (const char* other : {"get_config", "get_playing_status", "no_such_method", ""})
        EXPECT_EQ(call(other).error().message(), "app state unavailable") << other;
}

TEST_F(ControlMethods, ErrorsOfTheParameterRules) {
    // A value of the wrong type is reported like a missing one, and so are params that are an
    // array or null. set_config asks for the key before the value. Volume has to be a whole number
    // of at least 0. Method names must match exactly, including letter case and a trailing space.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"get_config", "{}", "缺少 key"},
        {"get_config", R"({"key":1})", "缺少 key"},
        {"get_config", R"([{"key":"General"}])", "缺少 key"},
        {"get_config", R"({"key":"general"})", "unknown config key: general"},
        {"set_config", R"({"value":{}})", "缺少 key"},
        {"set_config", R"({"key":"General"})", "缺少 value"},
        {"set_volume", "{}", "缺少 volume"},
        {"set_volume", R"({"volume":-3})", "缺少 volume"},
        {"set_volume", R"({"volume":12.5})", "缺少 volume"},
        {"set_volume", R"({"volume":"30"})", "缺少 volume"},
        {"set_progress", R"({"progress":"30"})", "缺少 progress"},
        {"show_wallpaper", "{}", "缺少 wallpaper"},
        {"delete_wallpaper", "null", "缺少 wallpaper"},
        {"delete_wallpaper", R"({"wallpaper":{}})", "缺少壁纸路径"},
        {"Get_config", "{}", "unknown method: Get_config"},
        {"get_screens ", "{}", "unknown method: get_screens "},
        {"", "{}", "unknown method: "},
    };
    for (const auto& [method, params, error] : cases) {
        auto r = call(method, json::parse(params));
        ASSERT_FALSE(r) << method << " " << params;
        EXPECT_EQ(r.error().message(), error) << method << " " << params;
    }
    // Here the key is present with a null value, so the error comes from converting it and not
    // from the check for a missing key. Just the start of the text is compared, as the rest is the
    // converter's own message.
    auto null_wallpaper = call("show_wallpaper", json::object{{"wallpaper", nullptr}});
    ASSERT_FALSE(null_wallpaper);
    EXPECT_TRUE(null_wallpaper.error().message().starts_with("bad wallpaper: ")) << null_wallpaper.error().message();
}

TEST_F(ControlMethods, AppInfoAndConfigWithTheState) {
    auto info = call("app_info");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->at("skin"), "fluent");
    EXPECT_EQ(info->at("headless"), false);
    // A skin chosen since is told at once, and again after the choice is gone.
    const fs::path appearance = wallpaper_core::config_file_path(app.state->data_root, "appearance");
    // The folder may not exist yet, and fopen below would not create it.
    fs::create_directories(appearance.parent_path());
    // Two skins in turn show that the first answer is not kept: the second replacement has to be
    // seen as well.
    for (const char* skin : {"midnight", "paper"}) {
        // The text is written to a neighbouring file and then renamed over the real one. A rename
        // within one folder replaces the file in a single step, so a reader finds the old text or
        // the new one, not half of it.
        const fs::path next = appearance.string() + ".next";
        std::FILE* f = std::fopen(next.c_str(), "wb");
        ASSERT_TRUE(f);
        std::fprintf(f, R"({"skin":"%s"})", skin);
        // fprintf may leave the text in the stream's buffer. Closing before the rename makes sure
        // the file has its content when it takes the final name.
        std::fclose(f);
        fs::rename(next, appearance);
        EXPECT_EQ(call("app_info")->at("skin"), skin);
    }
    fs::remove(appearance);
    EXPECT_EQ(call("app_info")->at("skin"), "fluent");
    auto general = call("get_config", json::object{{"key", "General"}});
    ASSERT_TRUE(general) << general.error().message();
    // The method answers with the same JSON as the config layer, so section texts need no second
    // set of expectations here.
    EXPECT_EQ(*general, *wallpaper_core::get_config_section(*app.state->config, "General"));
    EXPECT_EQ(call("get_wallpapers"), Reply(json::array{}));
    // With nothing playing the time is null, which is a successful answer and not an error.
    EXPECT_EQ(call("get_wallpaper_time"), Reply(json::value(nullptr)));
}

TEST_F(ControlMethods, VolumeWithoutAnIndexMutesEveryScreen) {
    // The order of the rows matters. The first sets the audio screen to 0, so the 0 expected in
    // the second shows that -5 left it alone. The third gives no index and moves it to -1. Volumes
    // above 100 are lowered to 100, and the largest 64-bit value does not wrap.
    const std::tuple<const char*, std::uint32_t, std::int32_t> cases[] = {
        {R"({"volume":250,"screenIndex":0})", 100, 0},
        {R"({"volume":30,"screenIndex":-5})", 30, 0},  // below -1: the audio screen stays
        {R"({"volume":30})", 30, -1},
        {R"({"volume":18446744073709551615,"screen_index":1})", 100, 1},
    };
    for (const auto& [params, volume, audio] : cases) {
        ASSERT_EQ(call("set_volume", json::parse(params)), Reply(json::value(true))) << params;
        EXPECT_EQ(app.core.api->settings().volume, volume) << params;
        EXPECT_EQ(app.core.api->settings().audio_source_index, audio) << params;
    }
}

TEST_F(ControlMethods, ShownWallpaperIsListedAndAFractionalIndexSelectsEveryScreen) {
    const int before = app.notified;
    // No screen index is given, so the wallpaper goes to both screens, which is why the status
    // below lists two entries.
    ASSERT_EQ(call("show_wallpaper", json::object{{"wallpaper", wallpaper_value("/lib/a.mp4")}}), Reply(json::value(true)));
    EXPECT_GT(app.notified, before) << "the closing step told the listener";
    auto status = call("get_playing_status");
    ASSERT_TRUE(status);
    ASSERT_EQ(status->at("wallpapers").as_array().size(), 2u);
    EXPECT_EQ(status->at("wallpapers").at(0).at("filePath"), "/lib/a.mp4");

    // With a valid index the pause affects that screen alone. This leaves the two screens in
    // different states for the steps below.
    ASSERT_TRUE(call("pause_wallpaper", json::parse(R"({"screenIndex":1})")));
    EXPECT_FALSE(paused(0));
    EXPECT_TRUE(paused(1));
    ASSERT_TRUE(call("resume_wallpaper", json::parse(R"({"screenIndex":"1"})")));  // text: every screen
    EXPECT_FALSE(paused(1));
    ASSERT_TRUE(call("pause_wallpaper", json::parse(R"({"screenIndex":1.0})")));  // fraction: every screen
    EXPECT_TRUE(paused(0));
    EXPECT_TRUE(paused(1));
    ASSERT_TRUE(call("stop_wallpaper", json::parse(R"({"screen_index":0})")));
    // Stopping removes the screen's player and doesn't just pause it, and the other screen keeps
    // its own.
    EXPECT_FALSE(app.core.player_on(0));
    EXPECT_TRUE(app.core.player_on(1));
}

// The status reads what the slots hold: an operation that holds the screen table (as one that
// waits on a slow player does) holds up no status, and what it changed is in the first status
// after it lets the table go.
TEST_F(ControlMethods, StatusDoesNotWaitForTheScreenTableAndSeesWhatItsHolderChanged) {
    ASSERT_EQ(call("show_wallpaper", json::object{{"wallpaper", wallpaper_value("/lib/a.mp4")}}), Reply(json::value(true)));
    auto is_paused = [](const json::value& status, std::size_t i) {
        return status.at("wallpapers").at(i).at("runningInfo").at("isPaused").as_bool();
    };
    auto ex = app.core.rt.executor();
    // Serves as a signal, not as a clock: five minutes is far longer than the test should take,
    // and cancelling the timer lets the holder go on.
    auto release = std::make_shared<boost::asio::steady_timer>(ex, std::chrono::minutes(5));
    std::atomic<bool> holding{false};
    // The values are passed as parameters, not captured. A coroutine keeps its parameters in its
    // own frame, while captures would live in the lambda object, which is gone once this statement
    // ends.
    auto holder = boost::asio::co_spawn(ex, [](std::shared_ptr<wallpaper_core::api::WallpaperApi> api,
                                               std::shared_ptr<boost::asio::steady_timer> release,
                                               std::atomic<bool>& holding) -> wallpaper_core::async::Task<void> {
        // The guard lives until the coroutine ends, so the table stays locked during the whole
        // wait on the timer.
        auto guard = co_await api->lock_manager();
        // Changes the slots directly, marking screen 1 as paused and the others as not. The two
        // statuses can then be told apart by that entry.
        for (auto& slot : api->manager().slots) slot.paused_by_user = slot.screen_index == 1;
        holding = true;
        (void)co_await release->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }(app.core.api, release, holding), boost::asio::use_future);
    // Without this wait the status could run before the holder has the lock, and the test would
    // pass without checking anything.
    ASSERT_TRUE(tw_test::eventually([&] { return holding.load(); }, std::chrono::seconds(10)));

    // If the status did wait for the table, it would hang for as long as the holder does. The
    // limit turns that into a failure after five seconds.
    auto during = app.core.rt.run(wallpaper_core::async::with_timeout(
        ctl::dispatch_method(app.app, "get_playing_status", json::object{}), std::chrono::seconds(5)));
    ASSERT_TRUE(during.has_value()) << "the status waited for the screen table";
    // There are two layers: the outer one says whether the call finished in time, the inner one
    // whether the method succeeded.
    ASSERT_TRUE(*during);
    ASSERT_EQ((*during)->at("wallpapers").as_array().size(), 2u);
    EXPECT_FALSE(is_paused(**during, 1)) << "what the slots held when the table was last let go";

    // The cancel runs as a task on the runtime's executor and not on the test's thread, and its
    // copy of the pointer keeps the timer alive until then. The wait ends with an error code that
    // as_tuple returns as a value, so the holder finishes normally and drops its guard.
    boost::asio::post(ex, [release] { release->cancel(); });
    // Returns when the holder has ended and the lock is free, so the next status comes after the
    // release. An exception in the holder would be thrown again here.
    holder.get();
    auto after = call("get_playing_status");
    ASSERT_TRUE(after);
    EXPECT_FALSE(is_paused(*after, 0));
    EXPECT_TRUE(is_paused(*after, 1));
}

// The screens are held between statuses: a display change (its system event) is in the next one.
TEST(ControlStatus, AMonitorChangeIsInTheNextStatus) {
    auto desk = std::make_shared<win::MemoryWindowSystem>();
    desk->add_monitor({"DISPLAY1", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true});
    // Installed before the app is created, so the app starts with this single monitor. Being
    // declared earlier, it is also taken away after the app is gone.
    win::ScopedWindowSystem use(desk);
    CommandApp app;
    app.start();
    // Returns the screens as text, or an empty string when the status fails. A failure then shows
    // up as a mismatch and not as access to a missing value.
    auto screens = [&] {
        auto status = app.core.rt.run(ctl::dispatch_method(app.app, "get_playing_status", json::object{}));
        EXPECT_TRUE(status) << status.error().message();
        return status ? json::serialize(status->at("screens")) : std::string();
    };
    EXPECT_EQ(screens(), R"([{"index":0,"bitsPerPixel":32,"bounds":"0, 0, 1920, 1080","deviceName":"DISPLAY1",)"
                         R"("primary":true,"workingArea":"0, 0, 1920, 1040"}])");
    EXPECT_EQ(screens(), screens()) << "held, and the same";

    // The monitor is replaced by two others, the first one now to the right of the second.
    desk->clear_monitors();
    // Monitors are given as left, top, right and bottom, while the status prints left, top, width
    // and height: 2560 to 4480 becomes a width of 1920. This one is added first and is primary,
    // yet gets index 1, because the screens are numbered by position.
    desk->add_monitor({"DISPLAY2", {2560, 0, 4480, 1200}, {2560, 0, 4480, 1160}, true});
    desk->add_monitor({"DISPLAY3", {0, 0, 2560, 1440}, {0, 0, 2560, 1400}, false});
    // Published after both monitors are in place, so that a list read again because of the event
    // finds the finished arrangement.
    wallpaper_core::system::events::publish_system_event(wallpaper_core::system::events::SystemEvent::display_changed());
    EXPECT_EQ(screens(), R"([{"index":0,"bitsPerPixel":32,"bounds":"0, 0, 2560, 1440","deviceName":"DISPLAY3",)"
                         R"("primary":false,"workingArea":"0, 0, 2560, 1400"},)"
                         R"({"index":1,"bitsPerPixel":32,"bounds":"2560, 0, 1920, 1200","deviceName":"DISPLAY2",)"
                         R"("primary":true,"workingArea":"2560, 0, 1920, 1160"}])");
}

TEST_F(ControlMethods, DeleteTakesOnlyAWallpaperOfTheLibrary) {
    // Outside every library folder: refused before anything stops or goes.
    ASSERT_EQ(call("show_wallpaper", json::object{{"wallpaper", wallpaper_value("/lib/a.mp4")}}), Reply(json::value(true)));
    // One path is plain and the other goes through "..". Both name an existing file, so the
    // refusal can't come from a missing one.
    for (const char* outside : {"/etc/hostname", "/etc/../etc/hostname"}) {
        auto refused = call("delete_wallpaper", json::object{{"wallpaper", wallpaper_value(outside)}});
        ASSERT_FALSE(refused) << outside;
        EXPECT_EQ(refused.error().message(), "文件夹不在壁纸库内");
    }
    // This path begins with the library folder's own text but leads to a file next to it. A plain
    // comparison of prefixes would accept it, even after resolving "..", since
    // "library-sibling.mp4" also begins with "library".
    auto dotdot = (library / ".." / "library-sibling.mp4").string();
    EXPECT_EQ(call("delete_wallpaper", json::object{{"wallpaper", wallpaper_value(dotdot)}}).error().message(),
              "文件夹不在壁纸库内");
    EXPECT_TRUE(fs::exists("/etc/hostname"));
    // The wallpaper shown before the refusals still plays, so a refused delete stops no screen.
    EXPECT_TRUE(app.core.player_on(0));

    // Inside: the screens playing it stop, then the file goes.
    const fs::path file = library / "b.mp4";
    // This time the file has to exist, because its disappearance is what the test checks.
    tw_test::write_file(file, "x");
    ASSERT_EQ(call("show_wallpaper", json::object{{"wallpaper", wallpaper_value(file.string())}}), Reply(json::value(true)));
    auto removed = call("delete_wallpaper", json::object{{"wallpaper", wallpaper_value(file.string())}});
    ASSERT_TRUE(removed) << removed.error().message();
    // Success means both effects together: the file is gone from disk, and the two screens that
    // showed it have no player left.
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(app.core.player_on(0));
    EXPECT_FALSE(app.core.player_on(1));
}

}  // namespace
