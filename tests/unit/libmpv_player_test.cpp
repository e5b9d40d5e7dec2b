// The libmpv engine and player over the libmpv double and the in-memory window system: the
// launch with its host window and every failure, the operations, the clock overlay, quit and
// the release of the last reference.
#include <dirent.h>

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "core/libmpv/engine.hpp"
#include "platform/win/window_memory.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/unit/libmpv_double_control.hpp"
#include "tests/unit/libmpv_test_support.hpp"

namespace lm = wallpaper_core::libmpv;
namespace pl = wallpaper_core::player;
using base::log::Level;
using namespace std::chrono_literals;

namespace {

// Each test runs the engine against the libmpv double and an in-memory desktop of two monitors.
// Member order matters: members are destroyed in reverse, so the runtime goes first, then the
// window system is put back, and the double is closed last.
class LibmpvPlayerTest : public ::testing::Test {
protected:
    LibmpvPlayerTest() {
        desk_->add_monitor({.device_name = "DISPLAY1", .monitor = {0, 0, 1920, 1080}, .work = {0, 0, 1920, 1040}, .primary = true});
        desk_->add_monitor({.device_name = "DISPLAY2", .monitor = {1920, 0, 4480, 1440}, .work = {1920, 0, 4480, 1400}});
        video_ = tw_test::make_media_file(dir_.path(), "clip.mp4");
    }
    // Runs before any member is destroyed, so the windows are counted while the runtime and the
    // in-memory desktop still work. It polls because a host window is closed by its own thread.
    ~LibmpvPlayerTest() override {
        // Host threads must be gone before the window system is put back.
        EXPECT_TRUE(tw_test::eventually([&] { return host_windows().empty(); })) << "a host window outlived its test";
    }

    // Sets what the tests depend on and leaves the rest at its defaults, such as hardware decoding
    // off and no clock.
    pl::PlayOptions options(std::uint32_t screen = 0) {
        pl::PlayOptions o;
        o.screen = screen;
        o.volume = 35;
        o.embed_desktop = true;
        return o;
    }
    pl::PlayMedia media() { return {video_, std::nullopt}; }

    base::Result<pl::PlayerPtr> launch(pl::PlayOptions o, std::optional<pl::PlayMedia> m = std::nullopt,
                                                 std::filesystem::path library = tw_test::libmpv_double_path()) {
        // The engine is a local that is gone when the player is returned, so the player has to
        // work without it.
        lm::LibmpvEngine engine(std::make_shared<tw_test::FixedHost>(library), rt_.runtime());
        return rt_.run(engine.launch(m.value_or(media()), o));
    }
    lm::LibmpvPlayer& libmpv(const pl::PlayerPtr& p) { return static_cast<lm::LibmpvPlayer&>(*p); }

    // Picks out the host windows by class name, since the desktop may hold other top-level
    // windows.
    std::vector<win::HWND> host_windows() {
        std::vector<win::HWND> out;
        for (auto h : desk_->top_level_windows())
            if (desk_->class_name(h) == std::optional<std::string>("TirvaneLibmpvHost")) out.push_back(h);
        return out;
    }
    long count_of(const std::string& export_name, const std::string& first_arg = "") {
        long n = 0;
        for (auto& c : double_.calls_of(export_name))
            if (first_arg.empty() || (c.size() > 1 && c[1] == first_arg) || (c.size() > 3 && c[3] == first_arg)) ++n;
        return n;
    }

    tw_test::LibmpvDouble double_;
    tw_test::TempDir dir_{"tw-libmpv"};
    std::filesystem::path video_;
    std::shared_ptr<win::MemoryWindowSystem> desk_ = std::make_shared<win::MemoryWindowSystem>();
    // gate_ stands in front of desk_ and can refuse or delay window creation; use_ installs it as
    // the window system for the lifetime of the test.
    std::shared_ptr<tw_test::GatedWindowSystem> gate_ = std::make_shared<tw_test::GatedWindowSystem>(desk_);
    win::ScopedWindowSystem use_{gate_};
    tw_test::NamedRuntime rt_;
};

// Reads the comm file of each task of this process. A thread that ends meanwhile leaves its name
// empty, as the read then fails.
std::vector<std::string> thread_names() {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(e.path() / "comm");
        std::string name;
        std::getline(in, name);
        out.push_back(name);
    }
    return out;
}

