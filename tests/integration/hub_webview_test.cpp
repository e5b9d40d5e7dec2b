// The community hub in real Chromium under Xvfb: the community web view inside the main window,
// hub detail windows framing a hub page in the real program, the compatibility script's relays
// through the real command dispatcher, the new-window answers, sign-in windows closing on a
// changed session cookie, and GitHub's cookies cleared. The hub and "GitHub" are loopback
// servers; the hub's origin is a test setting.
#include <fstream>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "app/startup/app_main.hpp"
#include "app/commands/command_table.hpp"
#include "app/hub/community_view.hpp"
#include "app/hub/hub_origins.hpp"
#include "app/hub/hub_windows.hpp"
#include "app/hub/new_window_policy.hpp"
#include "app/schemes/media_scheme.hpp"
#include "app/schemes/schemes.hpp"
#include "app/startup/setup.hpp"
#include "app/startup/state.hpp"
#include "core/config/data_dir.hpp"
#include "core/product.hpp"
#include "tests/support/app_process.hpp"
#include "tests/support/desktop_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/webview_harness.hpp"
#include "tests/support/webview_http_server.hpp"
#include "tests/support/xvfb.hpp"
#include "tests/unit/mpv_test_support.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef None
#undef Bool
#undef Status

namespace {

namespace fs = std::filesystem;
namespace tw = tirvane_wallpaper_lib;
namespace hub = tirvane_wallpaper_lib::hub;
namespace json = boost::json;
using namespace std::chrono_literals;
using webview::Json;

// Whether some X11 window's title holds `text`.
bool window_titled(const std::string& text) {
    // With a null name, Xlib takes the display from the DISPLAY environment variable. Each call
    // opens its own connection, so a polling caller gets a fresh look every time, and a display
    // that can't be opened counts as no match.
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    // Depth-first search that stops at the first match. It has to be a std::function because the
    // lambda calls itself through the captured name.
    std::function<bool(::Window, int)> search = [&](::Window w, int depth) {
        char* name = nullptr;
        bool found = false;
        // XFetchName only returns titles stored as plain STRING. It leaves `name` null otherwise,
        // and a title it does return belongs to the caller and must go back through XFree.
        if (XFetchName(d, w, &name) && name) {
            found = std::string(name).find(text) != std::string::npos;
            XFree(name);
        }
        XTextProperty prop;
        // Second try for titles stored in another text encoding, such as UTF-8, which XFetchName
        // passes over. The length comes from `nitems`, so nothing here depends on a terminating
        // zero.
        if (!found && XGetWMName(d, w, &prop) && prop.value) {
            found = std::string(reinterpret_cast<char*>(prop.value), prop.nitems).find(text) != std::string::npos;
            XFree(prop.value);
        }
        ::Window root, parent, *children = nullptr;
        unsigned n = 0;
        // A window at depth 0 still has its own title tested, but its children are not visited.
        // The `!found` in both conditions ends the walk as soon as one branch matches.
        if (!found && depth > 0 && XQueryTree(d, w, &root, &parent, &children, &n))
            for (unsigned i = 0; i < n && !found; ++i) found = search(children[i], depth - 1);
        // The child list is Xlib's allocation and is read by the loop above, so it can be freed
        // only after the recursion. It stays null when the query was skipped or the window has no
        // children.
        if (children) XFree(children);
        return found;
    };
    // Depth 4 covers the root and four levels below it, enough to find a title on a window that
    // sits inside other windows.
    bool found = search(DefaultRootWindow(d), 4);
    XCloseDisplay(d);
    return found;
}

// Matches substrings, so callers can give just the fixed part of a message. The same property
// makes the negative checks strong: a secret is found even in the middle of a longer line.
bool logged(const tw_test::LogCapture& logs, std::string_view text) {
    for (auto& m : logs.messages())
        if (m.find(text) != std::string::npos) return true;
    return false;
}

// A community page: its calls travel through the main web view; it counts forwarded events.
constexpr const char* community_page = R"HTML(<!doctype html><title>Community</title>
<body style="margin:0;background:rgb(0,128,255)"><script>
window.downloadEvents = [];
window.chrome.webview.hostObjects.api.addEventListener('DownloadStatusChangedEvent', (e) => downloadEvents.push(e.detail));
window.callResult = null;
window.callVersion = () => window.chrome.webview.hostObjects.api.GetVersion()
  .then((v) => { window.callResult = {ok: true, type: typeof v, v}; }, (e) => { window.callResult = {ok: false, e: e.message}; });
</script></body>)HTML";

