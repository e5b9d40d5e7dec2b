// The tray icon docks into a real XEmbed tray host under Xvfb; clicks and menu choices arrive.
#include <gtest/gtest.h>

#include "app/windows/tray.hpp"
#include "tests/support/app_process.hpp"
#include "tests/support/desktop_fixture.hpp"
#include "tests/support/webview_harness.hpp"
#include "tests/support/xvfb.hpp"

namespace {

// Waits for the command to end, up to a limit, so that its input has been sent before the next
// step. No display is passed: xdotool acts on the one the environment names. Its exit status is
// not looked at.
void xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    tw_test::ChildProcess p(argv);
    p.wait(10000);
}

TEST(WebviewTray, IconWaitsForAHostDocksAndReportsClicksAndMenuChoices) {
    tw_test::Xvfb xvfb{800, 600};
    tw_test::TempDir shots{"tw-tray"};
    webview::Builder builder;
    tw_test::WebviewHarness harness;
    auto app = harness.start(builder, webview::Context{}, webview::EngineKind::Test);
    std::mutex m;
    std::vector<std::string> seen;
    webview::TrayBuilder b;
    b.id = "main-tray";
    b.tooltip = "TestApp";
    // The third value switches an item off; the others leave it at its default. The order matters,
    // since the clicks below find an item by its row.
    b.menu = {{"about", "About"}, {"open", "Open main panel"}, {"off", "Disabled", false}, {"quit", "Exit"}};
    // Kinds other than Click are dropped, so one mouse click adds two entries, one for the press
    // and one for the release, and the counts awaited below hold.
    b.on_icon_event = [&](const webview::TrayIconEvent& e) {
        if (e.kind != webview::TrayIconEvent::Kind::Click) return;
        std::lock_guard lock(m);
        seen.push_back(fmt::format("click {} {}", e.button == webview::TrayIconEvent::Button::Left ? "left" : "right",
                                   e.state == webview::TrayIconEvent::State::Up ? "up" : "down"));
    };
    // The thread is part of the text, so finding "menu open on main" proves both the choice and
    // that the callback ran on the main thread.
    b.on_menu_event = [&](const webview::AppHandle& h, const webview::TrayMenuEvent& e) {
        std::lock_guard lock(m);
        seen.push_back("menu " + e.id + (h.is_main_thread() ? " on main" : ""));
    };
    auto tray = app.build_tray(b);
    ASSERT_TRUE(tray) << tray.error().message();
    EXPECT_FALSE(app.build_tray(b)) << "ids are unique";
    // Gives a wrong docking time to happen before the check that there is none.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE((*tray)->embedded()) << "no host yet: the icon waits";

    // The host starts only after the icon exists, so embedded() turning true shows that the icon
    // noticed a host that came later.
    tw_test::ChildProcess host({(tw_test::build_dir() / "tests/programs/webview_tray_host").string()});
    ASSERT_TRUE(tw_test::eventually([&] { return (*tray)->embedded(); }, std::chrono::seconds(40)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    // Presses and releases the left button on the docked icon: "click left down", then "click left
    // up".
    xdotool({"mousemove", "20", "20", "click", "1"});
    ASSERT_TRUE(tw_test::eventually([&] {
        std::lock_guard lock(m);
        return seen.size() >= 2;
    }));
    // Button 3 is the right one. Waiting for four entries makes sure the whole second pair is in
    // before the menu is used.
    xdotool({"mousemove", "20", "20", "click", "3"});
    ASSERT_TRUE(tw_test::eventually([&] {
        std::lock_guard lock(m);
        return seen.size() >= 4;
    }));
    // Leaves the menu time to open for the screenshot, and puts the next release well clear of the
    // opening click.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto png = (shots / "menu.png").string();
    ASSERT_TRUE(xvfb.screenshot(png));
    tw_test::keep_screenshot(png, "webview-tray-menu.png");
    // The menu opens at the pointer; the disabled item does nothing, the second item is chosen.
    xdotool({"mousemove", "40", std::to_string(20 + 2 * 24 + 12), "click", "1"});
    // The click before this one was at y = 20 + 2 * 24 + 12 = 80, the middle of the third row (68
    // to 92), which is the disabled item.
    xdotool({"mousemove", "20", "20", "click", "3"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // y = 20 + 1 * 24 + 12 = 56 is the middle of the second row (44 to 68), the item "open".
    xdotool({"mousemove", "40", std::to_string(20 + 1 * 24 + 12), "click", "1"});
    // Searches the list instead of reading a fixed index, because the second right click may add
    // entries of its own before the choice.
    ASSERT_TRUE(tw_test::eventually([&] {
        std::lock_guard lock(m);
        return std::find(seen.begin(), seen.end(), "menu open on main") != seen.end();
    }));
    {
        std::lock_guard lock(m);
        // Only the first four entries have a fixed order; what follows them depends on the later
        // clicks.
        EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 4),
                  (std::vector<std::string>{"click left down", "click left up", "click right down", "click right up"}));
        // The choice of "open" has arrived by now and was made after the click on the disabled
        // item, so a choice wrongly made by that click would be counted too.
        EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](auto& s) { return s.starts_with("menu"); }), 1)
            << "the disabled item chose nothing";
    }
    // Lookup and removal both hand back the very tray that was built, and after the removal the id
    // finds nothing.
    EXPECT_EQ(app.tray_by_id("main-tray"), *tray);
    EXPECT_EQ(app.remove_tray_by_id("main-tray"), *tray);
    EXPECT_EQ(app.tray_by_id("main-tray"), nullptr);
}