// Follows one launch from end to end: host window, its thread, the core's options, then the first
// load.
TEST_F(LibmpvPlayerTest, LaunchRendersIntoAHostWindowOfTheScreenAndLoadsTheFile) {
    tw_test::LogCapture logs;
    auto player = launch(options(1));
    ASSERT_TRUE(player) << player.error().message();
    EXPECT_EQ((*player)->name(), "libmpv");
    EXPECT_TRUE((*player)->embed_desktop());

    auto windows = host_windows();
    ASSERT_EQ(windows.size(), 1u);
    win::HWND hwnd = windows[0];
    EXPECT_EQ(libmpv(*player).host_window(), hwnd);
    auto w = desk_->window(hwnd);
    EXPECT_EQ(w.title, "TirvaneWallpaper");
    EXPECT_EQ(w.style, win::WS_POPUP);
    EXPECT_EQ(w.ex_style, 0u);
    EXPECT_EQ(w.rect, (win::RECT{0, 0, 2560, 1440}));  // the size of screen 1, at 0,0
    EXPECT_FALSE(w.visible);                           // shown by attach only
    // Linux keeps 15 bytes of "TirvaneLibmpvHost-1".
    auto names = thread_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "TirvaneLibmpvHo"), names.end());

    const std::string wid = std::to_string(win::hwnd_value(hwnd) & 0xFFFFFFFFu);
    auto options_set = double_.calls_of("mpv_set_option_string");
    ASSERT_EQ(options_set.size(), 14u);
    EXPECT_EQ(options_set[0], (tw_test::Call{"mpv_set_option_string", "wid", wid}));
    EXPECT_EQ(options_set[4], (tw_test::Call{"mpv_set_option_string", "volume", "35"}));

    // After the pump's set-up: the first load.
    auto calls = double_.calls();
    auto first_load = std::find_if(calls.begin(), calls.end(), [](auto& c) { return c[0] == "mpv_command"; });
    ASSERT_NE(first_load, calls.end());
    std::vector<tw_test::Call> load(first_load, calls.end());
    // Property reads and their frees may come in between and are no part of the load, so they are
    // taken out before comparing by position.
    std::erase_if(load, [](auto& c) { return c[0] == "mpv_get_property_string" || c[0] == "mpv_free"; });
    // The file is loaded, then panscan is set, then the overlay is cleared because the clock is
    // off. Three calls must be left before they are indexed.
    ASSERT_GE(load.size(), 3u);
    EXPECT_EQ(load[0], (tw_test::Call{"mpv_command", "loadfile", video_.string(), "replace"}));
    EXPECT_EQ(load[1], (tw_test::Call{"mpv_set_property_string", "panscan", "0.0"}));
    EXPECT_EQ(load[2], (tw_test::Call{"mpv_command_node", "osd-overlay", "1", "none", ""}));

    EXPECT_TRUE(logs.contains(fmt::format("libmpv[1] launched, hwnd=0x{:x}, embed=true", win::hwnd_value(hwnd))));
    rt_.run((*player)->quit());
}

TEST_F(LibmpvPlayerTest, AScreenWithoutARectangleGetsA960By540Window) {
    // Screen 7 is not on the desktop of two monitors, so the default size applies.
    auto player = launch(options(7));
    ASSERT_TRUE(player) << player.error().message();
    EXPECT_EQ(desk_->window(libmpv(*player).host_window()).rect, (win::RECT{0, 0, 960, 540}));
    rt_.run((*player)->quit());
}

// One way a launch can go wrong: arrange sets the failure up, message is the expected error. An
// empty message stands for the one that contains the test's file path and is built in the loop.
struct LaunchFailure {
    std::string name;
    std::function<void(tw_test::LibmpvDouble&, tw_test::GatedWindowSystem&)> arrange;
    std::string message;
    long cores_terminated;  // the core made and released again
};

