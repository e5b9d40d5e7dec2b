// Configuration, dialog, shell and window commands through the dispatcher on the in-process
// engine, with the core on doubles and the desktop programs replaced by recording scripts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include <boost/json.hpp>

#include "app/commands/command_groups.hpp"
#include "app/commands/command_table.hpp"
#include "app/startup/event_hub.hpp"
#include "app/startup/state.hpp"
#include "core/config/config.hpp"
#include "base/log.hpp"
#include "platform/webview/test_engine.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/webview_harness.hpp"
#include "tests/unit/api_fakes.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace tw = tirvane_wallpaper_lib;
using webview::Json;

// A program on PATH that appends its arguments, one per line, to `log` and exits with `status`.
void recording_program(const fs::path& dir, const std::string& name, const fs::path& log, int status = 0,
                       const std::string& output = "") {
    // Writes a small sh script that the commands find through PATH and start as a real child
    // process. Each run ends its entry with a line of three dashes, so a call with one argument
    // leaves two lines. The log path and the output stand between single quotes in the script and
    // must not contain one. The log comes into being at the first run, so a missing log means that
    // the program was not started.
    fs::create_directories(dir);
    const fs::path p = dir / name;
    // The stream is a temporary that closes at the end of this statement, so the whole script is
    // written before it is made executable and run.
    std::ofstream(p) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << log.string() << "'; done\n"
                     << "echo --- >> '" << log.string() << "'\n"
                     << (output.empty() ? "" : "printf '%s\\n' '" + output + "'\n") << "exit " << status << "\n";
    ::chmod(p.c_str(), 0755);
}

// A string answer as text, anything else as its JSON.
std::string text(const Json& v) { return v.is_string() ? std::string(v.as_string()) : json::serialize(v); }

// A file that does not exist gives an empty list rather than an error. Tests that poll for a
// program's log rely on this while the program has not written anything yet.
std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Each test gets its own home, data folder, configuration and engine with one main window. A test
// sends a command with call(), as a page would through the bridge, then looks at the answer, at
// the events drained by event_names(), at the state and at what the recording scripts wrote.
class Commands : public ::testing::Test {
protected:
    void SetUp() override {
        // This folder goes to the front of PATH, so a script placed in it hides an installed
        // program of the same name. The system folders stay behind it because the scripts need
        // tools such as sleep.
        bin = home.root() / "bin";
        const char* old = std::getenv("PATH");
        // Copied before setenv runs, because the pointer from getenv may not be valid once the
        // variable changes. An unset PATH is remembered as the empty string.
        old_path = old ? old : "";
        ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
        fs::create_directories(bin);
        state = std::make_shared<tw::AppState>();
        state->data_root = data.path();
        state->api = core.api;
        state->config_mutex = std::make_shared<std::mutex>();
        state->config = std::make_shared<wallpaper_core::Config>(wallpaper_core::load_config(data.path()));
        state->events = std::make_shared<tw::EventHub>();
        // Subscribed before any command can run, so an event published by a command finds the
        // receiver already there.
        events = state->events->subscribe();
        // The handler has to be on the builder before the harness starts the app from it.
        tw::commands::install_invoke_handler(builder);
        webview::Context c;
        c.identifier = "test.commands";
        // The web-* windows are listed although the commands refuse them. The framework then lets
        // their calls through, and the refusal seen in the tests comes from the command table.
        c.capabilities.push_back(webview::Capability{"local",
                                                     {"main", "splashscreen", "hub-detail-*", "web-*"},
                                                     {"skin"},
                                                     {},
                                                     {},
                                                     webview::core_default_permissions()});
        c.assets["/index.html"] = {"<h1>main</h1>", ""};
        app = harness.start(builder, c, webview::EngineKind::Test);
        // The state is handed over before the first window exists, so a command called from a page
        // can find it.
        app.manage(state);
        engine = app.test_engine();
        // A fatal failure here makes gtest skip the test body, so no test runs without its main
        // window; TearDown still restores PATH.
        ASSERT_TRUE(app.build_window(webview::WindowBuilder("main", "index.html")));
    }

