/*
 * Checks how a player window is moved behind the desktop icons. attach_to_desktop validates the
 * screen index, sends Progman a message, picks a WorkerW window as the parent, strips the player's
 * frame, reparents it and fits it to the screen. The in-memory shell offers the layouts this must
 * cope with: the WorkerW as a sibling behind the icon holder, as a child of Progman, or not
 * present. Monitors and shell windows must be set up before the attach call, since it looks them
 * up while it runs.
 */
#include "core/system/workerw.hpp"

#include <gtest/gtest.h>

#include "platform/win/window_memory.hpp"

using namespace wallpaper_core::system;

namespace {

class WorkerWTest : public ::testing::Test {
protected:
    void monitors(std::initializer_list<win::RECT> rects) {
        int i = 0;
        for (auto r : rects) {
            ++i;
            desk->add_monitor({"DISPLAY" + std::to_string(i), r, r, r.left == 0, 32, false});
        }
    }
    // Starts with a full frame and a rectangle of its own, 640 by 360, so that a strip or a move
    // shows.
    win::HWND player() {
        return desk->add_window({.class_name = "mpv",
                                 .rect = {100, 100, 740, 460},
                                 .style = win::WS_OVERLAPPEDWINDOW | win::WS_VISIBLE});
    }
    std::vector<win::HWND> top() { return desk->top_level_windows(); }

    std::shared_ptr<win::MemoryWindowSystem> desk = std::make_shared<win::MemoryWindowSystem>();
    win::ScopedWindowSystem use{desk};
};

}  // namespace

TEST_F(WorkerWTest, SiblingLayoutPutsTheWindowInTheWorkerWBehindTheIcons) {
    monitors({{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}});
    desk->build_shell(win::ShellLayout::Sibling);
    win::HWND w = player();
    ASSERT_TRUE(workerw::attach_to_desktop(w, 1));

    // Z order after the shell's answer: ..., WorkerW (icons), WorkerW (behind), Progman.
    auto list = top();
    // The parent of the icon layer is the window that holds the icons; the one right after it in Z
    // order is directly behind them.
    auto icons_host = desk->window(desk->icon_layer()).parent;
    auto it = std::find(list.begin(), list.end(), icons_host);
    ASSERT_NE(it, list.end());
    win::HWND behind = *(it + 1);
    EXPECT_EQ(desk->window(behind).class_name, "WorkerW");
    EXPECT_EQ(win::GetParent(w), behind);
    win::RECT r;
    ASSERT_TRUE(win::GetWindowRect(w, &r));
    EXPECT_EQ(r, (win::RECT{1920, 0, 3840, 1080}));
    EXPECT_TRUE(win::IsWindowVisible(w));
    auto style = static_cast<win::DWORD>(win::GetWindowLongPtrW(w, win::GWL_STYLE));
    EXPECT_EQ(style & (win::WS_CAPTION | win::WS_SYSMENU | win::WS_THICKFRAME | win::WS_MINIMIZEBOX | win::WS_MAXIMIZEBOX), 0u);
    EXPECT_NE(win::GetWindowLongPtrW(w, win::GWL_EXSTYLE) & win::WS_EX_TOOLWINDOW, 0);

    // One message per attach is enough, and its 1000 ms timeout bounds the wait for a shell that
    // does not answer.
    auto sent = desk->sent_messages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].hwnd, desk->progman());
    EXPECT_EQ(sent[0].msg, 0x052Cu);
    EXPECT_EQ(sent[0].wparam, 0xDu);
    EXPECT_EQ(sent[0].lparam, 1);
    EXPECT_EQ(sent[0].timeout_ms, 1000u);
}

// Here the WorkerW is not a top-level window, so a walk over the top level alone would not find
// it.
TEST_F(WorkerWTest, ChildLayoutTakesProgmansWorkerW) {
    monitors({{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}});
    win::HWND progman = desk->build_shell(win::ShellLayout::Child);
    win::HWND w = player();
    ASSERT_TRUE(workerw::attach_to_desktop(w, 0));
    win::HWND parent = win::GetParent(w);
    EXPECT_EQ(desk->window(parent).class_name, "WorkerW");
    EXPECT_EQ(win::GetParent(parent), progman);
    win::RECT r;
    ASSERT_TRUE(win::GetWindowRect(w, &r));
    EXPECT_EQ(r, (win::RECT{0, 0, 1920, 1080}));
}

// A child's position counts from its parent's client origin: screen -1920 minus the WorkerW's
// -1920 gives 0, while GetWindowRect still reports screen coordinates.
TEST_F(WorkerWTest, MonitorLeftOfThePrimaryMapsIntoTheWorkerWsClientArea) {
    monitors({{-1920, 0, 0, 1080}, {0, 0, 1920, 1080}});
    desk->build_shell(win::ShellLayout::Sibling);
    win::HWND w = player();
    ASSERT_TRUE(workerw::attach_to_desktop(w, 0));
    // The WorkerW starts at -1920, so the window lies at its client origin.
    EXPECT_EQ(desk->window(w).rect, (win::RECT{0, 0, 1920, 1080}));
    win::RECT r;
    ASSERT_TRUE(win::GetWindowRect(w, &r));
    EXPECT_EQ(r, (win::RECT{-1920, 0, 0, 1080}));
}