// Escape (a real key press through XTest) closes the open menu without a choice and gives the
// keyboard and pointer back: a click where an item was then chooses nothing, and the menu opens again.
TEST(WebviewTray, EscapeClosesTheMenuWithoutAChoice) {
    tw_test::Xvfb xvfb{800, 600};
    webview::Builder builder;
    tw_test::WebviewHarness harness;
    auto app = harness.start(builder, webview::Context{}, webview::EngineKind::Test);
    std::mutex m;
    std::vector<std::string> chosen;
    webview::TrayBuilder b;
    b.id = "esc-tray";
    b.tooltip = "TestApp";
    b.menu = {{"about", "About"}, {"open", "Open main panel"}, {"quit", "Exit"}};
    b.on_menu_event = [&](const webview::AppHandle&, const webview::TrayMenuEvent& e) {
        std::lock_guard lock(m);
        chosen.push_back(e.id);
    };
    auto tray = app.build_tray(b);
    ASSERT_TRUE(tray) << tray.error().message();
    tw_test::ChildProcess host({(tw_test::build_dir() / "tests/programs/webview_tray_host").string()});
    ASSERT_TRUE(tw_test::eventually([&] { return (*tray)->embedded(); }, std::chrono::seconds(40)));

    tw_test::RootGrabber root(xvfb.display());
    constexpr std::uint32_t menu_grey = 0xf4f4f4;
    // Right of the labels' text (the menu is at least 120 pixels wide): the menu's own grey.
    const int item_x = 120, last_item_y = 20 + 2 * 24 + 12;
    // Taken before the menu opens, at the middle of the last row (y = 80). Were this pixel already
    // the menu's grey, menu_shown would be true with no menu there.
    const auto under = root.pixel(item_x, last_item_y);
    ASSERT_NE(under, menu_grey);
    auto menu_shown = [&] { return root.pixel(item_x, last_item_y) == menu_grey; };

    xdotool({"mousemove", "20", "20", "click", "3"});
    ASSERT_TRUE(tw_test::eventually(menu_shown, std::chrono::seconds(20))) << "the menu opens at the pointer";
    xdotool({"key", "Escape"});
    ASSERT_TRUE(tw_test::eventually([&] { return !menu_shown(); }, std::chrono::seconds(20))) << "Escape closes it";
    // The pixel is again what lay there before, so the menu left nothing behind on the screen.
    EXPECT_EQ(root.pixel(item_x, last_item_y), under);
    // Clicks where "quit" stood. A menu that still held the pointer would add "quit" to `chosen`
    // and fail the comparison at the end.
    xdotool({"mousemove", std::to_string(item_x), std::to_string(last_item_y), "click", "1"});

    // Open again and choose, so the click above had its chance to arrive first.
    xdotool({"mousemove", "20", "20", "click", "3"});
    ASSERT_TRUE(tw_test::eventually(menu_shown, std::chrono::seconds(20))) << "the grab was given back";
    // A release within 150 ms of the opening counts as the opening click's own, not as a choice.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // y = 56 is the middle of the second row, "open".
    xdotool({"mousemove", std::to_string(item_x), std::to_string(20 + 1 * 24 + 12), "click", "1"});
    ASSERT_TRUE(tw_test::eventually([&] {
        std::lock_guard lock(m);
        return !chosen.empty();
    }));
    std::lock_guard lock(m);
    // Compares the whole list, so a choice made by the earlier click would show up as an extra
    // entry.
    EXPECT_EQ(chosen, std::vector<std::string>{"open"}) << "the click after Escape chose nothing";
}