    // PATH belongs to the whole process, so without this the next test would inherit a folder that
    // is gone.
    void TearDown() override { ::setenv("PATH", old_path.c_str(), 1); }

    // Sends the command from the window `label` with the origin of the skin pages and blocks until
    // it is answered. After 30 seconds it gives a refused answer with the text "time-out", so a
    // command that hangs shows up as a failed check and not as a stuck run.
    webview::TestEngine::BridgeAnswer call(const std::string& command, Json args, const std::string& label = "main") {
        auto f = engine->invoke(label, "http://skin.localhost", command, std::move(args));
        if (f.wait_for(std::chrono::seconds(30)) == std::future_status::timeout) return {false, "time-out"};
        return f.get();
    }
    // Takes what has been published so far without waiting, so a second call returns just the
    // newer events. An event without payload gives its bare name, one with payload the name, a
    // space and the JSON, as in `navigate {"path":"/"}`.
    std::vector<std::string> event_names() {
        std::vector<std::string> out;
        // Anything other than an event ends the loop, an empty queue included.
        for (auto r = events->try_recv(); r.kind == tw::HubReceived::Kind::Event; r = events->try_recv())
            out.push_back(r.event.name + (r.event.payload.is_null() ? "" : " " + json::serialize(r.event.payload)));
        return out;
    }

    // The order of the members matters: core is built from the path of data, and destruction runs
    // backwards, so the app and the harness go before the state, the core and the folders they
    // work on.
    tw_test::TempHome home;
    std::string old_path;
    tw_test::TempDir data{"tw-commands"};
    api_test::Core core{data.path()};
    fs::path bin;
    std::shared_ptr<tw::AppState> state;
    std::unique_ptr<tw::HubReceiver> events;
    webview::Builder builder;
    tw_test::WebviewHarness harness;
    webview::AppHandle app;
    // Null until SetUp has started the app; the tests use it but do not delete it.
    webview::TestEngine* engine = nullptr;
};

TEST_F(Commands, GetConfigGivesEachSectionAndRefusesOtherKeys) {
    auto general = call("get_config", {{"key", "General"}});
    ASSERT_TRUE(general.ok) << json::serialize(general.value);
    std::vector<std::string> keys;
    // boost::json objects keep the order of insertion, so the comparison below fixes the order of
    // the fields as well as their names.
    for (const auto& kv : general.value.as_object()) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"autoStart", "hideWindow", "autoStartHeadless", "currentLan", "dismissedNotices"}));
    auto lower = call("get_config", {{"key", "general"}});
    EXPECT_FALSE(lower.ok);
    EXPECT_EQ(text(lower.value), "unknown config key: general");
}

TEST_F(Commands, AppearanceChangesPublishAndReloadOnlyForANewSkin) {
    tw_test::LogCapture log;
    // "fluent" is the skin already in force. New values for theme and mode are announced to the
    // pages, but with the skin unchanged there is no reload.
    auto same = call("set_config", {{"key", "Appearance"}, {"value", {{"theme", "zinc"}, {"mode", "light"}, {"skin", "fluent"}}}});
    ASSERT_TRUE(same.ok) << text(same.value);
    EXPECT_EQ(event_names(), (std::vector<std::string>{"appearance-changed"}));
    EXPECT_FALSE(log.contains("skin changed"));
    // Counted before the skin changes, so that the wait further down asks for exactly one more
    // load.
    const auto loads_before = engine->page("main").load_statuses.size();

    // Only an installed, usable skin is taken.
    fs::create_directories(data.path() / "skins/my-skin");
    std::ofstream(data.path() / "skins/my-skin/skin.json") << R"({"id":"my-skin","name":"Mine"})";
    std::ofstream(data.path() / "skins/my-skin/index.html") << "<p>mine</p>";
    // The value is taken as the whole section and not merged into the stored one. The first call
    // stored the mode "light"; this one leaves the mode out, and it does not stay "light".
    auto changed = call("set_config", {{"key", "Appearance"}, {"value", {{"skin", "my-skin"}}}});
    ASSERT_TRUE(changed.ok) << text(changed.value);
    EXPECT_EQ(event_names(), (std::vector<std::string>{"appearance-changed"}));
    EXPECT_TRUE(log.contains("skin changed: fluent -> my-skin"));
    // The page may finish loading after the command has answered, so the load is waited for and
    // not checked at once.
    EXPECT_TRUE(engine->wait_for("main", [&](const auto& p) { return p.load_statuses.size() == loads_before + 1; }));
    std::lock_guard lock(*state->config_mutex);
    EXPECT_EQ(state->config->appearance.skin, "my-skin");
    EXPECT_EQ(state->config->appearance.mode, "system");  // a missing field takes its default
}