// A frame that asks the top page's receiver for the version, and reports to its parent whether
// it got an answer.
constexpr const char* relay_frame = R"HTML(<!doctype html><script>
let answered = null;
window.addEventListener('message', (e) => { if (e.data && e.data.__wpRelay === 2 && e.data.id === 77) answered = e.data.data; });
top.postMessage({__wpRelay: 1, id: 77, method: 'GetVersion', args: []}, '*');
setTimeout(() => parent.postMessage({report: location.origin, answered}, '*'), 3000);
</script>)HTML";

// Fixture for tests that put together their own small application around the hub code. SetUp only
// fills the servers, the builder and the browser arguments; nothing runs until a test calls
// start(), which leaves room to change the hub origins first.
class HubWebview : public ::testing::Test {
protected:
    void SetUp() override {
        // Only `hub_server` counts as the hub. `other_server` is left out on purpose, so a page
        // served by both differs in nothing but its origin.
        hub::set_hub_origins_for_tests({hub_server.origin()});
        hub::set_github_domain_for_tests("github.test");
        hub_server.page("/community.html", community_page);
        hub_server.page("/after.html", "<!doctype html><title>After</title>");
        hub_server.page("/relay-frame.html", relay_frame);
        hub_server.page("/signin.html", "<!doctype html><title>Sign in</title><body style='background:#0a0'>sign in</body>");
        // The cookie is set three seconds after loading, which gives the sign-in window time to
        // record the earlier session state. Set at once, the change could be missed because the
        // first reading would already contain it.
        hub_server.page("/api/oauth/github/callback",
                        "<!doctype html><title>Callback</title><script>setTimeout(() => { document.cookie = "
                        "'x.session-token=fresh-value-42; path=/'; }, 3000);</script>");
        // The very same frame as on the hub server, so a different outcome can come only from the
        // origin check.
        other_server.page("/relay-frame.html", relay_frame);
        // Two cookies of different kinds: the first has no domain attribute and is listed under
        // `github.test`, the second has one and is listed under `.github.test`. Clearing has to
        // handle both spellings.
        github.page("/set.html", R"HTML(<!doctype html><script>
document.cookie = 'user_session=gh1; path=/';
document.cookie = 'logged_in=yes; domain=github.test; path=/';
</script>)HTML");
        // The look-alike name ends in the same letters as the real domain and uses the same cookie
        // name, so a clearing routine that compared only the string's ending would delete this one
        // too.
        notgithub.page("/set.html", "<!doctype html><script>document.cookie = 'user_session=other; path=/';</script>");
        github.page("/allowed.html", "<!doctype html><title>Allowed page</title>allowed");

        // The handler captures `this` and reads the servers' origins per request, so the fixture
        // must outlive the running application; TearDown stops the harness before the members go.
        builder.register_uri_scheme("skin", [this](const webview::AppHandle&, const webview::Request& r,
                                                   webview::Responder out) {
            // The white background is what the pixel checks look for wherever the community view
            // does not cover the main page.
            std::string body = "<!doctype html><body style='margin:0;background:#fff'>main</body>";
            if (r.url.find("relay.html") != std::string::npos)
                body = fmt::format(R"HTML(<!doctype html><body><script>window.reports = [];
window.addEventListener('message', (e) => {{ if (e.data && e.data.report) reports.push(e.data); }});
</script><iframe src="{}/relay-frame.html"></iframe><iframe src="{}/relay-frame.html"></iframe></body>)HTML",
                                   hub_server.origin(), other_server.origin());
            out.respond({200, {{"Content-Type", "text/html"}}, body, nullptr});
        });
        tw::register_appres_protocol(builder);
        // The real dispatcher; no program state, so only commands that need none answer.
        tw::commands::install_invoke_handler(builder);
        // "GitHub" and a look-alike are loopback servers under their own names.
        harness.extra_args = fmt::format("\"--host-resolver-rules=MAP github.test 127.0.0.1:{},MAP notgithub.test 127.0.0.1:{}\"",
                                         github.port(), notgithub.port());
        // The real hub is a public site: its loopback stand-ins count as public too, or the
        // browser's local-network checks would hold their frames in our pages.
        std::string spaces;
        for (auto* s : {&hub_server, &other_server, &github, &notgithub})
            spaces += fmt::format("{}127.0.0.1:{}=public", spaces.empty() ? "" : ",", s->port());
        harness.extra_args += " --ip-address-space-overrides=" + spaces;
    }
    // The application stops first, so that it never runs with the origins reset under it. The two
    // settings live outside the fixture and would otherwise carry over into the next test.
    void TearDown() override {
        harness.stop();
        hub::set_hub_origins_for_tests({});
        hub::set_github_domain_for_tests({});
    }

    // Call it once the schemes, the invoke handler and any changed hub origins are in place, since
    // the builder is handed over here.
    webview::AppHandle start() { return harness.start(builder, tw::build_context()); }

    // Builds the window labelled "main" with the compatibility script and the new-window policy,
    // and returns it once the script has run. Failures throw, because gtest's ASSERT macros can't
    // be used in a function that returns a value.
    webview::Window main_window(const webview::AppHandle& app, const std::string& page = "main.html") {
        webview::WindowBuilder b("main", "http://skin.localhost/" + page);
        b.size = {800, 600};
        // At the screen's origin, page coordinates equal screenshot coordinates, and the pixel
        // checks rely on that.
        b.position = webview::Position{0, 0};
        // The script and the new-window handler are attached to the builder, so both have to be
        // set before build_window is called.
        hub::add_hub_compat_script(b);
        b.on_new_window = hub::new_window_handler(app);
        auto w = app.build_window(b);
        if (!w) throw std::runtime_error(w.error().message());
        // The page loads asynchronously. Waiting for the receiver's flag keeps the tests from
        // sending relay calls to a page that can't answer yet.
        if (!tw_test::eventually([&] { return tw_test::evaluate(*w, "window.__WP_RECEIVER__ === true") == Json(true); }))
            throw std::runtime_error("the main page has no receiver");
        return *w;
    }

    // For windows whose full label is chosen at run time, so a test knows only how it begins. The
    // exists() check skips a window that is still listed but already closed.
    std::optional<webview::Window> window_with_prefix(const webview::AppHandle& app, std::string_view prefix) {
        for (auto& w : app.windows())
            if (w.label().starts_with(prefix) && w.exists()) return w;
        return std::nullopt;
    }

    // Declaration order matters: members are destroyed in reverse, so the harness goes before the
    // builder, the servers and the display it uses. The display comes first so that it is up
    // before anything needs it.
    tw_test::Xvfb xvfb{1280, 800};
    tw_test::LoopbackHttpServer hub_server, other_server, github, notgithub;
    webview::Builder builder;
    tw_test::WebviewHarness harness;
    tw_test::TempDir shots{"tw-hub-shots"};
};

