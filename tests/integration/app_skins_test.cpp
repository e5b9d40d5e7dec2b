// Skins in the running program: activation from a page, in-place edits of the active skin, a
// manifest edit that moves the main window, and the fall-backs when the entry file or the skin
// folder goes.
#include <gtest/gtest.h>

#include "tests/support/app_process.hpp"
#include "tests/support/desktop_fixture.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/xvfb.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tw_test::slurp;
using tw_test::wait_until;
using tw_test::write_text;

std::string manifest(const std::string& id, const std::string& entry) {
    return R"({"id":")" + id + R"(","name":")" + id + R"(","version":"1.0.0","type":"app","entry":")" + entry +
           R"(","compat":4})";
}

// A page that ends the splash, counts the watcher's events across reloads and, when `then` is
// given, activates that skin.
std::string page(const std::string& colour, const std::string& then = "") {
    return R"(<!doctype html><html><head><meta charset="utf-8"><link rel="stylesheet" href="style.css">
<style>html,body{margin:0;height:100%;background:)" + colour + R"(}#marks{height:120px}</style></head>
<body><div id="marks"></div><script>
(async function () {
  const tw = window.__TW__;
  const seen = () => (localStorage.sc > 0 && localStorage.rp > 0);
  if (seen()) document.getElementById('marks').style.background = '#c03030';
  await tw.listen('skins-changed', () => { localStorage.sc = (+localStorage.sc || 0) + 1; });
  await tw.listen('refresh-page', () => { localStorage.rp = (+localStorage.rp || 0) + 1; });
  await tw.invoke('hide_loading');
  )" + (then.empty() ? "" : "await tw.invoke('set_active_skin', {id: '" + then + "'});") + R"(
})();
</script></body></html>)";
}

// The main window (1024x680) opens centred above the first monitor's taskbar, at (448, 180):
// its middle, low and near its top.
constexpr int kMidX = 448 + 512, kLowY = 180 + 500, kTopY = 180 + 50;

TEST(AppSkins, ActivatedSkinIsTheMainPageAndFollowsItsFiles) {
    tw_test::TempHome home;
    tw_test::DesktopFixture desk;
    tw_test::TempDir shots{"tw-app-skins"};
    const auto data = tw_test::program_data_dir(home);
    const auto skins = data / "skins";
    const auto log = data / "logs/log.txt";
    write_text(data / "configs/appearance.json", R"({"theme":"zinc","mode":"dark","skin":"starter"})");
    write_text(skins / "starter/skin.json", manifest("starter", "index.html"));
    write_text(skins / "starter/index.html", page("#203040", "target"));
    write_text(skins / "starter/style.css", "");
    write_text(skins / "target/skin.json", manifest("target", "index.html"));
    write_text(skins / "target/index.html", page("#101010"));
    write_text(skins / "target/style.css", "html,body{background:#2a6f4a !important}");

    tw_test::ChildProcess app({tw_test::program().string()});
    auto colour_at = [&](std::uint32_t want, int y = kLowY) {
        return [want, y](const tw_test::Screenshot& s) { return s.at(kMidX, y) == want; };
    };

    // The starter page activates "target": the main window moves to it.
    auto shot = desk.capture_until(shots.path() / "target.png", colour_at(0x2a6f4a), 60000);
    ASSERT_TRUE(shot && shot.at(kMidX, kLowY) == 0x2a6f4a) << slurp(log);
    tw_test::keep_screenshot(shots.path() / "target.png", "app-skins-target.png");
    EXPECT_NE(slurp(data / "configs/appearance.json").find(R"("skin": "target")"), std::string::npos);
    ASSERT_TRUE(wait_until([&] { return slurp(log).find("main window navigated: skin=target") != std::string::npos; }, 10s));
    EXPECT_NE(slurp(log).find("skin changed: starter -> target"), std::string::npos);

    // An edit of its stylesheet: both events reach the page and it reloads in place.
    write_text(skins / "target/style.css", "html,body{background:#6a2a8f !important}");
    shot = desk.capture_until(shots.path() / "edited.png", [](const tw_test::Screenshot& s) {
        return s.at(kMidX, kLowY) == 0x6a2a8f && s.at(kMidX, kTopY) == 0xc03030;
    }, 30000);
    EXPECT_EQ(shot.at(kMidX, kLowY), 0x6a2a8fu) << "the new stylesheet after the reload";
    EXPECT_EQ(shot.at(kMidX, kTopY), 0xc03030u) << "skins-changed and refresh-page counted by the page";
    tw_test::keep_screenshot(shots.path() / "edited.png", "app-skins-edited.png");
    EXPECT_NE(slurp(log).find("skin watch: skin target changed, refresh page"), std::string::npos);

    // A manifest edit with a new entry page: the window is brought to the new address.
    write_text(skins / "target/v2.html", page("#8f6a2a"));
    write_text(skins / "target/style.css", "");
    write_text(skins / "target/skin.json", manifest("target", "v2.html"));
    shot = desk.capture_until(shots.path() / "v2.png", colour_at(0x8f6a2a), 30000);
    EXPECT_EQ(shot.at(kMidX, kLowY), 0x8f6a2au);
    EXPECT_NE(slurp(log).find("skin watch: skin target manifest changed, reapply"), std::string::npos);

    // Its entry file gone: the built-in page at once, not a "not found" page; written back: the
    // skin again, with no edit of skin.json.
    const std::string v2 = slurp(skins / "target/v2.html");
    fs::remove(skins / "target/v2.html");
    shot = desk.capture_until(shots.path() / "no-entry.png", colour_at(0x272727), 30000);
    EXPECT_EQ(shot.at(kMidX, kLowY), 0x272727u) << slurp(log);
    tw_test::keep_screenshot(shots.path() / "no-entry.png", "app-skins-no-entry.png");
    EXPECT_NE(slurp(log).find("皮肤 target 入口 v2.html 缺失，回退默认皮肤"), std::string::npos);
    write_text(skins / "target/v2.html", v2);
    shot = desk.capture_until(shots.path() / "entry-back.png", colour_at(0x8f6a2a), 30000);
    EXPECT_EQ(shot.at(kMidX, kLowY), 0x8f6a2au) << slurp(log);

    // The active folder deleted: the built-in page (its navigation pane, #272727 in the dark palette).
    fs::remove_all(skins / "target");
    shot = desk.capture_until(shots.path() / "builtin.png", colour_at(0x272727), 30000);
    EXPECT_EQ(shot.at(kMidX, kLowY), 0x272727u) << slurp(log);
    tw_test::keep_screenshot(shots.path() / "builtin.png", "app-skins-builtin.png");
    EXPECT_NE(slurp(log).find("皮肤 target 清单无效，回退默认皮肤"), std::string::npos);

    std::string icon;
    ASSERT_TRUE(wait_until([&] { return !(icon = tw_test::tray_icon_window()).empty(); }, 30s));
    tw_test::choose_tray_item(icon, 4);
    EXPECT_EQ(app.wait(30000), 0);
}

}  // namespace