TEST_F(Commands, WallpaperChangePushesSettingsSavesTheSnapshotAndRefreshesPages) {
    auto r = call("set_config", {{"key", "Wallpaper"}, {"value", {{"coveredBehavior", 2}, {"defaultVideoPlayer", 1}}}});
    ASSERT_TRUE(r.ok) << text(r.value);
    // The event, the settings and the snapshot are all checked without waiting, so the command has
    // to finish these three effects before it answers.
    EXPECT_EQ(event_names(), (std::vector<std::string>{R"(refresh-page {"reason":"wallpaper-config"})"}));
    auto settings = core.api->settings();
    EXPECT_EQ(static_cast<int>(settings.covered_behavior), 2);
    EXPECT_EQ(static_cast<int>(settings.default_video_player), 1);
    EXPECT_TRUE(fs::exists(data.path() / "snapshot.json"));
}

TEST_F(Commands, RefusedValuesChangeNothingAndRunNoSideEffect) {
    // Taken before the calls, to be compared with the section afterwards; a value that was partly
    // applied would show as a difference.
    const auto before = wallpaper_core::get_config_section(*state->config, "Wallpaper");
    struct Case {
        Json args;
        // Compared with the whole text of the answer when it is not empty. Empty means that the
        // refusal counts and its wording is left open, as for the reader's message about a wrong
        // type.
        std::string error_start;
    } cases[] = {
        {{{"key", "Wallpaper"}, {"value", {{"keepWallpaper", "yes"}}}}, ""},
        {{{"key", "general"}, {"value", json::object{}}}, "unknown config key: general"},
        {{{"key", "Wallpaper"}}, "invalid args `value` for command `set_config`: command set_config missing required key value"},
    };
    // The cases fail at different points: a field of the wrong type inside a known section, a
    // section name in the wrong case, and a missing argument, which is refused while the arguments
    // are decoded.
    for (auto& c : cases) {
        auto r = call("set_config", c.args);
        EXPECT_FALSE(r.ok) << json::serialize(c.args);
        if (!c.error_start.empty()) {
            EXPECT_EQ(text(r.value), c.error_start);
        }
    }
    EXPECT_TRUE(event_names().empty());
    EXPECT_FALSE(fs::exists(data.path() / "snapshot.json"));
    EXPECT_EQ(wallpaper_core::get_config_section(*state->config, "Wallpaper"), before);
}

TEST_F(Commands, GeneralWritesTheAutostartEntryAndAFailedSaveIsTheAnswer) {
    const fs::path entry = home.config_home() / "autostart" / "TirvaneWallpaper.desktop";
    ASSERT_TRUE(call("set_config", {{"key", "General"}, {"value", {{"autoStart", true}}}}).ok);
    // The running program is the test binary itself, so its path is the one expected in the
    // autostart entry.
    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    // The closing quote followed directly by the line end shows that no option was added. With
    // headless start the same line goes on after the quote with a space and --headless.
    EXPECT_NE(tw_test::read_file(entry).find("X-TirvaneWallpaper-Registry-Value=\"" + exe + "\"\n"), std::string::npos);
    ASSERT_TRUE(call("set_config", {{"key", "General"}, {"value", {{"autoStart", true}, {"autoStartHeadless", true}}}}).ok);
    EXPECT_NE(tw_test::read_file(entry).find("=\"" + exe + "\" --headless\n"), std::string::npos);
    // autoStart is left out here and falls back to off. The entry goes away even though
    // autoStartHeadless is on, so that flag alone does not start anything.
    ASSERT_TRUE(call("set_config", {{"key", "General"}, {"value", {{"autoStartHeadless", true}}}}).ok);
    EXPECT_FALSE(fs::exists(entry));

    // A configs folder that cannot be written: the section is replaced in memory, the answer is the error.
    const fs::path configs = data.path() / "configs";
    // A regular file in place of the folder makes the save fail for every user, root included,
    // which taking away write permission would not.
    fs::remove_all(configs);
    tw_test::write_file(configs, "a file where the folder goes");
    auto r = call("set_config", {{"key", "General"}, {"value", {{"hideWindow", true}}}});
    EXPECT_FALSE(r.ok);
    EXPECT_NE(text(r.value).find("save config failed"), std::string::npos) << text(r.value);
    std::lock_guard lock(*state->config_mutex);
    EXPECT_TRUE(state->config->general.hide_window);
}

