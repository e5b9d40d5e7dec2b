// The tray icon docks into a real XEmbed tray host under Xvfb; clicks and menu choices arrive.
#include <gtest/gtest.h>

#include "tests/support/app_process.hpp"
#include "tests/support/webview_harness.hpp"
#include "tests/support/xvfb.hpp"

namespace {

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
    b.menu = {{"about", "About"}, {"open", "Open main panel"}, {"off", "Disabled", false}, {"quit", "Exit"}};
    b.on_icon_event = [&](const webview::TrayIconEvent& e) {
        if (e.kind != webview::TrayIconEvent::Kind::Click) return;
        std::lock_guard lock(m);
        seen.push_back(fmt::format("click {} {}", e.button == webview::TrayIconEvent::Button::Left ? "left" : "right",
                                   e.state == webview::TrayIconEvent::State::Up ? "up" : "down"));
    };
    b.on_menu_event = [&](const webview::AppHandle& h, const webview::TrayMenuEvent& e) {
        std::lock_guard lock(m);
        seen.push_back("menu " + e.id + (h.is_main_thread() ? " on main" : ""));
    };
    auto tray = app.build_tray(b);
    ASSERT_TRUE(tray) << tray.error().message();
    EXPECT_FALSE(app.build_tray(b)) << "ids are unique";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE((*tray)->embedded()) << "no host yet: the icon waits";

    tw_test::ChildProcess host({(tw_test::build_dir() / "tests/programs/webview_tray_host").string()});
    ASSERT_TRUE(tw_test::eventually([&] { return (*tray)->embedded(); }, std::chrono::seconds(40)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    xdotool({"mousemove", "20", "20", "click", "1"});
    ASSERT_TRUE(tw_test::eventually([&] {
        std::lock_guard lock(m);
        return seen.size() >= 2;
    }));
    xdotool({"mousemove", "20", "20", "click", "3"});
    ASSERT_TRUE(tw_test::eventually([&] {
        std::lock_guard lock(m);
        return seen.size() >= 4;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto png = (shots / "menu.png").string();
    ASSERT_TRUE(xvfb.screenshot(png));
    tw_test::keep_screenshot(png, "webview-tray-menu.png");
    // The menu opens at the pointer; the disabled item does nothing, the second item is chosen.
    xdotool({"mousemove", "40", std::to_string(20 + 2 * 24 + 12), "click", "1"});
    xdotool({"mousemove", "20", "20", "click", "3"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    xdotool({"mousemove", "40", std::to_string(20 + 1 * 24 + 12), "click", "1"});
    ASSERT_TRUE(tw_test::eventually([&] {
        std::lock_guard lock(m);
        return std::find(seen.begin(), seen.end(), "menu open on main") != seen.end();
    }));
    {
        std::lock_guard lock(m);
        EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 4),
                  (std::vector<std::string>{"click left down", "click left up", "click right down", "click right up"}));
        EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](auto& s) { return s.starts_with("menu"); }), 1)
            << "the disabled item chose nothing";
    }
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
    const int item_x = 60, last_item_y = 20 + 2 * 24 + 12;
    const auto under = root.pixel(item_x, last_item_y);
    ASSERT_NE(under, menu_grey);
    auto menu_shown = [&] { return root.pixel(item_x, last_item_y) == menu_grey; };

    xdotool({"mousemove", "20", "20", "click", "3"});
    ASSERT_TRUE(tw_test::eventually(menu_shown, std::chrono::seconds(20))) << "the menu opens at the pointer";
    xdotool({"key", "Escape"});
    ASSERT_TRUE(tw_test::eventually([&] { return !menu_shown(); }, std::chrono::seconds(20))) << "Escape closes it";
    EXPECT_EQ(root.pixel(item_x, last_item_y), under);
    xdotool({"mousemove", std::to_string(item_x), std::to_string(last_item_y), "click", "1"});

    // Open again and choose, so the click above had its chance to arrive first.
    xdotool({"mousemove", "20", "20", "click", "3"});
    ASSERT_TRUE(tw_test::eventually(menu_shown, std::chrono::seconds(20))) << "the grab was given back";
    // A release within 150 ms of the opening counts as the opening click's own, not as a choice.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    xdotool({"mousemove", std::to_string(item_x), std::to_string(20 + 1 * 24 + 12), "click", "1"});
    ASSERT_TRUE(tw_test::eventually([&] {
        std::lock_guard lock(m);
        return !chosen.empty();
    }));
    std::lock_guard lock(m);
    EXPECT_EQ(chosen, std::vector<std::string>{"open"}) << "the click after Escape chose nothing";
}

}  // namespace
