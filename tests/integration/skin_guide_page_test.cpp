// A skin made from the author's guide alone (tests/data/skins/guide-skin, with the guide's own
// example functions copied from the text the program answers), run by the program's own set-up
// in real Chromium on a private two-monitor desktop: it imports a file and finds it, saves a day
// of the calendar and sees it play, words a failed play in German, and its console reaches the log.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "app/schemes/media_scheme.hpp"
#include "app/startup/app_main.hpp"
#include "app/startup/runtime.hpp"
#include "app/startup/state.hpp"
#include "core/async/block_on.hpp"
#include "core/config/data_dir.hpp"
#include "tests/support/app_process.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/skin_guide.hpp"
#include "tests/support/test_clip.hpp"
#include "tests/support/webview_harness.hpp"

namespace {

namespace fs = std::filesystem;
namespace tw = tirvane_wallpaper_lib;
using namespace std::chrono_literals;
using webview::Json;

// Gives the text as a JSON string with its quotes and escapes. The same form is valid inside the
// config file and as a string literal in the scripts given to run(), so paths go through here
// before being spliced in.
std::string quoted(const std::string& text) { return boost::json::serialize(boost::json::value(text)); }

// Members are destroyed in reverse order: the window, state and app handles go before the harness,
// and the temporary directories, desktop and home go last.
class GuideSkin : public ::testing::Test {
protected:
    tw_test::TempHome home;
    tw_test::DesktopFixture desk;
    tw_test::TempDir media{"tw-guide-media"};
    tw_test::TempDir library{"tw-guide-lib"};
    tw_test::TempDir bin{"tw-guide-bin"};
    tw_test::TempDir shots{"tw-guide-shots"};
    tw_test::WebviewHarness harness;
    webview::AppHandle app;
    std::shared_ptr<tw::AppState> state;
    // Empty until the test has found the window. run() dereferences it unchecked, so it may be
    // called only after that.
    std::optional<webview::Window> main;
    std::string old_path;

    void SetUp() override {
        // The file picker: zenity first on PATH answers the path written to "answer".
        tw_test::write_text(bin / "zenity", "#!/bin/sh\ncat '" + (bin / "answer").string() + "'\n");
        fs::permissions(bin / "zenity", fs::perms::owner_all);
        // Copied into a string before setenv, which may invalidate the pointer; a null pointer
        // must not reach std::string either.
        const char* p = std::getenv("PATH");
        old_path = p ? p : "";
        ::setenv("PATH", (bin.path().string() + ":" + old_path).c_str(), 1);
    }
    void TearDown() override {
        // Playback is stopped, and waited for, while the program still runs, so this comes before
        // harness.stop(). The state is null when the test failed before the program was up.
        if (state) wallpaper_core::async::block_on(tw::app_runtime().io, state->api->stop_screens(std::nullopt));
        harness.stop();
        ::setenv("PATH", old_path.c_str(), 1);
    }