TEST_F(Commands, AnUnknownLanguageCodeIsRefusedAndKnownOnesAreStored) {
    struct Case {
        const char* sent;
        const char* stored;  // null: refused
    };
    // A region is not simply cut off: en-GB becomes "en", but de-DE is refused. pt_pt shows that
    // an underscore and lower case are taken, and that it is stored as "pt-BR".
    const Case cases[] = {{"de", "de"}, {"pt_pt", "pt-BR"}, {"zh-TW", "zh-Hant"}, {"en-GB", "en"},
                          {"xx", nullptr}, {"de-DE", nullptr}, {"", nullptr}};
    for (const auto& c : cases) {
        {
            // Set again in each round, so a refused code can be told from one left by the round
            // before. The block gives the mutex back before the call, because the command changes
            // the same configuration and could otherwise wait for this thread.
            std::lock_guard lock(*state->config_mutex);
            state->config->general.current_lan = "ja";
        }
        auto r = call("set_config", {{"key", "General"}, {"value", {{"currentLan", c.sent}}}});
        std::lock_guard lock(*state->config_mutex);
        if (c.stored) {
            EXPECT_TRUE(r.ok) << c.sent << ": " << text(r.value);
            EXPECT_EQ(state->config->general.current_lan, c.stored) << c.sent;
        } else {
            EXPECT_FALSE(r.ok) << c.sent;
            EXPECT_EQ(text(r.value), std::string("unknown language code \"") + c.sent +
                                         "\": one of zh, en, ru, es, ja, de, fr, pt-BR, zh-Hant");
            EXPECT_EQ(state->config->general.current_lan, "ja") << c.sent << ": nothing stored";
        }
    }
}

TEST(CommandHelpers, MediaFilterExtensions) {
    using tw::commands::media_filter_extensions;
    using Names = std::vector<std::string>;
    // Each pair is the input and the expected list. Leading dots and a leading "*." go, letters
    // become lower case beyond ASCII too, and entries with nothing left are dropped: ".MP4",
    // "webm", "..Gif", "" and "." give mp4, webm and gif. Order and duplicates are kept.
    const std::vector<std::pair<Names, Names>> accepted = {
        {{".MP4", "webm", "..Gif", "", "."}, {"mp4", "webm", "gif"}},
        {{"", ".", ".."}, {}},
        {{"ÄVI", "mp4", "mp4"}, {"ävi", "mp4", "mp4"}},
        // The three spellings a page may use for one extension, and "*" for every file.
        {{"mp4", "*.mp4", ".mp4", "*.MKV", "*", "*.*", "tar.gz"}, {"mp4", "mp4", "mp4", "mkv", "tar.gz"}},
    };
    for (const auto& [in, want] : accepted) {
        auto got = media_filter_extensions(in);
        ASSERT_TRUE(got) << testing::PrintToString(in) << ": " << got.error().message();
        EXPECT_EQ(*got, want) << testing::PrintToString(in);
    }
    // A wildcard inside the extension, a doubled star, a media type, a group, a space and a
    // character class are refused. The usable "webm" in front shows that one bad entry fails the
    // whole list and is not skipped.
    for (const std::string bad : {"*.m?4", "**.mp4", "video/*", "*.{mp4,webm}", "mp 4", "[mM]p4"}) {
        auto got = media_filter_extensions({"webm", bad});
        ASSERT_FALSE(got) << bad;
        EXPECT_EQ(got.error().message(),
                  "unusable file filter \"" + bad + "\": give an extension such as \"mp4\", \".mp4\" or \"*.mp4\"");
    }
}

