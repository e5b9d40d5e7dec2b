// Windows in real Chromium under Xvfb: a hidden player window embedded behind desktop icons,
// cookies, captures, muting and the exit rules.
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "tests/support/hang_report.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/app_process.hpp"
#include "tests/support/webview_harness.hpp"
#include "tests/support/xvfb.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef None
#undef Bool
#undef Status

namespace {

using webview::Json;
using webview::Result;
namespace json = boost::json;

// The first switch lets media play without a click by the user. They are passed as one string
// through browser_args.
constexpr const char* player_args =
    "--autoplay-policy=no-user-gesture-required --disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection";

// The colour of one pixel of a PNG, through ImageMagick.

// Ends the harness's app when the scope it is declared in ends. The fixture's harness ends the
// app only after the test body's locals are gone, so callbacks that capture those locals by
// reference could still run on them: declared after such locals, this ends the app first.
class StopAtScopeEnd {
public:
    // Keeps a reference only, so the harness must outlive the guard.
    explicit StopAtScopeEnd(tw_test::WebviewHarness& harness) : harness_(harness) {}
    ~StopAtScopeEnd() { harness_.stop(); }
    StopAtScopeEnd(const StopAtScopeEnd&) = delete;
    StopAtScopeEnd& operator=(const StopAtScopeEnd&) = delete;

private:
    tw_test::WebviewHarness& harness_;
};

// Gives each test its own X server, builder and harness, and one handler that answers every page
// of the "skin" scheme. SetUp registers the handler before the test starts the app. Members are
// destroyed in reverse order, so the harness goes before the X server and before `held`, `asked`
// and the mutex that the handler uses.
class WebviewWindow : public ::testing::Test {
protected:
    void SetUp() override {
        builder.register_uri_scheme("skin", [this](const webview::AppHandle&, const webview::Request& r, webview::Responder out) {
            {
                std::lock_guard lock(held_mutex);
                // The key is what follows the last slash, query included, as in "held.html?again".
                // emplace keeps an existing entry, so the time stays that of the first request.
                asked.emplace(r.url.substr(r.url.rfind('/') + 1), std::chrono::steady_clock::now());
            }
            // Keeps the responder instead of using it, so the request stays open until
            // release_held answers it. The test is on a part of the URL, so "held.html?again" is
            // held too.
            if (r.url.find("held.html") != std::string::npos) {
                std::lock_guard lock(held_mutex);
                held.push_back(std::move(out));
                return;
            }
            // Sets one cookie by the response header and one by script, so that the cookie test
            // sees both ways.
            if (r.url.find("cookie.html") != std::string::npos)
                return out.respond({200, {{"Content-Type", "text/html"}, {"Set-Cookie", "flavour=oat; Path=/"}},
                                    "<!doctype html><script>document.cookie='jar=full; path=/'</script>", nullptr});
            // Any other name gets a plain page, blue unless it is white.html. That is why the
            // tests can ask for first.html, next.html or m.html without registering them.
            bool white = r.url.find("white.html") != std::string::npos;
            out.respond({200, {{"Content-Type", "text/html"}},
                         fmt::format("<!doctype html><body style='margin:0;background:{}'>page</body>",
                                     white ? "#fff" : "rgb(0,128,255)"),
                         nullptr});
        });
    }
    webview::Context context() {
        webview::Context c;
        c.product_name = "TestApp";
        c.identifier = "test.window";
        webview::Capability local{"local", {"*"}, {"skin"}, {}, {}, webview::core_default_permissions()};
        c.capabilities = {local};
        return c;
    }
    // Answers every request for held.html that waits.
    void release_held() {
        // Answers under the lock and then empties the list, so no responder is answered twice. A
        // held page asked for later is held again.
        std::lock_guard lock(held_mutex);
        for (auto& out : held)
            out.respond({200, {{"Content-Type", "text/html"}},
                         "<!doctype html><body style='margin:0;background:rgb(0,128,255)'>page</body>", nullptr});
        held.clear();
    }
    // When the page named `page` was first asked for.
    std::optional<std::chrono::steady_clock::time_point> asked_at(const std::string& page) {
        // Hands out a copy of the time, so the caller needs no lock; a page not asked for yet
        // gives nullopt.
        std::lock_guard lock(held_mutex);
        auto it = asked.find(page);
        if (it == asked.end()) return std::nullopt;
        return it->second;
    }
    tw_test::HangReport report;
    // The handler and the test body both use these, so every access takes the lock.
    std::mutex held_mutex;  // guards held and asked
    std::vector<webview::Responder> held;
    std::map<std::string, std::chrono::steady_clock::time_point> asked;
    // Declared before the harness, so the display is still there while the harness is destroyed.
    tw_test::Xvfb xvfb{1280, 800};
    webview::Builder builder;
    tw_test::WebviewHarness harness;
    tw_test::TempDir shots{"tw-shots"};
};

TEST_F(WebviewWindow, HiddenPlayerWindowLoadsAndEmbedsBehindTheDesktopIcons) {
    // Builds the hidden window, reads its properties through a separate X connection, and then
    // plays the part of a desktop that takes the window in under its icons.
    auto app = harness.start(builder, context());
    std::atomic<bool> finished{false}, started{false};
    StopAtScopeEnd end_app_first{harness};
    webview::WindowBuilder b("player-0", "http://skin.localhost/player.html");
    b.visible = false;
    b.decorations = false;
    b.skip_taskbar = true;
    b.resizable = false;
    b.shadow = false;
    b.size = {640, 360};
    b.browser_args = player_args;
    // Ignores other pages. Any kind but Finished counts as the start of the load.
    b.on_page_load = [&](const webview::Window&, webview::PageLoad kind, const std::string& url) {
        if (url.find("player.html") == std::string::npos) return;
        (kind == webview::PageLoad::Finished ? finished : started) = true;
    };
    auto w = app.build_window(b);
    ASSERT_TRUE(w) << w.error().message();
    ASSERT_TRUE(tw_test::eventually([&] { return finished.load(); }));
    // Not waited for: the start must have been reported by the time the finish was.
    EXPECT_TRUE(started);
    // The native window may come later than build_window returns, so its handle is waited for
    // before it is used.
    ASSERT_TRUE(tw_test::eventually([&] { return w->native_handle().has_value(); }));
    ::Window native = *w->native_handle();
    // Its own browser, for its own arguments.
    int profiles = 0;
    for (auto& e : std::filesystem::directory_iterator(harness.profile_root()))
        profiles += e.path().filename().string().starts_with("chromium-");
    EXPECT_EQ(profiles, 1);

    // The test's own connection, separate from the app's, so it sees the window as any other X
    // client does.
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    XWindowAttributes a{};
    XGetWindowAttributes(d, native, &a);
    // A window built with visible = false has a native window that is not mapped.
    EXPECT_EQ(a.map_state, IsUnmapped);
    // Reads up to 16 items of a 32-bit property. Xlib returns such items as an array of long, even
    // where long has 64 bits, hence the cast. A property that is missing gives an empty vector.
    auto property = [&](const char* name, Atom type) {
        Atom t;
        int f;
        unsigned long n, after;
        unsigned char* data = nullptr;
        std::vector<long> out;
        if (XGetWindowProperty(d, native, XInternAtom(d, name, False), 0, 16, False, type, &t, &f, &n, &after, &data) ==
                Success && data)
            out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + n);
        if (data) XFree(data);
        return out;
    };
    auto motif = property("_MOTIF_WM_HINTS", XInternAtom(d, "_MOTIF_WM_HINTS", False));
    // The hints begin with flags, functions and decorations, so at least three values are needed
    // and index 2 is the decorations field.
    ASSERT_GE(motif.size(), 3u);
    EXPECT_EQ(motif[2], 0) << "no decorations";
    // The property is a list of atoms in no fixed order, so the wanted one is searched for.
    auto states = property("_NET_WM_STATE", XA_ATOM);
    EXPECT_NE(std::find(states.begin(), states.end(), static_cast<long>(XInternAtom(d, "_NET_WM_STATE_SKIP_TASKBAR", False))),
              states.end());

