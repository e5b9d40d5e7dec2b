// The main window of the real program, driven as a person would: the program's set-up runs in
// the test with real Chromium, real mpv and the desktop host on a private two-monitor desktop,
// and the test clicks and types in the page (element clicks, changed fields) and then checks
// both the page and the program's own state. The MainWindow suite shares one running program
// (it runs as one process, see tests/CMakeLists.txt); each test has its own deadline and leaves
// the page on the library with nothing playing. Every page error (uncaught exception, console
// error, failed load) of any page fails the test it happens in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <sstream>
#include <tuple>

#include <boost/json.hpp>

#include "app/startup/app_main.hpp"
#include "app/commands/command_table.hpp"
#include "app/schemes/media_scheme.hpp"
#include "app/startup/runtime.hpp"
#include "app/schemes/schemes.hpp"
#include "app/startup/setup.hpp"
#include "app/startup/state.hpp"
#include "core/async/block_on.hpp"
#include "core/config/data_dir.hpp"
#include "tests/support/app_process.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/test_clip.hpp"
#include "tests/support/webview_harness.hpp"

namespace {

namespace fs = std::filesystem;
namespace tw = tirvane_wallpaper_lib;
namespace lib = wallpaper_core::library;
using namespace std::chrono_literals;
using webview::Json;

constexpr std::uint32_t kWallpaperBlue = 0x0063B1;
constexpr int kScreen2X = 2880, kScreen2Y = 540;

template <class T>
T run(wallpaper_core::async::Task<T> task) {
    return wallpaper_core::async::block_on(tw::app_runtime().io, std::move(task));
}

std::string js_text(std::string_view text) { return boost::json::serialize(boost::json::value(text)); }

// One running program on its own desktop and HOME: the generated library, the page errors it
// has seen, a picker that answers what the test wrote.
struct Program {
    tw_test::TempHome home;
    tw_test::DesktopFixture desk;
    tw_test::TempDir media{"tw-ui-media"};
    tw_test::TempDir outside{"tw-ui-outside"};  // files a person imports from elsewhere
    tw_test::TempDir shots{"tw-ui-shots"};
    tw_test::TempDir bin{"tw-ui-bin"};
    fs::path data;
    std::optional<tw_test::WebviewHarness> harness;
    webview::AppHandle app;
    std::shared_ptr<tw::AppState> state;
    std::optional<webview::Window> main;
    bool ready = false;
    std::string old_path;

    std::mutex errors_mutex;
    std::vector<std::string> page_errors;
    // A page whose one failed load of the program's client script is expected (a page opened
    // from disk, where that script is not served).
    std::string from_disk_label;

    Program() {
        // The file and folder pickers: zenity found first on PATH answers the path in "answer"
        // (and records its arguments); an empty answer is a cancelled picker.
        tw_test::write_text(bin / "zenity", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (bin / "args").string() +
                                                "'\n[ -s '" + (bin / "answer").string() + "' ] || exit 1\ncat '" +
                                                (bin / "answer").string() + "'\n");
        fs::permissions(bin / "zenity", fs::perms::owner_all);
        const char* p = std::getenv("PATH");
        old_path = p ? p : "";
        ::setenv("PATH", (bin.path().string() + ":" + old_path).c_str(), 1);
    }
    ~Program() {
        stop();
        ::setenv("PATH", old_path.c_str(), 1);
    }
    void picker_answers(const fs::path& answer) { tw_test::write_text(bin / "answer", answer.string()); }

    // Three videos, two images, a web page and a playlist of two of them.
    void make_library() {
        for (auto [name, source] : {std::pair{"ocean.webm", "testsrc"}, {"forest.webm", "testsrc2"},
                                    {"city.mp4", "smptebars"}}) {
            tw_test::ClipOptions o{.source = source, .seconds = 8};
            if (std::string_view(name).ends_with(".webm")) o.encoder = {"--ovc=libvpx", "--of=webm"};
            ASSERT_TRUE(tw_test::make_test_clip(media / name, o));
        }
        tw_test::ChildProcess a({"convert", "-size", "640x360", "gradient:#ff8800-#2040c0", (media / "dawn.png").string()});
        tw_test::ChildProcess b({"convert", "-size", "640x360", "plasma:fractal", (media / "dusk.jpg").string()});
        ASSERT_EQ(a.wait(60000), 0);
        ASSERT_EQ(b.wait(60000), 0);
        tw_test::write_text(media / "aurora.html", R"(<!doctype html><html><head><style>
          body { margin: 0; height: 100vh; background: linear-gradient(120deg, rgb(20, 160, 120), rgb(90, 20, 160)); }
        </style></head><body></body></html>)");
        tw_test::write_text(media / "mix.playlist", "");
        tw_test::write_text(media / ".metadata/mix.playlist.meta.json",
                            R"({"id": "mix", "title": "Evening mix", "type": 6, "wallpapers": [
                              {"filePath": )" + js_text((media / "ocean.webm").string()) + R"(, "meta": {"type": 3, "title": "ocean"}},
                              {"filePath": )" + js_text((media / "dawn.png").string()) + R"(, "meta": {"type": 1, "title": "dawn"}}]})");
    }

    void write_configs(std::string_view skin) {
        data = wallpaper_core::data_root();
        ASSERT_TRUE(wallpaper_core::create_data_dirs(data));
        tw_test::write_text(data / "configs/wallpaper.json",
                            "{\"directories\": [" + js_text(media.path().string()) +
                                "], \"keepWallpaper\": false, \"defaultVideoPlayer\": 1}");
        tw_test::write_text(data / "configs/appearance.json",
                            "{\"skin\": " + js_text(skin) + ", \"mode\": \"light\", \"theme\": \"zinc\"}");
        tw_test::write_text(data / "configs/general.json", R"({"currentLan": "en"})");
        // The player component where its download puts it: the library grabs video covers with it.
        fs::create_directories(data / "players/mpv");
        fs::create_symlink("/usr/bin/mpv", data / "players/mpv/mpv");
    }

    // Starts the program on the data folder as it is; `ready` once the main page has loaded.
    void launch() {
        ready = false;
        harness.emplace();
        harness->on_page_error = [this](const std::string& label, const std::string& text) {
            std::lock_guard lock(errors_mutex);
            if (!from_disk_label.empty() && label.find(from_disk_label) != std::string::npos &&
                text.find("_sdk/client.js") != std::string::npos)
                return;
            page_errors.push_back(label + ": " + text);
        };
        webview::Builder builder;
        builder.register_uri_scheme("media", tw::media_scheme_handler({[d = data] { return d; }, {}}));
        tw::register_program(builder, data, /*headless=*/false);
        app = harness->start(builder, tw::build_context());
        ASSERT_TRUE(tw_test::eventually([&] { return (state = app.try_state<tw::AppState>()) != nullptr; }));
        ASSERT_TRUE(tw_test::eventually([&] { return (main = app.window("main")).has_value(); }));
        ready = true;
    }

    void stop() {
        if (state) run(state->api->stop_screens(std::nullopt));
        if (harness) harness->stop();
        harness.reset();
        state.reset();
        main.reset();
        ready = false;
    }

    std::vector<std::string> take_errors() {
        std::lock_guard lock(errors_mutex);
        return std::exchange(page_errors, {});
    }
};