    // Runs `body` (an async function body; `c` is WallpaperClient.api) in the skin page and
    // answers its returned value, parsed.
    boost::json::value run(const std::string& body, std::chrono::milliseconds limit = 120s) {
        // The wrapper lets a body use await and return. The value travels as JSON text, with
        // undefined turned into null because JSON has no undefined.
        auto r = tw_test::evaluate(*main, "(async () => { const c = WallpaperClient.api; " + body + " })()"
                                          ".then(v => JSON.stringify(v === undefined ? null : v))", limit);
        // Anything but text means the script gave no result. It is wrapped as {"evaluate": ...} so
        // that a failed check prints what came back.
        if (!r.is_string()) return boost::json::value(boost::json::object{{"evaluate", r}});
        return boost::json::parse(r.as_string());
    }
    // A JSON string comes back without quotes, anything else serialized, so a null reads as "null"
    // instead of throwing.
    std::string text_of(const boost::json::value& v) { return v.is_string() ? std::string(v.as_string()) : boost::json::serialize(v); }
};

// The steps build on each other in one page: the imported path is looked up, then saved as today's
// wallpaper, and the language set at the start decides the later wording.
TEST_F(GuideSkin, ImportsSavesADayWordsAFailureInGermanAndLogsItsConsole) {
    const fs::path clip = media / "sea.webm", whole = media / "whole.mp4", broken = media / "broken.mp4";
    ASSERT_TRUE(tw_test::make_test_clip(clip, {.seconds = 20, .encoder = {"--ovc=libvpx", "--of=webm"}}));
    // Serves only as the source of the broken clip; it is never imported itself.
    ASSERT_TRUE(tw_test::make_test_clip(whole, {.seconds = 4}));
    // Cut off before its index: no player can decode it.
    const std::string bytes = tw_test::slurp(whole);
    tw_test::write_text(broken, bytes.substr(0, bytes.size() / 2));

    const fs::path data = wallpaper_core::data_root();
    ASSERT_TRUE(wallpaper_core::create_data_dirs(data));
    // The only library directory is apart from the directory the clip is picked from, so a file
    // found there later was put there by the import.
    tw_test::write_text(data / "configs/wallpaper.json", "{\"directories\": [" + quoted(library.path().string()) +
                                                             "], \"keepWallpaper\": false, \"defaultVideoPlayer\": 1}");
    // German is set before the start; the failure text and the skin description below depend on
    // it.
    tw_test::write_text(data / "configs/general.json", R"({"currentLan": "de"})");
    tw_test::write_text(data / "configs/appearance.json", R"({"skin": "guide-skin", "mode": "dark", "theme": "zinc"})");
    const fs::path skin = data / "skins/guide-skin";
    fs::create_directories(skin);
    // Takes a flat directory: copy_file fails on a subdirectory, so the test skin's files must all
    // lie at its top level.
    for (const auto& e : fs::directory_iterator(fs::path(TW_SOURCE_DIR) / "tests/data/skins/guide-skin"))
        fs::copy_file(e.path(), skin / e.path().filename());
    const std::string import_example = tw_test::guide_block("js", "async function importFromDisk");
    const std::string calendar_example = tw_test::guide_block("js", "async function playToday");
    ASSERT_FALSE(import_example.empty()) << "the guide shows an import";
    ASSERT_FALSE(calendar_example.empty()) << "the guide shows a calendar day";
    // The page runs the guide's text itself, so a change to either example in the guide is tested
    // here without a second copy to update.
    tw_test::write_text(skin / "examples.js", import_example + "\n" + calendar_example);
    tw_test::write_text(bin / "answer", clip.string());

    tw_test::LogCapture log;
    harness.console_log_origins = tw::page_console_origins();
    webview::Builder builder;
    // The handler holds its own copy of the path: it stays registered until TearDown stops the
    // harness, when this function's locals are already gone.
    builder.register_uri_scheme("media", tw::media_scheme_handler({[d = data] { return d; }, {}}));
    tw::register_program(builder, data, /*headless=*/false);
    app = harness.start(builder, tw::build_context());
    // The assignment inside the condition is intended: each try stores the pointer, and TearDown
    // later uses it to stop playback.
    ASSERT_TRUE(tw_test::eventually([&] { return (state = app.try_state<tw::AppState>()) != nullptr; }));
    ASSERT_TRUE(tw_test::eventually([&] { return (main = app.window("main")).has_value(); }));
    ASSERT_TRUE(tw_test::eventually([&] {
        // The body is tested first because it can still be null during loading. Until the flag is
        // set the expression gives null or false, and neither equals true.
        return tw_test::evaluate(*main, "location.href === 'http://skin.localhost/guide-skin/index.html' && "
                                        "document.body && document.body.dataset.ready === 'true'") == Json(true);
    }, 90s)) << "the skin page is up";

    // Import: the answer names the new file, and the library lists it.
    auto imported = run("return guideSkin.importFromDisk();");
    // Checked first because at() throws on a missing key, as it would for run()'s {"evaluate":
    // ...} answer.
    ASSERT_TRUE(imported.is_object() && imported.as_object().contains("error")) << imported;
    ASSERT_TRUE(imported.at("error").is_null()) << imported;
    const std::string path = text_of(imported.at("data").at("filePath"));
    EXPECT_EQ(fs::path(path).parent_path(), library.path()) << path;
    EXPECT_EQ(fs::path(path).extension(), ".webm");
    EXPECT_TRUE(fs::exists(path));
    auto found = run("return guideSkin.findInLibrary(" + quoted(path) + ");");
    ASSERT_TRUE(found.is_object()) << "the library lists the new file: " << found;
    EXPECT_EQ(found.at("meta").at("id"), imported.at("data").at("meta").at("id"));
    // The title is the picked file's name without its extension: sea.webm gives "sea".
    EXPECT_EQ(found.at("meta").at("title"), "sea");

    // The calendar: today plays it all day, on every screen.
    auto saved = run("const w = await guideSkin.findInLibrary(" + quoted(path) + "); return guideSkin.playToday(w);");
    ASSERT_TRUE(saved.at("error").is_null()) << saved;
    auto now = run("return (await c.getCalendarNow()).data;");
    EXPECT_EQ(now.at("filePath"), Json(path)) << now;
    // Shows that the saved day chose the wallpaper, not just that the right file is due.
    EXPECT_EQ(now.at("source").at("kind"), "day") << now;
    boost::json::value playing;
    EXPECT_TRUE(tw_test::eventually([&] {
        playing = run("return ((await c.getPlayingStatus()).data.wallpapers || []).map(w => w.filePath);");
        // One entry per monitor, so the whole array must match: with a single screen playing it
        // has one path and the wait goes on.
        return playing == boost::json::value(boost::json::array{Json(path), Json(path)});
    }, 60s)) << "the saved day plays on both screens: " << playing;
    // A day written as the guide does not show it is refused, with the field.
    auto junk = run("return c.validateCalendar({enabled: true, days: [{date: '2026-01-02', filePath: " + quoted(path) +
                    "}]});");
    EXPECT_NE(text_of(junk.at("error")).find("days[0]: unknown field `filePath`"), std::string::npos) << junk;

    // A failed play: the event's code, and its text in the person's language (German here).
    tw_test::write_text(bin / "answer", broken.string());
    // Each early return hands its error to the check below. Importing the broken clip and asking
    // to show it both succeed; the failure arrives later, as an event the skin collects.
    auto bad = run("const made = await guideSkin.importFromDisk(); if (made.error) return made;"
                   "const w = made.data; w.setting.videoPlayer = WallpaperClient.types.VideoPlayer.System_Player;"
                   "const s = await c.setWallpaperSetting(w.setting, w); if (s.error) return s;"
                   "return guideSkin.showOnScreen(w, 1);");
    ASSERT_TRUE(bad.at("error").is_null()) << bad;
    boost::json::value failures;
    ASSERT_TRUE(tw_test::eventually([&] {
        failures = run("return guideSkin.failures;");
        return failures.is_array() && !failures.as_array().empty();
    }, 90s)) << "the skin hears the failed play";
    const auto& failure = failures.as_array()[0];
    const std::string error = text_of(failure.at("error")), worded = text_of(failure.at("text"));
    EXPECT_EQ(failure.at("screen"), 1) << failures;
    // Stops here on another code, since the texts compared below belong to this one.
    ASSERT_EQ(failure.at("errorCode"), "media-error") << failures;
    // Keeps the part before the first placeholder, so a text with its values filled in can still
    // be matched by its start.
    auto german = run("return TW_TEXTS.de.be_media_failed.split('{')[0];");
    auto english = run("return TW_TEXTS.en.be_media_failed.split('{')[0];");
    EXPECT_TRUE(worded.starts_with(text_of(german))) << worded << " for " << error;
    // Were both languages to share this text, the match above would not prove that German was
    // used.
    EXPECT_NE(text_of(german), text_of(english));
    EXPECT_EQ(worded.find("媒体"), std::string::npos) << worded;
    EXPECT_NE(run("return document.getElementById('status').textContent;"), Json(error)) << "shown in German";

    // Its console and the reason of its failed request reach the log, with the page's address.
    auto fetched = run("return guideSkin.failOnPurpose();");
    EXPECT_EQ(fetched, "Failed to fetch");
    const std::string page = "http://skin.localhost/guide-skin/index.html: ";
    // Reads the captured records afresh on each call. `start` must open the message, `also` may
    // stand anywhere in it, and an empty `also` matches everything.
    auto logged = [&](std::string_view start, std::string_view also) {
        for (const auto& r : log.records())
            if (r.target == "page_console" && r.message.starts_with(start) && r.message.find(also) != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(tw_test::eventually([&] {
        // Ends after the script's name and colon, so the position in probe.js may change freely.
        return logged(page + "console.error: guide-skin fails on purpose 42 (http://skin.localhost/guide-skin/probe.js:",
                      "");
    }, 20s)) << testing::PrintToString(log.messages());
    // The page only learns "Failed to fetch"; the host name has to come from the browser's own
    // report.
    EXPECT_TRUE(tw_test::eventually([&] { return logged(page + "browser error: ", "no-such-host.invalid"); }, 20s))
        << testing::PrintToString(log.messages());

    // Long lines are cut, and a flood is cut short and counted once the next window opens.
    run("guideSkin.floodConsole(); return true;");
    // Counts records, not occurrences: a message holding the text twice adds one.
    auto count = [&](std::string_view part) {
        int n = 0;
        for (const auto& r : log.records())
            if (r.target == "page_console" && r.message.find(part) != std::string::npos) ++n;
        return n;
    };
    EXPECT_TRUE(tw_test::eventually([&] {
        if (count("console lines left out (more than 50 in 10 s)") > 0) return true;
        // The count is written only when another line arrives after the window has passed, so each
        // try logs one more line to bring it out.
        run("console.log('guide-skin later'); return true;");
        return false;
    }, 30s)) << "the lines left out are counted";
    EXPECT_GT(count("guide-skin burst "), 0);
    EXPECT_LT(count("guide-skin burst "), 60) << "at most 50 lines in 10 seconds";
    bool cut = false;
    for (const auto& r : log.records())
        if (r.target == "page_console" && r.message.find("guide-skin long x") != std::string::npos)
            cut = r.message.size() <= page.size() + 2000 + 16 && r.message.ends_with("xxx… (cut)");
    EXPECT_TRUE(cut) << "a line is cut after 2000 bytes";

    // The language and the skin list.
    auto unknown = run("return c.setConfig('General', {currentLan: 'xx'});");
    // Compared in full, so adding or reordering a language means changing this list too.
    EXPECT_EQ(text_of(unknown.at("error")),
              "unknown language code \"xx\": one of zh, en, ru, es, ja, de, fr, pt-BR, zh-Hant");
    auto skins = run("return (await c.listSkins()).data.filter(s => s.id === 'fluent').map(s => s.description);");
    ASSERT_EQ(skins.as_array().size(), 1u) << skins;
    // German words, which also shows that the refused code "xx" left the configured language in
    // place.
    EXPECT_NE(text_of(skins.as_array()[0]).find("Mica-Optik"), std::string::npos) << skins;

    // The condition accepts any picture: this one is kept for people to look at, and nothing is
    // checked on it.
    desk.capture_until(shots / "guide-skin.png", [](const tw_test::Screenshot&) { return true; }, 5000);
    tw_test::keep_screenshot(shots / "guide-skin.png", "skin-guide-page.png");
}

}  // namespace
