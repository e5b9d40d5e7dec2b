// Finding and placing player windows, on the in-memory window system.
#include "core/mpv/window.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/win/window_memory.hpp"
#include "tests/unit/mpv_test_support.hpp"

using namespace wallpaper_core::mpv;
using namespace std::chrono_literals;

namespace {

// Each test gets a fresh in-memory desktop. desk must stay declared above use, because use is
// initialised from it and members are built in declaration order.
class MpvWindow : public ::testing::Test {
protected:
    std::shared_ptr<win::MemoryWindowSystem> desk = std::make_shared<win::MemoryWindowSystem>();
    win::ScopedWindowSystem use{desk};
};

TEST_F(MpvWindow, FindsThePlayerProcessWindowByClassIgnoringCase) {
    desk->add_monitor({"DISPLAY1", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true});
    // Both decoys go in before the right window. A search that skips the process check, or accepts
    // a class that merely starts with "mpv", would meet one of them first and return the wrong
    // handle.
    desk->add_window({.class_name = "MPV", .pid = 4242});      // another process
    desk->add_window({.class_name = "mpvx", .pid = 777});      // not exactly "mpv"
    win::HWND mine = desk->add_window({.class_name = "MPV", .pid = 777});
    auto found = find_mpv_window(777);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, mine);
}

// The window appears after 3 s and is noticed on the next pass. A hundred passes in about 10 s
// make a pass about 100 ms, so the expected time lies between 3.0 and 3.1 s, with 3.05 as the
// middle.
TEST_F(MpvWindow, WaitsForAWindowThatComesLateAndGivesUpAfterAHundredPasses) {
    std::thread late([&] {
        std::this_thread::sleep_for(3s);
        desk->add_window({.class_name = "mpv", .pid = 778});
    });
    auto t0 = std::chrono::steady_clock::now();
    auto found = find_mpv_window(778);
    // Join before the first ASSERT: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the whole program.
    late.join();
    ASSERT_TRUE(found);
    EXPECT_NEAR(mpv_test::seconds_since(t0), 3.05, 0.4);

    t0 = std::chrono::steady_clock::now();
    auto none = find_mpv_window(779);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "mpv window not found");
    EXPECT_GE(mpv_test::seconds_since(t0), 10.0);
}

struct PreviewCase {
    int cx, cy;
    win::RECT expected;  // left, top, right, bottom
};

class PreviewPlacement : public MpvWindow, public ::testing::WithParamInterface<PreviewCase> {};

TEST_P(PreviewPlacement, ThirtyEightPercentOfThePrimaryScreenCentred) {
    auto c = GetParam();
    // The secondary screen is added first and lies left of the origin, so placing on the first
    // screen added gives a wrong rectangle.
    desk->add_monitor({"DISPLAY2", {-1280, 0, 0, 1024}, {-1280, 0, 0, 1024}, false});
    // The work area is 40 pixels shorter than the screen. Sizing from it would give a height of
    // 395 instead of 410 in the first case, so the expected values hold only for the full screen.
    desk->add_monitor({"DISPLAY1", {0, 0, c.cx, c.cy}, {0, 0, c.cx, c.cy - 40}, true});
    win::HWND w = desk->add_window({.class_name = "TirvaneLibmpvHost", .rect = {0, 0, 10, 10}, .visible = false});
    ASSERT_TRUE(place_player_window(w, 0, false));
    EXPECT_EQ(desk->window(w).rect, c.expected);
    EXPECT_TRUE(desk->window(w).visible);
}

// Sizes and offsets round down. For 1920x1080, 38% is 729.6 by 410.4, so 729 by 410; the left edge
// is (1920 - 729) / 2 = 595.5, so 595, and the top is (1080 - 410) / 2 = 335.
INSTANTIATE_TEST_SUITE_P(Table, PreviewPlacement,
                         ::testing::Values(PreviewCase{1920, 1080, {595, 335, 595 + 729, 335 + 410}},
                                           PreviewCase{2560, 1440, {794, 446, 794 + 972, 446 + 547}}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST_F(MpvWindow, EmbeddingFailureIsWorkerWUnavailable) {
    desk->add_monitor({"DISPLAY1", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true});
    // With no shell there is no WorkerW to embed into, and the call must report that instead of
    // falling back to a plain window.
    desk->build_shell(win::ShellLayout::None);
    win::HWND w = desk->add_window({.class_name = "mpv"});
    auto r = place_player_window(w, 0, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "WorkerW 不可用");
}

TEST_F(MpvWindow, EmbeddingPutsTheWindowIntoTheWorkerWOverItsScreen) {
    desk->add_monitor({"DISPLAY1", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true});
    desk->add_monitor({"DISPLAY2", {1920, 0, 3840, 1080}, {1920, 0, 3840, 1080}, false});
    desk->build_shell(win::ShellLayout::Sibling);
    win::HWND w = desk->add_window({.class_name = "mpv"});
    ASSERT_TRUE(place_player_window(w, 1, true));
    auto placed = desk->window(w);
    // This has to be an ASSERT, since the next line looks the parent up by its handle.
    ASSERT_NE(placed.parent, nullptr);
    EXPECT_EQ(desk->window(placed.parent).class_name, "WorkerW");
}

}  // namespace