// Two monitors allow 0 and 1. Index 2 is refused before the message is sent and before the window
// is touched.
TEST_F(WorkerWTest, BadScreenIndexFailsWithoutMessage) {
    monitors({{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}});
    desk->build_shell(win::ShellLayout::Sibling);
    win::HWND w = player();
    EXPECT_FALSE(workerw::attach_to_desktop(w, 2));
    EXPECT_TRUE(desk->sent_messages().empty());
    EXPECT_EQ(win::GetParent(w), nullptr);
    EXPECT_EQ(desk->window(w).rect, (win::RECT{100, 100, 740, 460}));
}

// "WorkerWX" lies above "workerw" but is one character too long, so the whole name must match, not
// just its start.
TEST_F(WorkerWTest, WithoutIconLayerTheFirstBareWorkerWIsTakenIgnoringCase) {
    monitors({{0, 0, 1920, 1080}});
    win::HWND lower = desk->add_window({.class_name = "workerw", .rect = {0, 0, 1920, 1080}});
    desk->add_window({.class_name = "WorkerWX", .rect = {0, 0, 1920, 1080}});  // not seven characters
    win::HWND w = player();
    ASSERT_TRUE(workerw::attach_to_desktop(w, 0));
    EXPECT_EQ(win::GetParent(w), lower);
}

// `bare` is added after the holder and so lies above it. The search behind the icons finds
// nothing, and the fallback takes a WorkerW without a SHELLDLL_DefView child.
TEST_F(WorkerWTest, SecondPassSkipsTheIconHolder) {
    monitors({{0, 0, 1920, 1080}});
    // Top first: a bare WorkerW, then a WorkerW holding the icons with nothing after it; no Progman.
    win::HWND holder = desk->add_window({.class_name = "WorkerW", .rect = {0, 0, 1920, 1080}});
    desk->add_window({.class_name = "SHELLDLL_DefView", .rect = {0, 0, 1920, 1080}, .parent = holder});
    win::HWND bare = desk->add_window({.class_name = "WorkerW", .rect = {0, 0, 1920, 1080}});
    win::HWND w = player();
    ASSERT_TRUE(workerw::attach_to_desktop(w, 0));
    EXPECT_EQ(win::GetParent(w), bare);
}

TEST_F(WorkerWTest, IconHolderTakesTheNextWorkerWIgnoringCase) {
    monitors({{0, 0, 1920, 1080}});
    // The true flag puts it at the bottom, below the holder added next, where the search behind
    // the icons looks.
    win::HWND lower = desk->add_window({.class_name = "workerw", .rect = {0, 0, 1920, 1080}}, true);
    win::HWND holder = desk->add_window({.class_name = "WorkerW", .rect = {0, 0, 1920, 1080}});
    desk->add_window({.class_name = "SHELLDLL_DefView", .rect = {0, 0, 1920, 1080}, .parent = holder});
    win::HWND w = player();
    ASSERT_TRUE(workerw::attach_to_desktop(w, 0));
    EXPECT_EQ(win::GetParent(w), lower);
}

TEST_F(WorkerWTest, NoWorkerWFails) {
    monitors({{0, 0, 1920, 1080}});
    desk->build_shell(win::ShellLayout::None);
    win::HWND w = player();
    EXPECT_FALSE(workerw::attach_to_desktop(w, 0));
    EXPECT_EQ(desk->set_parent_calls(), 0);
}

TEST_F(WorkerWTest, SetParentIsRetriedAfterFailures) {
    monitors({{0, 0, 1920, 1080}});
    desk->build_shell(win::ShellLayout::Sibling);
    desk->fail_set_parent(3);
    win::HWND w = player();
    ASSERT_TRUE(workerw::attach_to_desktop(w, 0));
    EXPECT_EQ(desk->set_parent_calls(), 4);
}

TEST_F(WorkerWTest, FiftyFailuresGiveUpStrippedAndParked) {
    monitors({{0, 0, 1920, 1080}});
    desk->build_shell(win::ShellLayout::Sibling);
    desk->fail_set_parent(-1);
    win::HWND w = player();
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(workerw::attach_to_desktop(w, 0));
    // 50 attempts have 49 pauses between them; at 100 ms each that is the 4900 ms lower bound.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
    EXPECT_EQ(desk->set_parent_calls(), 50);
    EXPECT_EQ(win::GetParent(w), nullptr);
    EXPECT_EQ(desk->window(w).rect.left, -10000);
    // 740 - 100 = 640: parking moves the window out of sight but keeps its size.
    EXPECT_EQ(desk->window(w).rect.right - desk->window(w).rect.left, 640);  // SWP_NOSIZE
    EXPECT_EQ(desk->window(w).style & win::WS_CAPTION, 0u);
    EXPECT_NE(desk->window(w).ex_style & win::WS_EX_TOOLWINDOW, 0u);
    EXPECT_EQ(top().back(), w) << "parked at the bottom of the Z order";
}