// The helpers of a test on a running program: page scripts, clicks, typing, waits bounded by
// the test's own deadline, screenshots and the program's playing state.
class WindowTest : public ::testing::Test {
protected:
    Program* p = nullptr;
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + 240s;

    // The time this test may take from now; every wait ends by then.
    void budget(std::chrono::seconds s) { deadline_ = std::chrono::steady_clock::now() + s; }
    std::chrono::milliseconds bounded(std::chrono::milliseconds timeout) const {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
        return std::max(std::min(timeout, left), std::chrono::milliseconds(500));
    }
    bool within(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 60s) {
        return tw_test::eventually(pred, bounded(timeout));
    }
    void report_page_errors() {
        if (!p) return;
        for (auto& e : p->take_errors()) ADD_FAILURE() << "page error: " << e;
    }

    Json js(const std::string& script, std::chrono::milliseconds timeout = 40s) {
        return tw_test::evaluate(*p->main, script, bounded(timeout));
    }
    // Waits until `expr` is true in the page.
    bool until(const std::string& expr, std::chrono::milliseconds timeout = 60s) {
        return within([&] { return js("!!(" + expr + ")", 20s) == Json(true); }, timeout);
    }
    void wait_ready() {
        ASSERT_TRUE(until("document.body && document.body.dataset.ready === 'true' && TwCore.state.libraryLoaded", 90s))
            << "the main page starts: " << js("location.href");
    }
    // A click on the first element `selector` matches, once it is there and enabled.
    void click(const std::string& selector) {
        ASSERT_TRUE(until("(() => { const e = document.querySelector(" + js_text(selector) +
                          "); if (!e || e.disabled) return false; e.click(); return true; })()", 30s))
            << "no enabled " << selector;
    }
    // A right click on the first element `selector` matches (its context menu).
    void right_click(const std::string& selector) {
        ASSERT_TRUE(until("(() => { const e = document.querySelector(" + js_text(selector) +
                          "); if (!e) return false; const r = e.getBoundingClientRect();"
                          " e.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, button: 2,"
                          " clientX: r.left + r.width / 2, clientY: r.top + r.height / 2})); return true; })()", 30s))
            << "no " << selector;
    }
    // Sets a field (a select, a range, a text input) as typing or choosing does.
    void choose(const std::string& selector, const std::string& value) {
        ASSERT_TRUE(until("(() => { const e = document.querySelector(" + js_text(selector) +
                          "); if (!e || e.disabled) return false; e.focus(); e.value = " + js_text(value) +
                          "; e.dispatchEvent(new Event('input', {bubbles: true})); "
                          "e.dispatchEvent(new Event('change', {bubbles: true})); e.blur(); return true; })()", 30s))
            << "no enabled " << selector;
    }
    std::string text_of(const std::string& selector) {
        auto v = js("(() => { const e = document.querySelector(" + js_text(selector) + "); return e ? e.textContent : ''; })()");
        return v.is_string() ? std::string(v.as_string()) : std::string();
    }
    std::string card(const std::string& file) { return ".card[data-file=" + js_text(file) + "]"; }
    tw_test::Screenshot shot(const std::string& name) {
        auto s = p->desk.capture(p->shots / (name + ".png"));
        tw_test::keep_screenshot(p->shots / (name + ".png"), "ui-" + name + ".png");
        return s;
    }
    std::vector<lib::Wallpaper> playing() { return run(p->state->api->list_playing()); }
    std::optional<lib::Wallpaper> playing_on(std::uint32_t screen) {
        for (auto& w : playing())
            for (auto s : w.running_info.screen_indexes)
                if (s == screen) return w;
        return std::nullopt;
    }
    // The library view with every folder shown and no search.
    void show_all_wallpapers() {
        ASSERT_NO_FATAL_FAILURE(click("[data-nav=library]"));
        ASSERT_NO_FATAL_FAILURE(click("#tree .tree-item"));
        ASSERT_NO_FATAL_FAILURE(choose("#search", ""));
        ASSERT_TRUE(until("TwCore.state.currentDir === '' && TwCore.state.search === '' && !!document.querySelector('#grid')"));
    }
    // The grid draws only the rows on screen: a search by title brings a card into view.
    void search(const std::string& title) {
        ASSERT_NO_FATAL_FAILURE(choose("#search", title));
        ASSERT_TRUE(until("document.querySelectorAll('#grid .card').length === TwCore.visibleWallpapers().length"));
    }
    std::string toasts() { return text_of("#toasts"); }

    // The library shows the generated folder with covers. The grid draws only the rows on
    // screen, so each card is looked for by a search for its title. Later tests in the shared
    // program rename forest.webm and delete dusk.jpg, so they check only the others.
    void library_shows_the_folder(const std::string& name, bool untouched_only = false) {
        ASSERT_NO_FATAL_FAILURE(show_all_wallpapers());
        ASSERT_TRUE(until("document.querySelectorAll('#grid .card').length >= Math.min(TwCore.visibleWallpapers().length, 7)"))
            << js("document.querySelectorAll('#grid .card').length");
        EXPECT_NE(text_of("#crumbs .count").find(std::to_string(js("TwCore.state.wallpapers.length").as_int64())), std::string::npos)
            << text_of("#crumbs .count");
        shot(name);
        for (auto [file, title, badge] : {std::tuple{"ocean.webm", "ocean", "Video"}, {"forest.webm", "forest", "Video"},
                                          {"city.mp4", "city", "Video"}, {"dawn.png", "dawn", "Image"},
                                          {"dusk.jpg", "dusk", "Image"}, {"aurora.html", "aurora", "Web"},
                                          {"mix.playlist", "Evening mix", "Playlist"}}) {
            if (untouched_only && (std::string_view(file) == "forest.webm" || std::string_view(file) == "dusk.jpg")) continue;
            ASSERT_NO_FATAL_FAILURE(search(title));
            ASSERT_TRUE(until("!!document.querySelector(" + js_text(card(file)) + ")")) << file;
            EXPECT_EQ(text_of(card(file) + " .card-title"), title);
            EXPECT_EQ(text_of(card(file) + " .badge"), badge);
            // A playlist shows the cover of its first item; the web page keeps its placeholder.
            if (std::string_view(badge) == "Web") {
                EXPECT_EQ(js("!!document.querySelector(" + js_text(card(file) + " .cover.ph") + ")"), Json(true));
            } else {
                EXPECT_TRUE(until("(() => { const img = document.querySelector(" + js_text(card(file) + " .cover img") +
                                  "); return img && img.complete && img.naturalWidth > 0; })()", 90s))
                    << file << " has its cover: " << listed(file);
            }
        }
        ASSERT_NO_FATAL_FAILURE(show_all_wallpapers());
    }

