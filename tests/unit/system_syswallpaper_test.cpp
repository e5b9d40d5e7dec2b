/*
 * Checks how a picture is set on one monitor and put back later. set_wallpaper looks for the
 * monitor id whose rectangle equals the screen's and otherwise takes the id at the screen's index.
 * It notes the old path and position, sets the picture, then the position, and returns the note
 * for restore_wallpaper. An in-memory desktop takes the place of the COM service and can be told
 * to fail single calls; such a failure either leaves a gap in the result or comes back as error
 * text.
 */
#include "core/system/syswallpaper.hpp"

#include <gtest/gtest.h>

#include "platform/win/window_memory.hpp"
#include "tests/support/log_capture.hpp"

using namespace wallpaper_core::system::syswallpaper;
namespace wlog = base::log;

namespace {

class SysWallpaperTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 2; ++i) {
            // For i = 1 this is {1920, 0, 3840, 1080}, the rectangle the matching tests give their
            // ids.
            win::RECT r{1920 * i, 0, 1920 * (i + 1), 1080};
            desk->add_monitor({"DISPLAY" + std::to_string(i + 1), r, r, i == 0, 32, false});
        }
    }
    std::shared_ptr<win::MemoryWindowSystem> desk = std::make_shared<win::MemoryWindowSystem>();
    win::ScopedWindowSystem use{desk};
};

}  // namespace

TEST_F(SysWallpaperTest, EachScreenGetsTheIdWhoseRectangleMatches) {
    // Ids listed in the opposite order of the screens.
    desk->add_wallpaper_monitor({"id-right", {1920, 0, 3840, 1080}, "/old/right.jpg"});
    desk->add_wallpaper_monitor({"id-left", {0, 0, 1920, 1080}, "/old/left.jpg"});
    desk->set_wallpaper_position(win::DWPOS_CENTER);

    tw_test::LogCapture logs;
    // The match lines need the debug level; it goes back to Info before the first assertion, so
    // that a failing one cannot leave it changed for later tests.
    wlog::set_max_level(wlog::Level::Debug);
    auto r = set_wallpaper("/new/a.png", 1, 3);
    wlog::set_max_level(wlog::Level::Info);
    ASSERT_TRUE(r) << r.error().message();
    // The index alone would pick id-left, second in the list. The 0 is the former DWPOS_CENTER,
    // and the 3 passed in is DWPOS_FIT.
    EXPECT_EQ(*r, (ImgRestore{"id-right", "/old/right.jpg", 0}));
    EXPECT_EQ(desk->wallpaper_of("id-right"), "/new/a.png");
    EXPECT_EQ(desk->wallpaper_of("id-left"), "/old/left.jpg");
    EXPECT_EQ(desk->wallpaper_position(), win::DWPOS_FIT);
    EXPECT_TRUE(logs.contains(R"(monitor match: screen 1 bounds (1920, 0, 1920, 1080), ids ["id-right", "id-left"])"));
    EXPECT_TRUE(logs.contains("  id id-right rect (1920, 0, 1920, 1080)"));
    EXPECT_TRUE(logs.contains("set_wallpaper: screen 1 -> monitor id-right, file /new/a.png"));

    auto left = set_wallpaper("/new/b.png", 0, 4);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->monitorId, "id-left");
}

// Neither 800 wide id fits a 1920 wide screen, so index 1 decides and picks "b".
TEST_F(SysWallpaperTest, WithoutRectangleMatchTheIdAtTheScreenIndexIsTaken) {
    desk->add_wallpaper_monitor({"a", {0, 0, 800, 600}, ""});
    desk->add_wallpaper_monitor({"b", {800, 0, 1600, 600}, ""});
    auto r = set_wallpaper("/x.jpg", 1, 2);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->monitorId, "b");
}

TEST_F(SysWallpaperTest, FailingRectangleOnlySkipsThatId) {
    desk->add_wallpaper_monitor({"broken", {1920, 0, 3840, 1080}, "", true});
    desk->add_wallpaper_monitor({"good", {1920, 0, 3840, 1080}, ""});
    auto r = set_wallpaper("/x.jpg", 1, 2);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->monitorId, "good");
}

