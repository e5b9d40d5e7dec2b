// The folder commands in the real program on a private two-monitor desktop (Xvfb, the desktop
// host, real mpv and Chromium), called from the main page: folders are made, laid out, refused,
// deleted and moved on disk, the screen that played inside a deleted folder goes back to the
// desktop while the other keeps playing, a moved clip plays on from its new place, and every
// change of what plays is announced.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "app/startup/app_main.hpp"
#include "app/commands/command_table.hpp"
#include "app/schemes/media_scheme.hpp"
#include "app/schemes/schemes.hpp"
#include "app/startup/setup.hpp"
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

// Screens are told apart by exact pixel equality with this colour: equal means the bare desktop
// shows, anything else counts as a playing clip. A clip whose sampled pixel had this very colour
// would be taken for a stopped screen.
constexpr std::uint32_t kWallpaperBlue = 0x0063B1;
// A point of screen 0 beside the main window, which opens in its middle.
constexpr int kScreen0X = 200;

// The commands run through the real main page, so invoke, ok and announced all dereference main.
// It stays empty until the test body has found the window; calling any of them earlier is
// undefined behaviour.
class LibraryFoldersApp : public ::testing::Test {
protected:
    tw_test::TempHome home;
    tw_test::DesktopFixture desk;
    tw_test::TempDir media{"tw-folders-media"};
    tw_test::TempDir shots{"tw-folders-shots"};
    fs::path lib = media / "Lib";
    std::optional<webview::Window> main;

    // The command's answer as {"ok": value} or {"err": text}.
    json::value invoke(const std::string& command, const json::object& args) {
        // The arguments are spliced in as a JSON literal, but the command name goes between single
        // quotes unescaped, so it must hold no quote. Both promise branches give a string, so a
        // refused command arrives as {"err": ...}; an answer that is no string is turned into an
        // err as well.
        const Json r = tw_test::evaluate(*main,
                                         "__TW__.invoke('" + command + "', " + json::serialize(args) +
                                             ").then(v => JSON.stringify({ok: v}), e => JSON.stringify({err: String(e)}))",
                                         90s);
        if (!r.is_string()) return json::object{{"err", "no answer: " + json::serialize(r)}};
        return json::parse(r.as_string());
    }
    json::value ok(const std::string& command, const json::object& args) {
        // A refusal marks the test failed but does not stop it, and the caller gets a null value.
        // Callers that go on with .at(...) then throw on that null.
        auto r = invoke(command, args);
        EXPECT_TRUE(r.as_object().contains("ok")) << command << ": " << r;
        return r.as_object().contains("ok") ? r.at("ok") : json::value();
    }
    // Reads a counter kept in the page itself, which exists only after the test has installed its
    // listener.
    std::int64_t announced() { return tw_test::evaluate(*main, "window.__announced").to_number<std::int64_t>(); }
    json::object show_args(const fs::path& file, std::uint32_t screen) {
        return {{"wallpaper", json::object{{"filePath", file.string()},
                                           {"meta", json::object{{"title", "clip"}, {"type", 3}}},
                                           {"runningInfo", json::object{{"screenIndexes", json::array{screen}},
                                                                        {"isPaused", false}}}}}};
    }
};