    // A video chosen for screen 2 in the player bar and played from its card plays behind the
    // icons of screen 2; pause, volume and stop from the player bar reach the program.
    void play_controls_reach_the_program(const std::string& file, const std::string& name, bool pick_on_layout) {
        if (pick_on_layout) {
            // The monitor layout of "Now playing", drawn from get_screens: a click picks screen 2.
            ASSERT_NO_FATAL_FAILURE(click("[data-nav=playing]"));
            ASSERT_TRUE(until("document.querySelectorAll('#monitors .monitor').length === 2"));
            ASSERT_NO_FATAL_FAILURE(click("#monitors .monitor[data-screen=\"1\"]"));
            ASSERT_TRUE(until("document.querySelector('#monitors .monitor[data-screen=\"1\"]').classList.contains('selected')"));
            EXPECT_EQ(js("document.querySelector('#screen-select').value"), Json("1"));
            ASSERT_NO_FATAL_FAILURE(click("[data-nav=library]"));
        } else {
            ASSERT_NO_FATAL_FAILURE(choose("#screen-select", "1"));
        }
        ASSERT_TRUE(until("TwCore.state.selectedScreen === 1"));
        ASSERT_NO_FATAL_FAILURE(click(".card[data-file=\"" + file + "\"] .card-play"));
        ASSERT_TRUE(within([&] { return playing_on(1).has_value(); }, 90s)) << "plays on screen 2";
        EXPECT_FALSE(playing_on(0).has_value()) << "screen 1 stays as it was";
        EXPECT_EQ(playing_on(1)->file_name.value_or(""), file);
        const std::string title = fs::path(file).stem().string();
        ASSERT_TRUE(until("document.querySelector('#now-title').textContent === " + js_text(title) +
                          " && document.querySelector('#now-sub').textContent === 'Playing'"))
            << text_of("#now-title") << " / " << text_of("#now-sub");
        EXPECT_EQ(js("!!document.querySelector('.card[data-file=\"" + file + "\"] .badge.live')"), Json(true));
        auto desktop = p->desk.capture_until(p->shots / (name + "-playing.png"), [](const tw_test::Screenshot& s) {
            return s.at(kScreen2X, kScreen2Y) != kWallpaperBlue;
        }, static_cast<int>(bounded(60s).count()));
        tw_test::keep_screenshot(p->shots / (name + "-playing.png"), "ui-" + name + "-playing.png");
        EXPECT_NE(desktop.at(kScreen2X, kScreen2Y), kWallpaperBlue) << "the desktop host's window shows the video";

        ASSERT_NO_FATAL_FAILURE(click("#btn-pause"));
        ASSERT_TRUE(within([&] { auto w = playing_on(1); return w && w->running_info.is_paused; }, 30s))
            << "paused in the program";
        ASSERT_TRUE(until("document.querySelector('#now-sub').textContent === 'Paused'")) << text_of("#now-sub");
        ASSERT_NO_FATAL_FAILURE(click("#btn-pause"));
        ASSERT_TRUE(within([&] { auto w = playing_on(1); return w && !w->running_info.is_paused; }, 30s))
            << "resumed in the program";

        ASSERT_NO_FATAL_FAILURE(choose("#volume", "37"));
        ASSERT_TRUE(within([&] {
            auto s = p->state->api->settings();
            return s.volume == 37 && s.audio_source_index == 1;
        }, 30s)) << "volume " << p->state->api->settings().volume << " on screen " << p->state->api->settings().audio_source_index;
        ASSERT_TRUE(until("document.querySelector('#btn-sound').classList.contains('on')")) << "screen 2 has the sound";

        ASSERT_NO_FATAL_FAILURE(click("#btn-stop"));
        ASSERT_TRUE(within([&] { return !playing_on(1).has_value(); }, 30s)) << "stopped in the program";
        ASSERT_TRUE(until("document.querySelector('#now-title').textContent === 'Nothing playing'")) << text_of("#now-title");
        auto after = p->desk.capture_until(p->shots / (name + "-stopped.png"), [](const tw_test::Screenshot& s) {
            return s.at(kScreen2X, kScreen2Y) == kWallpaperBlue;
        }, static_cast<int>(bounded(30s).count()));
        EXPECT_EQ(after.at(kScreen2X, kScreen2Y), kWallpaperBlue) << "screen 2 shows its desktop wallpaper again";
    }

    // The confirmation before a delete: it names what goes; `confirm` presses Delete, else Cancel.
    void answer_delete(const std::string& name, bool confirm, const std::string& screenshot = "") {
        ASSERT_TRUE(until("!!document.querySelector('.overlay .dialog [data-action=delete]')"))
            << "the delete asks first";
        EXPECT_NE(text_of(".overlay .dialog-body").find(name), std::string::npos) << text_of(".overlay .dialog-body");
        if (!screenshot.empty()) shot(screenshot);
        ASSERT_NO_FATAL_FAILURE(click(confirm ? ".overlay [data-action=delete]" : ".overlay [data-action=cancel]"));
        ASSERT_TRUE(until("!document.querySelector('.overlay')"));
    }
    // A text prompt answered with `value` and OK.
    void answer_prompt(const std::string& value) {
        ASSERT_TRUE(until("!!document.querySelector('.overlay #prompt-input')"));
        ASSERT_NO_FATAL_FAILURE(choose(".overlay #prompt-input", value));
        ASSERT_NO_FATAL_FAILURE(click(".overlay [data-action=ok]"));
        ASSERT_TRUE(until("!document.querySelector('.overlay')"));
    }
    // A picture made outside the library and imported through the Add view's picker; gives the
    // file name of its copy in the library folder (empty when none came).
    std::string import_picture(const std::string& name, const std::string& fill, const std::string& screenshot = "") {
        const fs::path picture = p->outside / (name + ".png");
        tw_test::ChildProcess make({"convert", "-size", "320x180", fill, picture.string()});
        EXPECT_EQ(make.wait(60000), 0);
        p->picker_answers(picture);
        fs::remove(p->bin / "args");
        click("[data-nav=add]");
        EXPECT_TRUE(until("!!document.querySelector('#dropzone')"));
        if (!screenshot.empty()) shot(screenshot);
        click("#add-pick");
        EXPECT_TRUE(until("TwCore.state.wallpapers.some(w => w.meta && w.meta.title === " + js_text(name) + ")", 60s))
            << js("document.querySelector('#toasts').textContent");
        EXPECT_NE(tw_test::slurp(p->bin / "args").find("--file-filter="), std::string::npos) << "the picker filters media";
        EXPECT_TRUE(fs::exists(picture)) << "the original stays";
        const std::string bytes = tw_test::slurp(picture);
        for (auto& e : fs::directory_iterator(p->media.path()))
            if (e.is_regular_file() && tw_test::slurp(e.path()) == bytes) return e.path().filename().string();
        return {};
    }
    // The wallpaper the page lists for `file` (its file name), as JSON text; empty when none.
    std::string listed(const std::string& file) {
        auto v = js("JSON.stringify(TwCore.state.wallpapers.find(w => w.fileName === " + js_text(file) + ") || null)");
        return v.is_string() && v.as_string() != "null" ? std::string(v.as_string()) : std::string();
    }
};