    // What the desktop layer does: the window goes into the desktop, under the icon layer.
    int sw = DisplayWidth(d, 0), sh = DisplayHeight(d, 0);
    ::Window desktop = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, sw, sh, 0, 0, 0x404040);
    ::Window icons = XCreateSimpleWindow(d, desktop, 40, 40, 120, 120, 0, 0, 0xff0000);
    // Mapped before its parent, so it comes into view together with the desktop.
    XMapWindow(d, icons);
    XMapWindow(d, desktop);
    XReparentWindow(d, native, desktop, 0, 0);
    // The app talks to the server over another connection, and requests on two connections have no
    // order between them. The sync makes sure the window has its new parent before it is resized
    // and shown.
    XSync(d, False);
    ASSERT_TRUE(w->set_size({static_cast<double>(sw), static_cast<double>(sh)}));
    ASSERT_TRUE(w->show());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // A reparented window lands on top of its new siblings, so it has to be lowered to get under
    // the icons; the pause before lets show() take effect first.
    XLowerWindow(d, native);
    XSync(d, False);
    auto png = (shots / "embedded.png").string();
    // (600, 500) is far from the icon window, so the page's blue must show there.
    ASSERT_TRUE(tw_test::eventually([&] {
        return xvfb.screenshot(png) && tw_test::png_pixel(png, 600, 500) == std::array<int, 3>{0, 128, 255};
    }, std::chrono::seconds(40)));
    // (100, 100) lies inside the icon window, which covers 40 to 160 both ways.
    EXPECT_EQ(tw_test::png_pixel(png, 100, 100), (std::array<int, 3>{255, 0, 0})) << "the icons stay on top";
    tw_test::keep_screenshot(png, "webview-embedded.png");
    // Destroys the windows inside it as well, the reparented player window among them.
    XDestroyWindow(d, desktop);
    XCloseDisplay(d);
}

