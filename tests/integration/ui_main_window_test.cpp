// The main window of the real program, driven as a person would: the program's set-up runs in
// the test with real Chromium, real mpv and the desktop host on a private two-monitor desktop,
// and the test clicks and types in the page (element clicks, changed fields) and then checks
// both the page and the program's own state. The MainWindow suite shares one running program
// (it runs as one process, see tests/CMakeLists.txt); each test has its own deadline and leaves
// the page on the library with nothing playing. Every page error (uncaught exception, console
// error, failed load) of any page fails the test it happens in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>
#include <sstream>
#include <tuple>

#include <boost/json.hpp>

#include "app/startup/app_main.hpp"
#include "app/commands/command_table.hpp"
#include "app/hub/hub_origins.hpp"
#include "app/schemes/media_scheme.hpp"
#include "app/startup/runtime.hpp"
#include "app/schemes/schemes.hpp"
#include "app/startup/setup.hpp"
#include "app/startup/state.hpp"
#include "app/windows/main_window.hpp"
#include "core/async/block_on.hpp"
#include "core/calendar/state.hpp"
#include "core/config/data_dir.hpp"
#include "core/product.hpp"
#include "core/system/workerw.hpp"
#include "tests/support/app_process.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_clip.hpp"
#include "tests/support/webview_harness.hpp"
#include "tests/support/webview_http_server.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef None
#undef Bool
#undef Status

namespace {

namespace fs = std::filesystem;
namespace tw = tirvane_wallpaper_lib;
namespace lib = wallpaper_core::library;
using namespace std::chrono_literals;
using webview::Json;

constexpr std::uint32_t kWallpaperBlue = 0x0063B1;
constexpr std::uint32_t kHubMagenta = 0xFF00C8;
constexpr const char* kHubPage = "<!doctype html><title>Community</title><link rel=\"icon\" href=\"data:,\">"
                                 "<body style=\"margin:0;background:rgb(255,0,200)\"></body>";
constexpr int kScreen2X = 2880, kScreen2Y = 540;

template <class T>
T run(wallpaper_core::async::Task<T> task) {
    return wallpaper_core::async::block_on(tw::app_runtime().io, std::move(task));
}

std::string js_text(std::string_view text) { return boost::json::serialize(boost::json::value(text)); }

// A window's frame as the X server has it: its place on the root and its size.
struct XGeometry {
    int x = 0, y = 0, w = 0, h = 0;
    friend bool operator==(const XGeometry&, const XGeometry&) = default;
    friend std::ostream& operator<<(std::ostream& o, const XGeometry& g) {
        return o << g.w << "x" << g.h << "+" << g.x << "+" << g.y;
    }
};

// The X server's answers about one window, on a connection of the test's own.
class XView {
public:
    explicit XView(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
    ~XView() {
        if (dpy_) XCloseDisplay(dpy_);
    }
    XView(const XView&) = delete;
    XView& operator=(const XView&) = delete;

    XGeometry geometry(std::uint64_t window) const {
        XWindowAttributes a{};
        ::Window child;
        int x = 0, y = 0;
        if (!dpy_ || !XGetWindowAttributes(dpy_, window, &a) ||
            !XTranslateCoordinates(dpy_, window, DefaultRootWindow(dpy_), 0, 0, &x, &y, &child))
            return {};
        return {x, y, a.width, a.height};
    }
    // WM_NAME as a client that reads the ICCCM's text types gets it: its type and its text.
    std::pair<std::string, std::string> wm_name(std::uint64_t window) const {
        XTextProperty prop{};
        if (!dpy_ || !XGetWMName(dpy_, window, &prop) || !prop.value) return {};
        char* type = XGetAtomName(dpy_, prop.encoding);
        std::pair<std::string, std::string> out{type ? type : "", ""};
        if (type) XFree(type);
        char** list = nullptr;
        int n = 0;
        if (Xutf8TextPropertyToTextList(dpy_, &prop, &list, &n) == Success && n > 0) out.second = list[0];
        if (list) XFreeStringList(list);
        XFree(prop.value);
        return out;
    }

private:
    Display* dpy_;
};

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
    // The community site's stand-in: the program's only trusted hub origin; a test stops it to
    // make the site unreachable and starts it again on the same port.
    std::optional<tw_test::LoopbackHttpServer> hub;
    int hub_port = 0;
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