// Cases follow the order of the launch: the window comes before the core, so a refused window
// terminates none, and a null core leaves nothing to terminate. From the first option onward one
// core has to be released.
TEST_F(LibmpvPlayerTest, EveryLaunchFailureReleasesWhatWasMade) {
    const std::vector<LaunchFailure> cases = {
        {"window refused", [](auto&, auto& g) { g.refuse_create = true; }, "宿主窗口创建失败", 0},
        {"mpv_create", [](auto& d, auto&) { d.set("create_null", "1"); }, "mpv_create 失败", 0},
        {"option", [](auto& d, auto&) { d.set("fail_option", "hwdec"); }, "set option hwdec=no 失败: option not found", 1},
        {"initialise", [](auto& d, auto&) { d.set("fail_initialize", "1"); }, "mpv_initialize 失败: invalid parameter", 1},
        {"first load", [](auto& d, auto&) { d.set("fail_command", "1"); }, "", 1},
        {"first load's panscan", [](auto& d, auto&) { d.set("fail_property", "panscan"); },
         "set panscan=0.0 失败: property unavailable", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Resets the double and, on the next line, the gate, as both would otherwise carry the
        // previous failure into this case.
        double_.reset();
        gate_->refuse_create = false;
        // fail_property leaves the option call of the same name alone, so the panscan case fails
        // at the first load, not while the core is made.
        c.arrange(double_, *gate_);
        tw_test::LogCapture logs;
        auto player = launch(options());
        ASSERT_FALSE(player);
        std::string expected = c.message.empty()
                                   ? fmt::format(R"(command ["loadfile", "{}", "replace"] 失败: error running command)", video_.string())
                                   : c.message;
        EXPECT_EQ(player.error().message(), expected);
        // Core counters are checked at once, but the window is polled for, because its thread
        // closes it on its own time.
        EXPECT_EQ(double_.counter("terminate"), c.cores_terminated);
        EXPECT_EQ(double_.counter("live_cores"), 0);
        EXPECT_TRUE(tw_test::eventually([&] { return host_windows().empty(); })) << "host window left open";
        if (c.name == "window refused") {
            auto records = logs.records();
            ASSERT_FALSE(records.empty());
            EXPECT_EQ(records[0].level, Level::Error);
            EXPECT_TRUE(records[0].message.starts_with("libmpv 宿主窗口创建失败: CreateWindowExW 失败: ")) << records[0].message;
            EXPECT_EQ(double_.counter("create"), 0);
        }
    }
}

TEST_F(LibmpvPlayerTest, TheLibraryAndMediaChecksComeFirst) {
    auto no_library = launch(options(), std::nullopt, "");
    ASSERT_FALSE(no_library);
    EXPECT_EQ(no_library.error().message(), "libmpv-2.dll 不存在: ");

    // A missing local path, and something mpv would open as a protocol, are refused before
    // mpv sees them; the new core and its window are released again.
    for (const auto& [media, message] : std::vector<std::pair<pl::PlayMedia, std::string>>{
             {{"", std::string("http://x/v.mp4")}, "libmpv 引擎需要本地文件路径"},
             {{"av://lavfi:testsrc", std::nullopt}, "mpv 只播放本地媒体文件: av://lavfi:testsrc"},
         }) {
        double_.reset();
        auto player = launch(options(), media);
        ASSERT_FALSE(player);
        EXPECT_EQ(player.error().message(), message);
        // The refusal comes before loadfile is sent, yet after the core was made, hence one
        // terminate.
        EXPECT_TRUE(double_.calls_of("mpv_command").empty());
        EXPECT_EQ(double_.counter("terminate"), 1);
        EXPECT_TRUE(tw_test::eventually([&] { return host_windows().empty(); }));
    }
}

TEST_F(LibmpvPlayerTest, AHostWindowLaterThanFiveSecondsFailsTheLaunchAndIsClosed) {
    tw_test::LogCapture logs;
    // Window creation takes 5.6 s, longer than the launch's 5 s wait, so the window appears about
    // 0.6 s after the launch has failed.
    gate_->create_delay_ms = 5600;
    auto started = std::chrono::steady_clock::now();
    auto player = launch(options());
    auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(player);
    EXPECT_EQ(player.error().message(), "窗口创建超时");
    EXPECT_GE(waited, 5s);
    EXPECT_EQ(double_.counter("create"), 0);  // no core for a window that never came
    // The window that comes after all is destroyed by its own thread.
    ASSERT_TRUE(tw_test::eventually([&] { return logs.contains("libmpv[0] 宿主窗口在等待超时后才创建，已关闭"); }, 3000ms));
    EXPECT_TRUE(tw_test::eventually([&] { return host_windows().empty(); }));
}

TEST_F(LibmpvPlayerTest, OperationsWriteTheirPropertiesAsDecimalText) {
    auto launched = launch(options());
    ASSERT_TRUE(launched) << launched.error().message();
    auto& p = **launched;
    struct Case {
        // A function, not a task, so that the operation is created after the record has been
        // reset.
        std::function<wallpaper_core::async::Task<base::Status>()> op;
        tw_test::Call call;
    };
    // Whole numbers are written without a fraction: 1.0 gives "1", whereas core creation and the
    // first load write panscan as "1.0" or "0.0".
    const std::vector<Case> cases = {
        {[&] { return p.set_paused(true); }, {"mpv_set_property_string", "pause", "yes"}},
        {[&] { return p.set_paused(false); }, {"mpv_set_property_string", "pause", "no"}},
        {[&] { return p.set_volume_level(0); }, {"mpv_set_property_string", "volume", "0"}},
        {[&] { return p.set_volume_level(150); }, {"mpv_set_property_string", "volume", "150"}},  // not clamped
        {[&] { return p.set_panscan(1.0); }, {"mpv_set_property_string", "panscan", "1"}},
        {[&] { return p.set_panscan(0.0); }, {"mpv_set_property_string", "panscan", "0"}},
        {[&] { return p.set_panscan(0.5); }, {"mpv_set_property_string", "panscan", "0.5"}},
        {[&] { return p.seek(50.0); }, {"mpv_set_property_string", "percent-pos", "50"}},
        {[&] { return p.seek(37.25); }, {"mpv_set_property_string", "percent-pos", "37.25"}},
    };
    for (const auto& c : cases) {
        double_.reset();
        auto r = rt_.run(c.op());
        ASSERT_TRUE(r) << r.error().message();
        // Equality with a one-element list also shows that the operation makes no further library
        // call.
        EXPECT_EQ(double_.calls(), std::vector<tw_test::Call>{c.call});
    }
    double_.set("fail_property", "pause");
    auto refused = rt_.run(p.set_paused(true));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "set pause=yes 失败: property unavailable");

    EXPECT_TRUE(rt_.run(p.freeze(true)));
    EXPECT_EQ(rt_.run(p.snapshot()), std::nullopt);
    lm::LibmpvEngine engine(std::make_shared<tw_test::FixedHost>(tw_test::libmpv_double_path()), rt_.runtime());
    auto adopted = rt_.run(engine.adopt(boost::json::value{{"pid", 1}}, 0));
    ASSERT_FALSE(adopted);
    EXPECT_EQ(adopted.error().message(), "libmpv 引擎不支持跨启动接管");
    rt_.run(p.quit());
}