// The suite on one shared program with the official skin.
class MainWindow : public WindowTest {
protected:
    static inline Program* shared = nullptr;

    static void SetUpTestSuite() {
        shared = new Program;
        shared->make_library();
        if (::testing::Test::HasFatalFailure()) return;
        shared->write_configs("fluent");
        if (::testing::Test::HasFatalFailure()) return;
        shared->launch();
    }
    static void TearDownTestSuite() {
        delete shared;
        shared = nullptr;
    }
    void SetUp() override {
        p = shared;
        ASSERT_TRUE(p && p->ready) << "the program did not start";
        budget(150s);
        ASSERT_NO_FATAL_FAILURE(wait_ready());
    }
    // Leaves the page as the next test expects it: no dialog or menu, the library, nothing playing.
    void TearDown() override {
        if (p && p->ready) {
            js("(() => { for (const o of document.querySelectorAll('.overlay')) o._close && o._close(null);"
               " for (const m of document.querySelectorAll('.menu')) m.remove(); return true; })()", 10s);
            run(p->state->api->stop_screens(std::nullopt));
            p->state->api->notify_status_changed();
            budget(30s);
            show_all_wallpapers();
        }
        report_page_errors();
    }
};

TEST_F(MainWindow, TheLibraryShowsTheFolderWithCovers) {
    EXPECT_NE(js("location.href").as_string().find("skin.localhost/fluent/"), std::string::npos) << js("location.href");
    ASSERT_NO_FATAL_FAILURE(library_shows_the_folder("fluent-library"));
}

TEST_F(MainWindow, PlayOnScreenTwoPauseVolumeAndStopReachTheProgram) {
    ASSERT_NO_FATAL_FAILURE(play_controls_reach_the_program("ocean.webm", "fluent", true));
}

TEST_F(MainWindow, ADownloadShowsProgressAndLandsInTheLibrary) {
    tw_test::HttpTestServer server;
    const std::string video = tw_test::slurp(p->media / "forest.webm");
    auto slow = tw_test::HttpTestServer::text(video);
    slow.headers.push_back({"Content-Type", "video/webm"});
    slow.piece_size = video.size() / 25 + 1;
    slow.piece_delay = 200ms;
    server.serve("/files/rain.webm", slow);

    ASSERT_NO_FATAL_FAILURE(click("[data-nav=downloads]"));
    ASSERT_NO_FATAL_FAILURE(choose("#dl-url", server.url("/files/rain.webm")));
    ASSERT_NO_FATAL_FAILURE(choose("#dl-title", "Rain"));
    ASSERT_NO_FATAL_FAILURE(click("#dl-start"));
    ASSERT_TRUE(until("[...document.querySelectorAll('#downloads-active .dl-row .bar-fill')].some(e => {"
                      " const w = parseFloat(e.style.width); return w > 0 && w < 100; })", 60s))
        << "a bar between empty and full: "
        << js("JSON.stringify({downloads: TwCore.state.downloads, history: TwCore.state.history,"
              " toasts: document.querySelector('#toasts').textContent})");
    shot("fluent-download");
    ASSERT_TRUE(until("TwCore.state.wallpapers.some(w => /^dl-.*\\.webm$/.test(w.fileName))", 90s))
        << "the finished download is in the library";
    fs::path downloaded;
    for (auto& e : fs::directory_iterator(p->media.path()))
        if (e.path().filename().string().starts_with("dl-")) downloaded = e.path();
    ASSERT_FALSE(downloaded.empty());
    EXPECT_EQ(tw_test::slurp(downloaded), video);
    ASSERT_TRUE(until("[...document.querySelectorAll('#history .dl-row .row-title')].some(e => e.textContent === 'Rain')"))
        << "the history lists it";
    EXPECT_NE(js("[...document.querySelectorAll('#history .dl-row')].find(r => r.textContent.includes('Rain'))"
                 ".querySelector('.muted').textContent")
                  .as_string()
                  .find(std::to_string(1900 + [] { std::time_t t = std::time(nullptr); return std::localtime(&t)->tm_year; }())),
              std::string::npos)
        << "with the date it finished";
}

// A weekly rule for every day with an all-day video, saved; the evaluation then plays it on
// both screens. The calendar is off again at the end, so nothing replays behind later tests.
TEST_F(MainWindow, TheCalendarEditorSavesARuleThatTheEvaluationApplies) {
    ASSERT_NO_FATAL_FAILURE(click("[data-nav=calendar]"));
    ASSERT_NO_FATAL_FAILURE(click("#cal-add-weekly"));
    ASSERT_TRUE(until("document.querySelectorAll('.rule .weekdays input').length === 7"));
    ASSERT_EQ(js("(() => { for (const b of document.querySelectorAll('.rule .weekdays input')) if (!b.checked) b.click();"
                 " return document.querySelectorAll('.rule .weekdays input:checked').length; })()"),
              Json(7));
    const std::string city = (p->media / "city.mp4").string();
    ASSERT_NO_FATAL_FAILURE(choose("#cal-w-all-0", city));
    ASSERT_EQ(js("document.querySelector('#cal-enabled').checked || (document.querySelector('#cal-enabled').click(), true)"),
              Json(true));
    ASSERT_NO_FATAL_FAILURE(click("#cal-save"));
    ASSERT_TRUE(until("document.querySelector('#cal-now').textContent.includes('city.mp4')", 60s))
        << text_of("#cal-now") << " / " << text_of("#cal-errors");
    EXPECT_EQ(text_of("#cal-errors"), "");
    EXPECT_TRUE(within([&] {
        auto a = playing_on(0), b = playing_on(1);
        return a && b && a->file_name == std::optional<std::string>("city.mp4") &&
               b->file_name == std::optional<std::string>("city.mp4");
    }, 100s)) << "the calendar plays the rule's video on both screens";
    const auto stored = tw_test::slurp(p->data / "configs/calendar.json");
    EXPECT_NE(stored.find("\"weekdays\": [\n"), std::string::npos) << stored;
    for (int d = 0; d <= 6; ++d) EXPECT_NE(stored.find(std::to_string(d)), std::string::npos) << stored;
    shot("fluent-calendar");
    budget(30s);
    ASSERT_EQ(js("document.querySelector('#cal-enabled').click(), true"), Json(true));
    ASSERT_NO_FATAL_FAILURE(click("#cal-save"));
    ASSERT_TRUE(within([&] { return tw_test::slurp(p->data / "configs/calendar.json").find("\"enabled\": false") != std::string::npos; }));
}