TEST_F(WebviewWindow, CookiesAreReadAndDeletedAndCapturesArePng) {
    auto app = harness.start(builder, context());
    auto w = *app.build_window(webview::WindowBuilder("main", "http://skin.localhost/cookie.html"));
    std::vector<webview::Cookie> jar;
    // The script's cookie comes only once the page has run, so the jar is read until both are
    // there.
    ASSERT_TRUE(tw_test::eventually([&] {
        auto r = w.cookies().get();
        if (!r) return false;
        jar = *r;
        return jar.size() >= 2;
    }));
    std::set<std::string> names;
    for (auto& c : jar) names.insert(c.name + "=" + c.value + "@" + c.domain);
    EXPECT_TRUE(names.contains("flavour=oat@skin.localhost"));
    EXPECT_TRUE(names.contains("jar=full@skin.localhost"));
    // Each deletion is waited for, so the read below comes after all of them.
    for (auto& c : jar) ASSERT_TRUE(w.delete_cookie(c).get());
    auto after = w.cookies().get();
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->empty());

    ASSERT_TRUE(w.navigate("http://skin.localhost/blue.html"));
    // The URL can change before the new page is drawn, which is why the capture below is tried
    // more than once.
    ASSERT_TRUE(tw_test::eventually([&] { return w.url().value_or("").ends_with("blue.html"); }));
    auto path = (shots / "capture.png").string();
    // Starts as a failure so that there is a value before the first capture; the lambda replaces
    // it on each try.
    Result<std::string> png = base::fail("none");
    // The first captures may come before the new page paints.
    EXPECT_TRUE(tw_test::eventually([&] {
        png = w.capture_png().get();
        if (!png) return false;
        // The temporary stream is closed at the end of this statement, so png_pixel reads a
        // complete file.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << *png;
        return tw_test::png_pixel(path, 10, 10) == std::array<int, 3>{0, 128, 255};
    })) << "the capture decodes to the page";
    ASSERT_TRUE(png) << png.error().message();
    // The reads below go up to byte 23.
    ASSERT_GT(png->size(), 24u);
    // The eight bytes that every PNG starts with.
    EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // Reads four bytes, highest first, as PNG stores its numbers. The cast to unsigned char keeps
    // a byte of 0x80 or more from turning negative where char is signed.
    auto be32 = [&](std::size_t at) {
        auto u = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>((*png)[i])); };
        return (u(at) << 24) | (u(at + 1) << 16) | (u(at + 2) << 8) | u(at + 3);
    };
    // The first chunk is IHDR: after 8 bytes of signature, 4 of length and 4 of type come the
    // width at 16 and the height at 20. The builder was given no size, so 800 by 600 is the
    // default. The bytes 00 00 03 20 read as 800.
    EXPECT_EQ(be32(16), 800u);
    EXPECT_EQ(be32(20), 600u);
}