TEST_F(LibmpvPlayerTest, PlaybackTimeGivesMinusOneForWhatMpvDoesNotTell) {
    auto launched = launch(options());
    ASSERT_TRUE(launched) << launched.error().message();
    auto& p = **launched;
    // nullptr leaves the property without a value. "4x" shows that the whole text has to be a
    // number: reading just the leading 4 is not enough. Duration and position fall back to -1
    // independently.
    const std::vector<std::tuple<const char*, const char*, pl::PlaybackTime>> cases = {
        {nullptr, nullptr, {-1.0, -1.0}},
        {nullptr, "3.250000", {-1.0, 3.25}},
        {"12.500000", "3.250000", {12.5, 3.25}},
        {"abc", "4x", {-1.0, -1.0}},
    };
    for (const auto& [duration, position, expected] : cases) {
        double_.set("property:duration", duration);
        double_.set("property:time-pos", position);
        EXPECT_EQ(rt_.run(p.playback_time()), expected);
    }
    rt_.run(p.quit());
}

TEST_F(LibmpvPlayerTest, TheClockOverlayRefreshesAndOneLoadReplacesTheOtherTask) {
    auto o = options();
    o.overlay_clock = true;
    auto launched = launch(o);
    ASSERT_TRUE(launched) << launched.error().message();
    auto& p = **launched;
    // Counts clock updates. A recorded overlay call has five fields, with the format in the
    // fourth; removing the overlay uses "none" and is not counted.
    auto ticks = [&] {
        long n = 0;
        for (auto& c : double_.calls_of("mpv_command_node"))
            if (c.size() == 5 && c[3] == "ass-events") ++n;
        return n;
    };
    ASSERT_TRUE(tw_test::eventually([&] { return ticks() >= 2; }, 2000ms));
    auto first = double_.calls_of("mpv_command_node").front();
    // The clock is the first overlay call here: a launch with the clock on sends no removal before
    // it.
    EXPECT_TRUE(std::regex_match(first[4], std::regex(R"(\{\\an9\\fs42.*\}\d\d:\d\d:\d\d)"))) << first[4];

    // An empty path fails and leaves the clock running.
    auto bad = rt_.run(p.load({"", std::nullopt}, o));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "libmpv 引擎需要本地文件路径");
    // Ticks beyond this count prove that the failed load did not stop the old clock.
    long before = ticks();
    ASSERT_TRUE(tw_test::eventually([&] { return ticks() > before; }, 2000ms));

    // Two loads with the clock: one task. In 1.2 s it ticks at 0, 0.5 and 1.0 s.
    ASSERT_TRUE(rt_.run(p.load(media(), o)));
    ASSERT_TRUE(rt_.run(p.load(media(), o)));
    // Starts counting after both loads. Two clocks would tick at least four times in 1.2 s, so at
    // most three means that the second load replaced the first one's task.
    double_.reset();
    std::this_thread::sleep_for(1200ms);
    EXPECT_LE(ticks(), 3);
    EXPECT_GE(ticks(), 2);

    // Without the clock: the overlay is removed and the task stops.
    o.overlay_clock = false;
    ASSERT_TRUE(rt_.run(p.load(media(), o)));
    // Reset comes after the load, so a tick from before it does not count; 700 ms is longer than
    // one half-second period.
    double_.reset();
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(ticks(), 0);
    EXPECT_TRUE(rt_.run(p.is_alive()));
    rt_.run(p.quit());
}