// The program's menu in Chinese, Japanese, Russian and English, opened from its icon in the
// desktop host's taskbar (at the bottom of the left of two monitors): all of it stands inside
// that monitor's work area, above the taskbar, and every label is drawn. The screenshots
// (webview-tray-menu-LANG.png) show the texts.
TEST(WebviewTray, TheMenuReadsInEveryLanguageAboveTheTaskbar) {
    tw_test::DesktopFixture desk;
    tw_test::TempDir shots{"tw-tray-lang"};
    webview::Builder builder;
    tw_test::WebviewHarness harness;
    auto app = harness.start(builder, webview::Context{}, webview::EngineKind::Test);
    webview::TrayBuilder b;
    b.id = "lang-tray";
    b.tooltip = "TestApp";
    // Only a start: set_menu puts each language's items in its place below.
    b.menu = {{"quit", "Exit"}};
    auto tray = app.build_tray(b);
    ASSERT_TRUE(tray) << tray.error().message();
    ASSERT_TRUE(tw_test::eventually([&] { return (*tray)->embedded(); }, std::chrono::seconds(40)));

    win::RECT work{}, monitor{};
    // Keeps the primary monitor's full area and its work area; the strip between their lower edges
    // is the taskbar.
    for (auto& m : desk.window_system()->monitors())
        if (m.primary) work = m.work, monitor = m.monitor;
    ASSERT_LT(work.bottom, monitor.bottom) << "the host's taskbar takes the bottom of the primary monitor";
    tw_test::WindowBox icon;
    // embedded() says nothing about where the icon is, so this waits until its window has a width
    // and lies below the work area. The clicks are aimed at this box.
    ASSERT_TRUE(tw_test::eventually([&] {
        icon = tw_test::window_on_root(desk.display(), (*tray)->native_handle());
        return icon.width > 0 && icon.y >= work.bottom;
    })) << "the icon sits in the taskbar, at y " << icon.y;

    // The menu's window is recognised by its height, 5 * 24 = 120 pixels, so a change in the
    // number of items or in the row height must be made here too.
    constexpr int items = 5, item_height = 24;
    tw_test::RootGrabber root(desk.display());
    for (std::string lan : {"zh", "ja", "ru", "en"}) {
        SCOPED_TRACE(lan);
        const auto labels = tirvane_wallpaper_lib::tray_labels(lan);
        std::vector<webview::MenuItem> menu;
        // Ids and labels are paired by index, so kTrayItemIds needs at least as many entries as
        // there are labels, in the same order.
        for (std::size_t i = 0; i < labels.size(); ++i)
            menu.push_back({std::string(tirvane_wallpaper_lib::kTrayItemIds[i]), std::string(labels[i])});
        ASSERT_TRUE((*tray)->set_menu(menu));
        xdotool({"mousemove", std::to_string(icon.x + icon.width / 2), std::to_string(icon.y + icon.height / 2), "click", "3"});
        // A fresh box for every language: its id stays 0 until a popup of the right height is
        // found.
        tw_test::WindowBox box;
        ASSERT_TRUE(tw_test::eventually([&] {
            for (auto& w : tw_test::popup_windows(desk.display()))
                if (w.height == items * item_height) box = w;
            return box.id != 0;
        })) << "the menu opens";
        // The window's place is its border's corner; the border (1 px) shows too.
        EXPECT_GE(box.x, work.left);
        EXPECT_GE(box.y, work.top);
        // The box's width leaves out the border, so a menu 200 wide covers 202 pixels, one more on
        // each side.
        EXPECT_LE(box.x + box.width + 2, work.right) << "inside the monitor the pointer is on";
        EXPECT_LE(box.y + box.height + 2, work.bottom) << "every item above the taskbar";

        tw_test::Screenshot shot;
        // The window can be there before it is drawn, so it is grabbed until a pixel at the right
        // end of the first row, y = 1 + 12 = 13, has the menu's grey.
        ASSERT_TRUE(tw_test::eventually([&] {
            shot = root.grab(box.x, box.y, box.width + 2, box.height + 2);
            return shot && shot.at(box.width - 2, 1 + item_height / 2) == 0xf4f4f4;
        })) << "the menu is drawn";
        const auto png = shots / ("menu-" + lan + ".png");
        ASSERT_TRUE(tw_test::save_png(shot, png));
        tw_test::keep_screenshot(png, "webview-tray-menu-" + lan + ".png");
        if (lan == "zh") {  // and where it is, over the taskbar
            ASSERT_TRUE(desk.capture(shots / "desktop.png"));
            tw_test::keep_screenshot(shots / "desktop.png", "webview-tray-menu-desktop.png");
        }
        for (int i = 0; i < items; ++i) {
            // Counts the dark pixels of one row, those whose lowest colour byte is under 0x80; the
            // grey background has 0xf4 there. The 1 in the bounds skips the border: row 0 is y 1
            // to 24, row 4 is y 97 to 120.
            int ink = 0;
            for (int y = 1 + i * item_height; y < 1 + (i + 1) * item_height; ++y)
                for (int x = 1; x < box.width + 1; ++x) ink += (shot.at(x, y) & 0xff) < 0x80;
            EXPECT_GT(ink, 20) << "item " << i << " (" << labels[static_cast<std::size_t>(i)] << ") has its text drawn";
        }
        xdotool({"key", "Escape"});
        // This menu must be gone before the next language, whose search goes by height alone and
        // could otherwise find the old window.
        ASSERT_TRUE(tw_test::eventually([&] {
            for (auto& w : tw_test::popup_windows(desk.display()))
                if (w.id == box.id) return false;
            return true;
        })) << "Escape closes it";
    }
}

}  // namespace