TEST_F(MainWindow, JapaneseAndEnglishSwitchEveryText) {
    ASSERT_NO_FATAL_FAILURE(click("[data-nav=settings]"));
    ASSERT_NO_FATAL_FAILURE(click("[data-tab=general]"));
    ASSERT_NO_FATAL_FAILURE(choose("#set-lang", "ja"));
    ASSERT_TRUE(until("document.querySelector('[data-nav=library] span').textContent === 'ライブラリ'"))
        << text_of("[data-nav=library] span");
    EXPECT_EQ(text_of("[data-nav=settings] span"), "設定");
    EXPECT_EQ(js("document.documentElement.lang"), Json("ja"));
    EXPECT_NE(tw_test::slurp(p->data / "configs/general.json").find("\"ja\""), std::string::npos);
    shot("fluent-japanese");
    ASSERT_NO_FATAL_FAILURE(choose("#set-lang", "en"));
    ASSERT_TRUE(until("document.querySelector('[data-nav=library] span').textContent === 'Library'"));
    EXPECT_EQ(text_of("[data-nav=settings] span"), "Settings");
}

TEST_F(MainWindow, DarkModeChangesThePalette) {
    ASSERT_NO_FATAL_FAILURE(click("[data-nav=settings]"));
    ASSERT_NO_FATAL_FAILURE(click("[data-tab=appearance]"));
    const auto light_bg = js("getComputedStyle(document.querySelector('.nav')).backgroundColor");
    shot("fluent-light");
    ASSERT_NO_FATAL_FAILURE(choose("#set-mode", "dark"));
    ASSERT_TRUE(until("document.documentElement.dataset.mode === 'dark'"));
    ASSERT_TRUE(until("getComputedStyle(document.querySelector('.nav')).backgroundColor !== " +
                      boost::json::serialize(light_bg)));
    EXPECT_NE(tw_test::slurp(p->data / "configs/appearance.json").find("\"dark\""), std::string::npos);
    shot("fluent-dark");
    ASSERT_NO_FATAL_FAILURE(choose("#set-mode", "light"));
    ASSERT_TRUE(until("document.documentElement.dataset.mode === 'light'"));
}

// The picker of the Add view answers a file from outside the library: a copy lands in the
// library folder and shows in the grid; the original stays where it was.
TEST_F(MainWindow, AddImportsAFileFromThePicker) {
    const std::string copy = import_picture("meadow", "gradient:#20c040-#f0f080", "fluent-add");
    ASSERT_FALSE(copy.empty()) << "a copy in the library folder";
    ASSERT_NO_FATAL_FAILURE(show_all_wallpapers());
    ASSERT_NO_FATAL_FAILURE(search("meadow"));
    ASSERT_TRUE(until("!!document.querySelector(" + js_text(card(copy)) + ")")) << copy;
    EXPECT_EQ(text_of(card(copy) + " .card-title"), "meadow");
    EXPECT_EQ(text_of(card(copy) + " .badge"), "Image");
    shot("fluent-imported");
}

// A cancelled picker changes nothing and says nothing went wrong.
TEST_F(MainWindow, AddWithACancelledPickerImportsNothing) {
    p->picker_answers("");
    const auto before = js("TwCore.state.wallpapers.length");
    ASSERT_NO_FATAL_FAILURE(click("[data-nav=add]"));
    ASSERT_NO_FATAL_FAILURE(click("#add-pick"));
    ASSERT_TRUE(within([&] { return fs::exists(p->bin / "args"); }));
    EXPECT_EQ(js("document.querySelectorAll('#toasts .toast.error').length"), Json(0));
    EXPECT_EQ(js("TwCore.state.wallpapers.length"), before);
}

// A file dropped on the Add view's drop zone is uploaded and becomes a library item.
TEST_F(MainWindow, AddImportsADroppedFile) {
    const fs::path shore = p->outside / "shore.jpg";
    tw_test::ChildProcess make({"convert", "-size", "320x180", "plasma:blue-white", shore.string()});
    ASSERT_EQ(make.wait(60000), 0);
    const std::string bytes = tw_test::slurp(shore);
    std::string codes;
    for (unsigned char c : bytes) codes += std::to_string(c) + ",";
    ASSERT_NO_FATAL_FAILURE(click("[data-nav=add]"));
    ASSERT_TRUE(until("!!document.querySelector('#dropzone')"));
    ASSERT_EQ(js("(() => { const dt = new DataTransfer();"
                 " dt.items.add(new File([new Uint8Array([" + codes + "])], 'shore.jpg', {type: 'image/jpeg'}));"
                 " const z = document.querySelector('#dropzone');"
                 " z.dispatchEvent(new DragEvent('dragover', {bubbles: true, cancelable: true, dataTransfer: dt}));"
                 " z.dispatchEvent(new DragEvent('drop', {bubbles: true, cancelable: true, dataTransfer: dt}));"
                 " return true; })()"),
              Json(true));
    ASSERT_TRUE(until("TwCore.state.wallpapers.some(w => w.meta && w.meta.title === 'shore')", 60s))
        << js("document.querySelector('#toasts').textContent");
    std::string copy;
    for (auto& e : fs::directory_iterator(p->media.path()))
        if (e.is_regular_file() && tw_test::slurp(e.path()) == bytes) copy = e.path().filename().string();
    ASSERT_FALSE(copy.empty()) << "the dropped bytes in the library folder";
    ASSERT_NO_FATAL_FAILURE(show_all_wallpapers());
    ASSERT_NO_FATAL_FAILURE(search("shore"));
    ASSERT_TRUE(until("!!document.querySelector(" + js_text(card(copy)) + ")")) << copy;
}