TEST_F(LibraryFoldersApp, FoldersChangeOnDiskAndStoppedScreensAreAnnounced) {
    // The names are chosen so that the path of Lib/A is a plain text prefix of Lib/AB. Matching by
    // prefix without the separator would stop both screens when only Lib/A is deleted.
    const fs::path clip_a = lib / "A" / "clip.mp4", clip_ab = lib / "AB" / "clip.mp4";
    ASSERT_TRUE(mpv_test::make_test_video(clip_a, 30));
    // copy_file does not create missing parent folders.
    fs::create_directories(clip_ab.parent_path());
    fs::copy_file(clip_a, clip_ab);
    const fs::path data = wallpaper_core::data_root();
    ASSERT_TRUE(wallpaper_core::create_data_dirs(data));
    tw_test::write_text(data / "configs/wallpaper.json", "{\"directories\": [\"" + lib.string() +
                                                             "\"], \"keepWallpaper\": false, \"defaultVideoPlayer\": 1}");

    // Declared before the harness, so it records from the start and, being destroyed in reverse
    // order, outlives it.
    tw_test::LogCapture logs;
    tw_test::WebviewHarness harness;
    webview::Builder builder;
    builder.register_uri_scheme("media", tw::media_scheme_handler({[d = data] { return d; }, {}}));
    tw::register_program(builder, data, /*headless=*/false);
    auto app = harness.start(builder, tw::build_context());
    // Three waits in order: the program's state, then the window, then the page's __TW__ object,
    // which every later command needs.
    ASSERT_TRUE(tw_test::eventually([&] { return app.try_state<tw::AppState>() != nullptr; }));
    ASSERT_TRUE(tw_test::eventually([&] { return (main = app.window("main")).has_value(); }));
    ASSERT_TRUE(tw_test::eventually([&] { return tw_test::evaluate(*main, "typeof __TW__ === 'object'") == Json(true); }));
    // The listener's registration is awaited before the script returns, so no change caused by a
    // later command goes uncounted.
    ASSERT_EQ(tw_test::evaluate(*main, R"((async () => {
      window.__announced = 0;
      await __TW__.listen('playing-status-changed', () => { window.__announced += 1; });
      return true;
    })())"),
              Json(true));

    // A folder, and the layout of the library's root.
    EXPECT_EQ(ok("create_folder", {{"parent", lib.string()}, {"name", "  New  "}}), json::value((lib / "New").string()));
    // The blanks around the name are trimmed: "  New  " becomes Lib/New both in the answer and on
    // disk.
    EXPECT_TRUE(fs::is_directory(lib / "New"));
    // A reserved device name stays reserved with an extension, and the rule holds on this Linux
    // desktop too.
    EXPECT_EQ(invoke("create_folder", {{"parent", lib.string()}, {"name", "con.txt"}}),
              (json::object{{"err", "文件夹名称为 Windows 保留名"}}));
    // Positions are accepted in two forms, an object with c and r or a two-element array. Both are
    // stored as objects, so [0, 0] becomes {"c":0,"r":0}, and "a" is written before "b" although
    // it was sent second.
    EXPECT_EQ(ok("save_folder_layout",
                 {{"dir", lib.string()},
                  {"layout", json::object{{"b", json::object{{"c", 1}, {"r", 2}}}, {"a", json::array{0, 0}}}}}),
              json::value(true));
    EXPECT_EQ(tw_test::slurp(lib / ".metadata" / "layout.json"), R"({"a":{"c":0,"r":0},"b":{"c":1,"r":2}})");
    EXPECT_EQ(json::serialize(ok("get_folder_layout", {{"dir", lib.string()}})),
              R"({"a":{"c":0,"r":0},"b":{"c":1,"r":2}})");

    // Lib/A plays on screen 0, Lib/AB on screen 1.
    ASSERT_EQ(ok("show_wallpaper", show_args(clip_a, 0)), json::value(true));
    ASSERT_EQ(ok("show_wallpaper", show_args(clip_ab, 1)), json::value(true));
    // With a first screen 1920 wide, x 2880 lies 960 pixels into screen 1, its middle.
    auto both = [](const tw_test::Screenshot& s) {
        return s.at(kScreen0X, 540) != kWallpaperBlue && s.at(2880, 540) != kWallpaperBlue;
    };
    auto shot = desk.capture_until(shots / "both.png", both, 150000);
    tw_test::keep_screenshot(shots / "both.png", "app-folders-both.png");
    ASSERT_TRUE(both(shot)) << "both screens play";
    // Both starts must be counted before the baseline is read below; a late announcement would
    // otherwise pass for the one the deletion causes.
    ASSERT_TRUE(tw_test::eventually([&] { return announced() >= 2; }));

    // A refusal stops nothing.
    EXPECT_EQ(invoke("delete_folder", {{"dir", lib.string()}}), (json::object{{"err", "库根目录不能在这里删除"}}));
    // The target lies inside the source and does not exist; the missing target is what gets
    // reported.
    EXPECT_EQ(invoke("move_folder", {{"source", (lib / "A").string()}, {"targetDir", (lib / "A").string() + "/x"}}),
              (json::object{{"err", "目标文件夹不存在: " + (lib / "A").string() + "/x"}}));
    EXPECT_EQ(ok("get_playing_status", {}).at("wallpapers").as_array().size(), 2u);

    auto before = announced();

    // Deleting Lib/A stops screen 0 only.
    EXPECT_EQ(ok("delete_folder", {{"dir", (lib / "A").string()}}), json::value(true));
    EXPECT_FALSE(fs::exists(lib / "A"));
    ASSERT_TRUE(tw_test::eventually([&] { return announced() > before; }));
    auto one = [](const tw_test::Screenshot& s) {
        return s.at(kScreen0X, 540) == kWallpaperBlue && s.at(2880, 540) != kWallpaperBlue;
    };
    shot = desk.capture_until(shots / "deleted.png", one, 60000);
    tw_test::keep_screenshot(shots / "deleted.png", "app-folders-deleted.png");
    EXPECT_TRUE(one(shot)) << "screen 0 is back to the desktop, screen 1 still plays";
    auto status = ok("get_playing_status", {});
    // Fatal on purpose, since the next line reads element 0.
    ASSERT_EQ(status.at("wallpapers").as_array().size(), 1u) << status;
    EXPECT_EQ(status.at("wallpapers").at(0).at("filePath"), json::value(clip_ab.string()));

    // Moving Lib/AB into Lib/New answers the new path; screen 1 plays the clip from there.
    // What went wrong on the way, for a failed check.
    auto troubles = [&] {
        std::string out;
        for (const auto& r : logs.records())
            if (r.level <= base::log::Level::Warn) out += fmt::format("\n[{}] {}", r.target, r.message);
        return out;
    };
    // The size is tested first, so an empty list gives false instead of a throw from at(0).
    auto plays = [&](const fs::path& file) {
        auto now = ok("get_playing_status", {}).at("wallpapers").as_array();
        return now.size() == 1 && now.at(0).at("filePath") == json::value(file.string());
    };
    before = announced();
    EXPECT_EQ(ok("move_folder", {{"source", (lib / "AB").string()}, {"targetDir", (lib / "New").string()}}),
              json::value((lib / "New" / "AB").string()));
    EXPECT_TRUE(fs::exists(lib / "New" / "AB" / "clip.mp4"));
    ASSERT_TRUE(tw_test::eventually([&] { return announced() > before; }));
    // Asked once without a retry: by the time a change is announced, the status must already name
    // the new path.
    EXPECT_TRUE(plays(lib / "New" / "AB" / "clip.mp4")) << troubles();
    // Only direct subfolders are listed: Lib/A is gone, AB now sits inside New, and Lib/.metadata,
    // which holds the layout, is left out.
    EXPECT_EQ(ok("list_folders", {{"dir", lib.string()}}), (json::array{(lib / "New").string()}));

    // One file moves back up with its side-car, and screen 1 plays on from its new place.
    tw_test::write_text(lib / "New" / "AB" / ".metadata" / "clip.mp4.meta.json", "{}");
    before = announced();
    EXPECT_EQ(ok("move_wallpaper", {{"filePath", (lib / "New" / "AB" / "clip.mp4").string()}, {"targetDir", lib.string()}}),
              json::value((lib / "clip.mp4").string()));
    EXPECT_TRUE(fs::exists(lib / ".metadata" / "clip.mp4.meta.json"));
    ASSERT_TRUE(tw_test::eventually([&] { return announced() > before; }));
    EXPECT_TRUE(plays(lib / "clip.mp4")) << ok("get_playing_status", {}) << troubles();
    // The same picture as after the deletion is expected: screen 0 must still be bare, so the
    // moves may not start anything there.
    shot = desk.capture_until(shots / "moved.png", one, 60000);
    tw_test::keep_screenshot(shots / "moved.png", "app-folders-moved.png");
    EXPECT_TRUE(one(shot)) << "screen 1 plays the moved clip";

    // The task holds its own copy of the handle. The wait that follows lets the program end before
    // the fixture's desktop and folders are torn down.
    app.run_on_main_thread([a = app] { tw::quit_app(a); });
    ASSERT_TRUE(tw_test::eventually([&] { return !harness.running(); }, 30s));
}

}  // namespace