TEST_F(WebviewWindow, MutingSilencesMediaElementsAndComesBack) {
    auto app = harness.start(builder, context());
    auto w = *app.build_window(webview::WindowBuilder("web-1", "http://skin.localhost/m.html"));
    // There may be no body yet; the script then fails and is tried again. Once the element is in,
    // the expression is true and the loop ends.
    ASSERT_TRUE(tw_test::eventually([&] {
        return tw_test::evaluate(w, "document.body.appendChild(document.createElement('audio')) && true") == Json(true);
    }));
    ASSERT_TRUE(w.set_muted(true));
    // Asks the element itself, not the window, and waits, since the page may follow later than
    // set_muted returns.
    EXPECT_TRUE(tw_test::eventually([&] { return tw_test::evaluate(w, "document.querySelector('audio').muted") == Json(true); }));
    // Elements added while muted follow as soon as they play.
    ASSERT_TRUE(w.set_muted(false));
    EXPECT_TRUE(tw_test::eventually([&] { return tw_test::evaluate(w, "document.querySelector('audio').muted") == Json(false); }));
}

TEST_F(WebviewWindow, LastWindowClosingAsksToExitWithoutCodeAndTheAppMayRefuse) {
    std::atomic<int> refused{0};
    StopAtScopeEnd end_app_first{harness};
    // Set before the start so that no event is missed. A request without a code comes from the
    // last window closing and is refused and counted; one with a code comes from app.exit.
    harness.on_run_event = [&](const webview::AppHandle&, const webview::RunEvent& e) {
        if (e.kind == webview::RunEvent::Kind::ExitRequested && !e.code) {
            ++refused;
            e.prevent_exit();
        }
        if (e.kind == webview::RunEvent::Kind::ExitRequested && e.code) e.prevent_exit();  // cannot hold a coded exit
    };
    auto app = harness.start(builder, context());
    auto w = *app.build_window(webview::WindowBuilder("main", "http://skin.localhost/x.html"));
    ASSERT_TRUE(tw_test::eventually([&] { return w.native_handle().has_value(); }));
    ASSERT_TRUE(w.close());
    // One closed window must make exactly one request.
    ASSERT_TRUE(tw_test::eventually([&] { return refused.load() == 1; }));
    EXPECT_FALSE(w.exists());
    // Gives the loop time to end, should the refusal not have held, before running() is asked.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(harness.running()) << "a refused request keeps the loop";
    // The handler calls prevent_exit for this request too, yet the loop must end, with 3 as its
    // code.
    app.exit(3);
    ASSERT_TRUE(tw_test::eventually([&] { return !harness.running(); }));
    // Comes before the exit code is read. The guard stops the harness once more at the end of the
    // scope, so a second stop() must do no harm.
    harness.stop();
    EXPECT_EQ(harness.exit_code(), 3);
}

TEST_F(WebviewWindow, WindowsCloseFromOtherThreadsWhileTheMainThreadIsBlocked) {
    auto app = harness.start(builder, context());
    auto w = *app.build_window(webview::WindowBuilder("web-0", "http://skin.localhost/w.html"));
    ASSERT_TRUE(tw_test::eventually([&] { return w.native_handle().has_value(); }));
    // As the quit path does: the main thread waits while a worker closes the players.
    std::promise<bool> closed;
    std::promise<void> main_blocked;
    // The lambda works on this function's locals by reference, which holds because the test waits
    // on both promises before it returns.
    app.run_on_main_thread([&] {
        main_blocked.set_value();
        std::thread worker([&] {
            (void)w.set_muted(true);
            (void)w.eval("1");
            ASSERT_TRUE(w.destroy());
            // The main thread sits in join() all this time. If closing needed it, the window would
            // still exist at the limit and the promise would get false.
            closed.set_value(tw_test::eventually([&] { return !w.exists(); }, std::chrono::seconds(40)));
        });
        worker.join();
    });
    // Returns once the main thread is inside the lambda, so the wait for the result starts with
    // that thread already taken.
    main_blocked.get_future().wait();
    EXPECT_TRUE(closed.get_future().get());
}