TEST_F(HubWebview, CommunityViewSitsInsideMainAndItsCallsTravelThroughTheMainPage) {
    tw_test::LogCapture logs;
    auto app = start();
    auto main = main_window(app);
    // The bounds are x, y, width and height: the view covers 100 to 400 across and 100 to 300
    // down, so (250, 200) is its centre and (50, 50) lies outside it.
    ASSERT_TRUE(hub::mount_community_webview(app, hub_server.origin() + "/community.html", {100, 100, 300, 200}));
    auto view = app.webview("community");
    ASSERT_TRUE(view);
    auto png = (shots / "community.png").string();
    EXPECT_TRUE(tw_test::eventually([&] {
        return xvfb.screenshot(png) && tw_test::png_pixel(png, 250, 200) == std::array<int, 3>{0, 128, 255};
    })) << "the community page at its bounds; the log:\n" << [&] {
        // The streamed part of an EXPECT is evaluated only on failure, so this lambda collects the
        // log as it stands after the wait has run out.
        std::string text;
        for (auto& m : logs.messages()) text += m + "\n";
        return text;
    }();
    // Reads the screenshot of the last successful poll, so both pixels come from the same moment.
    EXPECT_EQ(tw_test::png_pixel(png, 50, 50), (std::array<int, 3>{255, 255, 255})) << "the main page around it";
    tw_test::keep_screenshot(png, "hub-community.png");

    ASSERT_EQ(tw_test::evaluate(*view, "window.__TW__.metadata.currentWebview.label"), Json("community"));
    // Checked before the first call, so a missing script shows up here and not as a timeout
    // further down.
    ASSERT_EQ(tw_test::evaluate(*view, "window.__WP_RECEIVER__ === true && window.__WP_SHIM__ === true"), Json(true));
    // The trailing `true` gives evaluate a plain value in place of the promise. The answer lands
    // in `window.callResult`, which stays null until the call has settled either way.
    tw_test::evaluate(*view, "callVersion(); true");
    EXPECT_TRUE(tw_test::eventually([&] { return !tw_test::evaluate(*view, "window.callResult").is_null(); }));
    auto result = tw_test::evaluate(*view, "window.callResult");
    EXPECT_EQ(result, (json::object{{"ok", true}, {"type", "string"}, {"v", wallpaper_core::product_version()}}));

    ASSERT_TRUE(app.emit("download-status-changed", json::parse(R"({"active":1})")));
    EXPECT_TRUE(tw_test::eventually(
        [&] { return tw_test::evaluate(*view, "downloadEvents.length") == Json(1); }));
    std::this_thread::sleep_for(std::chrono::seconds(1));  // a second delivery would come by now
    // The event was emitted as an object but reaches the old-style listener as JSON text, hence
    // the escaped quotes. Comparing the whole array also proves it came exactly once.
    EXPECT_EQ(tw_test::evaluate(*view, "JSON.stringify(downloadEvents)"), Json(R"(["{\"active\":1}"])"));

    // The view now covers 400 to 600 across and 300 to 400 down. (450, 350) must turn blue and the
    // old centre (250, 200) white again, which tells a move from a mere resize or a second copy.
    ASSERT_TRUE(view->set_bounds({400, 300}, {200, 100}));
    EXPECT_TRUE(tw_test::eventually([&] {
        return xvfb.screenshot(png) && tw_test::png_pixel(png, 450, 350) == std::array<int, 3>{0, 128, 255} &&
               tw_test::png_pixel(png, 250, 200) == std::array<int, 3>{255, 255, 255};
    })) << "moved";
    ASSERT_TRUE(view->hide());
    EXPECT_TRUE(tw_test::eventually([&] {
        return xvfb.screenshot(png) && tw_test::png_pixel(png, 450, 350) == std::array<int, 3>{255, 255, 255};
    })) << "hidden";
    ASSERT_TRUE(view->show());
    EXPECT_TRUE(tw_test::eventually([&] {
        return xvfb.screenshot(png) && tw_test::png_pixel(png, 450, 350) == std::array<int, 3>{0, 128, 255};
    })) << "shown again";
    ASSERT_TRUE(view->hide());

    // After a sign-in the community view follows its stored address, on its own origin only.
    tw_test::evaluate(*view, "localStorage.setItem('wxLoginCallbackUrl', '//evil.example/x'); true");
    // The stored value begins with two slashes, so it looks like a local path but resolves to
    // another host. Checking only for a leading slash would let it through.
    hub::community_post_login_sync(app, "test");
    // The removed entry shows that the sync has read the value. Only after that does the wait
    // below say anything about the view not being navigated.
    EXPECT_TRUE(tw_test::eventually(
        [&] { return tw_test::evaluate(*view, "localStorage.getItem('wxLoginCallbackUrl')").is_null(); }));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(view->url().value_or("").ends_with("/community.html")) << "another origin is never followed";
    tw_test::evaluate(*view, "localStorage.setItem('wxLoginCallbackUrl', '/after.html'); true");
    // A path with a single slash resolves against the view's own origin, so this one is followed.
    hub::community_post_login_sync(app, "test");
    EXPECT_TRUE(tw_test::eventually([&] { return view->url().value_or("").ends_with("/after.html"); }));
}

// The main page hears whether the community page loaded, or why not (then the view shows a
// quiet page, never the browser's error page), and when the community sign-in changed.
TEST_F(HubWebview, TheMainPageHearsTheCommunityLoadsFailuresAndSessionChanges) {
    int closed = 0;
    {
        // The server's lifetime is the point: it picks a free port and gives it up at the end of
        // the block, leaving an address where connections are refused.
        tw_test::LoopbackHttpServer gone;
        closed = gone.port();
    }
    const std::string unreachable = "http://127.0.0.1:" + std::to_string(closed);
    // Replaces the list from SetUp before the application starts. The dead address has to count as
    // a hub origin too, so that the failure comes from the connection and not from the origin
    // check.
    hub::set_hub_origins_for_tests({unreachable, hub_server.origin()});
    auto app = start();
    auto main = main_window(app);
    // The script resolves to true only after all three listeners are registered, and the view is
    // mounted after that, so its first event can't be missed.
    ASSERT_EQ(tw_test::evaluate(main, R"(window.heard = [];
Promise.all(['community-loaded', 'community-load-failed', 'hub-session-changed'].map((name) =>
  window.__TW__.listen(name, (e) => heard.push({name, payload: e.payload})))).then(() => true))"), Json(true));
    const auto heard = [&] { return json::parse(tw_test::evaluate(main, "JSON.stringify(heard)").as_string()).as_array(); };
    const auto count = [&](std::string_view name) {
        // heard() returns a new array each time, so it is kept in a local; begin and end taken
        // from two calls would belong to different arrays.
        auto all = heard();
        return std::count_if(all.begin(), all.end(), [&](const json::value& e) { return e.at("name").as_string() == name; });
    };

    ASSERT_TRUE(hub::mount_community_webview(app, unreachable + "/explore?token=abc", {0, 0, 300, 200}));
    ASSERT_TRUE(tw_test::eventually([&] { return count("community-load-failed") == 1; })) << json::serialize(heard());
    // Takes the first event, which is the failure because nothing else has been heard yet. `auto`
    // copies the payload out of the temporary array.
    auto failed = heard().front().at("payload").as_object();
    EXPECT_EQ(failed.at("url"), Json(unreachable + "/explore")) << "no query in the event";
    EXPECT_EQ(failed.at("reason"), Json("ConnectionRefused")) << json::serialize(failed);
    auto view = app.webview("community");
    ASSERT_TRUE(view);
    EXPECT_FALSE(view->url().value_or("").starts_with("chrome-error:"));
    // While the page is still loading the expression yields false, which is not equal to the empty
    // string, so a half-loaded page can't pass as an empty one.
    EXPECT_TRUE(tw_test::eventually([&] {
        return tw_test::evaluate(*view, "document.readyState === 'complete' && document.body.innerText.trim()") == Json("");
    })) << "a quiet page: " << tw_test::evaluate(*view, "document.documentElement.outerHTML");
    std::this_thread::sleep_for(std::chrono::seconds(1));  // a loaded event for the quiet page would come by now
    EXPECT_EQ(count("community-loaded"), 0) << "the quiet page is no load of the site";

    // The same view recovers by plain navigation. The count was zero just before, so the one
    // loaded event belongs to this page.
    ASSERT_TRUE(view->navigate(hub_server.origin() + "/community.html"));
    ASSERT_TRUE(tw_test::eventually([&] { return count("community-loaded") == 1; })) << json::serialize(heard());
    EXPECT_EQ(heard().back().at("payload").at("url"), Json(hub_server.origin() + "/community.html"));

    hub::community_post_login_sync(app, "test");
    // The count goes from 0 to 1 for the sync and from 1 to 2 for the clearing below, so each of
    // the two calls must announce the change exactly once.
    EXPECT_TRUE(tw_test::eventually([&] { return count("hub-session-changed") == 1; }));
    (void)hub::clear_github_session(app);
    EXPECT_TRUE(tw_test::eventually([&] { return count("hub-session-changed") == 2; }));
}

TEST_F(HubWebview, RelayRequestsAreAnsweredOnlyForTrustedFrames) {
    auto app = start();
    auto main = main_window(app, "relay.html");
    // Each frame reports three seconds after loading, answered or not, so two reports mean that
    // both had their full waiting time.
    ASSERT_TRUE(tw_test::eventually([&] { return tw_test::evaluate(main, "reports.length") == Json(2); }));
    auto reports = tw_test::evaluate(main, "JSON.stringify(reports.sort((a, b) => a.report < b.report ? -1 : 1))");
    auto sorted = json::parse(reports.as_string());
    // The ports, and with them the sort order of the origins, differ between runs. Looking reports
    // up by origin keeps the checks independent of that.
    std::map<std::string, Json> by_origin;
    for (auto& r : sorted.as_array()) by_origin[std::string(r.at("report").as_string())] = r.at("answered");
    EXPECT_EQ(by_origin[hub_server.origin()], Json(wallpaper_core::product_version())) << "a hub frame is answered";
    // `answered` starts as null and is set only by a reply with the matching id, so null means
    // that no reply arrived within the frame's three seconds.
    EXPECT_EQ(by_origin[other_server.origin()], Json(nullptr)) << "another origin gets no answer";
}

TEST_F(HubWebview, NewWindowRequestsAreCreatedDeniedOrAllowed) {
    auto app = start();
    auto main = main_window(app);
    // The later checks compare with this number, so windows that were already there don't matter.
    const auto before = app.windows().size();
    tw_test::evaluate(main, "window.open('mailto:someone@example.org'); true");
    tw_test::evaluate(main, "window.sub = window.open('about:blank', '', 'width=500,height=400'); true");
    std::optional<webview::Window> signin;
    // The window is stored from inside the predicate, so the one that ended the wait is the one
    // used below.
    ASSERT_TRUE(tw_test::eventually([&] { return (signin = window_with_prefix(app, "oauth-")).has_value(); }));
    EXPECT_EQ(app.windows().size(), before + 1) << "the mailto request opened nothing";
    ASSERT_TRUE(tw_test::eventually([&] { return signin->native_handle().has_value(); }));
    // The opener still holds the popup: it navigates it and reads its opener back.
    tw_test::evaluate(main, fmt::format("window.sub.location.href = '{}/signin.html'; true", hub_server.origin()));
    EXPECT_TRUE(tw_test::eventually([&] { return signin->url().value_or("").ends_with("/signin.html"); }));
    // Without an opener the expression gives false instead of the title, so one comparison covers
    // both the link to the opener and the loaded page.
    EXPECT_TRUE(tw_test::eventually([&] {
        return tw_test::evaluate(*signin, "window.opener !== null && document.title") == Json("Sign in");
    }));
    EXPECT_TRUE(tw_test::eventually([&] { return tw_test::evaluate(main, "window.sub.closed") == Json(false); }));
    auto png = (shots / "signin.png").string();
    EXPECT_TRUE(tw_test::eventually([&] {
        if (!xvfb.screenshot(png)) return false;
        // The window's place on the screen isn't fixed by the test, so it is read anew on each
        // try. The colour #0a0 is short for #00aa00, which is (0, 170, 0).
        auto pos = signin->outer_position().value_or(webview::Position{});
        return tw_test::png_pixel(png, static_cast<int>(pos.x) + 20, static_cast<int>(pos.y) + 20) == std::array<int, 3>{0, 170, 0};
    })) << "the adopted popup shows its page in the sign-in window";
    tw_test::keep_screenshot(png, "hub-signin.png");

    // A sign-in window has no handler of its own: its popups are the browser's plain windows.
    tw_test::evaluate(*signin, "window.open('http://github.test/allowed.html', '', 'width=300,height=200'); true");
    // The application doesn't list this window, so its title is looked up through X11.
    EXPECT_TRUE(tw_test::eventually([] { return window_titled("Allowed page"); }));
    EXPECT_EQ(app.windows().size(), before + 1) << "no framework window for it";
}

TEST_F(HubWebview, ASignInWindowClosesOnceTheSessionCookieChangesAndLogsNoSecrets) {
    auto app = start();
    auto main = main_window(app);
    // The sign-in's end asks for a sync of the community view, so one is mounted. Its content and
    // size play no part here.
    ASSERT_TRUE(hub::mount_community_webview(app, hub_server.origin() + "/community.html", {0, 0, 10, 10}));
    // Started before the sign-in window is built, so the checks for secrets cover the whole
    // sign-in.
    tw_test::LogCapture logs;
    const std::string callback = hub_server.origin() + "/api/oauth/github/callback?code=SECRETCODE77&state=s";
    auto built = hub::build_oauth_window(app, "oauth-900", callback);
    ASSERT_TRUE(built) << built.error().message();
    // The landing is recognised by the callback address, while the page still holds its cookie
    // back for three seconds. The closer therefore has to wait for the change and not close on
    // arrival.
    EXPECT_TRUE(tw_test::eventually([&] { return logged(logs, "oauth landing (callback endpoint), closer scheduled"); }));
    EXPECT_TRUE(tw_test::eventually([&] { return !built->exists(); })) << "closed after the cookie changed";
    EXPECT_TRUE(tw_test::eventually([&] { return logged(logs, "community post-login sync requested (oauth-window-destroyed)"); }));
    // Checked without waiting: the cookie change is what closes the window, so its line is
    // expected to be there once the window is gone.
    EXPECT_TRUE(logged(logs, "community post-login sync requested (session-cookie-changed)"));
    EXPECT_TRUE(logged(logs, "oauth window session baseline captured: " + hub::cookie_fingerprint("") + " (oauth-900)"));
    // The fingerprint is taken over the whole `name=value` text and lets the log show which
    // session was seen without showing the value.
    EXPECT_TRUE(logged(logs, hub::cookie_fingerprint("x.session-token=fresh-value-42")));
    EXPECT_FALSE(logged(logs, "SECRETCODE77")) << "the callback's code never reaches the log";
    EXPECT_FALSE(logged(logs, "fresh-value-42")) << "nor any cookie value";
}

TEST_F(HubWebview, GithubCookiesAreListedAndDeletedByExactNameDomainAndPath) {
    auto app = start();
    auto main = main_window(app);
    // Built directly and not through build_oauth_window; the window is only there to load a page
    // whose script sets the cookies.
    webview::WindowBuilder b("oauth-901", "http://github.test/set.html");
    auto gh = app.build_window(b);
    ASSERT_TRUE(gh);
    webview::WindowBuilder nb("oauth-902", "http://notgithub.test/set.html");
    auto ngh = app.build_window(nb);
    ASSERT_TRUE(ngh);
    // Lists cookies as name@domain through the main window, although other windows set them. If
    // the listing fails the set is empty, which the polling below treats as not ready yet.
    auto names = [&] {
        std::set<std::string> out;
        auto r = main.cookies().get();
        if (r)
            for (auto& c : *r) out.insert(c.name + "@" + c.domain);
        return out;
    };
    // Waits for all three, since clearing before the pages' scripts had run would remove too few
    // and the count of 2 would fail.
    ASSERT_TRUE(tw_test::eventually([&] {
        auto n = names();
        return n.contains("user_session@github.test") && n.contains("logged_in@.github.test") &&
               n.contains("user_session@notgithub.test");
    })) << "every domain's cookies are listed";
    tw_test::LogCapture logs;
    EXPECT_EQ(hub::clear_github_session(app), 2u);
    // Read once, without polling, so the deletions must have taken effect by the time
    // clear_github_session returns.
    auto left = names();
    EXPECT_FALSE(left.contains("user_session@github.test"));
    EXPECT_FALSE(left.contains("logged_in@.github.test"));
    EXPECT_TRUE(left.contains("user_session@notgithub.test")) << "only GitHub's own domain";
    EXPECT_TRUE(logged(logs, "clear github session: removed 2 cookies"));
    EXPECT_FALSE(logged(logs, "gh1"));
}

// ---- a hub detail window in the real program

// A hub page that calls the old bridge the way the community site does: the library, showing
// its first wallpaper, a download. Its frame of another origin asks the receiver too. The
// answers end up in its title, which the detail window follows.
constexpr const char* hub_detail_page = R"HTML(<!doctype html><title>Hub loading</title>
<body style="background:#345"><iframe src="OTHER/relay-frame.html" style="width:10px;height:10px"></iframe><script>
const report = new Promise((done) => window.addEventListener('message', (e) => { if (e.data && e.data.report) done(e.data); }));
(async () => {
  const api = window.chrome.webview.hostObjects.api;
  const settle = (p) => p.then((v) => ({ok: v}), (e) => ({err: e.message}));
  const r = {};
  const list = await settle(api.GetWallpapers());
  r.list = list.err || JSON.parse(list.ok).map((w) => typeof list.ok + ':' + w.filePath.split('/').pop());
  if (list.ok) {
    const first = JSON.parse(list.ok)[0];
    first.runningInfo = {screenIndexes: [0], isPaused: false};
    r.show = await settle(api.ShowWallpaper(JSON.stringify(first)));
  }
  r.download = await settle(api.DownloadWallpaper('', 'HUB/files/hub-clip.mp4',
                                                  JSON.stringify({id: 'hub-dl-1', title: 'From the hub'})));
  r.unknown = await settle(api.GetFoo());
  const other = await report;
  r.other = {origin: other.report, answered: other.answered};
  document.title = 'Hub: ' + JSON.stringify(r);
})();
</script></body>)HTML";

// Fixture for the whole program, with its own home, desktop and media folder. Unlike the fixture
// above it registers no scheme or handler itself; the test does that through the program's own
// registration.
class HubDetailApp : public ::testing::Test {
protected:
    void SetUp() override {
        hub::set_hub_origins_for_tests({hub_server.origin()});
        // The page text has two placeholders, each occurring once, and the search is
        // case-sensitive, so "Hub loading" in the title is left alone. The ports are known only at
        // run time, which is why the text can't be fixed beforehand.
        std::string page = hub_detail_page;
        page.replace(page.find("OTHER"), 5, other_server.origin());
        page.replace(page.find("HUB"), 3, hub_server.origin());
        hub_server.page("/detail.html", page);
        other_server.page("/relay-frame.html", relay_frame);
        // Both servers count as public addresses, so the browser's local-network checks don't
        // block the hub page framed by the program's page.
        harness.extra_args = fmt::format("--ip-address-space-overrides=127.0.0.1:{}=public,127.0.0.1:{}=public",
                                         hub_server.port(), other_server.port());
    }
    void TearDown() override {
        harness.stop();
        hub::set_hub_origins_for_tests({});
    }

    tw_test::TempHome home;
    tw_test::DesktopFixture desk;
    tw_test::TempDir media{"tw-hub-media"};
    tw_test::TempDir shots{"tw-hub-shots"};
    tw_test::LoopbackHttpServer hub_server, other_server;
    tw_test::WebviewHarness harness;
};

TEST_F(HubDetailApp, AFramedHubPageCallsTheProgramThroughTheDetailWindowAndOtherFramesAreRefused) {
    tw_test::LogCapture logs;
    // Gathers the messages of the wallpaper and player parts by log target. It serves both as the
    // text shown on failure and as the source for the playback check.
    const auto player_log = [&] {
        std::string out;
        for (const auto& r : logs.records())
            if (r.target.find("manager") != std::string::npos || r.target.find("player") != std::string::npos ||
                r.target.find("mpv") != std::string::npos)
                out += r.message + "\n";
        return out;
    };
    const fs::path lib = media / "Lib";
    ASSERT_TRUE(mpv_test::make_test_video(lib / "sea.mp4", 30));
    // The clip offered for download is the library's own video, so the downloaded file can later
    // be checked by comparing sizes.
    hub_server.page("/files/hub-clip.mp4", tw_test::slurp(lib / "sea.mp4"), "video/mp4");
    const fs::path data = wallpaper_core::data_root();
    ASSERT_TRUE(wallpaper_core::create_data_dirs(data));
    // Written before the program is registered and started. `Lib` is the only directory, so the
    // library holds just sea.mp4 and the download has one place to go.
    tw_test::write_text(data / "configs/wallpaper.json", "{\"directories\": [\"" + lib.string() +
                                                             "\"], \"keepWallpaper\": false, \"defaultVideoPlayer\": 1}");
    webview::Builder builder;
    builder.register_uri_scheme("media", tw::media_scheme_handler({[d = data] { return d; }, {}}));
    tw::register_program(builder, data, /*headless=*/false);
    auto app = harness.start(builder, tw::build_context());
    std::optional<webview::Window> main;
    // The program creates its main window itself, so the test waits for it to appear.
    ASSERT_TRUE(tw_test::eventually([&] { return (main = app.window("main")).has_value(); }));
    ASSERT_TRUE(tw_test::eventually(
        [&] { return tw_test::evaluate(*main, "window.__WP_RECEIVER__ === true") == Json(true); }));

    // The hub link opens through the program's own new-window policy.
    tw_test::evaluate(*main, fmt::format("window.open('{}/detail.html'); true", hub_server.origin()));
    std::optional<webview::Window> detail;
    ASSERT_TRUE(tw_test::eventually([&] {
        for (auto& w : app.windows())
            if (w.label().starts_with("hub-detail-") && w.exists()) detail = w;
        return detail.has_value();
    }));
    // The window's own address is a page of the program, with the hub page as a frame inside it.
    // That makes the program's page the top page that takes the relayed calls.
    EXPECT_TRUE(detail->url().value_or("").starts_with("http://appres.localhost/hub-detail.html?w=hub-detail-"));
    std::string title;
    // The hub page sets this title only after all its calls have settled and the other frame has
    // reported, so one long wait covers the whole exchange.
    ASSERT_TRUE(tw_test::eventually([&] { return (title = detail->title().value_or("")).starts_with("Hub: {"); }, 150s))
        << title;
    // The title above came from the framework. This looks at what the X server holds.
    EXPECT_TRUE(window_titled(title)) << "the X11 window carries the framed page's title";
    auto png = shots / "detail.png";
    if (desk.capture(png)) tw_test::keep_screenshot(png, "hub-detail.png");

    for (auto& w : app.windows()) EXPECT_FALSE(w.label().starts_with("oauth-")) << "a hub page opens no sign-in window";

    // Drops the five characters of "Hub: ", leaving the JSON text that starts at the brace.
    const auto r = json::parse(title.substr(5)).as_object();
    // The part before the colon is the type of the raw answer: the old bridge hands the list over
    // as JSON text, not as an array.
    EXPECT_EQ(r.at("list"), json::array{"string:sea.mp4"}) << title;
    // The answer is the text "true", not a boolean, as callers of the old bridge expect.
    EXPECT_EQ(r.at("show"), (json::object{{"ok", "true"}})) << title;
    EXPECT_EQ(r.at("download"), (json::object{{"ok", "true"}})) << title;
    // An unknown method rejects with a message and doesn't leave the caller waiting.
    EXPECT_EQ(r.at("unknown"), (json::object{{"err", "WP compat: unknown method GetFoo"}})) << title;
    EXPECT_EQ(r.at("other"), (json::object{{"origin", other_server.origin()}, {"answered", nullptr}}))
        << "a frame of another origin gets no answer";

    // The answers were the program's: it plays the wallpaper and the download landed.
    auto playing = tw_test::evaluate(
        *main, "__TW__.invoke('get_playing_status', {}).then(s => s.wallpapers.map(w => w.filePath.split('/').pop()).join())");
    EXPECT_EQ(playing, Json("sea.mp4")) << player_log();
    // Not only asked for: the video page got the clip's bytes and can show it.
    EXPECT_TRUE(tw_test::eventually([&] { return player_log().find("page: canplay") != std::string::npos; }, 60s))
        << player_log();
    // The file is named after the `id` given in the download call, not after the clip's name in
    // the address.
    EXPECT_TRUE(tw_test::eventually([&] { return fs::exists(lib / "hub-dl-1.mp4"); }, 90s));
    // The file may be there before all its bytes are, so the size is polled until it matches the
    // source.
    EXPECT_TRUE(tw_test::eventually([&] { return fs::file_size(lib / "hub-dl-1.mp4") == fs::file_size(lib / "sea.mp4"); }));

    ASSERT_TRUE(detail->set_focus());
    // The key event is made in the window's own top document, not in the hub frame, so it reaches
    // the program's page.
    tw_test::evaluate(*detail, "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); true");
    EXPECT_TRUE(tw_test::eventually([&] { return !detail->exists(); })) << "Escape closes the window";
}

}  // namespace