    explicit Program(tw_test::DesktopOptions desktop = {}) : desk(std::move(desktop)) {
        // The file and folder pickers: zenity found first on PATH answers the path in "answer"
        // (and records its arguments); an empty answer is a cancelled picker.
        tw_test::write_text(bin / "zenity", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (bin / "args").string() +
                                                "'\n[ -s '" + (bin / "answer").string() + "' ] || exit 1\ncat '" +
                                                (bin / "answer").string() + "'\n");
        fs::permissions(bin / "zenity", fs::perms::owner_all);
        const char* p = std::getenv("PATH");
        old_path = p ? p : "";
        ::setenv("PATH", (bin.path().string() + ":" + old_path).c_str(), 1);
        start_hub();
        tw::hub::set_hub_origins_for_tests({hub->origin()});
    }
    ~Program() {
        stop();
        tw::hub::set_hub_origins_for_tests({});
        ::setenv("PATH", old_path.c_str(), 1);
    }
    void start_hub() {
        hub.emplace(hub_port);
        hub_port = hub->port();
        hub->page("/", kHubPage);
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
        // Plays that cannot work: a clip cut off before its index, for the video page; a playlist
        // whose clip was moved away; a web page that goes to an address nobody serves. And the
        // bars again for the video page, whose top right is blue where a browser bar would show.
        const std::string whole = tw_test::slurp(media / "city.mp4");
        tw_test::write_text(media / "broken.mp4", whole.substr(0, whole.size() / 2));
        tw_test::write_text(media / "bars.mp4", whole);
        for (auto name : {"broken.mp4", "bars.mp4"})
            tw_test::write_text(media / ".metadata" / (std::string(name) + ".setting.json"), R"({"videoPlayer": 2})");
        tw_test::write_text(media / "lost.playlist", "");
        tw_test::write_text(media / ".metadata/lost.playlist.meta.json",
                            R"({"id": "lost", "title": "Lost mix", "type": 6, "wallpapers": [
                              {"filePath": )" + js_text((outside / "moved-away.mp4").string()) + R"(, "meta": {"type": 3, "title": "moved"}}]})");
        // Dark itself: a loaded machine may paint this page before it leaves it, and only the
        // browser's own error page may not show.
        tw_test::write_text(media / "unreachable.html",
                            "<!doctype html><html style=\"background:#101010\"><title>unreachable</title>"
                            "<script>location.replace('http://127.0.0.1:9/');</script></html>");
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
    // A real pointer click on the X server (xdotool) at the middle of the element that the page
    // expression `element` gives, scrolled into view first; the main window is frameless, so its
    // page starts at the window's position. The element must be where it was a frame before: a
    // page that is still laying out would take the click somewhere else.
    void pointer_click_on(const std::string& element) {
        const std::string at = tw_test::element_middle_at_rest_js(element);
        std::pair<int, int> point;
        ASSERT_NO_FATAL_FAILURE(on_screen(at, point)) << "no clickable " << element;
        // Until the page has painted, the window's curtain takes the pointer.
        auto frame = p->main->native_handle();
        ASSERT_TRUE(frame) << "the window is not realised";
        ASSERT_TRUE(within([&] { return tw_test::browser_takes_pointer_at(p->desk.display(), *frame, point.first, point.second); }, 30s))
            << "the page never took the pointer at " << point.first << "," << point.second;
        // No --sync: while a press waits for its frame to pass it on, the X server holds the
        // pointer, and the move and click queue behind it in order.
        ASSERT_NO_FATAL_FAILURE(xdotool({"mousemove", std::to_string(point.first), std::to_string(point.second),
                                         "click", "1"}));
    }
    // The point on the X screen of the page point [x, y] that the page expression `at` gives
    // (null while there is none).
    void on_screen(const std::string& at, std::pair<int, int>& point) {
        Json box;
        ASSERT_TRUE(within([&] { box = js(at, 20s); return box.is_array(); }, 30s)) << at;
        auto pos = p->main->outer_position();
        ASSERT_TRUE(pos) << "the window has no position";
        const double scale = p->main->scale_factor();
        const auto coord = [&](double window, const Json& in_page) {
            return static_cast<int>(window * scale + in_page.to_number<double>() * scale);
        };
        point = {coord(pos->x, box.as_array()[0]), coord(pos->y, box.as_array()[1])};
    }
    void xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        tw_test::ChildProcess run(args);
        ASSERT_EQ(run.wait(static_cast<int>(bounded(60s).count())), 0) << "xdotool " << args[1];
    }
    // The main window's frame on the X server (empty before it is realised).
    XGeometry frame() {
        auto id = p->main->native_handle();
        return id ? XView(p->desk.display()).geometry(*id) : XGeometry{};
    }
    void pointer_click(const std::string& selector) {
        pointer_click_on("document.querySelector(" + js_text(selector) + ")");
    }
    // Opens the list of the <select> `selector` with a pointer click and clicks its entry at
    // `index`. The list is the browser's own popup window on the X server, against the select.
    void pick_with_pointer(const std::string& selector, int index, const std::string& screenshot) {
        const std::string el = "document.querySelector(" + js_text(selector) + ")";
        const Json n = js(el + " ? " + el + ".options.length : 0");
        const int count = static_cast<int>(n.is_number() ? n.to_number<double>() : 0);
        ASSERT_GT(count, index) << selector << " has " << count << " entries";
        ASSERT_NO_FATAL_FAILURE(pointer_click(selector));
        const Json box = js("(() => { const b = " + el + ".getBoundingClientRect(); return [b.left, b.top, b.right, b.bottom]; })()");
        auto pos = p->main->outer_position();
        ASSERT_TRUE(box.is_array() && pos);
        const double scale = p->main->scale_factor();
        const auto at = [&](double window, std::size_t i) {
            return static_cast<int>(window * scale + box.as_array()[i].to_number<double>() * scale);
        };
        const int left = at(pos->x, 0), top = at(pos->y, 1), right = at(pos->x, 2), bottom = at(pos->y, 3);
        tw_test::WindowBox list;
        ASSERT_TRUE(within([&] {
            for (auto& w : tw_test::popup_windows(p->desk.display()))
                if (w.x <= (left + right) / 2 && (left + right) / 2 < w.x + w.width &&
                    (std::abs(w.y - bottom) <= 8 || std::abs(w.y + w.height - top) <= 8))
                    list = w;
            return list.id != 0;
        }, 20s)) << "the list of " << selector << " opens against it (" << left << "," << top << " " << right << "," << bottom << ")";
        shot(screenshot);
        const int x = list.x + list.width / 2, y = list.y + list.height * (2 * index + 1) / (2 * count);
        tw_test::ChildProcess click({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"});
        ASSERT_EQ(click.wait(static_cast<int>(bounded(60s).count())), 0) << "xdotool";
        EXPECT_TRUE(within([&] {
            for (auto& w : tw_test::popup_windows(p->desk.display()))
                if (w.id == list.id) return false;
            return true;
        }, 20s)) << "the list closes with the choice";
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
    // The page goes back to English when this goes, however the test ends.
    struct EnglishAtEnd {
        WindowTest& test;
        ~EnglishAtEnd() { test.js("TwCore.saveSection('General', {currentLan: 'en'}).then(() => true)", 10s); }
    };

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
        const std::string title = fs::path(file).stem().string();
        ASSERT_NO_FATAL_FAILURE(search(title));
        ASSERT_NO_FATAL_FAILURE(click(".card[data-file=\"" + file + "\"] .card-play"));
        ASSERT_TRUE(within([&] { return playing_on(1).has_value(); }, 90s)) << "plays on screen 2";
        EXPECT_FALSE(playing_on(0).has_value()) << "screen 1 stays as it was";
        EXPECT_EQ(playing_on(1)->file_name.value_or(""), file);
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
    EXPECT_EQ(js("!!TwCore.state.desktopSession && !document.querySelector('#desktop-notice')"), Json(true))
        << "no notice on the simulated desktop alone";
    ASSERT_NO_FATAL_FAILURE(library_shows_the_folder("fluent-library"));
}

TEST_F(MainWindow, PlayOnScreenTwoPauseVolumeAndStopReachTheProgram) {
    ASSERT_NO_FATAL_FAILURE(play_controls_reach_the_program("ocean.webm", "fluent", true));
}

// The video page on screen 2 shows the video and nothing of the browser: no translation bar
// (the page is Chinese, the browser English) in the top right, where the bars are blue.
TEST_F(MainWindow, TheVideoPageShowsNoBrowserBar) {
    ASSERT_NO_FATAL_FAILURE(choose("#screen-select", "1"));
    ASSERT_TRUE(until("TwCore.state.selectedScreen === 1"));
    ASSERT_NO_FATAL_FAILURE(search("bars"));
    ASSERT_NO_FATAL_FAILURE(click(card("bars.mp4") + " .card-play"));
    ASSERT_TRUE(within([&] { return playing_on(1).has_value(); }, 90s));
    const int right = 3840 - 30, top = 40;  // the blue bar is the right seventh of the screen
    auto is_blue = [](std::uint32_t px) { return (px & 0xFF) > 120 && ((px >> 16) & 0xFF) < 60 && ((px >> 8) & 0xFF) < 60; };
    auto desktop = p->desk.capture_until(p->shots / "video-page.png", [&](const tw_test::Screenshot& s) {
        return s.at(kScreen2X, kScreen2Y) != kWallpaperBlue && is_blue(s.at(right, top));
    }, static_cast<int>(bounded(60s).count()));
    tw_test::keep_screenshot(p->shots / "video-page.png", "ui-video-page.png");
    ASSERT_NE(desktop.at(kScreen2X, kScreen2Y), kWallpaperBlue) << "the video plays on screen 2";
    // A bar would come a moment after the page: look again after the video has played a while.
    ASSERT_TRUE(within([&] {
        auto t = run(p->state->api->wallpaper_time(1));
        return t && t->second > 1.5;
    }, 60s));
    desktop = p->desk.capture(p->shots / "video-page-later.png");
    tw_test::keep_screenshot(p->shots / "video-page-later.png", "ui-video-page-later.png");
    for (int x : {right, right - 100, right - 200})
        for (int y : {top, top + 60, top + 120})
            EXPECT_TRUE(is_blue(desktop.at(x, y))) << std::hex << desktop.at(x, y) << " at " << std::dec << x << "," << y;
}

// A clip the video page cannot decode, and a playlist whose clip was moved away: each ends with
// the screen on its desktop wallpaper, an error toast, and nothing claiming the screen.
TEST_F(MainWindow, PlaysThatCannotWorkLeaveTheDesktopAndSaySo) {
    budget(240s);
    ASSERT_NO_FATAL_FAILURE(choose("#screen-select", "1"));
    ASSERT_TRUE(until("TwCore.state.selectedScreen === 1"));
    struct Case {
        std::string file, title, toast;
    };
    const std::vector<Case> cases = {
        {"broken.mp4", "broken", "could not be played on screen 2"},
        {"lost.playlist", "Lost mix", "moved-away.mp4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto errors_before = js("document.querySelectorAll('#toasts .toast.error').length").to_number<std::int64_t>();
        ASSERT_NO_FATAL_FAILURE(search(c.title));
        ASSERT_NO_FATAL_FAILURE(click(card(c.file) + " .card-play"));
        ASSERT_TRUE(until("[...document.querySelectorAll('#toasts .toast.error')].some((t) => t.textContent.includes(" +
                          js_text(c.toast) + "))", 90s))
            << toasts();
        EXPECT_GT(js("document.querySelectorAll('#toasts .toast.error').length").to_number<std::int64_t>(), errors_before);
        // The refused play is a failed call the page logs: expected here, and only that.
        for (auto& e : p->take_errors())
            if (e.find("show_wallpaper") == std::string::npos && e.find("文件不存在") == std::string::npos)
                ADD_FAILURE() << "page error: " << e;
        shot("failed-" + c.title);
        EXPECT_FALSE(playing_on(1).has_value()) << "nothing claims screen 2";
        ASSERT_TRUE(until("document.querySelector('#now-title').textContent === 'Nothing playing'")) << text_of("#now-title");
        auto desktop = p->desk.capture_until(p->shots / ("failed-" + c.title + "-desktop.png"), [](const tw_test::Screenshot& s) {
            return s.at(kScreen2X, kScreen2Y) == kWallpaperBlue;
        }, static_cast<int>(bounded(30s).count()));
        tw_test::keep_screenshot(p->shots / ("failed-" + c.title + "-desktop.png"), "ui-failed-" + c.title + "-desktop.png");
        EXPECT_EQ(desktop.at(kScreen2X, kScreen2Y), kWallpaperBlue) << "screen 2 shows its desktop wallpaper";
    }
    js("(document.querySelectorAll('#toasts .toast').forEach((t) => t.remove()), true)");  // read: later tests start without them
}

// A web page that cannot load ends like a clip that cannot play; while it is on screen it shows
// the program's dark page, never the browser's white error page.
TEST_F(MainWindow, AWebPageThatCannotLoadLeavesTheDesktopWithoutABrowserErrorPage) {
    budget(240s);
    ASSERT_NO_FATAL_FAILURE(choose("#screen-select", "1"));
    ASSERT_TRUE(until("TwCore.state.selectedScreen === 1"));
    ASSERT_NO_FATAL_FAILURE(search("unreachable"));
    ASSERT_NO_FATAL_FAILURE(click(card("unreachable.html") + " .card-play"));
    auto light = [](std::uint32_t px) {
        return ((px >> 16) & 0xFF) > 200 && ((px >> 8) & 0xFF) > 200 && (px & 0xFF) > 200;
    };
    int seen_light = 0, shots_taken = 0;
    std::string seen_toasts;
    const auto until_toast = std::chrono::steady_clock::now() + bounded(90s);
    bool told = false;
    while (!told && std::chrono::steady_clock::now() < until_toast) {
        auto s = p->desk.capture(p->shots / "web-failed-during.png");
        ++shots_taken;
        if (s && (light(s.at(kScreen2X, kScreen2Y)) || light(s.at(kScreen2X - 400, kScreen2Y - 300)))) {
            ++seen_light;
            tw_test::keep_screenshot(p->shots / "web-failed-during.png", "ui-web-failed-light.png");
        }
        told = js("[...document.querySelectorAll('#toasts .toast.error')].some((t) => t.textContent.includes("
                  "'“unreachable” could not be played on screen 2'))") == Json(true);
        if (auto now = toasts(); !now.empty() && seen_toasts.find(now) == std::string::npos) seen_toasts += now + " | ";
    }
    ASSERT_TRUE(told) << "toasts seen: " << seen_toasts;
    EXPECT_EQ(seen_light, 0) << "a light page showed on screen 2 in " << seen_light << " of " << shots_taken << " shots";
    EXPECT_FALSE(playing_on(1).has_value());
    auto desktop = p->desk.capture_until(p->shots / "web-failed-desktop.png", [](const tw_test::Screenshot& s) {
        return s.at(kScreen2X, kScreen2Y) == kWallpaperBlue;
    }, static_cast<int>(bounded(30s).count()));
    tw_test::keep_screenshot(p->shots / "web-failed-desktop.png", "ui-web-failed-desktop.png");
    EXPECT_EQ(desktop.at(kScreen2X, kScreen2Y), kWallpaperBlue);
    js("(document.querySelectorAll('#toasts .toast').forEach((t) => t.remove()), true)");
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

// A download whose answer is a web page says so in the Downloads view, in the page's language
// with the program's words below, and leaves nothing in the library.
TEST_F(MainWindow, ADownloadOfAPageInsteadOfAVideoFailsWithItsReason) {
    tw_test::HttpTestServer server;
    auto page = tw_test::HttpTestServer::text("<!doctype html><html><body>Sign in to download</body></html>");
    page.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
    server.serve("/files/storm.mp4", page);
    ASSERT_NO_FATAL_FAILURE(click("[data-nav=downloads]"));
    ASSERT_NO_FATAL_FAILURE(choose("#dl-url", server.url("/files/storm.mp4")));
    ASSERT_NO_FATAL_FAILURE(choose("#dl-title", "Storm"));
    ASSERT_NO_FATAL_FAILURE(click("#dl-start"));
    const std::string row = "[...document.querySelectorAll('#downloads-active .dl-row.failed')]"
                            ".find(r => r.querySelector('.row-title').textContent === 'Storm')";
    ASSERT_TRUE(until(row + " && " + row + ".querySelector('.dl-state').textContent.startsWith("
                      "'The address does not send a media file of this kind')", 60s))
        << js("JSON.stringify(TwCore.state.downloads)");
    EXPECT_EQ(js(row + ".querySelector('.dl-reason').textContent"), Json("the server answered text/html, not a video"));
    shot("fluent-download-failed");
    const auto id = js("TwCore.state.downloads.find(d => d.desc === 'Storm').id");
    ASSERT_TRUE(id.is_string()) << id;
    const std::string name(id.as_string());
    for (const auto& left : {p->media / (name + ".mp4"), p->media / (name + ".part"),
                             p->media / ".metadata" / (name + ".mp4.meta.json")})
        EXPECT_FALSE(fs::exists(left)) << left;
}

// Import refuses a file that is no media (by its name in the page, by its content in the
// program) and copies nothing into the library.
TEST_F(MainWindow, AddRefusesDroppedFilesThatAreNoMedia) {
    auto library_files = [&] {
        std::set<std::string> names;
        for (auto& e : fs::directory_iterator(p->media.path()))
            if (e.is_regular_file()) names.insert(e.path().filename().string());
        return names;
    };
    const auto names_before = library_files();
    const auto count = js("TwCore.state.wallpapers.length");
    ASSERT_NO_FATAL_FAILURE(click("[data-nav=add]"));
    ASSERT_TRUE(until("!!document.querySelector('#dropzone')"));
    auto drop = [&](const std::string& name, const std::string& content) {
        return js("(() => { document.querySelector('#toasts').replaceChildren(); const dt = new DataTransfer();"
                  " dt.items.add(new File([" + js_text(content) + "], " + js_text(name) + "));"
                  " document.querySelector('#dropzone').dispatchEvent(new DragEvent('drop', {bubbles: true,"
                  " cancelable: true, dataTransfer: dt})); return true; })()");
    };
    ASSERT_EQ(drop("notes.txt", "shopping list"), Json(true));
    ASSERT_TRUE(until("/notes\\.txt is not a video, image, web page or playlist/.test("
                      "document.querySelector('#toasts').textContent)"))
        << toasts();
    ASSERT_EQ(drop("clip.mp4", "<!doctype html><title>Sign in</title>"), Json(true));
    ASSERT_TRUE(until("/clip\\.mp4 does not hold the video or image its name promises/.test("
                      "(document.querySelector('#toasts .toast.error') || {}).textContent || '')"))
        << toasts();
    EXPECT_EQ(js("document.querySelectorAll('#toasts .toast.ok').length"), Json(0)) << toasts();
    // The program's refusal is the one page error: the rejected call (logged first) and its text.
    std::vector<std::string> errors;
    EXPECT_TRUE(within([&] {
        for (auto& e : p->take_errors()) errors.push_back(std::move(e));
        return std::ranges::any_of(errors, [](const std::string& e) { return e.find("文件内容不是视频：clip.mp4") != e.npos; });
    }, 20s));
    for (const auto& e : errors)
        EXPECT_TRUE(e.find("invoke/create_wallpaper_new") != e.npos || e.find("文件内容不是视频：clip.mp4") != e.npos) << e;
    EXPECT_EQ(js("TwCore.state.wallpapers.length"), count);
    EXPECT_EQ(library_files(), names_before) << "nothing copied into the library";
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
    // The summary names the wallpaper by its title, as the library shows it.
    ASSERT_TRUE(until("document.querySelector('#cal-now').textContent.endsWith('→ city')", 60s))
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

// The lists open with the pointer: a click on the player bar's screen selector shows its list on
// screen, against it, and a click on the second entry chooses that screen; the language list in
// Settings the same, and its page, drawn again in the new language, keeps the list focused.
TEST_F(MainWindow, SelectListsOpenUnderThePointerAndTakeAClick) {
    ASSERT_NO_FATAL_FAILURE(choose("#screen-select", "0"));
    ASSERT_TRUE(until("TwCore.state.selectedScreen === 0"));
    ASSERT_NO_FATAL_FAILURE(pick_with_pointer("#screen-select", 1, "select-screen-open"));
    ASSERT_TRUE(until("TwCore.state.selectedScreen === 1")) << js("document.querySelector('#screen-select').value");
    EXPECT_EQ(js("document.querySelector('#screen-select').value"), Json("1"));

    ASSERT_NO_FATAL_FAILURE(click("[data-nav=settings]"));
    ASSERT_NO_FATAL_FAILURE(click("[data-tab=general]"));
    const Json de = js("TwCore.LANGS.findIndex(l => l.code === 'de')");
    ASSERT_TRUE(de.is_number());
    ASSERT_NO_FATAL_FAILURE(pick_with_pointer("#set-lang", static_cast<int>(de.to_number<double>()), "select-language-open"));
    ASSERT_TRUE(until("document.documentElement.lang === 'de' && document.querySelector('[data-nav=settings] span').textContent === 'Einstellungen'"))
        << js("document.documentElement.lang");
    EXPECT_EQ(js("document.activeElement ? document.activeElement.id : ''"), Json("set-lang")) << "the redrawn page keeps the focus";
    js("new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))");  // painted
    shot("select-language-chosen");
    ASSERT_NO_FATAL_FAILURE(choose("#set-lang", "en"));
    ASSERT_TRUE(until("document.documentElement.lang === 'en'"));
    ASSERT_NO_FATAL_FAILURE(choose("#screen-select", "0"));
}

// At the size the window opens with, the player bar is one row in every language, whatever
// plays: nothing drops below it, and the volume slider at the end of the row takes a pointer
// click where it is drawn. The skin list's "in use" mark stays one line.
TEST_F(MainWindow, ThePlayerBarIsOneRowAtTheOpeningSizeInEveryLanguage) {
    budget(240s);
    EnglishAtEnd english{*this};
    ASSERT_TRUE(within([&] { return frame().w == 1024; })) << frame();
    // The ids or classes of the bar's parts whose middle is off the bar's middle, and its height.
    const std::string rows = "(() => { const bar = document.querySelector('#playerbar'), b = bar.getBoundingClientRect();"
                             " const mid = (r) => r.top + r.height / 2;"
                             " const off = [...bar.children].filter((e) => Math.abs(mid(e.getBoundingClientRect()) - mid(b)) > 4)"
                             "   .map((e) => e.id || e.className);"
                             " return JSON.stringify({height: Math.round(b.height), off}); })()";
    const auto one_row = [&](const std::string& when) {
        EXPECT_TRUE(until("(() => { const r = JSON.parse(" + rows + "); return r.height <= 64 && !r.off.length; })()", 20s))
            << when << ": " << js(rows);
    };
    ASSERT_NO_FATAL_FAILURE(choose("#screen-select", "0"));
    for (const std::string lan : {"en", "es", "ru", "ja"}) {
        SCOPED_TRACE(lan);
        ASSERT_NO_FATAL_FAILURE(click("[data-nav=settings]"));
        ASSERT_NO_FATAL_FAILURE(click("[data-tab=general]"));
        ASSERT_NO_FATAL_FAILURE(choose("#set-lang", lan));
        ASSERT_TRUE(until("document.documentElement.lang === " + js_text(lan)));
        ASSERT_NO_FATAL_FAILURE(click("[data-tab=appearance]"));
        ASSERT_TRUE(until("!!document.querySelector('#skins .badge.live')"));
        EXPECT_EQ(js("(() => { const e = document.querySelector('#skins .badge.live');"
                     " return e.getClientRects().length === 1 && e.getBoundingClientRect().height < 2 * parseFloat(getComputedStyle(e).fontSize); })()"),
                  Json(true))
            << text_of("#skins .badge.live") << " wraps";
        ASSERT_NO_FATAL_FAILURE(show_all_wallpapers());
        one_row("nothing playing");
        shot("playerbar-" + lan);
    }
    ASSERT_NO_FATAL_FAILURE(search("ocean"));
    ASSERT_NO_FATAL_FAILURE(click(card("ocean.webm") + " .card-play"));
    ASSERT_TRUE(within([&] { return playing_on(0).has_value(); }, 90s));
    ASSERT_TRUE(until("/\\d+:\\d+ \\/ \\d+:\\d+/.test(document.querySelector('#time').textContent)", 60s)) << text_of("#time");
    one_row("playing with its time");
    shot("playerbar-playing");
    ASSERT_NO_FATAL_FAILURE(choose("#volume", "10"));
    ASSERT_TRUE(within([&] { return p->state->api->settings().volume == 10; }, 30s));
    // The program takes the volume before it answers; the click must meet a slider at 10, or a
    // click at the value it shows changes nothing.
    const std::string slider = "JSON.stringify({shown: document.querySelector('#volume').value,"
                               " status: TwCore.state.status && TwCore.state.status.volume,"
                               " focused: document.activeElement && document.activeElement.id})";
    ASSERT_TRUE(until("TwCore.state.status && TwCore.state.status.volume === 10 && document.querySelector('#volume').value === '10'", 30s))
        << js(slider);
    ASSERT_NO_FATAL_FAILURE(pointer_click("#volume"));
    EXPECT_TRUE(within([&] {
        const auto v = p->state->api->settings().volume;
        return v >= 40 && v <= 60;
    }, 30s)) << "a click in the middle of the slider: volume " << p->state->api->settings().volume << ", page " << js(slider);
    shot("playerbar-volume");
}

// The main window opens wholly on the first monitor, centred in what its taskbar leaves. Its
// Maximize button, pressed with the pointer, fills that work area and leaves the taskbar and the
// second monitor to the desktop; pressed again, it gives the window its size and place back.
TEST_F(MainWindow, TheWindowOpensCentredOnTheFirstMonitorAndMaximizesToItsWorkArea) {
    const XGeometry work{0, 0, 1920, 1040};  // the desktop host's first monitor above its taskbar
    const auto monitors = p->desk.window_system()->monitors();
    ASSERT_EQ(monitors.size(), 2u);
    ASSERT_EQ(monitors[0].work.bottom, work.h) << "the desktop publishes its taskbar";
    XGeometry opened;
    ASSERT_TRUE(within([&] { return (opened = frame()).w > 0; }));
    EXPECT_TRUE(opened.x >= 0 && opened.y >= 0 && opened.x + opened.w <= work.w && opened.y + opened.h <= work.h)
        << opened << " lies in " << work;
    EXPECT_NEAR(opened.x, (work.w - opened.w) / 2, 1) << opened;
    EXPECT_NEAR(opened.y, (work.h - opened.h) / 2, 1) << opened;
    const int seam_x = 1925, seam_y = opened.y + opened.h / 2, bar_x = 960, bar_y = 1060;
    const auto before = shot("window-opened");
    EXPECT_NE(before.at(opened.x + opened.w / 2, seam_y), kWallpaperBlue) << "the window shows";
    EXPECT_EQ(before.at(seam_x, seam_y), kWallpaperBlue) << "nothing of it on the second monitor";
    const std::uint32_t taskbar = before.at(bar_x, bar_y);

    ASSERT_NO_FATAL_FAILURE(pointer_click(".win-btn[data-tl=win_maximize]"));
    ASSERT_TRUE(within([&] { return frame() == work; }, 30s)) << frame();
    EXPECT_EQ(p->main->is_maximized().value_or(false), true);
    auto maximized = p->desk.capture_until(p->shots / "window-maximized.png", [&](const tw_test::Screenshot& s) {
        return s.at(5, 5) != before.at(5, 5);
    }, static_cast<int>(bounded(20s).count()));
    tw_test::keep_screenshot(p->shots / "window-maximized.png", "ui-window-maximized.png");
    EXPECT_NE(maximized.at(5, 5), kWallpaperBlue) << "the window fills the monitor's corner";
    EXPECT_EQ(maximized.at(bar_x, bar_y), taskbar) << "the taskbar stays in view";
    EXPECT_EQ(maximized.at(seam_x, seam_y), kWallpaperBlue) << "the second monitor stays free";
    // The page follows the new size: its player bar ends at the taskbar.
    EXPECT_TRUE(until("Math.round(innerHeight * devicePixelRatio) === 1040 &&"
                      " document.querySelector('#playerbar').getBoundingClientRect().bottom <= innerHeight"))
        << js("innerHeight");

    ASSERT_TRUE(within([&] {
        auto pos = p->main->outer_position();
        return pos && pos->x == 0 && pos->y == 0;
    }, 20s)) << "the program sees the window's new place";
    ASSERT_NO_FATAL_FAILURE(pointer_click(".win-btn[data-tl=win_maximize]"));
    ASSERT_TRUE(within([&] { return frame() == opened; }, 30s)) << frame() << ", was " << opened;
    EXPECT_EQ(p->main->is_maximized().value_or(true), false);
}

// This desktop runs no window manager, and the title bar still moves the window: held down with
// the pointer and moved, the window follows until the button comes up and then stays. Moved
// onto the second monitor, Maximize fills that monitor.
TEST_F(MainWindow, TheTitleBarMovesTheWindowWhileTheButtonIsHeld) {
    XGeometry start;
    ASSERT_TRUE(within([&] { return (start = frame()).w > 0; }));
    // An empty spot of the title bar: the drag starts only there.
    std::pair<int, int> spot;
    ASSERT_NO_FATAL_FAILURE(on_screen("(() => { const t = document.querySelector('.titlebar'), b = t.getBoundingClientRect();"
                                      " const y = b.top + b.height / 2;"
                                      " for (let x = b.left + 10; x < b.right; x += 10)"
                                      "   if (document.elementFromPoint(x, y) === t) return [x, y];"
                                      " return null; })()", spot));
    const auto [px, py] = spot;
    const int dx = 1400, dy = 100;
    ASSERT_NO_FATAL_FAILURE(xdotool({"mousemove", "--sync", std::to_string(px), std::to_string(py), "mousedown", "1"}));
    // The page asks for the drag on the press; the window follows the pointer from then on.
    int nudged = 0;
    ASSERT_TRUE(within([&] {
        xdotool({"mousemove_relative", "--sync", "2", "0"});
        nudged += 2;
        return frame().x != start.x;
    }, 20s)) << "the window follows the held button";
    ASSERT_NO_FATAL_FAILURE(xdotool({"mousemove", "--sync", std::to_string(px + dx), std::to_string(py + dy)}));
    ASSERT_TRUE(within([&] { return frame().y == start.y + dy; }, 20s)) << frame();
    ASSERT_NO_FATAL_FAILURE(xdotool({"mouseup", "1"}));
    // The pointer keeps its place in the window from where the drag began: the window went the
    // whole way, less the nudges before the drag had begun.
    const auto moved = frame();
    EXPECT_LE(moved.x, start.x + dx) << moved;
    EXPECT_GE(moved.x, start.x + dx - nudged) << moved;
    EXPECT_EQ(moved.y, start.y + dy);
    EXPECT_EQ(moved.w, start.w);
    // Released, the window stays where it is when the pointer goes on.
    ASSERT_NO_FATAL_FAILURE(xdotool({"mousemove", "--sync", std::to_string(px + dx - 300), std::to_string(py + dy + 200)}));
    auto after = shot("window-dragged");
    EXPECT_EQ(frame(), moved) << "it does not follow a released button";
    EXPECT_EQ(after.at(start.x + 50, start.y + start.h / 2), kWallpaperBlue) << "gone from where it was";
    EXPECT_NE(after.at(moved.x + moved.w - 50, moved.y + moved.h / 2), kWallpaperBlue) << "shown where it went";

    ASSERT_TRUE(within([&] {
        auto pos = p->main->outer_position();
        return pos && pos->x == moved.x && pos->y == moved.y;
    }, 20s)) << "the program sees the window's new place";
    ASSERT_NO_FATAL_FAILURE(pointer_click(".win-btn[data-tl=win_maximize]"));
    ASSERT_TRUE(within([&] { return frame() == XGeometry{1920, 0, 1920, 1080}; }, 30s)) << frame();
    ASSERT_NO_FATAL_FAILURE(shot("window-maximized-second"));
    ASSERT_TRUE(p->main->unmaximize());
    ASSERT_TRUE(within([&] { return frame() == moved; }, 30s)) << frame();
    // Back where the other tests expect it.
    ASSERT_TRUE(p->main->set_position({static_cast<double>(start.x), static_cast<double>(start.y)}));
    ASSERT_TRUE(within([&] { return frame() == start; }, 30s)) << frame();
}

// Every X client reads the window's title: _NET_WM_NAME holds the UTF-8 name, and WM_NAME the
// same text in one of the ICCCM's encodings, not raw UTF-8 that reads as Latin-1.
TEST_F(MainWindow, TheWindowTitleReadsTheSameInEveryXClient) {
    auto id = p->main->native_handle();
    ASSERT_TRUE(id);
    const auto [type, text] = XView(p->desk.display()).wm_name(*id);
    EXPECT_EQ(type, "COMPOUND_TEXT");
    EXPECT_EQ(text, "Tirvane壁纸");
    const std::string props = tw_test::run_output("LC_ALL=C.UTF-8 xprop -display " + p->desk.display() + " -id " +
                                                  std::to_string(*id) + " WM_NAME _NET_WM_NAME");
    EXPECT_NE(props.find("WM_NAME(COMPOUND_TEXT) = \"Tirvane壁纸\""), std::string::npos) << props;
    EXPECT_NE(props.find("_NET_WM_NAME(UTF8_STRING) = \"Tirvane壁纸\""), std::string::npos) << props;
}

// The title bar's close button, pressed with the pointer, hides the window to the tray: the
// desktop shows where it was, the program and its page go on, and the tray's way of showing it
// brings it back. The built-in page's button does the same.
TEST_F(MainWindow, TheCloseButtonHidesTheWindowToTheTray) {
    budget(240s);
    const auto use_skin = [&](const std::string& id, const std::string& address) {
        ASSERT_NO_FATAL_FAILURE(click("[data-nav=settings]"));
        ASSERT_NO_FATAL_FAILURE(click("[data-tab=appearance]"));
        ASSERT_NO_FATAL_FAILURE(click("[data-skin=" + id + "]"));
        ASSERT_TRUE(within([&] {
            auto href = js("location.href");
            return href.is_string() && href.as_string().find(address) != std::string::npos;
        }, 60s)) << js("location.href");
        ASSERT_NO_FATAL_FAILURE(wait_ready());
    };
    for (const std::string skin : {"fluent", "default"}) {
        SCOPED_TRACE(skin);
        if (skin == "default") {
            ASSERT_NO_FATAL_FAILURE(use_skin("default", "app.localhost/index.html"));
        }
        ASSERT_TRUE(within([&] { return p->main->is_visible().value_or(false); }));
        auto pos = p->main->outer_position();
        auto size = p->main->inner_size();
        ASSERT_TRUE(pos && size);
        const double scale = p->main->scale_factor();
        const int cx = static_cast<int>(pos->x * scale + size->width / 2);
        const int cy = static_cast<int>(pos->y * scale + size->height / 2);
        EXPECT_NE(shot("close-" + skin + "-shown").at(cx, cy), kWallpaperBlue) << "the window is on the desktop";
        ASSERT_NO_FATAL_FAILURE(pointer_click(".win-btn.close"));
        ASSERT_TRUE(within([&] { return !p->main->is_visible().value_or(true); }, 30s)) << "hidden by the close button";
        EXPECT_TRUE(p->app.window("main").has_value()) << "hidden, not closed";
        auto hidden = p->desk.capture_until(p->shots / ("close-" + skin + "-hidden.png"), [&](const tw_test::Screenshot& s) {
            return s.at(cx, cy) == kWallpaperBlue;
        }, static_cast<int>(bounded(30s).count()));
        tw_test::keep_screenshot(p->shots / ("close-" + skin + "-hidden.png"), "ui-close-" + skin + "-hidden.png");
        EXPECT_EQ(hidden.at(cx, cy), kWallpaperBlue) << "the desktop shows where the window was";
        EXPECT_EQ(js("TwCore.state.libraryLoaded"), Json(true)) << "the page goes on";
        p->app.run_on_main_thread([a = p->app] { tw::show_main_window(a); });
        ASSERT_TRUE(within([&] { return p->main->is_visible().value_or(false); }, 30s)) << "shown again";
    }
    ASSERT_NO_FATAL_FAILURE(use_skin("fluent", "skin.localhost/fluent/"));
}

// "New playlist" in the library's command bar, pressed with the pointer, opens its dialog with
// nothing ticked; a name typed and two wallpapers ticked make the playlist.
TEST_F(MainWindow, NewPlaylistInTheLibraryOpensItsDialog) {
    const auto pick = [](const std::string& title) {
        return "[...document.querySelectorAll('.overlay .pick')].find(l => l.textContent === " + js_text(title) + ")";
    };
    ASSERT_NO_FATAL_FAILURE(show_all_wallpapers());
    ASSERT_NO_FATAL_FAILURE(pointer_click("#cmd-playlist"));
    ASSERT_TRUE(until("!!document.querySelector('.overlay #playlist-name')")) << "the dialog opens: " << toasts();
    EXPECT_EQ(js("document.querySelectorAll('.overlay .pick input:checked').length"), Json(0));
    ASSERT_NO_FATAL_FAILURE(pointer_click(".overlay #playlist-name"));
    tw_test::ChildProcess type({"sh", "-c", "xdotool key --clearmodifiers ctrl+a && xdotool type --delay 30 'Late show'"});
    ASSERT_EQ(type.wait(static_cast<int>(bounded(30s).count())), 0);
    ASSERT_TRUE(until("document.querySelector('.overlay #playlist-name').value === 'Late show'"))
        << js("document.querySelector('.overlay #playlist-name').value");
    ASSERT_NO_FATAL_FAILURE(pointer_click_on(pick("ocean")));
    ASSERT_NO_FATAL_FAILURE(pointer_click_on(pick("dawn")));
    ASSERT_TRUE(until("document.querySelectorAll('.overlay .pick input:checked').length === 2"));
    shot("fluent-library-playlist-dialog");
    ASSERT_NO_FATAL_FAILURE(pointer_click(".overlay [data-action=ok]"));
    const std::string made = "TwCore.state.wallpapers.find(w => w.meta && w.meta.title === 'Late show')";
    ASSERT_TRUE(until("!!" + made, 60s)) << toasts();
    EXPECT_EQ(js(made + ".meta.wallpapers.map(w => w.filePath.split('/').pop()).sort().join()"), Json("dawn.png,ocean.webm"));
    // The playlist goes again, so the other tests see the library they expect.
    const fs::path file = js(made + ".filePath").as_string().c_str();
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(js("TwCore.deleteWallpaper(" + made + ").then(r => !r.error)"), Json(true));
    EXPECT_TRUE(within([&] { return !fs::exists(file); }));
}

// With the mode "System" the page takes the desktop's light or dark setting, and follows each
// change of it; a chosen mode stays whatever the desktop does.
TEST_F(MainWindow, TheSystemModeFollowsTheDesktopTheme) {
    const auto mode_is = [&](const std::string& mode) {
        return until("document.documentElement.dataset.mode === " + js_text(mode));
    };
    ASSERT_NO_FATAL_FAILURE(click("[data-nav=settings]"));
    ASSERT_NO_FATAL_FAILURE(click("[data-tab=appearance]"));
    ASSERT_NO_FATAL_FAILURE(choose("#set-mode", "system"));
    ASSERT_TRUE(within([&] { return tw_test::slurp(p->data / "configs/appearance.json").find("\"system\"") != std::string::npos; }));
    ASSERT_TRUE(mode_is("dark")) << "the test desktop starts dark";
    for (auto [theme, mode] : {std::pair{"light", "light"}, {"dark", "dark"}, {"light", "light"}}) {
        ASSERT_TRUE(p->desk.command(std::string("theme ") + theme));
        ASSERT_TRUE(mode_is(mode)) << "desktop " << theme << ", page " << js("document.documentElement.dataset.mode");
    }
    shot("fluent-system-light");
    ASSERT_NO_FATAL_FAILURE(choose("#set-mode", "dark"));
    ASSERT_TRUE(mode_is("dark"));
    ASSERT_EQ(js("(window.twThemeEvents = 0, TwCore.listen('system-theme-changed', () => { window.twThemeEvents++; }).then(() => true))"),
              Json(true));
    ASSERT_TRUE(p->desk.command("theme dark"));
    ASSERT_TRUE(p->desk.command("theme light"));
    ASSERT_TRUE(until("window.twThemeEvents >= 2")) << "the page hears the desktop";
    EXPECT_EQ(js("document.documentElement.dataset.mode"), Json("dark")) << "a chosen mode stays";
    ASSERT_TRUE(p->desk.command("theme dark"));
    ASSERT_NO_FATAL_FAILURE(choose("#set-mode", "light"));
    ASSERT_TRUE(mode_is("light"));
}

// A failure of the program reads in the person's language, and so do the skin list, the state
// of updates, the answer of "Check now" and the mpv component.
TEST_F(MainWindow, TheProgramsOwnTextsReadInTheChosenLanguage) {
    const fs::path twice = p->media / "Zweimal";
    EnglishAtEnd english{*this};
    const auto no_han = [&](const std::string& selector) {
        const std::string text = text_of(selector);
        EXPECT_EQ(js("/\\p{Script=Han}/u.test(document.querySelector(" + js_text(selector) + ").textContent)"), Json(false))
            << selector << ": " << text;
    };
    ASSERT_NO_FATAL_FAILURE(click("[data-nav=settings]"));
    ASSERT_NO_FATAL_FAILURE(click("[data-tab=general]"));
    ASSERT_NO_FATAL_FAILURE(choose("#set-lang", "de"));
    ASSERT_TRUE(until("document.querySelector('[data-nav=library] span').textContent === 'Bibliothek'"));
    ASSERT_NO_FATAL_FAILURE(click("[data-nav=library]"));
    for (int i = 0; i < 2; ++i) {
        ASSERT_NO_FATAL_FAILURE(click("#cmd-new-folder"));
        ASSERT_NO_FATAL_FAILURE(answer_prompt("Zweimal"));
        ASSERT_TRUE(within([&] { return fs::is_directory(twice); }));
    }
    ASSERT_TRUE(until("document.querySelector('#toasts .toast.error') && document.querySelector('#toasts .toast.error')"
                      ".textContent.includes('Eine Datei oder ein Ordner dieses Namens existiert schon')"))
        << toasts();
    no_han("#toasts");
    // The refused call is the page's own console line and a failed request; nothing else.
    for (const auto& e : p->take_errors())
        EXPECT_TRUE(e.find("同名文件或文件夹已存在") != std::string::npos || e.find("/invoke/create_folder") != std::string::npos) << e;
    shot("fluent-german-failure");
    ASSERT_NO_FATAL_FAILURE(click("[data-nav=settings]"));
    ASSERT_NO_FATAL_FAILURE(click("[data-tab=appearance]"));
    ASSERT_TRUE(until("document.querySelector('#skins').textContent.includes('Mica Fluent')")) << text_of("#skins");
    no_han("#skins");
    ASSERT_NO_FATAL_FAILURE(click("[data-tab=update]"));
    ASSERT_TRUE(until("/·/.test(document.querySelector('#update-info').textContent)")) << text_of("#update-info");
    ASSERT_TRUE(until("!!document.querySelector('#app-update-state').textContent")) << text_of("#app-update");
    EXPECT_EQ(text_of("#app-update-state").find("idle"), std::string::npos) << text_of("#app-update-state");
    ASSERT_NO_FATAL_FAILURE(click(".card-box .row-actions .btn"));
    ASSERT_TRUE(until("document.querySelector('#toasts').textContent.includes('Keine Updatequelle eingerichtet')")) << toasts();
    ASSERT_NO_FATAL_FAILURE(click("[data-tab=mpv]"));
    ASSERT_TRUE(until("!!document.querySelector('#mpv-state')"));
    EXPECT_EQ(text_of("#settings-body").find("null"), std::string::npos) << text_of("#settings-body");
    shot("fluent-german-mpv");
    fs::remove(twice);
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
    // Toasts of earlier tests may still be showing; only this test's count.
    ASSERT_EQ(js("(() => { document.querySelectorAll('#toasts .toast').forEach(t => t.remove()); return true; })()"), Json(true));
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
    ASSERT_NO_FATAL_FAILURE(search("garden"));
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
    const std::string file =
        fs::path(js("TwCore.state.wallpapers.find(w => w.meta.title === 'Morning').filePath").as_string().c_str())
            .filename()
            .string();
    ASSERT_TRUE(fs::is_regular_file(p->media.path() / file)) << "the playlist file is in the library folder: " << file;
    ASSERT_EQ(fs::path(file).extension(), ".playlist") << file;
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

    // The folder goes with what it holds, and the dialog says how much (of the library as listed).
    ASSERT_TRUE(until("TwCore.state.wallpapers.some(w => w.filePath === " + js_text((root / "Archive/Journeys" / pebble).string()) + ")"));
    ASSERT_NO_FATAL_FAILURE(right_click(item(root / "Archive/Journeys")));
    ASSERT_NO_FATAL_FAILURE(click(".menu [data-menu=delete]"));
    ASSERT_TRUE(until("!!document.querySelector('.overlay .dialog-body')"));
    EXPECT_EQ(text_of(".overlay .dialog-body"), "“Journeys” and its 1 wallpaper will be deleted. This cannot be undone.");
    {
        // The picture once the dialog's scrim has reached the screen (it darkens the side bar).
        auto pos = p->main->outer_position();
        const double scale = p->main->scale_factor();
        const int x = pos ? static_cast<int>((pos->x + 40) * scale) : 0, y = pos ? static_cast<int>((pos->y + 400) * scale) : 0;
        p->desk.capture_until(p->shots / "fluent-folder-delete-count.png", [&](const tw_test::Screenshot& s) {
            const std::uint32_t c = s.at(x, y);
            return ((c >> 16 & 0xff) + (c >> 8 & 0xff) + (c & 0xff)) / 3 < 200;
        }, static_cast<int>(bounded(10s).count()));
        tw_test::keep_screenshot(p->shots / "fluent-folder-delete-count.png", "ui-fluent-folder-delete-count.png");
    }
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

// A playlist playing on screen 2 while its items are moved in the page: it plays on, the item
// playing starts again from the file's new place, the next one plays from its new place when it
// comes, and the playlist file names both there. Deleting the items then says which playlist
// lost them, and the emptied playlist stays, marked as such.
TEST_F(MainWindow, APlaylistPlaysOnThroughMovesOfItsItemsAndTellsWhatADeleteTookFromIt) {
    budget(240s);
    const fs::path root = p->media.path();
    const std::string clip = tw_test::slurp(root / "city.mp4");
    tw_test::write_text(root / "tide.mp4", clip);
    tw_test::write_text(root / "walk.mp4", clip);
    tw_test::write_text(root / "strolls.playlist", "");
    tw_test::write_text(root / ".metadata/strolls.playlist.meta.json",
                        R"({"id": "strolls", "title": "Strolls", "type": 6, "wallpapers": [
                          {"filePath": )" + js_text((root / "tide.mp4").string()) + R"(, "meta": {"type": 3, "title": "tide"}},
                          {"filePath": )" + js_text((root / "walk.mp4").string()) + R"(, "meta": {"type": 3, "title": "walk"}}]})");
    js("TwCore.loadLibrary().then(() => true)");
    ASSERT_TRUE(until("['Strolls', 'tide', 'walk'].every(t => TwCore.state.wallpapers.some(w => w.meta.title === t))"));
    ASSERT_NO_FATAL_FAILURE(choose("#screen-select", "1"));
    ASSERT_TRUE(until("TwCore.state.selectedScreen === 1"));
    ASSERT_NO_FATAL_FAILURE(search("Strolls"));
    ASSERT_NO_FATAL_FAILURE(pointer_click(card("strolls.playlist") + " .card-play"));
    const auto item_on_2 = [&]() -> std::optional<fs::path> {
        auto w = playing_on(1);
        if (!w || w->meta.title != "Strolls" || w->meta.wallpapers.empty()) return std::nullopt;
        return w->meta.wallpapers[std::min<std::size_t>(w->meta.play_index, w->meta.wallpapers.size() - 1)].file_path;
    };
    ASSERT_TRUE(within([&] { return item_on_2() == root / "tide.mp4"; }, 90s)) << "the playlist plays its first item";
    ASSERT_TRUE(until("document.querySelector('#now-title').textContent === 'tide'")) << text_of("#now-title");

    ASSERT_NO_FATAL_FAILURE(click("#cmd-new-folder"));
    ASSERT_NO_FATAL_FAILURE(answer_prompt("Walks"));
    ASSERT_TRUE(within([&] { return fs::is_directory(root / "Walks"); }));
    tw_test::LogCapture log;
    const auto played = [&](const fs::path& file) {
        for (const auto& m : log.messages())
            if (m.starts_with("play_video screen 1 ") && m.find("file=" + file.string() + " ") != std::string::npos)
                return true;
        return false;
    };
    const auto move_in_page = [&](const std::string& title, const std::string& file) {
        ASSERT_NO_FATAL_FAILURE(show_all_wallpapers());
        ASSERT_NO_FATAL_FAILURE(search(title));
        ASSERT_NO_FATAL_FAILURE(click(card(file) + " .card-more"));
        ASSERT_NO_FATAL_FAILURE(click(".menu [data-menu=move]"));
        ASSERT_NO_FATAL_FAILURE(choose(".overlay #folder-choice", (root / "Walks").string()));
        ASSERT_NO_FATAL_FAILURE(pointer_click(".overlay [data-action=ok]"));
        ASSERT_TRUE(within([&] { return fs::exists(root / "Walks" / file) && !fs::exists(root / file); }))
            << "moved on disk: " << toasts();
    };

    ASSERT_NO_FATAL_FAILURE(move_in_page("tide", "tide.mp4"));
    ASSERT_TRUE(within([&] { return item_on_2() == root / "Walks/tide.mp4"; }, 60s)) << "the playlist plays on";
    ASSERT_TRUE(within([&] { return played(root / "Walks/tide.mp4"); }, 60s)) << "the moved file plays";
    ASSERT_TRUE(until("document.querySelector('#now-title').textContent === 'tide' && "
                      "document.querySelector('#now-sub').textContent === 'Strolls · Playing'"))
        << text_of("#now-title") << " / " << text_of("#now-sub");
    auto desktop = p->desk.capture_until(p->shots / "playlist-after-move.png", [](const tw_test::Screenshot& s) {
        return s.at(kScreen2X, kScreen2Y) != kWallpaperBlue;
    }, static_cast<int>(bounded(60s).count()));
    tw_test::keep_screenshot(p->shots / "playlist-after-move.png", "ui-playlist-after-move.png");
    EXPECT_NE(desktop.at(kScreen2X, kScreen2Y), kWallpaperBlue) << "screen 2 still shows the playlist";

    ASSERT_NO_FATAL_FAILURE(move_in_page("walk", "walk.mp4"));
    const std::string stored = tw_test::slurp(root / ".metadata/strolls.playlist.meta.json");
    EXPECT_NE(stored.find(js_text((root / "Walks/tide.mp4").string())), std::string::npos) << stored;
    EXPECT_NE(stored.find(js_text((root / "Walks/walk.mp4").string())), std::string::npos) << stored;
    EXPECT_EQ(item_on_2(), root / "Walks/tide.mp4") << "an item not playing starts nothing";
    ASSERT_NO_FATAL_FAILURE(pointer_click("#btn-next"));
    ASSERT_TRUE(within([&] { return item_on_2() == root / "Walks/walk.mp4" && played(root / "Walks/walk.mp4"); }, 60s))
        << "the next item plays from its new place";
    ASSERT_TRUE(until("document.querySelector('#now-title').textContent === 'walk'")) << text_of("#now-title");
    EXPECT_EQ(js("document.querySelectorAll('#toasts .toast.error').length"), Json(0)) << toasts();
    shot("playlist-next-after-move");

    // Deleted: the page says which playlist lost the wallpaper; the last one leaves it empty.
    for (auto [title, file, says] : {std::tuple{"walk", "walk.mp4", "“walk” was removed from the playlist “Strolls”."},
                                     {"tide", "tide.mp4", "“tide” was removed from the playlist “Strolls (empty)”."}}) {
        ASSERT_NO_FATAL_FAILURE(show_all_wallpapers());
        ASSERT_NO_FATAL_FAILURE(search(title));
        ASSERT_NO_FATAL_FAILURE(click(card(file) + " .card-more"));
        ASSERT_NO_FATAL_FAILURE(click(".menu [data-menu=delete]"));
        ASSERT_NO_FATAL_FAILURE(answer_delete(title, true));
        ASSERT_TRUE(until("document.querySelector('#toasts').textContent.includes(" + js_text(says) + ")")) << toasts();
    }
    shot("playlist-items-deleted");
    EXPECT_FALSE(playing_on(1).has_value()) << "a playlist without items plays nothing";
    EXPECT_TRUE(fs::exists(root / "strolls.playlist"));
    ASSERT_NO_FATAL_FAILURE(show_all_wallpapers());
    ASSERT_NO_FATAL_FAILURE(search("Strolls"));
    ASSERT_TRUE(until("document.querySelector(" + js_text(card("strolls.playlist") + " .badge") +
                      ").textContent === 'Playlist · empty'"))
        << text_of(card("strolls.playlist") + " .badge");
    shot("playlist-empty");
}

// The calendar switches on its own tick, with the calendar view open: the page's "Now playing",
// get_playing_status, the view's "now" and the saved running state all name the wallpaper it
// shows, for the first one and for the one it switches to.
TEST_F(MainWindow, ACalendarSwitchIsAnnouncedSavedAndNamedByNowPlaying) {
    budget(200s);
    namespace cal = wallpaper_core::calendar;
    ASSERT_NO_FATAL_FAILURE(choose("#screen-select", "0"));
    ASSERT_TRUE(until("TwCore.state.selectedScreen === 0"));
    ASSERT_NO_FATAL_FAILURE(click("[data-nav=calendar]"));
    ASSERT_TRUE(until("!!document.querySelector('#cal-now')"));
    const auto schedule = [&](const std::optional<fs::path>& file) {
        cal::CalendarDoc doc;
        doc.enabled = file.has_value();
        cal::WeeklyRule rule;
        rule.id = "every-day";
        rule.name = "Every day";
        rule.enabled = true;
        rule.weekdays = {0, 1, 2, 3, 4, 5, 6};
        if (file) rule.plan.all_day = cal::WallpaperRef{*file, {}, {}};
        doc.weekly.push_back(rule);
        // As a save would leave it, without its apply: the switch is the tick's.
        cal::rebuild_calendar_snapshot(*p->state->calendar, doc, {}, {});
    };
    for (auto [file, title] : {std::pair{"city.mp4", "city"}, {"ocean.webm", "ocean"}}) {
        SCOPED_TRACE(file);
        schedule(p->media / file);
        ASSERT_TRUE(within([&] {
            auto a = playing_on(0), b = playing_on(1);
            return a && b && a->file_name == std::optional<std::string>(file) && b->file_name == std::optional<std::string>(file);
        }, 60s)) << "the tick shows it on both screens";
        ASSERT_TRUE(until("document.querySelector('#now-title').textContent === " + js_text(title), 30s))
            << "Now playing: " << text_of("#now-title");
        ASSERT_TRUE(until("document.querySelector('#cal-now').textContent.endsWith('→ " + std::string(title) + "')", 30s))
            << text_of("#cal-now");
        const Json status = js("TwCore.call('getPlayingStatus').then(r => JSON.stringify(r.data.wallpapers.map(w => w.fileName)))");
        EXPECT_EQ(status, Json("[\"" + std::string(file) + "\",\"" + std::string(file) + "\"]")) << status;
        EXPECT_TRUE(within([&] {
            return tw_test::slurp(p->state->api->snapshot_path()).find(js_text((p->media / file).string())) != std::string::npos;
        }, 30s)) << "the running state is saved: " << tw_test::slurp(p->state->api->snapshot_path());
    }
    shot("calendar-switch");
    schedule(std::nullopt);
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

// The community page mounts the program's web view on the community address (the loopback
// stand-in) over its content area, keeps it there when the window grows, hides it on leaving;
// when the site cannot be reached it says so in the person's language, with no browser error
// page, and Retry brings the site back.
TEST_F(MainWindow, TheCommunityPageShowsTheSiteInItsContentAreaOrSaysItCannotBeReached) {
    budget(200s);
    struct Box {
        int left, top, right, bottom;
    };
    // The placeholder's rectangle on the screen, in pixels.
    const auto placeholder = [&]() -> std::optional<Box> {
        auto r = js("(() => { const e = document.querySelector('#community'); if (!e) return null;"
                    " const b = e.getBoundingClientRect(); return [b.left, b.top, b.right, b.bottom]; })()");
        auto pos = p->main->outer_position();
        if (!r.is_array() || !pos) return std::nullopt;
        const double scale = p->main->scale_factor();
        auto at = [&](double window, std::size_t i) {
            return static_cast<int>(window * scale + r.as_array()[i].to_number<double>() * scale);
        };
        return Box{at(pos->x, 0), at(pos->y, 1), at(pos->x, 2), at(pos->y, 3)};
    };
    // The stand-in's colour fills the box (its corners, 4 pixels in, and its middle); none
    // shows just outside it (the navigation to its left, the title bar above it).
    const auto site_fills = [](const tw_test::Screenshot& s, const Box& b) {
        for (auto [x, y] : {std::pair{b.left + 4, b.top + 4}, {b.right - 5, b.top + 4}, {b.left + 4, b.bottom - 5},
                            {b.right - 5, b.bottom - 5}, {(b.left + b.right) / 2, (b.top + b.bottom) / 2}})
            if (s.at(x, y) != kHubMagenta) return false;
        return s.at(b.left - 6, (b.top + b.bottom) / 2) != kHubMagenta && s.at((b.left + b.right) / 2, b.top - 6) != kHubMagenta;
    };
    const auto state_is = [&](const std::string& st) {
        return until("(() => { const e = document.querySelector('#community-state'); return e && e.dataset.state === " +
                     js_text(st) + "; })()");
    };
    const auto community_view = [&] { return p->app.webview("community"); };

    ASSERT_NO_FATAL_FAILURE(pointer_click("[data-nav=community]"));
    std::optional<Box> box;
    tw_test::Screenshot screen;
    ASSERT_TRUE(within([&] {
        screen = p->desk.capture(p->shots / "community.png");
        return (box = placeholder()) && site_fills(screen, *box);
    }, 30s)) << "the stand-in fills the content area and nothing else";
    tw_test::keep_screenshot(p->shots / "community.png", "ui-community.png");
    EXPECT_TRUE(community_view()->url().value_or("").starts_with(p->hub->origin() + "/"));

    // The window grows: the view follows the content area to its new size.
    const auto before = *p->main->inner_size();
    const double scale = p->main->scale_factor();
    ASSERT_TRUE(p->main->set_size({before.width / scale + 160, before.height / scale + 90}));
    ASSERT_TRUE(within([&] {
        auto now = placeholder();
        if (!now || now->right - box->right < 100 || now->bottom - box->bottom < 60) return false;
        screen = p->desk.capture(p->shots / "community-resized.png");
        return site_fills(screen, *now);
    }, 30s)) << "the view follows the resized content area";
    tw_test::keep_screenshot(p->shots / "community-resized.png", "ui-community-resized.png");
    ASSERT_TRUE(p->main->set_size({before.width / scale, before.height / scale}));
    ASSERT_TRUE(within([&] {
        auto now = placeholder();
        return now && std::abs(now->right - box->right) <= 2 && std::abs(now->bottom - box->bottom) <= 2;
    }, 30s)) << "the window's own size again";

    // Another view: the community view is hidden.
    ASSERT_NO_FATAL_FAILURE(pointer_click("[data-nav=library]"));
    EXPECT_TRUE(within([&] { return !community_view()->is_visible().value_or(true); }, 30s));
    EXPECT_TRUE(within([&] {
        return p->desk.capture(p->shots / "community-left.png").at((box->left + box->right) / 2, (box->top + box->bottom) / 2) != kHubMagenta;
    }, 30s)) << "nothing of the site over the library";

    // The site goes away: back on the community page, the view's next load fails.
    ASSERT_NO_FATAL_FAILURE(pointer_click("[data-nav=community]"));
    ASSERT_TRUE(within([&] { return community_view()->is_visible().value_or(false); }, 30s));
    EXPECT_TRUE(within([&] {
        screen = p->desk.capture(p->shots / "community-back.png");
        return (box = placeholder()) && site_fills(screen, *box);
    }, 30s)) << "shown again";
    p->hub.reset();
    ASSERT_TRUE(community_view()->reload());
    ASSERT_TRUE(state_is("failed")) << text_of("#community");
    EXPECT_NE(text_of("#community-state").find("The community site cannot be reached"), std::string::npos) << text_of("#community-state");
    EXPECT_EQ(js("document.querySelector('#community-retry').textContent"), Json("Retry"));
    EXPECT_TRUE(within([&] { return !community_view()->is_visible().value_or(true); }, 30s)) << "the view is hidden";
    const std::string page_url = community_view()->url().value_or("");
    EXPECT_FALSE(page_url.starts_with("chrome-error:")) << page_url;
    EXPECT_TRUE(within([&] {
        return tw_test::evaluate(*community_view(), "document.readyState === 'complete' && document.body.innerText.trim()") == Json("");
    }, 30s)) << "no browser error page";
    ASSERT_TRUE(within([&] {
        screen = p->desk.capture(p->shots / "community-unreachable.png");
        auto b = placeholder();
        return b && screen.at((b->left + b->right) / 2, (b->top + b->bottom) / 2) != kHubMagenta;
    }, 30s));
    tw_test::keep_screenshot(p->shots / "community-unreachable.png", "ui-community-unreachable.png");
    // The failed load of the view is what this test made; every other page error still counts.
    for (auto& e : p->take_errors())
        if (e.find("community") == std::string::npos) ADD_FAILURE() << "page error: " << e;

    // The site is back: Retry shows it again.
    p->start_hub();
    ASSERT_NO_FATAL_FAILURE(pointer_click("#community-retry"));
    EXPECT_TRUE(within([&] {
        screen = p->desk.capture(p->shots / "community-retried.png");
        return (box = placeholder()) && site_fills(screen, *box);
    }, 30s)) << "the site after Retry: visible " << community_view()->is_visible().value_or(false) << " at "
              << community_view()->url().value_or("") << " "
              << tw_test::evaluate(*community_view(), "document.documentElement.outerHTML") << " "
              << js("JSON.stringify(document.querySelector('#community').getBoundingClientRect())");
    tw_test::keep_screenshot(p->shots / "community-retried.png", "ui-community-retried.png");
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

// Files made, renamed and removed on disk, in the library folder and in a folder below it,
// reach the open library view within a few seconds, with no action in the window.
TEST_F(MainWindow, TheLibraryViewFollowsFilesMadeRenamedAndRemovedOnDisk) {
    ASSERT_NO_FATAL_FAILURE(show_all_wallpapers());
    const auto listed_now = [&](const std::string& file) {
        return js("TwCore.state.wallpapers.some(w => w.fileName === " + js_text(file) + ")") == Json(true);
    };
    const fs::path below = p->media / "later";
    fs::create_directories(below);
    fs::copy_file(p->media / "dawn.png", p->media / "sunrise.png");
    fs::copy_file(p->media / "dawn.png", below / "noon.png");
    ASSERT_TRUE(within([&] { return listed_now("sunrise.png") && listed_now("noon.png"); }, 15s))
        << "files made on disk are listed without a reload";
    ASSERT_NO_FATAL_FAILURE(search("sunrise"));
    ASSERT_TRUE(until("!!document.querySelector(" + js_text(card("sunrise.png")) + ")", 15s));
    js("new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))");  // painted
    shot("fluent-disk-added");

    fs::rename(p->media / "sunrise.png", p->media / "sundown.png");
    ASSERT_TRUE(within([&] { return listed_now("sundown.png") && !listed_now("sunrise.png"); }, 15s))
        << "a rename on disk replaces the card";
    fs::remove(p->media / "sundown.png");
    fs::remove(below / "noon.png");
    ASSERT_TRUE(within([&] { return !listed_now("sundown.png") && !listed_now("noon.png"); }, 15s))
        << "files removed on disk leave the library within seconds";
    ASSERT_NO_FATAL_FAILURE(search("sun"));
    EXPECT_TRUE(until("document.querySelectorAll('#grid .card').length === 0", 10s)) << "no card is left";
    js("new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))");  // painted
    shot("fluent-disk-removed");
    fs::remove_all(below);
}

// The player bar and the card show what the selected screen does: an image has no position,
// and a pause clicked with the pointer reads as paused in both.
TEST_F(MainWindow, ThePlayerBarAndTheCardShowThePausedImageOfTheSelectedScreen) {
    ASSERT_NO_FATAL_FAILURE(choose("#screen-select", "1"));
    ASSERT_TRUE(until("TwCore.state.selectedScreen === 1"));
    ASSERT_NO_FATAL_FAILURE(search("dawn"));
    ASSERT_NO_FATAL_FAILURE(click(card("dawn.png") + " .card-play"));
    ASSERT_TRUE(within([&] { return playing_on(1).has_value(); }, 60s)) << "plays on screen 2";
    ASSERT_TRUE(until("document.querySelector('#now-sub').textContent === 'Playing'")) << text_of("#now-sub");
    EXPECT_EQ(js("getComputedStyle(document.querySelector('#progress')).visibility"), Json("hidden")) << "an image has no position";
    EXPECT_EQ(text_of("#time"), "");
    ASSERT_NO_FATAL_FAILURE(pointer_click("#btn-pause"));
    ASSERT_TRUE(within([&] { auto w = playing_on(1); return w && w->running_info.is_paused; }, 30s)) << "paused in the program";
    ASSERT_TRUE(until("document.querySelector('#now-sub').textContent === 'Paused'")) << text_of("#now-sub");
    ASSERT_TRUE(until("(document.querySelector(" + js_text(card("dawn.png") + " .badge.live") + ") || {}).textContent === 'Paused'"))
        << text_of(card("dawn.png") + " .badge.live");
    js("new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))");  // painted
    shot("fluent-paused-image");
    ASSERT_NO_FATAL_FAILURE(choose("#screen-select", "0"));
    ASSERT_TRUE(until("document.querySelector('#now-title').textContent === 'Nothing playing'")) << text_of("#now-title");
}

// With no folder chosen, Settings names the default folder in use; adding a first folder says
// that it replaces the default one and, clicked with the pointer, keeps both.
TEST_F(MainWindow, AFirstLibraryFolderOffersToKeepTheDefaultOne) {
    const std::string media = p->media.path().string();
    // The library folder comes back however the test ends.
    struct AtEnd {
        std::function<void()> run;
        ~AtEnd() { run(); }
    } back{[&] {
        js("TwCore.saveSection('Wallpaper', {directories: [" + js_text(media) + "]})"
           ".then(() => TwCore.loadFolders('')).then(() => TwCore.loadLibrary()).then(() => true)", 20s);
    }};
    const Json in_use = js("TwCore.saveSection('Wallpaper', {directories: []}).then(() => TwCore.loadFolders(''))"
                           ".then((r) => r.data[0] || '')");
    ASSERT_TRUE(in_use.is_string() && !in_use.as_string().empty()) << "the program reads its default folder";
    const std::string fallback(in_use.as_string());
    ASSERT_NO_FATAL_FAILURE(click("[data-nav=settings]"));
    ASSERT_NO_FATAL_FAILURE(click("[data-tab=wallpaper]"));
    ASSERT_TRUE(until("!!document.querySelector('#default-dir')"));
    EXPECT_NE(text_of("#default-dir").find(fallback), std::string::npos) << text_of("#default-dir");
    p->picker_answers(p->media.path());
    ASSERT_NO_FATAL_FAILURE(pointer_click("#add-dir"));
    ASSERT_TRUE(until("!!document.querySelector('.overlay [data-action=keep]')", 30s)) << "the add asks first";
    const std::string body = text_of(".overlay .dialog-body");
    EXPECT_NE(body.find("would no longer be listed"), std::string::npos) << body;
    EXPECT_NE(body.find(fallback), std::string::npos) << body;
    js("new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))");  // painted
    shot("fluent-first-folder");
    ASSERT_NO_FATAL_FAILURE(pointer_click(".overlay [data-action=keep]"));
    ASSERT_TRUE(until("JSON.stringify(TwCore.state.config.Wallpaper.directories) === " +
                      js_text("[" + js_text(fallback) + "," + js_text(media) + "]"), 20s))
        << js("JSON.stringify(TwCore.state.config.Wallpaper.directories)");
    ASSERT_TRUE(until("document.querySelectorAll('#dirs .setting-row').length === 2")) << "both folders are listed";
}

// A delete asked for with the pointer names what it also takes: the play on the screen that
// shows the wallpaper and its place in a playlist.
TEST_F(MainWindow, ADeleteConfirmationNamesThePlayAndThePlaylistsItTakes) {
    const fs::path root = p->media.path();
    fs::copy_file(root / "dawn.png", root / "glow.png");
    tw_test::write_text(root / ".metadata/glow-mix.playlist.meta.json",
                        R"({"id": "glow-mix", "title": "Glow mix", "type": 6, "wallpapers": [
                          {"filePath": )" + js_text((root / "glow.png").string()) + R"(, "meta": {"type": 1, "title": "glow"}}]})");
    tw_test::write_text(root / "glow-mix.playlist", "");
    ASSERT_TRUE(until("['glow.png', 'glow-mix.playlist'].every(f => TwCore.state.wallpapers.some(w => w.fileName === f))", 20s))
        << "made on disk, listed";
    ASSERT_NO_FATAL_FAILURE(search("glow"));
    ASSERT_TRUE(until("!!document.querySelector(" + js_text(card("glow.png")) + ")"));
    ASSERT_NO_FATAL_FAILURE(click(card("glow.png") + " .card-play"));
    ASSERT_TRUE(within([&] { return playing_on(0).has_value(); }, 60s)) << "plays on screen 1";
    ASSERT_TRUE(until("!!document.querySelector(" + js_text(card("glow.png") + " .badge.live") + ")"));
    ASSERT_NO_FATAL_FAILURE(pointer_click(card("glow.png") + " .card-more"));
    ASSERT_TRUE(until("!!document.querySelector('.menu [data-menu=delete]')"));
    ASSERT_NO_FATAL_FAILURE(pointer_click(".menu [data-menu=delete]"));
    ASSERT_TRUE(until("!!document.querySelector('.overlay .dialog [data-action=delete]')")) << "the delete asks first";
    const std::string body = text_of(".overlay .dialog-body");
    EXPECT_NE(body.find("It plays now on screen 1"), std::string::npos) << body;
    EXPECT_NE(body.find("taken out of the playlists “Glow mix”"), std::string::npos) << body;
    js("new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))");  // painted
    shot("fluent-delete-notes");
    ASSERT_NO_FATAL_FAILURE(pointer_click(".overlay [data-action=cancel]"));
    ASSERT_TRUE(until("!document.querySelector('.overlay')"));
    EXPECT_TRUE(fs::exists(root / "glow.png")) << "a cancelled delete keeps the file";
}

// The tray's About, chosen with the pointer while the window is hidden, shows the program's own
// About in the window: the version and the project's address, with no browser needed.
TEST_F(MainWindow, TheTraysAboutShowsTheProgramsOwnAbout) {
    p->app.run_on_main_thread([m = *p->main] { (void)m.hide(); });
    ASSERT_TRUE(within([&] { return !p->main->is_visible().value_or(true); }, 30s));
    std::string icon;
    ASSERT_TRUE(within([&] { return !(icon = tw_test::tray_icon_window()).empty(); }, 30s)) << "the tray icon shows";
    tw_test::choose_tray_item(icon, 0);
    ASSERT_TRUE(within([&] { return p->main->is_visible().value_or(false); }, 30s)) << "the window comes up";
    ASSERT_TRUE(until("!!document.querySelector('#about-version')")) << "on its About";
    EXPECT_NE(text_of("#about-version").find(std::string(wallpaper_core::kProductVersion)), std::string::npos)
        << text_of("#about-version");
    EXPECT_NE(text_of("#about-link").find("https://github.com/tirvane/tirvane-wallpaper"), std::string::npos)
        << text_of("#about-link");
    js("new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))");  // painted
    shot("fluent-tray-about");
}

// In German the calendar's date fields run day, month, year, and a time typed as digits on the
// keyboard reads as HH:MM once the field is left; nothing is saved.
TEST_F(MainWindow, TheCalendarsDateAndTimeFieldsFollowTheLanguage) {
    EnglishAtEnd english{*this};
    ASSERT_EQ(js("TwCore.saveSection('General', {currentLan: 'de'}).then(() => (TwCore.applyLang('de'), true))"), Json(true));
    ASSERT_NO_FATAL_FAILURE(click("[data-nav=calendar]"));
    ASSERT_NO_FATAL_FAILURE(click("#cal-add-day"));
    ASSERT_TRUE(until("!!document.querySelector('#cal-d-date-0')"));
    EXPECT_EQ(js("[...document.querySelectorAll('#cal-d-date-0 input')].map(e => e.dataset.part).join(' ')"), Json("day month year"));
    ASSERT_NO_FATAL_FAILURE(click("#cal-add-yearly"));
    ASSERT_TRUE(until("!!document.querySelector('#cal-y-kind-0')"));
    EXPECT_EQ(js("[...document.querySelector('#cal-y-kind-0').parentElement.querySelectorAll('[data-part]')].map(e => e.dataset.part).join(' ')"),
              Json("day month"));
    ASSERT_NO_FATAL_FAILURE(click("#cal-d0-add-seg"));
    ASSERT_TRUE(until("!!document.querySelector('#cal-d0-start-0')"));
    EXPECT_EQ(js("document.querySelector('#cal-d0-start-0').placeholder"), Json("HH:MM"));
    ASSERT_NO_FATAL_FAILURE(pointer_click("#cal-d0-start-0"));
    ASSERT_TRUE(until("document.activeElement === document.querySelector('#cal-d0-start-0')"));
    ASSERT_NO_FATAL_FAILURE(xdotool({"key", "ctrl+a", "BackSpace"}));
    ASSERT_NO_FATAL_FAILURE(xdotool({"type", "--delay", "50", "730"}));
    ASSERT_NO_FATAL_FAILURE(xdotool({"key", "Tab"}));
    EXPECT_TRUE(until("document.querySelector('#cal-d0-start-0').value === '07:30'")) << js("document.querySelector('#cal-d0-start-0').value");
    js("new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))");  // painted
    shot("fluent-calendar-de");
    // The German settings: every selector's text clear of its arrow.
    ASSERT_NO_FATAL_FAILURE(click("[data-nav=settings]"));
    ASSERT_NO_FATAL_FAILURE(click("[data-tab=wallpaper]"));
    ASSERT_TRUE(until("!!document.querySelector('#set-covered')"));
    // Each selector keeps room for its arrow, and a name too long for it ends in an ellipsis there.
    const Json clipped = js("[...document.querySelectorAll('select')].filter(e => e.offsetParent).filter(e => {"
                            " const c = getComputedStyle(e); return parseFloat(c.paddingRight) < 24 || c.textOverflow !== 'ellipsis'; })"
                            ".map(e => e.id)");
    EXPECT_EQ(clipped, Json(boost::json::array{})) << clipped;
    js("new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))");  // painted
    shot("fluent-settings-de");
}

// Several files dropped at once: each acceptable one is imported, and the refused ones are
// named together; the upload copies do not stay in tmp/.
TEST_F(MainWindow, AMultiFileDropImportsTheGoodFilesAndNamesTheRefusedOnes) {
    const fs::path tmp = p->data / "tmp";
    const auto tmp_files = [&] {
        std::size_t n = 0;
        std::error_code ec;
        for (auto& e : fs::directory_iterator(tmp, ec))
            if (e.is_regular_file()) ++n;
        return n;
    };
    const std::size_t tmp_before = tmp_files();
    ASSERT_NO_FATAL_FAILURE(click("[data-nav=add]"));
    ASSERT_TRUE(until("!!document.querySelector('#dropzone')"));
    // Two pictures drawn by the page, a note and an SVG between them.
    ASSERT_EQ(js("(async () => { document.querySelector('#toasts').replaceChildren();"
                 " const png = async (color) => { const c = document.createElement('canvas'); c.width = 64; c.height = 36;"
                 "   const g = c.getContext('2d'); g.fillStyle = color; g.fillRect(0, 0, 64, 36);"
                 "   return await new Promise((r) => c.toBlob(r, 'image/png')); };"
                 " const dt = new DataTransfer();"
                 " dt.items.add(new File([await png('#c03020')], 'ember.png', {type: 'image/png'}));"
                 " dt.items.add(new File(['shopping list'], 'todo.txt'));"
                 " dt.items.add(new File(['<svg xmlns=\"http://www.w3.org/2000/svg\"/>'], 'logo.svg'));"
                 " dt.items.add(new File([await png('#3040c0')], 'tide.png', {type: 'image/png'}));"
                 " document.querySelector('#dropzone').dispatchEvent(new DragEvent('drop', {bubbles: true,"
                 " cancelable: true, dataTransfer: dt})); return true; })()"),
              Json(true));
    ASSERT_TRUE(until("['ember', 'tide'].every(t => TwCore.state.wallpapers.some(w => w.meta && w.meta.title === t))", 60s))
        << "the files after a refused one are imported too: " << toasts();
    ASSERT_TRUE(until("!!document.querySelector('#toasts .toast.error')", 20s)) << toasts();
    const std::string refused = text_of("#toasts .toast.error");
    EXPECT_NE(refused.find("2 files not imported"), std::string::npos) << refused;
    EXPECT_NE(refused.find("todo.txt is not a video, image, web page or playlist"), std::string::npos) << refused;
    EXPECT_NE(refused.find("logo.svg is an image in the SVG format, which is not supported"), std::string::npos) << refused;
    EXPECT_NE(text_of("#toasts .toast.ok").find("2 files imported into the library"), std::string::npos) << toasts();
    js("new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))");  // painted
    shot("fluent-multi-drop");
    EXPECT_TRUE(within([&] { return tmp_files() <= tmp_before; }, 20s))
        << "the upload copies are removed once imported: " << tmp_files() << " files in tmp/";
}

// A video cut off before its index is refused at import, through the picker clicked with the
// pointer, with the import's own text; the whole file imports.
TEST_F(MainWindow, AHalfWrittenVideoIsRefusedAtImport) {
    const std::string whole = tw_test::slurp(p->media / "city.mp4");
    tw_test::write_text(p->outside / "halfway.mp4", whole.substr(0, whole.size() / 2));
    tw_test::write_text(p->outside / "harbour.mp4", whole);
    const auto count = js("TwCore.state.wallpapers.length");
    ASSERT_EQ(js("(() => { document.querySelector('#toasts').replaceChildren(); return true; })()"), Json(true));
    ASSERT_NO_FATAL_FAILURE(click("[data-nav=add]"));
    ASSERT_TRUE(until("!!document.querySelector('#add-pick')"));
    p->picker_answers(p->outside / "halfway.mp4");
    ASSERT_NO_FATAL_FAILURE(pointer_click("#add-pick"));
    ASSERT_TRUE(until("/halfway\\.mp4 does not hold the video or image its name promises/.test("
                      "(document.querySelector('#toasts .toast.error') || {}).textContent || '')", 60s))
        << toasts();
    js("new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))");  // painted
    shot("fluent-half-written-refused");
    EXPECT_EQ(js("TwCore.state.wallpapers.length"), count);
    EXPECT_FALSE(js("TwCore.state.wallpapers.some(w => w.meta && w.meta.title === 'halfway')") == Json(true));
    // The refusal is the program's: its rejected call is the expected page error.
    for (const auto& e : p->take_errors())
        EXPECT_TRUE(e.find("invoke/create_wallpaper_new") != e.npos || e.find("halfway.mp4") != e.npos) << e;

    p->picker_answers(p->outside / "harbour.mp4");
    ASSERT_NO_FATAL_FAILURE(pointer_click("#add-pick"));
    EXPECT_TRUE(until("TwCore.state.wallpapers.some(w => w.meta && w.meta.title === 'harbour')", 60s)) << toasts();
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

// Beside another program's desktop window (a stand-in of pcmanfm's): the first start says that
// its icons are hidden where a wallpaper plays, in the person's language, until a click closes
// the notice, which stays closed after a restart.
class MainWindowBesideAnotherDesktop : public WindowTest {
protected:
    Program program;
    tw_test::ChildProcess other_desktop;
    void SetUp() override { p = &program; }
    void TearDown() override { report_page_errors(); }
};

TEST_F(MainWindowBesideAnotherDesktop, TheNoticeNamesItUntilAClickClosesItForGood) {
    budget(240s);
    other_desktop = tw_test::ChildProcess({tw_test::DesktopFixture::test_program("tw_color_window").string(), "Pcmanfm",
                                           "pcmanfm-desktop", "405060", "0", "0", "320", "240", "--desktop"});
    ASSERT_TRUE(within([] { return wallpaper_core::system::workerw::desktop_session().other_desktop; }, 30s));
    ASSERT_NO_FATAL_FAILURE(program.write_configs("fluent"));
    ASSERT_NO_FATAL_FAILURE(program.launch());
    ASSERT_NO_FATAL_FAILURE(wait_ready());
    ASSERT_TRUE(until("!!document.querySelector('#desktop-notice')")) << js("JSON.stringify(TwCore.state.desktopSession)");
    EXPECT_EQ(text_of("#desktop-notice .desktop-notice-text"),
              "pcmanfm draws this desktop: its icons are hidden where a wallpaper plays, and show again where it stops.");
    ASSERT_EQ(js("TwCore.saveSection('General', {currentLan: 'de'}).then((r) => !r.error)"), Json(true));
    EXPECT_TRUE(until("document.querySelector('#desktop-notice').textContent.startsWith('pcmanfm zeichnet diesen Desktop')"))
        << text_of("#desktop-notice");
    shot("desktop-notice-de");
    ASSERT_EQ(js("TwCore.saveSection('General', {currentLan: 'en'}).then((r) => !r.error)"), Json(true));
    ASSERT_TRUE(until("document.querySelector('#desktop-notice').textContent.startsWith('pcmanfm draws')"));

    ASSERT_NO_FATAL_FAILURE(pointer_click("#desktop-notice [data-action=dismiss-notice]"));
    ASSERT_TRUE(until("!document.querySelector('#desktop-notice')"));
    ASSERT_TRUE(within([&] {
        return tw_test::slurp(program.data / "configs/general.json").find("\"other-desktop\"") != std::string::npos;
    })) << tw_test::slurp(program.data / "configs/general.json");

    program.stop();
    ASSERT_NO_FATAL_FAILURE(program.launch());
    ASSERT_NO_FATAL_FAILURE(wait_ready());
    EXPECT_EQ(js("TwCore.state.desktopSession.otherDesktop === true && !document.querySelector('#desktop-notice')"),
              Json(true));
    shot("desktop-notice-closed");
}

// A first start, with no settings yet, on a light desktop: the mode is "System", so the window
// reads light; and the setting is stored as such.
class MainWindowFirstStart : public WindowTest {
protected:
    Program program{tw_test::DesktopOptions{.theme = "light"}};
    void SetUp() override { p = &program; }
    void TearDown() override { report_page_errors(); }
};

TEST_F(MainWindowFirstStart, FollowsALightDesktop) {
    program.data = wallpaper_core::data_root();
    ASSERT_FALSE(fs::exists(program.data / "configs")) << "nothing from an earlier start";
    ASSERT_NO_FATAL_FAILURE(program.launch());
    ASSERT_NO_FATAL_FAILURE(wait_ready());
    ASSERT_TRUE(until("document.documentElement.dataset.mode === 'light'"))
        << js("document.documentElement.dataset.mode");
    EXPECT_NE(tw_test::slurp(program.data / "configs/appearance.json").find("\"mode\": \"system\""), std::string::npos)
        << tw_test::slurp(program.data / "configs/appearance.json");
    XGeometry at;
    ASSERT_TRUE(within([&] { return (at = frame()).w > 0; }));
    auto light = [](std::uint32_t px) { return ((px >> 16) & 0xFF) > 200 && ((px >> 8) & 0xFF) > 200 && (px & 0xFF) > 200; };
    // The content pane, away from covers and text: the light palette's background.
    auto s = program.desk.capture_until(program.shots / "first-start.png", [&](const tw_test::Screenshot& shot) {
        return light(shot.at(at.x + at.w - 20, at.y + at.h / 2));
    }, static_cast<int>(bounded(30s).count()));
    tw_test::keep_screenshot(program.shots / "first-start.png", "ui-first-start-light.png");
    EXPECT_TRUE(light(s.at(at.x + at.w - 20, at.y + at.h / 2))) << std::hex << s.at(at.x + at.w - 20, at.y + at.h / 2);
}

}  // namespace