// Screen 3 exists, but no rectangle matches and index 3 is past the two ids; screen 9 does not
// exist at all.
TEST_F(SysWallpaperTest, MissingMonitorFails) {
    desk->add_monitor({"DISPLAY3", {3840, 0, 5760, 1080}, {3840, 0, 5760, 1080}, false, 32, false});
    desk->add_monitor({"DISPLAY4", {5760, 0, 7680, 1080}, {5760, 0, 7680, 1080}, false, 32, false});
    desk->add_wallpaper_monitor({"a", {0, 0, 1, 1}, ""});
    desk->add_wallpaper_monitor({"b", {1, 0, 2, 1}, ""});
    auto r = set_wallpaper("/x.jpg", 3, 2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "monitor 3 not found");
    auto none = set_wallpaper("/x.jpg", 9, 2);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "monitor 9 not found");
    // The failure must come before any picture is changed on the desktop.
    for (auto& call : desk->wallpaper_calls()) EXPECT_EQ(call.find("SetWallpaper"), std::string::npos);
}

// With nothing to read back, the record falls back to an empty path and the position just passed
// in, 5.
TEST_F(SysWallpaperTest, UnreadablePreviousWallpaperGivesEmptyPathAndTheNewPosition) {
    desk->add_wallpaper_monitor({"a", {0, 0, 1920, 1080}, "/old.jpg"});
    desk->fail_wallpaper("get", win::E_FAIL);
    auto r = set_wallpaper("/x.jpg", 0, 5);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (ImgRestore{"a", "", 5}));
}

TEST_F(SysWallpaperTest, PreviousPositionAboveFiveBecomesFill) {
    desk->add_wallpaper_monitor({"a", {0, 0, 1920, 1080}, "/old.jpg"});
    // Positions run from 0 to 5, so 7 is no valid one and is saved as 4, DWPOS_FILL.
    desk->set_wallpaper_position(static_cast<win::DESKTOP_WALLPAPER_POSITION>(7));
    auto r = set_wallpaper("/x.jpg", 0, 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->position, 4);
    EXPECT_EQ(r->path, "/old.jpg");
}

// The picture is set before the position, and a failure there is reported without taking the
// picture back.
TEST_F(SysWallpaperTest, FailingSetPositionReportsAndKeepsTheNewWallpaper) {
    desk->add_wallpaper_monitor({"a", {0, 0, 1920, 1080}, "/old.jpg"});
    desk->fail_wallpaper("setpos", win::E_INVALIDARG);
    auto r = set_wallpaper("/x.jpg", 0, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "The parameter is incorrect. (0x80070057)");
    EXPECT_EQ(desk->wallpaper_of("a"), "/x.jpg");
}

TEST_F(SysWallpaperTest, ComErrorsBecomeText) {
    desk->fail_wallpaper("create", win::REGDB_E_CLASSNOTREG);
    auto r = set_wallpaper("/x.jpg", 0, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Class not registered (0x80040154)");
    // A code without a known text is shown as bare hex.
    EXPECT_EQ(com_error_text(static_cast<win::HRESULT>(0x80070490)), "0x80070490");
}

// Dropping index 0 moves "b" to the front, so a place in this list need not be the service's own
// index.
TEST_F(SysWallpaperTest, FailingIdIsLeftOutOfTheList) {
    desk->add_wallpaper_monitor({"a", {0, 0, 1, 1}, ""});
    desk->add_wallpaper_monitor({"b", {0, 0, 1, 1}, ""});
    desk->fail_wallpaper("at 0", win::E_FAIL);
    auto com = desktop_wallpaper_com();
    ASSERT_TRUE(com);
    EXPECT_EQ(monitor_device_paths(**com), std::vector<std::string>{"b"});
}

TEST_F(SysWallpaperTest, RestorePutsBackPathAndPosition) {
    desk->add_wallpaper_monitor({"a", {0, 0, 1920, 1080}, "/old.jpg"});
    desk->set_wallpaper_position(win::DWPOS_TILE);
    auto saved = set_wallpaper("/new.jpg", 0, 4);
    ASSERT_TRUE(saved);
    ASSERT_TRUE(restore_wallpaper(*saved));
    EXPECT_EQ(desk->wallpaper_of("a"), "/old.jpg");
    EXPECT_EQ(desk->wallpaper_position(), win::DWPOS_TILE);

}

// A monitor that had no picture of its own gets the desktop's default back, not ours.
TEST_F(SysWallpaperTest, RestoringAnEmptyPathPutsBackTheDesktopDefault) {
    desk->add_wallpaper_monitor({"a", {0, 0, 1920, 1080}, ""});
    auto saved = set_wallpaper("/new.jpg", 0, 4);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->path, "");
    EXPECT_EQ(desk->wallpaper_of("a"), "/new.jpg");
    ASSERT_TRUE(restore_wallpaper(*saved));
    EXPECT_EQ(desk->wallpaper_of("a"), "");
}
