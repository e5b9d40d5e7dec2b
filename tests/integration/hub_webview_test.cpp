// The community hub in real Chromium under Xvfb: the community web view inside the main window,
// hub detail windows framing a hub page, the compatibility script's relays, the new-window
// answers, sign-in windows closing on a changed session cookie, and GitHub's cookies cleared.
// The hub and "GitHub" are loopback servers; the hub's origin is a test setting.
#include <fstream>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "app/startup/app_main.hpp"
#include "app/hub/community_view.hpp"
#include "app/hub/hub_origins.hpp"
#include "app/hub/hub_windows.hpp"
#include "app/hub/new_window_policy.hpp"
#include "app/schemes/schemes.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/webview_harness.hpp"
#include "tests/support/webview_http_server.hpp"
#include "tests/support/xvfb.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef None
#undef Bool
#undef Status

namespace {

namespace tw = tirvane_wallpaper_lib;
namespace hub = tirvane_wallpaper_lib::hub;
namespace json = boost::json;
using webview::Json;

// Whether some X11 window's title holds `text`.
bool window_titled(const std::string& text) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    std::function<bool(::Window, int)> search = [&](::Window w, int depth) {
        char* name = nullptr;
        bool found = false;
        if (XFetchName(d, w, &name) && name) {
            found = std::string(name).find(text) != std::string::npos;
            XFree(name);
        }
        XTextProperty prop;
        if (!found && XGetWMName(d, w, &prop) && prop.value) {
            found = std::string(reinterpret_cast<char*>(prop.value), prop.nitems).find(text) != std::string::npos;
            XFree(prop.value);
        }
        ::Window root, parent, *children = nullptr;
        unsigned n = 0;
        if (!found && depth > 0 && XQueryTree(d, w, &root, &parent, &children, &n))
            for (unsigned i = 0; i < n && !found; ++i) found = search(children[i], depth - 1);
        if (children) XFree(children);
        return found;
    };
    bool found = search(DefaultRootWindow(d), 4);
    XCloseDisplay(d);
    return found;
}

bool logged(const tw_test::LogCapture& logs, std::string_view text) {
    for (auto& m : logs.messages())
        if (m.find(text) != std::string::npos) return true;
    return false;
}

// A hub page that calls the old bridge and shows the answers in its title.
constexpr const char* detail_page = R"HTML(<!doctype html><title>Hub loading</title><body style="background:#345">
<script>
(async () => {
  const api = window.chrome.webview.hostObjects.api;
  const out = [];
  try { const w = await api.GetWallpapers(); out.push(typeof w, w); } catch (e) { out.push('error ' + e.message); }
  try { await api.GetFoo(); out.push('GetFoo answered'); } catch (e) { out.push(e.message); }
  document.title = 'Hub: ' + out.join(' | ');
})();
</script></body>)HTML";

// A community page: its calls travel through the main web view; it counts forwarded events.
constexpr const char* community_page = R"HTML(<!doctype html><title>Community</title>
<body style="margin:0;background:rgb(0,128,255)"><script>
window.downloadEvents = [];
window.chrome.webview.hostObjects.api.addEventListener('DownloadStatusChangedEvent', (e) => downloadEvents.push(e.detail));
window.callResult = null;
window.callWallpapers = () => window.chrome.webview.hostObjects.api.GetWallpapers()
  .then((v) => { window.callResult = {ok: true, type: typeof v, v}; }, (e) => { window.callResult = {ok: false, e: e.message}; });
</script></body>)HTML";

// A frame that asks its parent's receiver for the version, and reports whether it got an answer.
constexpr const char* relay_frame = R"HTML(<!doctype html><script>
let answered = null;
window.addEventListener('message', (e) => { if (e.data && e.data.__wpRelay === 2 && e.data.id === 77) answered = e.data.data; });
parent.postMessage({__wpRelay: 1, id: 77, method: 'GetVersion', args: []}, '*');
setTimeout(() => parent.postMessage({report: location.origin, answered}, '*'), 3000);
</script>)HTML";