TEST(CommandHelpers, ShellRoutes) {
    using tw::commands::shell_route;
    // No path, an empty one and one made of blanks all lead to the start page.
    EXPECT_EQ(shell_route(std::nullopt), "/");
    EXPECT_EQ(shell_route(""), "/");
    EXPECT_EQ(shell_route("   "), "/");
    // U+3000 is the ideographic space, so trimming covers more than ASCII blanks. Blanks inside
    // the route, as in "library/a b", stay.
    EXPECT_EQ(shell_route("  settings\u3000"), "settings");
    EXPECT_EQ(shell_route("\tlibrary/a b\n"), "library/a b");
}

TEST_F(Commands, FileDialogHandsTheFilterToThePickerAndACancelIsNull) {
    const fs::path log = home.root() / "zenity.log";
    recording_program(bin, "zenity", log, 0, "/videos/a clip.mp4");
    auto r = call("show_file_dialog", {{"title", "Pick"}, {"filters", {".MP4", "webm", "..Gif", "", "."}}});
    ASSERT_TRUE(r.ok) << text(r.value);
    // The script ends its output with a newline, which must not be part of the path, while the
    // space inside the name must survive.
    EXPECT_EQ(text(r.value), "/videos/a clip.mp4");
    auto args = lines_of(log);
    EXPECT_NE(std::find(args.begin(), args.end(), "--title=Pick"), args.end());
    // The log has one line per argument, so a match of the whole line shows that the filter
    // arrived as a single argument in spite of its spaces.
    EXPECT_NE(std::find(args.begin(), args.end(), "--file-filter=Media | *.mp4 *.webm *.gif"), args.end()) << testing::PrintToString(args);

    // Removed so that the arguments read below can only come from the second picker.
    fs::remove(log);
    // Exit status 1 without output is how the picker reports a cancel. The command treats it as a
    // successful call with a null answer, not as an error.
    recording_program(bin, "zenity", log, 1);
    auto cancel = call("show_folder_dialog", json::object{});
    ASSERT_TRUE(cancel.ok) << text(cancel.value);
    EXPECT_TRUE(cancel.value.is_null());
    args = lines_of(log);
    // No title was sent, so this is the command's own default.
    EXPECT_NE(std::find(args.begin(), args.end(), "--title=Select Folder"), args.end());
}

TEST_F(Commands, FileDialogTakesStarPatternsAndRefusesOneItCannotUse) {
    const fs::path log = home.root() / "zenity.log";
    recording_program(bin, "zenity", log, 0, "/videos/a.mp4");
    auto r = call("show_file_dialog", {{"filters", {"*.mp4", ".webm", "MKV"}}});
    ASSERT_TRUE(r.ok) << text(r.value);
    auto args = lines_of(log);
    EXPECT_NE(std::find(args.begin(), args.end(), "--file-filter=Media | *.mp4 *.webm *.mkv"), args.end())
        << testing::PrintToString(args);

    // The first picker left this log behind; unless it is removed, its presence would say nothing
    // about the refused call.
    fs::remove(log);
    auto bad = call("show_file_dialog", {{"filters", {"mp4", "*.m?4"}}});
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(text(bad.value).find("unusable file filter \"*.m?4\""), std::string::npos) << text(bad.value);
    EXPECT_FALSE(fs::exists(log)) << "no picker opens for a refused filter";
}