TEST_F(LibmpvPlayerTest, AClockThatFailsEndsAndThePlayerPlaysOn) {
    // Set before the launch, so the very first tick fails, and the launch succeeds all the same.
    double_.set("fail_command_node", "1");
    auto o = options();
    o.overlay_clock = true;
    auto launched = launch(o);
    ASSERT_TRUE(launched) << launched.error().message();
    ASSERT_TRUE(tw_test::eventually([&] { return !double_.calls_of("mpv_command_node").empty(); }));
    // Longer than the time between two ticks; one recorded call means the clock task ended after
    // its first failure.
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(double_.calls_of("mpv_command_node").size(), 1u);
    EXPECT_TRUE(rt_.run((*launched)->is_alive()));
    rt_.run((*launched)->quit());
}

TEST_F(LibmpvPlayerTest, AfterQuitEveryOperationAnswersEngineGone) {
    auto o = options();
    o.overlay_clock = true;
    auto launched = launch(o);
    ASSERT_TRUE(launched) << launched.error().message();
    auto& p = **launched;
    win::HWND hwnd = libmpv(*launched).host_window();
    EXPECT_TRUE(rt_.run(p.is_alive()));

    rt_.run(p.quit());
    // No polling: quit returns after the core has been terminated. The host window is polled for
    // below, since its thread closes it.
    EXPECT_EQ(double_.counter("terminate"), 1);
    auto terminated = double_.calls_of("mpv_terminate_destroy");
    ASSERT_EQ(terminated.size(), 1u);
    // The double records the name of the calling thread as the second field. The teardown can
    // block until the pump is gone, so it may not hold up a runtime worker.
    EXPECT_TRUE(terminated[0][1].starts_with("tw-block-")) << terminated[0][1];  // on the blocking pool
    EXPECT_EQ(double_.counter("live_clients"), 0);  // the pump ended
    EXPECT_TRUE(tw_test::eventually([&] { return !desk_->is_window(hwnd); }));

    double_.reset();
    for (auto r : {rt_.run(p.set_paused(true)), rt_.run(p.set_volume_level(3)), rt_.run(p.set_panscan(1)),
                   rt_.run(p.seek(5)), rt_.run(p.load(media(), o))}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "引擎已退出");
    }
    EXPECT_EQ(rt_.run(p.playback_time()), (pl::PlaybackTime{-1.0, -1.0}));
    EXPECT_FALSE(rt_.run(p.is_alive()));
    rt_.run(p.quit());  // harmless
    EXPECT_EQ(double_.counter("terminate"), 0);
    EXPECT_EQ(double_.counter("after_destroy"), 0);
    EXPECT_TRUE(double_.calls().empty());
}