// A web folder (a page with its style sheet) chosen in the folder picker is copied whole into
// the library and listed as a web wallpaper.
TEST_F(MainWindow, AddImportsAWebFolder) {
    const fs::path garden = p->outside / "garden";
    tw_test::write_text(garden / "index.html",
                        "<!doctype html><html><head><link rel=stylesheet href=style.css></head><body></body></html>");
    tw_test::write_text(garden / "style.css", "body { background: rgb(30, 140, 60); }");
    p->picker_answers(garden);
    ASSERT_NO_FATAL_FAILURE(click("[data-nav=add]"));
    ASSERT_NO_FATAL_FAILURE(click("#add-web"));
    ASSERT_TRUE(until("TwCore.state.wallpapers.some(w => w.meta && w.meta.title === 'garden')", 60s))
        << js("document.querySelector('#toasts').textContent");
    EXPECT_EQ(js("TwCore.state.wallpapers.find(w => w.meta && w.meta.title === 'garden').meta.type"), Json(4));
    fs::path copied;
    for (auto& e : fs::recursive_directory_iterator(p->media.path()))
        if (e.path().filename() == "style.css") copied = e.path().parent_path();
    ASSERT_FALSE(copied.empty()) << "the folder is in the library";
    EXPECT_EQ(tw_test::slurp(copied / "index.html"), tw_test::slurp(garden / "index.html"));
    ASSERT_NO_FATAL_FAILURE(show_all_wallpapers());
    ASSERT_TRUE(until("[...document.querySelectorAll('#grid .card-title')].some(e => e.textContent === 'garden')"));
    EXPECT_EQ(js("[...document.querySelectorAll('#grid .card')].find(c => c.textContent.includes('garden'))"
                 ".querySelector('.badge').textContent"),
              Json("Web"));
}