TEST_F(Commands, OnePickerAtATimePerWindow) {
    // A picker that stays open until the test lets it answer (or a minute has passed).
    const fs::path opened = home.root() / "opened", release = home.root() / "release";
    {
        // Each start adds one empty line to `opened`, so the number of lines is the number of
        // pickers. The loop runs at most 600 times with 0.1 seconds each, about a minute.
        std::ofstream(bin / "zenity") << "#!/bin/sh\necho >> '" << opened.string() << "'\n"
                                      << "i=0; while [ ! -e '" << release.string()
                                      << "' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
                                      << "echo /videos/first.mp4\n";
    }
    ::chmod((bin / "zenity").c_str(), 0755);
    // Sent without waiting, since call() would block on a picker that is not meant to answer yet.
    auto first = engine->invoke("main", "http://skin.localhost", "show_file_dialog", json::object{});
    // The refusals below mean something only once the first picker is really running.
    ASSERT_TRUE(tw_test::eventually([&] { return fs::exists(opened); }, std::chrono::seconds(30)));
    // The file and the folder dialog share one limit, so an open file dialog blocks both commands.
    for (const char* cmd : {"show_file_dialog", "show_folder_dialog"}) {
        auto again = call(cmd, json::object{});
        EXPECT_FALSE(again.ok) << cmd;
        EXPECT_EQ(text(again.value), "a file or folder dialog is already open in this window") << cmd;
    }
    EXPECT_EQ(lines_of(opened).size(), 1u) << "the refused calls opened no picker";
    // The file stays in place, so the later folder dialog finds it and answers at once.
    std::ofstream(release) << "";
    auto answer = first.get();  // the picker itself gives up after a minute
    ASSERT_TRUE(answer.ok) << text(answer.value);
    EXPECT_EQ(text(answer.value), "/videos/first.mp4");
    // Once it has answered, the window may open the next one.
    auto next = call("show_folder_dialog", json::object{});
    ASSERT_TRUE(next.ok) << text(next.value);
    EXPECT_EQ(lines_of(opened).size(), 2u);
}

TEST_F(Commands, DialogsNeedTheMainWindow) {
    // The splash has to exist before the main window goes, so that a window allowed to call is
    // left.
    ASSERT_TRUE(app.build_window(webview::WindowBuilder("splashscreen", "index.html")));
    ASSERT_TRUE(app.window("main")->destroy());
    // Destroying a window may take effect later, so the test waits until the app no longer knows
    // it.
    ASSERT_TRUE(tw_test::eventually([&] { return !app.window("main"); }, std::chrono::seconds(5)));
    for (const char* cmd : {"show_file_dialog", "show_folder_dialog"}) {
        auto r = call(cmd, json::object{}, "splashscreen");
        EXPECT_FALSE(r.ok);
        // This text and not "not found" shows that the splash may call the command, which then
        // stops for want of the main window.
        EXPECT_EQ(text(r.value), "no main window");
    }
}

TEST_F(Commands, OpenUrlHandsOnlyWebAddressesToTheLauncherAsOneArgument) {
    const fs::path log = home.root() / "open.log";
    recording_program(bin, "xdg-open", log);
    // The characters &, | and ? have a meaning in a shell and % in a format string, so the address
    // arrives whole only if it is passed on untouched.
    const std::string url = "https://a.example/?x=1&y=%41|z";
    auto opened = call("open_url", {{"url", url}});
    ASSERT_TRUE(opened.ok) << text(opened.value);
    // The launcher may still be running when the command answers. Two lines, the address and the
    // dashes, mean that its single run is complete.
    ASSERT_TRUE(tw_test::eventually([&] { return lines_of(log).size() == 2; }, std::chrono::seconds(10)));
    EXPECT_EQ(lines_of(log), (std::vector<std::string>{url, "---"}));
    // These are other schemes, addresses without a scheme, http without a host, and a word with a
    // leading dash that the launcher could read as an option.
    for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "/relative/x", "a.example/x", "http://", "-x"}) {
        auto r = call("open_url", {{"url", bad}});
        EXPECT_FALSE(r.ok) << bad;
        EXPECT_NE(text(r.value).find("only http and https"), std::string::npos) << bad;
    }
    // Without an address there is nothing to open, and the answer is false and not an error. An
    // address given as defaultUrl is held to the web schemes too, so mailto is refused.
    auto review = call("open_store_review", json::object{});
    ASSERT_TRUE(review.ok);
    EXPECT_EQ(review.value, Json(false));
    EXPECT_FALSE(call("open_store_review", {{"defaultUrl", "mailto:x@y"}}).ok);
    EXPECT_EQ(lines_of(log).size(), 2u);  // nothing else started
}