class HubWebview : public ::testing::Test {
protected:
    void SetUp() override {
        hub::set_hub_origins_for_tests({hub_server.origin()});
        hub::set_github_domain_for_tests("github.test");
        hub_server.page("/detail.html", detail_page);
        hub_server.page("/community.html", community_page);
        hub_server.page("/after.html", "<!doctype html><title>After</title>");
        hub_server.page("/relay-frame.html", relay_frame);
        hub_server.page("/signin.html", "<!doctype html><title>Sign in</title><body style='background:#0a0'>sign in</body>");
        hub_server.page("/api/oauth/github/callback",
                        "<!doctype html><title>Callback</title><script>setTimeout(() => { document.cookie = "
                        "'x.session-token=fresh-value-42; path=/'; }, 3000);</script>");
        other_server.page("/relay-frame.html", relay_frame);
        github.page("/set.html", R"HTML(<!doctype html><script>
document.cookie = 'user_session=gh1; path=/';
document.cookie = 'logged_in=yes; domain=github.test; path=/';
</script>)HTML");
        notgithub.page("/set.html", "<!doctype html><script>document.cookie = 'user_session=other; path=/';</script>");
        github.page("/allowed.html", "<!doctype html><title>Allowed page</title>allowed");

        builder.register_uri_scheme("skin", [this](const webview::AppHandle&, const webview::Request& r,
                                                   webview::Responder out) {
            std::string body = "<!doctype html><body style='margin:0;background:#fff'>main</body>";
            if (r.url.find("relay.html") != std::string::npos)
                body = fmt::format(R"HTML(<!doctype html><body><script>window.reports = [];
window.addEventListener('message', (e) => {{ if (e.data && e.data.report) reports.push(e.data); }});
</script><iframe src="{}/relay-frame.html"></iframe><iframe src="{}/relay-frame.html"></iframe></body>)HTML",
                                   hub_server.origin(), other_server.origin());
            out.respond({200, {{"Content-Type", "text/html"}}, body, nullptr});
        });
        tw::register_appres_protocol(builder);
        builder.invoke_handler([](const webview::AppHandle& app, webview::Invoke& call) {
            if (call.command == "get_wallpapers") {
                call.reply.resolve(json::parse(R"([{"id":"w1","title":"Sea"}])"));
                return true;
            }
            if (call.command == "get_version") {
                call.reply.resolve(Json("9.9.9"));
                return true;
            }
            if (call.command == "close_window") {
                if (auto w = app.window(call.window_label); w && call.window_label.starts_with("hub-detail-"))
                    (void)w->close();
                call.reply.resolve(nullptr);
                return true;
            }
            return false;
        });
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
    void TearDown() override {
        harness.stop();
        hub::set_hub_origins_for_tests({});
        hub::set_github_domain_for_tests({});
    }

    webview::AppHandle start() { return harness.start(builder, tw::build_context()); }

    webview::Window main_window(const webview::AppHandle& app, const std::string& page = "main.html") {
        webview::WindowBuilder b("main", "http://skin.localhost/" + page);
        b.size = {800, 600};
        b.position = webview::Position{0, 0};
        hub::add_hub_compat_script(b);
        b.on_new_window = hub::new_window_handler(app);
        auto w = app.build_window(b);
        if (!w) throw std::runtime_error(w.error().message());
        if (!tw_test::eventually([&] { return tw_test::evaluate(*w, "window.__WP_RECEIVER__ === true") == Json(true); }))
            throw std::runtime_error("the main page has no receiver");
        return *w;
    }

    std::optional<webview::Window> window_with_prefix(const webview::AppHandle& app, std::string_view prefix) {
        for (auto& w : app.windows())
            if (w.label().starts_with(prefix) && w.exists()) return w;
        return std::nullopt;
    }

    tw_test::Xvfb xvfb{1280, 800};
    tw_test::LoopbackHttpServer hub_server, other_server, github, notgithub;
    webview::Builder builder;
    tw_test::WebviewHarness harness;
    tw_test::TempDir shots{"tw-hub-shots"};
};