// The playlist dialog: a title typed and two wallpapers ticked make a playlist of them.
TEST_F(MainWindow, AddCreatesAPlaylist) {
    ASSERT_NO_FATAL_FAILURE(click("[data-nav=add]"));
    ASSERT_NO_FATAL_FAILURE(click("#add-playlist"));
    ASSERT_TRUE(until("!!document.querySelector('.overlay #playlist-name')"));
    ASSERT_NO_FATAL_FAILURE(choose(".overlay #playlist-name", "Morning"));
    ASSERT_EQ(js("(() => { let n = 0; for (const l of document.querySelectorAll('.overlay .pick'))"
                 " if (['city', 'dusk'].includes(l.textContent)) { l.querySelector('input').click(); n++; } return n; })()"),
              Json(2));
    shot("fluent-playlist-dialog");
    ASSERT_NO_FATAL_FAILURE(click(".overlay [data-action=ok]"));
    ASSERT_TRUE(until("TwCore.state.wallpapers.some(w => w.meta && w.meta.title === 'Morning')", 60s))
        << js("document.querySelector('#toasts').textContent");
    EXPECT_EQ(js("TwCore.state.wallpapers.find(w => w.meta.title === 'Morning').meta.wallpapers.map(w => w.fileName || w.filePath.split('/').pop()).sort().join()"),
              Json("city.mp4,dusk.jpg"));
    std::string file;
    for (auto& e : fs::directory_iterator(p->media.path()))
        if (e.path().extension() == ".playlist" && e.path().filename() != "mix.playlist") file = e.path().filename().string();
    ASSERT_FALSE(file.empty()) << "the playlist file is in the library folder";
    EXPECT_NE(tw_test::slurp(p->media / ".metadata" / (file + ".meta.json")).find("Morning"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(show_all_wallpapers());
    ASSERT_NO_FATAL_FAILURE(search("Morning"));
    ASSERT_TRUE(until("!!document.querySelector(" + js_text(card(file)) + ")"));
    EXPECT_EQ(text_of(card(file) + " .badge"), "Playlist");
}

// Folders from the command bar and the tree's menu: create, rename, move into another, and a
// delete that asks first (Cancel keeps it, Delete removes it).
TEST_F(MainWindow, FoldersAreCreatedRenamedMovedAndDeletedAfterAConfirmation) {
    const fs::path root = p->media.path();
    const auto item = [&](const fs::path& dir) { return "#tree .tree-item[data-dir=" + js_text(dir.string()) + "]"; };
    ASSERT_NO_FATAL_FAILURE(show_all_wallpapers());
    ASSERT_NO_FATAL_FAILURE(click("#cmd-new-folder"));
    ASSERT_NO_FATAL_FAILURE(answer_prompt("Trips"));
    ASSERT_TRUE(within([&] { return fs::is_directory(root / "Trips"); })) << "made on disk";
    ASSERT_TRUE(until("!!document.querySelector(" + js_text(item(root / "Trips")) + ")")) << "the tree shows it";
    // A wallpaper of its own inside, moved there from its card.
    const std::string pebble = import_picture("pebble", "plasma:fractal");
    ASSERT_FALSE(pebble.empty());
    ASSERT_NO_FATAL_FAILURE(show_all_wallpapers());
    ASSERT_NO_FATAL_FAILURE(search("pebble"));
    ASSERT_NO_FATAL_FAILURE(click(card(pebble) + " .card-more"));
    ASSERT_NO_FATAL_FAILURE(click(".menu [data-menu=move]"));
    ASSERT_NO_FATAL_FAILURE(choose(".overlay #folder-choice", (root / "Trips").string()));
    ASSERT_NO_FATAL_FAILURE(click(".overlay [data-action=ok]"));
    ASSERT_TRUE(within([&] { return fs::exists(root / "Trips" / pebble); })) << "moved into the folder: " << toasts();
    ASSERT_NO_FATAL_FAILURE(show_all_wallpapers());
    ASSERT_TRUE(until("TwCore.state.wallpapers.some(w => w.filePath === " + js_text((root / "Trips" / pebble).string()) + ")"));

    ASSERT_NO_FATAL_FAILURE(right_click(item(root / "Trips")));
    ASSERT_NO_FATAL_FAILURE(click(".menu [data-menu=rename]"));
    ASSERT_NO_FATAL_FAILURE(answer_prompt("Journeys"));
    ASSERT_TRUE(until("document.querySelector('#toasts').textContent.includes('Folder renamed')")) << toasts();
    ASSERT_TRUE(within([&] { return fs::is_directory(root / "Journeys") && !fs::exists(root / "Trips"); }))
        << "renamed on disk";
    EXPECT_TRUE(fs::exists(root / "Journeys" / pebble)) << "with its wallpaper";
    ASSERT_TRUE(until("TwCore.state.wallpapers.some(w => w.filePath === " + js_text((root / "Journeys" / pebble).string()) + ")"));
    ASSERT_TRUE(until("!!document.querySelector(" + js_text(item(root / "Journeys")) + ") && !document.querySelector(" +
                      js_text(item(root / "Trips")) + ")"));

    ASSERT_NO_FATAL_FAILURE(click("#cmd-new-folder"));
    ASSERT_NO_FATAL_FAILURE(answer_prompt("Archive"));
    ASSERT_TRUE(within([&] { return fs::is_directory(root / "Archive"); }));
    ASSERT_NO_FATAL_FAILURE(right_click(item(root / "Journeys")));
    ASSERT_NO_FATAL_FAILURE(click(".menu [data-menu=move]"));
    ASSERT_TRUE(until("!!document.querySelector('.overlay #folder-choice')"));
    EXPECT_EQ(js("[...document.querySelectorAll('#folder-choice option')].some(o => o.value === " +
                 js_text((root / "Journeys").string()) + ")"),
              Json(false))
        << "a folder is not offered as its own target";
    const auto options = js("[...document.querySelectorAll('#folder-choice option')].map(o => o.value).join('|') + ' ' + JSON.stringify(TwCore.state.folders)");
    ASSERT_NO_FATAL_FAILURE(choose(".overlay #folder-choice", (root / "Archive").string()));
    ASSERT_NO_FATAL_FAILURE(click(".overlay [data-action=ok]"));
    ASSERT_TRUE(within([&] { return fs::is_directory(root / "Archive/Journeys") && !fs::exists(root / "Journeys"); }))
        << "moved on disk: " << toasts() << " / offered " << options;
    ASSERT_TRUE(until("!!document.querySelector(" + js_text(item(root / "Archive/Journeys")) + ")")) << "the tree shows it inside";
    shot("fluent-folders");

    ASSERT_NO_FATAL_FAILURE(right_click(item(root / "Archive/Journeys")));
    ASSERT_NO_FATAL_FAILURE(click(".menu [data-menu=delete]"));
    ASSERT_NO_FATAL_FAILURE(answer_delete("Journeys", false, "fluent-folder-confirm"));
    EXPECT_TRUE(fs::exists(root / "Archive/Journeys" / pebble)) << "a cancelled delete keeps the folder and its files";
    ASSERT_NO_FATAL_FAILURE(right_click(item(root / "Archive/Journeys")));
    ASSERT_NO_FATAL_FAILURE(click(".menu [data-menu=delete]"));
    ASSERT_NO_FATAL_FAILURE(answer_delete("Journeys", true));
    ASSERT_TRUE(within([&] { return !fs::exists(root / "Archive/Journeys"); })) << "deleted on disk";
    ASSERT_TRUE(until("!TwCore.state.wallpapers.some(w => w.fileName === " + js_text(pebble) + ")")) << "and from the library";
    ASSERT_TRUE(until("!document.querySelector(" + js_text(item(root / "Archive/Journeys")) + ")"));
    EXPECT_TRUE(fs::is_directory(root / "Archive"));

    // A rename never deletes what the library does not list: the old folder stays with it.
    ASSERT_NO_FATAL_FAILURE(click("#cmd-new-folder"));
    ASSERT_NO_FATAL_FAILURE(answer_prompt("Drafts"));
    ASSERT_TRUE(within([&] { return fs::is_directory(root / "Drafts"); }));
    tw_test::write_text(root / "Drafts/notes.txt", "kept");
    ASSERT_TRUE(until("!!document.querySelector(" + js_text(item(root / "Drafts")) + ")"));
    ASSERT_NO_FATAL_FAILURE(right_click(item(root / "Drafts")));
    ASSERT_NO_FATAL_FAILURE(click(".menu [data-menu=rename]"));
    ASSERT_NO_FATAL_FAILURE(answer_prompt("Sketches"));
    ASSERT_TRUE(until("document.querySelector('#toasts').textContent.includes('The old folder still holds items')"))
        << toasts();
    EXPECT_EQ(tw_test::slurp(root / "Drafts/notes.txt"), "kept");
    EXPECT_TRUE(fs::is_directory(root / "Sketches"));
}

// A wallpaper moved into a folder from its card's menu, then deleted after a confirmation.
TEST_F(MainWindow, AWallpaperIsMovedAndDeletedAfterAConfirmation) {
    const fs::path root = p->media.path();
    ASSERT_NO_FATAL_FAILURE(show_all_wallpapers());
    ASSERT_NO_FATAL_FAILURE(click("#cmd-new-folder"));
    ASSERT_NO_FATAL_FAILURE(answer_prompt("Shelf"));
    ASSERT_TRUE(within([&] { return fs::is_directory(root / "Shelf"); }));
    ASSERT_NO_FATAL_FAILURE(search("dusk"));
    ASSERT_NO_FATAL_FAILURE(click(card("dusk.jpg") + " .card-more"));
    ASSERT_NO_FATAL_FAILURE(click(".menu [data-menu=move]"));
    ASSERT_TRUE(until("!!document.querySelector('.overlay #folder-choice')"));
    const auto options = js("[...document.querySelectorAll('#folder-choice option')].map(o => o.value).join('|')");
    ASSERT_NO_FATAL_FAILURE(choose(".overlay #folder-choice", (root / "Shelf").string()));
    ASSERT_NO_FATAL_FAILURE(click(".overlay [data-action=ok]"));
    ASSERT_TRUE(within([&] { return fs::exists(root / "Shelf/dusk.jpg") && !fs::exists(root / "dusk.jpg"); }))
        << "moved on disk: " << toasts() << " / offered " << options;
    ASSERT_NO_FATAL_FAILURE(show_all_wallpapers());
    ASSERT_TRUE(until("TwCore.state.wallpapers.some(w => w.fileName === 'dusk.jpg' && w.filePath === " +
                      js_text((root / "Shelf/dusk.jpg").string()) + ")"))
        << listed("dusk.jpg");
    ASSERT_NO_FATAL_FAILURE(click("#tree .tree-item[data-dir=" + js_text((root / "Shelf").string()) + "]"));
    ASSERT_TRUE(until("document.querySelectorAll('#grid .card').length === 1 && !!document.querySelector(" +
                      js_text(card("dusk.jpg")) + ")"))
        << "the folder shows it";
    shot("fluent-moved");

    ASSERT_NO_FATAL_FAILURE(click(card("dusk.jpg") + " .card-more"));
    ASSERT_NO_FATAL_FAILURE(click(".menu [data-menu=delete]"));
    ASSERT_NO_FATAL_FAILURE(answer_delete("dusk", false, "fluent-wallpaper-confirm"));
    EXPECT_TRUE(fs::exists(root / "Shelf/dusk.jpg")) << "a cancelled delete keeps the file";
    EXPECT_FALSE(listed("dusk.jpg").empty());
    ASSERT_NO_FATAL_FAILURE(click(card("dusk.jpg") + " .card-more"));
    ASSERT_NO_FATAL_FAILURE(click(".menu [data-menu=delete]"));
    ASSERT_NO_FATAL_FAILURE(answer_delete("dusk", true));
    ASSERT_TRUE(within([&] { return !fs::exists(root / "Shelf/dusk.jpg"); })) << "deleted on disk";
    ASSERT_TRUE(until("!document.querySelector(" + js_text(card("dusk.jpg")) + ") && !TwCore.state.wallpapers.some(w => w.fileName === 'dusk.jpg')"));
    shot("fluent-deleted");
}

// A title edited in the details and saved is on disk and in the grid after the program is
// stopped and started again on the same HOME.
TEST_F(MainWindow, AnEditedTitleSurvivesARestart) {
    budget(200s);
    ASSERT_NO_FATAL_FAILURE(show_all_wallpapers());
    ASSERT_NO_FATAL_FAILURE(search("forest"));
    ASSERT_NO_FATAL_FAILURE(click(card("forest.webm") + " .card-more"));
    ASSERT_NO_FATAL_FAILURE(click(".menu [data-menu=edit]"));
    ASSERT_TRUE(until("!!document.querySelector('.overlay #edit-title')"));
    ASSERT_NO_FATAL_FAILURE(choose(".overlay #edit-title", "Forest at dusk"));
    shot("fluent-details");
    ASSERT_NO_FATAL_FAILURE(click(".overlay [data-action=save]"));
    ASSERT_TRUE(until("!document.querySelector('.overlay')")) << js("document.querySelector('#toasts').textContent");
    ASSERT_TRUE(until("document.querySelector(" + js_text(card("forest.webm") + " .card-title") + ").textContent === 'Forest at dusk'"));
    EXPECT_NE(tw_test::slurp(p->media / ".metadata/forest.webm.meta.json").find("Forest at dusk"), std::string::npos);

    p->stop();
    ASSERT_NO_FATAL_FAILURE(p->launch());
    ASSERT_NO_FATAL_FAILURE(wait_ready());
    ASSERT_NO_FATAL_FAILURE(show_all_wallpapers());
    ASSERT_NO_FATAL_FAILURE(search("Forest at dusk"));
    ASSERT_TRUE(until("document.querySelector(" + js_text(card("forest.webm") + " .card-title") + ").textContent === 'Forest at dusk'"))
        << text_of(card("forest.webm") + " .card-title");
    shot("fluent-after-restart");
}

// The skin opened from disk in a browser of its own, outside the program (its windows hand
// every page the program's bridge, which refuses a page from disk): the sample library shows,
// and the console has nothing but the one failed load of the program's client script.
TEST_F(MainWindow, DemoModeFromDiskShowsTheSampleLibrary) {
    const fs::path page = fs::path(TW_SOURCE_DIR) / "ui/skins/fluent/index.html";
    const fs::path dir = p->outside / "demo-browser";
    fs::create_directories(dir);
    const std::string browser = "timeout 90 /usr/bin/chromium --headless=new --no-sandbox --disable-gpu --no-first-run"
                                " --enable-logging=stderr --v=0 --virtual-time-budget=8000 --window-size=1280,800 --user-data-dir='" +
                                (dir / "profile").string() + "' ";
    const std::string url = "'file://" + page.string() + "'";
    const std::string dom = tw_test::run_output(browser + "--dump-dom " + url + " 2> '" + (dir / "log").string() + "'");
    EXPECT_NE(dom.find("data-ready=\"true\""), std::string::npos) << "the page finished loading";
    EXPECT_NE(dom.find("id=\"demo-badge\""), std::string::npos) << "it says it shows sample data";
    std::size_t cards = 0;
    for (auto at = dom.find("class=\"card"); at != std::string::npos; at = dom.find("class=\"card", at + 1))
        if (dom.compare(at, 12, "class=\"card ") == 0 || dom.compare(at, 12, "class=\"card\"") == 0) ++cards;
    EXPECT_EQ(cards, 9u) << "the sample library";
    for (auto file : {"aurora.mp4", "desert.png", "clock/index.html"})
        EXPECT_NE(dom.find("data-file=\"" + std::string(file) + "\""), std::string::npos) << file;
    std::istringstream log(tw_test::slurp(dir / "log"));
    for (std::string line; std::getline(log, line);)
        if (line.find(":CONSOLE") != std::string::npos && line.find("_sdk/client.js") == std::string::npos)
            ADD_FAILURE() << "page error: " << line;
    tw_test::run_output(browser + "--screenshot='" + (p->shots / "fluent-demo.png").string() + "' " + url + " 2>/dev/null");
    EXPECT_TRUE(fs::exists(p->shots / "fluent-demo.png"));
    tw_test::keep_screenshot(p->shots / "fluent-demo.png", "ui-fluent-demo.png");
}

// The built-in interface from the skins card: the same library and play steps.
TEST_F(MainWindow, TheBuiltInPageFromTheSkinsCardListsAndPlays) {
    budget(200s);
    ASSERT_NO_FATAL_FAILURE(click("[data-nav=settings]"));
    ASSERT_NO_FATAL_FAILURE(click("[data-tab=appearance]"));
    ASSERT_NO_FATAL_FAILURE(click("[data-skin=default]"));
    ASSERT_TRUE(within([&] {
        auto href = js("location.href");
        return href.is_string() && href.as_string().starts_with("http://app.localhost/index.html");
    }, 60s)) << js("location.href");
    ASSERT_NO_FATAL_FAILURE(wait_ready());
    EXPECT_EQ(js("document.body.classList.contains('plain')"), Json(true));
    ASSERT_NO_FATAL_FAILURE(library_shows_the_folder("builtin-library", true));
    ASSERT_NO_FATAL_FAILURE(play_controls_reach_the_program("city.mp4", "builtin", false));
}

// A skin that fails to load leaves the built-in page, which lists and plays; its own program.
class MainWindowBrokenSkin : public WindowTest {
protected:
    Program program;
    void SetUp() override { p = &program; }
    void TearDown() override { report_page_errors(); }
};

TEST_F(MainWindowBrokenSkin, FallsBackToTheBuiltInPageThatListsAndPlays) {
    ASSERT_NO_FATAL_FAILURE(program.make_library());
    ASSERT_NO_FATAL_FAILURE(program.write_configs("broken"));
    const fs::path broken = program.data / "skins/broken";
    tw_test::write_text(broken / "skin.json", "{ not json");
    tw_test::write_text(broken / "index.html", "<!doctype html><p>never shown</p>");
    ASSERT_NO_FATAL_FAILURE(program.launch());
    ASSERT_NO_FATAL_FAILURE(wait_ready());
    EXPECT_TRUE(js("location.href").as_string().starts_with("http://app.localhost/index.html")) << js("location.href");
    EXPECT_EQ(js("document.body.classList.contains('plain')"), Json(true));
    ASSERT_NO_FATAL_FAILURE(library_shows_the_folder("broken-library"));
    ASSERT_NO_FATAL_FAILURE(play_controls_reach_the_program("city.mp4", "broken", true));
}

}  // namespace