TEST_F(WebviewWindow, ChildWebViewSitsInsideItsParentAtItsBounds) {
    auto app = harness.start(builder, context());
    webview::WindowBuilder main("main", "http://skin.localhost/white.html");
    main.size = {800, 600};
    // With the parent at the screen's origin, positions inside it are also screen positions, which
    // the pixel checks rely on.
    main.position = webview::Position{0, 0};
    auto parent = *app.build_window(main);
    ASSERT_TRUE(tw_test::eventually([&] { return parent.native_handle().has_value(); }));
    webview::WindowBuilder child("community", "http://skin.localhost/blue.html");
    // Names the parent by its label, so that window has to be built first.
    child.parent = "main";
    child.position = webview::Position{100, 100};
    child.size = {300, 200};
    auto c = app.build_window(child);
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE(tw_test::eventually([&] { return c->native_handle().has_value(); }));
    EXPECT_EQ(c->window_label(), "main");
    // The child is found as a web view only, and its window label is its parent's.
    EXPECT_FALSE(app.window("community")) << "a child web view is no window";
    EXPECT_TRUE(app.webview("community"));
    auto png = (shots / "child.png").string();
    // The child covers x 100 to 400 and y 100 to 300, so (250, 200) is its middle.
    EXPECT_TRUE(tw_test::eventually([&] {
        return xvfb.screenshot(png) && tw_test::png_pixel(png, 250, 200) == std::array<int, 3>{0, 128, 255};
    }, std::chrono::seconds(40)));
    EXPECT_EQ(tw_test::png_pixel(png, 50, 50), (std::array<int, 3>{255, 255, 255})) << "the parent's page around it";
    ASSERT_TRUE(c->set_bounds({400, 300}, {200, 100}));
    // The new bounds are x 400 to 600 and y 300 to 400. (450, 350) is inside them and outside the
    // old ones, so blue there shows that the view has moved.
    EXPECT_TRUE(tw_test::eventually([&] {
        return xvfb.screenshot(png) && tw_test::png_pixel(png, 450, 350) == std::array<int, 3>{0, 128, 255};
    }, std::chrono::seconds(40)));
    tw_test::keep_screenshot(png, "webview-child.png");
    ASSERT_TRUE(c->hide());
    // Only the parent is destroyed; the child has to go without a call of its own.
    ASSERT_TRUE(parent.destroy());
    EXPECT_TRUE(tw_test::eventually([&] { return !c->exists(); })) << "children go with their window";
}

TEST_F(WebviewWindow, NewWindowRequestsAreDeniedOrOpenedAsFrameworkWindows) {
    auto app = harness.start(builder, context());
    std::mutex m;
    std::vector<std::string> asked;
    StopAtScopeEnd end_app_first{harness};
    webview::WindowBuilder b("main", "http://skin.localhost/opener.html");
    // Notes every request before deciding, so the denied one is in the list as well.
    b.on_new_window = [&](const webview::NewWindowRequest& r) {
        std::lock_guard lock(m);
        asked.push_back(r.url);
        if (r.url.find("deny") != std::string::npos) return webview::NewWindowResponse::deny();
        return webview::NewWindowResponse::create(webview::WindowBuilder("hub-detail-1", ""));
    };
    auto w = *app.build_window(b);
    // Waits until the page can run scripts and has the layer's object before it opens anything.
    ASSERT_TRUE(tw_test::eventually([&] { return tw_test::evaluate(w, "window.__TW__ !== undefined") == Json(true); }));
    // The closing `true` makes the result a plain value instead of the window object that open()
    // returns.
    tw_test::evaluate(w, "window.open('http://skin.localhost/deny.html'); true");
    tw_test::evaluate(w, "window.open('http://skin.localhost/blue.html'); true");
    ASSERT_TRUE(tw_test::eventually([&] { return app.window("hub-detail-1").has_value(); }));
    auto opened = *app.window("hub-detail-1");
    // The new window must load the address that the page asked for.
    EXPECT_TRUE(tw_test::eventually([&] { return opened.url().value_or("").ends_with("blue.html"); }));
    // Declared after the guard, so it is released before the app is stopped, and a callback that
    // waits for the mutex cannot hold up the stop.
    std::lock_guard lock(m);
    EXPECT_EQ(asked, (std::vector<std::string>{"http://skin.localhost/deny.html", "http://skin.localhost/blue.html"}));
    EXPECT_EQ(app.windows().size(), 2u) << "the denied page opened nothing";
}