TEST_F(Commands, LogFolderIsShownInItsParentFolder) {
    const fs::path log = home.root() / "open.log";
    fs::create_directories(data.path() / "logs");
    std::ofstream(data.path() / "logs" / "log.txt") << "a line\n";
    recording_program(bin, "xdg-open", log);
    ASSERT_TRUE(call("open_log_folder", json::object{}).ok);
    ASSERT_TRUE(tw_test::eventually([&] { return lines_of(log).size() == 2; }, std::chrono::seconds(10)));
    EXPECT_EQ(lines_of(log).front(), data.path().string());
}

TEST_F(Commands, CloseWindowClosesHubDetailWindowsElseEndsTheSplash) {
    ASSERT_TRUE(app.build_window(webview::WindowBuilder("hub-detail-3", "index.html")));
    // The bare prefix with nothing behind it counts as a hub detail window as well.
    ASSERT_TRUE(app.build_window(webview::WindowBuilder("hub-detail-", "index.html")));
    ASSERT_TRUE(app.build_window(webview::WindowBuilder("splashscreen", "index.html")));
    for (const char* label : {"hub-detail-3", "hub-detail-"}) {
        ASSERT_TRUE(call("close_window", json::object{}, label).ok) << label;
        EXPECT_TRUE(tw_test::eventually([&] { return !app.window(label); }, std::chrono::seconds(5))) << label;
    }
    // The two calls above closed their own windows and left the splash alone; the caller's label
    // decides which window goes.
    EXPECT_TRUE(app.window("splashscreen"));
    ASSERT_TRUE(call("close_window", json::object{}, "main").ok);
    EXPECT_TRUE(tw_test::eventually([&] { return !app.window("splashscreen"); }, std::chrono::seconds(5)));
}

TEST_F(Commands, ShowShellNavigatesToTheTrimmedRoute) {
    ASSERT_TRUE(call("show_shell", {{"path", "  settings\u3000"}}).ok);
    ASSERT_TRUE(call("show_shell", {{"path", ""}}).ok);
    // The hub keeps the order of the calls, and the empty path has become "/".
    EXPECT_EQ(event_names(), (std::vector<std::string>{R"(navigate {"path":"settings"})", R"(navigate {"path":"/"})"}));
}

TEST_F(Commands, SetWindowStateStoresTheSize) {
    // Width is sent as a whole number and height as a fraction; both must be accepted and stored
    // without rounding.
    ASSERT_TRUE(call("set_window_state", {{"width", 500}, {"height", 300.5}, {"maximized", true}}).ok);
    std::lock_guard lock(state->main_window_mutex);
    EXPECT_EQ(state->main_window.width, 500);
    EXPECT_EQ(state->main_window.height, 300.5);
    EXPECT_TRUE(state->main_window.maximized);
}

TEST_F(Commands, WindowsOtherThanTheInterfaceCannotCall) {
    ASSERT_TRUE(app.build_window(webview::WindowBuilder("web-1", "index.html")));
    auto web = call("get_config", {{"key", "General"}}, "web-1");
    EXPECT_FALSE(web.ok);
    // The refusal reads like the one for a command that does not exist, so the page learns nothing
    // about the command.
    EXPECT_EQ(text(web.value), "Command get_config not found");
    // A hub detail window reads the configuration for the hub page it frames, and no more.
    ASSERT_TRUE(app.build_window(webview::WindowBuilder("hub-detail-1", "index.html")));
    auto hub = call("get_config", {{"key", "General"}}, "hub-detail-1");
    EXPECT_TRUE(hub.ok) << text(hub.value);
    // The hub detail window gets the same section as the main window, not a reduced one.
    EXPECT_EQ(hub.value, call("get_config", {{"key", "General"}}).value);
    auto state_call = call("set_window_state", {{"width", 500}, {"height", 300}, {"maximized", false}}, "hub-detail-1");
    EXPECT_FALSE(state_call.ok);
    EXPECT_EQ(text(state_call.value), "Command set_window_state not found");
}

}  // namespace