TEST_F(LibmpvPlayerTest, AWindowClosedFromOutsideMakesThePlayerDeadButQuitStillEndsTheCore) {
    auto launched = launch(options());
    ASSERT_TRUE(launched) << launched.error().message();
    win::HWND hwnd = libmpv(*launched).host_window();
    // WM_CLOSE is handled by the window's own thread, hence the polling.
    ASSERT_TRUE(win::PostMessageW(hwnd, win::WM_CLOSE, 0, 0));
    EXPECT_TRUE(tw_test::eventually([&] { return !rt_.run((*launched)->is_alive()); }));
    // is_alive depends on the window as well: the core is still in its cell while the player
    // already counts as dead, so quit has a core left to end.
    EXPECT_FALSE(libmpv(*launched).cell()->empty());
    EXPECT_FALSE(desk_->is_window(hwnd));
    rt_.run((*launched)->quit());
    EXPECT_EQ(double_.counter("terminate"), 1);
}

TEST_F(LibmpvPlayerTest, ReleasingTheLastReferenceTearsDownOnTheBlockingPool) {
    auto o = options();
    o.overlay_clock = true;
    auto launched = launch(o);
    ASSERT_TRUE(launched) << launched.error().message();
    win::HWND hwnd = libmpv(*launched).host_window();
    // The last reference goes on a task of the runtime.
    auto drop = [](pl::PlayerPtr p) -> wallpaper_core::async::Task<void> {
        p.reset();
        co_return;
    };
    // Moving the pointer in leaves the task with the last reference, so the player is destroyed
    // inside the task, without a quit.
    rt_.run(drop(std::move(*launched)));
    // Nobody waits for this teardown, so its end has to be polled for.
    ASSERT_TRUE(tw_test::eventually([&] { return double_.counter("terminate") == 1; }));
    auto terminated = double_.calls_of("mpv_terminate_destroy");
    ASSERT_EQ(terminated.size(), 1u);
    EXPECT_TRUE(terminated[0][1].starts_with("tw-block-")) << terminated[0][1];
    EXPECT_TRUE(tw_test::eventually([&] { return !desk_->is_window(hwnd); }));
    // The clock found the cell empty: nothing reached the destroyed core.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(double_.counter("after_destroy"), 0);
}

TEST_F(LibmpvPlayerTest, AttachWithoutEmbeddingShowsACentredPreview) {
    auto o = options();
    o.embed_desktop = false;
    auto launched = launch(o);
    ASSERT_TRUE(launched) << launched.error().message();
    EXPECT_FALSE((*launched)->embed_desktop());
    ASSERT_TRUE(rt_.run((*launched)->attach()));
    auto w = desk_->window(libmpv(*launched).host_window());
    // The preview is 729 by 410, about 38 percent of 1920 by 1080, and centred in the monitor
    // rectangle, not the work area: (1920 - 729) / 2 is 595 in whole pixels and (1080 - 410) / 2
    // is 335.
    EXPECT_EQ(w.rect, (win::RECT{595, 335, 595 + 729, 335 + 410}));
    EXPECT_TRUE(w.visible);
    rt_.run((*launched)->quit());
}

}  // namespace