TEST_F(WebviewWindow, InitScriptsNavigationAndDocumentTitleHandlers) {
    auto app = harness.start(builder, context());
    std::mutex m;
    std::vector<std::string> titles, navigations;
    StopAtScopeEnd end_app_first{harness};
    webview::WindowBuilder b("main", "http://skin.localhost/first.html");
    b.title = "Program title";
    // The first script counts its own runs within one document, so a value of 1 means that it ran
    // exactly once there.
    b.init_scripts = {{"window.injected = (window.injected || 0) + 1;", false},
                      {"window.topOnly = true;", true}};
    // Returning false cancels the navigation. The address is noted first, so the cancelled one can
    // be waited for below.
    b.on_navigation = [&](const std::string& url) {
        std::lock_guard lock(m);
        navigations.push_back(url);
        return url.find("blocked") == std::string::npos;
    };
    b.on_document_title = [&](const webview::Window&, const std::string& title) {
        std::lock_guard lock(m);
        titles.push_back(title);
    };
    auto w = *app.build_window(b);
    ASSERT_TRUE(tw_test::eventually([&] { return tw_test::evaluate(w, "window.injected") == Json(1); }));
    EXPECT_EQ(tw_test::evaluate(w, "window.topOnly"), Json(true));
    tw_test::evaluate(w, "document.title = 'Second'; true");
    EXPECT_TRUE(tw_test::eventually([&] {
        std::lock_guard lock(m);
        return std::find(titles.begin(), titles.end(), "Second") != titles.end();
    }));
    // The page's new title reached the handler but did not replace the title given in the builder.
    EXPECT_EQ(w.title().value(), "Program title") << "the window keeps the program's title";
    // The call itself succeeds although the handler then cancels the navigation.
    ASSERT_TRUE(w.navigate("http://skin.localhost/blocked.html"));
    EXPECT_TRUE(tw_test::eventually([&] {
        std::lock_guard lock(m);
        return !navigations.empty() && navigations.back().ends_with("blocked.html");
    }));
    // Leaves time for the page to change, should the cancelling not have worked.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(w.url().value().ends_with("first.html")) << "the cancelled navigation left the page";
    ASSERT_TRUE(w.navigate("http://skin.localhost/next.html"));
    EXPECT_TRUE(tw_test::eventually([&] { return w.url().value_or("").ends_with("next.html"); }));
    // A new document starts with a fresh `window`, so the counter is 1 again: not 2, and not
    // undefined.
    EXPECT_TRUE(tw_test::eventually([&] { return tw_test::evaluate(w, "window.injected") == Json(1); }))
        << "every new document runs the scripts again";
}