TEST_F(HubWebview, CommunityViewSitsInsideMainAndItsCallsTravelThroughTheMainPage) {
    auto app = start();
    auto main = main_window(app);
    ASSERT_TRUE(hub::mount_community_webview(app, hub_server.origin() + "/community.html", {100, 100, 300, 200}));
    auto view = app.webview("community");
    ASSERT_TRUE(view);
    auto png = (shots / "community.png").string();
    EXPECT_TRUE(tw_test::eventually([&] {
        return xvfb.screenshot(png) && tw_test::png_pixel(png, 250, 200) == std::array<int, 3>{0, 128, 255};
    })) << "the community page at its bounds";
    EXPECT_EQ(tw_test::png_pixel(png, 50, 50), (std::array<int, 3>{255, 255, 255})) << "the main page around it";
    tw_test::keep_screenshot(png, "hub-community.png");

    ASSERT_EQ(tw_test::evaluate(*view, "window.__TW__.metadata.currentWebview.label"), Json("community"));
    ASSERT_EQ(tw_test::evaluate(*view, "window.__WP_RECEIVER__ === true && window.__WP_SHIM__ === true"), Json(true));
    tw_test::evaluate(*view, "callWallpapers(); true");
    EXPECT_TRUE(tw_test::eventually([&] { return !tw_test::evaluate(*view, "window.callResult").is_null(); }));
    auto result = tw_test::evaluate(*view, "window.callResult");
    EXPECT_EQ(result, json::parse(R"({"ok":true,"type":"string","v":"[{\"id\":\"w1\",\"title\":\"Sea\"}]"})"));

    ASSERT_TRUE(app.emit("download-status-changed", json::parse(R"({"active":1})")));
    EXPECT_TRUE(tw_test::eventually(
        [&] { return tw_test::evaluate(*view, "downloadEvents.length") == Json(1); }));
    std::this_thread::sleep_for(std::chrono::seconds(1));  // a second delivery would come by now
    EXPECT_EQ(tw_test::evaluate(*view, "JSON.stringify(downloadEvents)"), Json(R"(["{\"active\":1}"])"));

    ASSERT_TRUE(view->set_bounds({400, 300}, {200, 100}));
    EXPECT_TRUE(tw_test::eventually([&] {
        return xvfb.screenshot(png) && tw_test::png_pixel(png, 450, 350) == std::array<int, 3>{0, 128, 255} &&
               tw_test::png_pixel(png, 250, 200) == std::array<int, 3>{255, 255, 255};
    })) << "moved";
    ASSERT_TRUE(view->hide());
    EXPECT_TRUE(tw_test::eventually([&] {
        return xvfb.screenshot(png) && tw_test::png_pixel(png, 450, 350) == std::array<int, 3>{255, 255, 255};
    })) << "hidden";

    // After a sign-in the community view follows its stored address, on its own origin only.
    tw_test::evaluate(*view, "localStorage.setItem('wxLoginCallbackUrl', '//evil.example/x'); true");
    hub::community_post_login_sync(app, "test");
    EXPECT_TRUE(tw_test::eventually(
        [&] { return tw_test::evaluate(*view, "localStorage.getItem('wxLoginCallbackUrl')").is_null(); }));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(view->url().value_or("").ends_with("/community.html")) << "another origin is never followed";
    tw_test::evaluate(*view, "localStorage.setItem('wxLoginCallbackUrl', '/after.html'); true");
    hub::community_post_login_sync(app, "test");
    EXPECT_TRUE(tw_test::eventually([&] { return view->url().value_or("").ends_with("/after.html"); }));
}

TEST_F(HubWebview, AHubDetailWindowFramesTheHubPageAnswersItsCallsAndClosesOnEscape) {
    auto app = start();
    auto main = main_window(app);
    tw_test::evaluate(main, fmt::format("window.open('{}/detail.html'); true", hub_server.origin()));
    std::optional<webview::Window> detail;
    ASSERT_TRUE(tw_test::eventually([&] { return (detail = window_with_prefix(app, "hub-detail-")).has_value(); }));
    EXPECT_TRUE(detail->url().value_or("").starts_with("http://appres.localhost/hub-detail.html?w=hub-detail-"));
    const std::string expected =
        R"(Hub: string | [{"id":"w1","title":"Sea"}] | WP compat: unknown method GetFoo)";
    EXPECT_TRUE(tw_test::eventually([&] { return detail->title().value_or("") == expected; }))
        << "the window follows the framed page's title: " << detail->title().value_or("");
    EXPECT_TRUE(window_titled(expected)) << "the X11 window carries it";
    auto png = (shots / "detail.png").string();
    if (xvfb.screenshot(png)) tw_test::keep_screenshot(png, "hub-detail.png");
    EXPECT_FALSE(window_with_prefix(app, "oauth-")) << "a hub page opens no sign-in window";

    ASSERT_TRUE(detail->set_focus());
    tw_test::evaluate(*detail, "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); true");
    EXPECT_TRUE(tw_test::eventually([&] { return !detail->exists(); })) << "Escape closes the window";
}

TEST_F(HubWebview, RelayRequestsAreAnsweredOnlyForTrustedFrames) {
    auto app = start();
    auto main = main_window(app, "relay.html");
    ASSERT_TRUE(tw_test::eventually([&] { return tw_test::evaluate(main, "reports.length") == Json(2); }));
    auto reports = tw_test::evaluate(main, "JSON.stringify(reports.sort((a, b) => a.report < b.report ? -1 : 1))");
    auto sorted = json::parse(reports.as_string());
    std::map<std::string, Json> by_origin;
    for (auto& r : sorted.as_array()) by_origin[std::string(r.at("report").as_string())] = r.at("answered");
    EXPECT_EQ(by_origin[hub_server.origin()], Json("9.9.9")) << "a hub frame is answered";
    EXPECT_EQ(by_origin[other_server.origin()], Json(nullptr)) << "another origin gets no answer";
}

TEST_F(HubWebview, NewWindowRequestsAreCreatedDeniedOrAllowed) {
    auto app = start();
    auto main = main_window(app);
    const auto before = app.windows().size();
    tw_test::evaluate(main, "window.open('mailto:someone@example.org'); true");
    tw_test::evaluate(main, "window.sub = window.open('about:blank', '', 'width=500,height=400'); true");
    std::optional<webview::Window> signin;
    ASSERT_TRUE(tw_test::eventually([&] { return (signin = window_with_prefix(app, "oauth-")).has_value(); }));
    EXPECT_EQ(app.windows().size(), before + 1) << "the mailto request opened nothing";
    ASSERT_TRUE(tw_test::eventually([&] { return signin->native_handle().has_value(); }));
    // The opener still holds the popup: it navigates it and reads its opener back.
    tw_test::evaluate(main, fmt::format("window.sub.location.href = '{}/signin.html'; true", hub_server.origin()));
    EXPECT_TRUE(tw_test::eventually([&] { return signin->url().value_or("").ends_with("/signin.html"); }));
    EXPECT_TRUE(tw_test::eventually([&] {
        return tw_test::evaluate(*signin, "window.opener !== null && document.title") == Json("Sign in");
    }));
    EXPECT_TRUE(tw_test::eventually([&] { return tw_test::evaluate(main, "window.sub.closed") == Json(false); }));
    auto png = (shots / "signin.png").string();
    EXPECT_TRUE(tw_test::eventually([&] {
        if (!xvfb.screenshot(png)) return false;
        auto pos = signin->outer_position().value_or(webview::Position{});
        return tw_test::png_pixel(png, static_cast<int>(pos.x) + 20, static_cast<int>(pos.y) + 20) == std::array<int, 3>{0, 170, 0};
    })) << "the adopted popup shows its page in the sign-in window";
    tw_test::keep_screenshot(png, "hub-signin.png");

    // A sign-in window has no handler of its own: its popups are the browser's plain windows.
    tw_test::evaluate(*signin, "window.open('http://github.test/allowed.html', '', 'width=300,height=200'); true");
    EXPECT_TRUE(tw_test::eventually([] { return window_titled("Allowed page"); }));
    EXPECT_EQ(app.windows().size(), before + 1) << "no framework window for it";
}

TEST_F(HubWebview, ASignInWindowClosesOnceTheSessionCookieChangesAndLogsNoSecrets) {
    auto app = start();
    auto main = main_window(app);
    ASSERT_TRUE(hub::mount_community_webview(app, hub_server.origin() + "/community.html", {0, 0, 10, 10}));
    tw_test::LogCapture logs;
    const std::string callback = hub_server.origin() + "/api/oauth/github/callback?code=SECRETCODE77&state=s";
    auto built = hub::build_oauth_window(app, "oauth-900", callback);
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_TRUE(tw_test::eventually([&] { return logged(logs, "oauth landing (callback endpoint), closer scheduled"); }));
    EXPECT_TRUE(tw_test::eventually([&] { return !built->exists(); })) << "closed after the cookie changed";
    EXPECT_TRUE(tw_test::eventually([&] { return logged(logs, "community post-login sync requested (oauth-window-destroyed)"); }));
    EXPECT_TRUE(logged(logs, "community post-login sync requested (session-cookie-changed)"));
    EXPECT_TRUE(logged(logs, "oauth window session baseline captured: " + hub::cookie_fingerprint("") + " (oauth-900)"));
    EXPECT_TRUE(logged(logs, hub::cookie_fingerprint("x.session-token=fresh-value-42")));
    EXPECT_FALSE(logged(logs, "SECRETCODE77")) << "the callback's code never reaches the log";
    EXPECT_FALSE(logged(logs, "fresh-value-42")) << "nor any cookie value";
}

TEST_F(HubWebview, GithubCookiesAreListedAndDeletedByExactNameDomainAndPath) {
    auto app = start();
    auto main = main_window(app);
    webview::WindowBuilder b("oauth-901", "http://github.test/set.html");
    auto gh = app.build_window(b);
    ASSERT_TRUE(gh);
    webview::WindowBuilder nb("oauth-902", "http://notgithub.test/set.html");
    auto ngh = app.build_window(nb);
    ASSERT_TRUE(ngh);
    auto names = [&] {
        std::set<std::string> out;
        auto r = main.cookies().get();
        if (r)
            for (auto& c : *r) out.insert(c.name + "@" + c.domain);
        return out;
    };
    ASSERT_TRUE(tw_test::eventually([&] {
        auto n = names();
        return n.contains("user_session@github.test") && n.contains("logged_in@.github.test") &&
               n.contains("user_session@notgithub.test");
    })) << "every domain's cookies are listed";
    tw_test::LogCapture logs;
    EXPECT_EQ(hub::clear_github_session(app), 2u);
    auto left = names();
    EXPECT_FALSE(left.contains("user_session@github.test"));
    EXPECT_FALSE(left.contains("logged_in@.github.test"));
    EXPECT_TRUE(left.contains("user_session@notgithub.test")) << "only GitHub's own domain";
    EXPECT_TRUE(logged(logs, "clear github session: removed 2 cookies"));
    EXPECT_FALSE(logged(logs, "gh1"));
}

}  // namespace