// Until its page has painted, a window shows its background colour: never the browser's white,
// neither in the frame nor in the browser's own window inside it. The page's answer is held back
// while the frame is sampled straight from the X server.
TEST_F(WebviewWindow, AWindowShowsItsBackgroundColourUntilItsPagePaints) {
    // Colours as 0xRRGGBB: kBackground repeats the builder's Rgba below, and kPage is the held
    // page's rgb(0,128,255).
    constexpr std::uint32_t kBackground = 0x18181b, kPage = 0x0080ff, kWhite = 0xffffff;
    auto app = harness.start(builder, context());
    tw_test::RootGrabber grabber(xvfb.display());
    webview::WindowBuilder b("main", "http://skin.localhost/held.html");
    b.size = {400, 300};
    b.position = webview::Position{200, 150};
    // Without decorations the rectangle sampled below is the window's content alone.
    b.decorations = false;
    b.background = webview::Rgba{0x18, 0x18, 0x1b, 255};
    auto w = app.build_window(b);
    ASSERT_TRUE(w) << w.error().message();
    int white = 0, background = 0, sweeps = 0;
    tw_test::Screenshot worst;
    int worst_white = 0;
    // Takes one grab and looks at every 20th pixel from 5 on: 20 columns by 15 rows, 300 samples.
    // Other colours count for neither total. The grab with the most white is kept as a picture.
    auto sweep = [&] {
        auto shot = grabber.grab(200, 150, 400, 300);
        int here = 0;
        for (int y = 5; y < 300; y += 20)
            for (int x = 5; x < 400; x += 20) {
                const auto p = shot.at(x, y);
                here += p == kWhite;
                background += p == kBackground;
            }
        white += here;
        ++sweeps;
        if (here > worst_white) worst_white = here, worst = shot;
        return shot;
    };
    // The browser's window is in its frame and its page is asked for, but not answered yet.
    const auto asked = [&] {
        std::lock_guard lock(held_mutex);
        return !held.empty();
    };
    // Sweeps on every try, so the time between building the window and the page's request is
    // sampled too.
    ASSERT_TRUE(tw_test::eventually([&] {
        sweep();
        return w->native_handle().has_value() && asked();
    })) << "the page is asked for";
    // A while of the held page, sampled.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
         std::chrono::steady_clock::now() < until;)
        sweep();
    release_held();
    // Goes on sweeping until the middle of the window has the page's colour, so the change from
    // background to page is watched for white as well.
    EXPECT_TRUE(tw_test::eventually([&] { return sweep().at(200, 150) == kPage; })) << "the page paints in the end";
    // Holds a picture only if some sweep found white.
    if (worst) {
        tw_test::save_png(worst, shots / "before-paint.png");
        tw_test::keep_screenshot(shots / "before-paint.png", "webview-before-paint.png");
    }
    EXPECT_EQ(white, 0) << "white samples in " << sweeps << " sweeps (see webview-before-paint.png)";
    // Without this the test would also pass if the window had not shown at all, since then there
    // would be no white either.
    EXPECT_GT(background, 0) << "the background colour shows before the page";
}

// The browser lives on once its last window is gone (a main window being rebuilt, say), so the
// next window needs no new browser and is never handed to one that is ending.
TEST_F(WebviewWindow, TheBrowserOutlivesItsLastWindow) {
    tw_test::LogCapture log;
    StopAtScopeEnd end_app_first{harness};
    // Closing the only window asks for an exit without a code; refusing it keeps the app alive for
    // the second window.
    harness.on_run_event = [](const webview::AppHandle&, const webview::RunEvent& e) {
        if (e.kind == webview::RunEvent::Kind::ExitRequested && !e.code) e.prevent_exit();
    };
    auto app = harness.start(builder, context());
    // The expression is false until the document is complete and its path after that, so one
    // comparison checks both that the load is done and that it is the right page.
    const auto loaded = [](const webview::Window& w, const std::string& page) {
        return tw_test::eventually([&] {
            return tw_test::evaluate(w, "document.readyState === 'complete' && location.pathname") == Json("/" + page);
        });
    };
    auto first = *app.build_window(webview::WindowBuilder("web-0", "http://skin.localhost/first.html"));
    ASSERT_TRUE(loaded(first, "first.html"));
    EXPECT_EQ(tw_test::evaluate(first, "typeof window.__TW__"), Json("object"));
    ASSERT_TRUE(first.destroy());
    // Waits until the app has no window left before it builds the next one.
    ASSERT_TRUE(tw_test::eventually([&] { return !first.exists(); }));
    auto next = *app.build_window(webview::WindowBuilder("web-1", "http://skin.localhost/next.html"));
    ASSERT_TRUE(loaded(next, "next.html"));
    // The log has one such message for each start of the default browser; two windows in turn must
    // leave just one.
    int starts = 0;
    for (auto& m : log.messages()) starts += m.starts_with("browser default started");
    EXPECT_EQ(starts, 1) << "the browser outlived its only window";
}

// A browser started with the app, before any window, is the one the first window opens in.
TEST_F(WebviewWindow, TheBrowserStartedWithTheAppTakesTheFirstWindow) {
    tw_test::LogCapture log;
    StopAtScopeEnd end_app_first{harness};
    // Has to be set before start(), which acts on it.
    harness.start_early = true;
    auto app = harness.start(builder, context());
    // Counts afresh on each call, so the same check serves before and after the window is built.
    const auto starts = [&] {
        int n = 0;
        for (auto& m : log.messages()) n += m.starts_with("browser default started");
        return n;
    };
    // Not waited for: the message must be in the log by the time start() returns.
    EXPECT_EQ(starts(), 1) << "started before any window";
    auto first = *app.build_window(webview::WindowBuilder("web-0", "http://skin.localhost/first.html"));
    ASSERT_TRUE(tw_test::eventually([&] {
        return tw_test::evaluate(first, "document.readyState === 'complete' && location.pathname") == Json("/first.html");
    }));
    EXPECT_EQ(starts(), 1) << "the window found the running browser";
}

// A window that yields to another starts its page once the other has painted, whatever windows
// come after it; and at its limit when the other never paints.
TEST_F(WebviewWindow, AWindowThatYieldsWaitsForTheOthersPaintOrItsLimit) {
    using namespace std::chrono_literals;
    StopAtScopeEnd end_app_first{harness};
    auto app = harness.start(builder, context());
    // Its page is held, so this window is asked for but cannot paint until release_held is called.
    auto main = *app.build_window(webview::WindowBuilder("main", "http://skin.localhost/held.html"));
    webview::WindowBuilder cover("splashscreen", "http://skin.localhost/cover.html");
    cover.yields_to = "main";
    // Long on purpose: in this part the other window's paint is to start the page, not the limit.
    cover.yield_limit = 120s;
    auto splash = *app.build_window(cover);
    // Made after the yielding window: without the yield both would be asked for in this order.
    auto later = *app.build_window(webview::WindowBuilder("web-0", "http://skin.localhost/later.html"));
    // Once the later window's page has been asked for, the yielding one has had its chance, so its
    // absence means that it waits.
    ASSERT_TRUE(tw_test::eventually([&] { return asked_at("later.html") && asked_at("held.html"); }));
    EXPECT_FALSE(asked_at("cover.html")) << "asked for before the window it yields to painted";
    release_held();
    ASSERT_TRUE(tw_test::eventually([&] { return asked_at("cover.html").has_value(); }));
    // Compares the times of the requests, so it holds however late the test looks.
    EXPECT_GT(*asked_at("cover.html"), *asked_at("later.html"));

    // The one it yields to is held: the limit starts it.
    {
        std::lock_guard lock(held_mutex);
        asked.erase("held.html");
    }
    // The query gives this request a key of its own in `asked`, while the handler still holds it,
    // so this window does not paint.
    auto stuck = *app.build_window(webview::WindowBuilder("web-1", "http://skin.localhost/held.html?again"));
    ASSERT_TRUE(tw_test::eventually([&] { return asked_at("held.html?again").has_value(); }));
    webview::WindowBuilder waiting("web-2", "http://skin.localhost/limit.html");
    waiting.yields_to = "web-1";
    waiting.yield_limit = 1500ms;
    // Taken before the window is built, so the wait cannot have begun earlier and the difference
    // below must reach the whole limit.
    const auto built = std::chrono::steady_clock::now();
    auto limited = *app.build_window(waiting);
    ASSERT_TRUE(tw_test::eventually([&] { return asked_at("limit.html").has_value(); }));
    EXPECT_GE(*asked_at("limit.html") - built, 1500ms);
    // Answers the page still held, so no request is left open when the app ends.
    release_held();
}

}  // namespace
