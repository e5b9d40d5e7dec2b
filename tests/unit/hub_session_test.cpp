// The sign-in windows' pure pieces and their threads over injected cookies and clocks: the
// session value, fingerprints, GitHub cookies, the closer, the baseline and the clearing passes.
#include <gtest/gtest.h>

#include "app/hub/hub_origins.hpp"
#include "app/hub/hub_windows.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace hub = tirvane_wallpaper_lib::hub;
using webview::Cookie;
using namespace std::chrono_literals;

bool logged(const tw_test::LogCapture& logs, std::string_view text) {
    for (auto& m : logs.messages())
        if (m.find(text) != std::string::npos) return true;
    return false;
}

TEST(HubSession, FingerprintsAreFnv1aInLowerCaseHex) {
    EXPECT_EQ(hub::cookie_fingerprint(""), "cbf29ce484222325");
    EXPECT_EQ(hub::cookie_fingerprint("a"), "af63dc4c8601ec8c");
    EXPECT_EQ(hub::cookie_fingerprint("foobar"), "85944171f73967e8");
}

TEST(HubSession, SessionValueSortsTheSessionTokenPairs) {
    std::vector<Cookie> cookies = {{"b.session-token", "2", "hub.example.com", "/"},
                                   {"token", "x", "hub.example.com", "/"},
                                   {"a.session-token", "1", "hub.example.com", "/"},
                                   {"session-token-legacy", "3", "hub.example.com", "/"}};
    EXPECT_EQ(hub::session_value(cookies), "a.session-token=1|b.session-token=2|session-token-legacy=3");
    EXPECT_EQ(hub::session_value({{"token", "x", "h", "/"}}), "");
}

TEST(HubSession, GithubCookiesAreThoseOfGithubOrItsSubdomains) {
    struct Case {
        const char* domain;
        bool github;
    };
    for (auto [domain, github] : std::vector<Case>{{"github.com", true},
                                                   {".github.com", true},
                                                   {"gist.github.com", true},
                                                   {".api.github.com", true},
                                                   {"notgithub.com", false},
                                                   {"mygithub.com", false},
                                                   {"github.com.evil.net", false},
                                                   {"", false}})
        EXPECT_EQ(hub::is_github_cookie(Cookie{"user_session", "v", domain, "/"}), github) << domain;
}

TEST(HubSession, HubDetailAddressEncodesEveryByteButLettersAndDigits) {
    EXPECT_EQ(hub::hub_detail_address("hub-detail-3", "https://h.cn/a b?x=1&é"),
              "http://appres.localhost/hub-detail.html?w=hub-detail-3#https%3A%2F%2Fh%2Ecn%2Fa%20b%3Fx%3D1%26%C3%A9");
}

TEST(HubSession, CallbackLandingsAreSignInAddressesOrCallbackPathsOnTheHub) {
    hub::set_hub_origins_for_tests({"https://hub.example.com"});
    EXPECT_TRUE(hub::is_callback_landing("https://hub.example.com/api/oauth/github/callback?code=1"));
    EXPECT_TRUE(hub::is_callback_landing("https://hub.example.com/auth/callback/wechat"));
    EXPECT_FALSE(hub::is_callback_landing("https://hub.example.com/explorer"));
    EXPECT_FALSE(hub::is_callback_landing("https://github.com/auth/callback/x"));
    hub::set_hub_origins_for_tests({});
}

// A clock that moves only when the closer sleeps, and a cookie source that follows it.
struct FakeWorld {
    std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
    std::chrono::milliseconds elapsed{0};
    std::function<std::optional<std::string>(std::chrono::milliseconds)> session;
    bool exists = true;
    std::vector<std::string> synced;
    std::vector<std::chrono::milliseconds> synced_at;
    int closed = 0;

    hub::CloserEnv env() {
        hub::CloserEnv e;
        e.read_session = [this] { return session(elapsed); };
        e.webview_exists = [this] { return exists; };
        e.sync = [this](std::string_view r) {
            synced.emplace_back(r);
            synced_at.push_back(elapsed);
        };
        e.close = [this] { ++closed; };
        e.now = [this] { return t0 + elapsed; };
        e.sleep = [this](std::chrono::milliseconds d) { elapsed += d; };
        return e;
    }
};

std::shared_ptr<hub::OauthWindowState> with_baseline(std::optional<std::string> b) {
    auto s = std::make_shared<hub::OauthWindowState>();
    s->baseline = std::move(b);
    return s;
}

TEST(HubCloser, AChangedSessionClosesAfterTheSettleWithOneSync) {
    FakeWorld w;
    w.session = [](std::chrono::milliseconds at) -> std::optional<std::string> {
        return at >= 2000ms ? "x.session-token=new" : "x.session-token=old";
    };
    tw_test::LogCapture logs;
    hub::oauth_window_closer(w.env(), "oauth-2", with_baseline("x.session-token=old"));
    EXPECT_EQ(w.synced, std::vector<std::string>{"session-cookie-changed"});
    ASSERT_EQ(w.synced_at.size(), 1u);
    EXPECT_EQ(w.synced_at[0], 2000ms + 1500ms) << "the poll at 2 s, then 1.5 s";
    EXPECT_EQ(w.closed, 1);
    EXPECT_FALSE(logged(logs, "x.session-token=new")) << "values never reach the log";
    EXPECT_TRUE(logged(logs, hub::cookie_fingerprint("x.session-token=new")));
}

TEST(HubCloser, AnUnchangedOrEmptySessionClosesAtTheFirstPollAfterTheTimeout) {
    for (std::string value : {"x.session-token=same", ""}) {
        FakeWorld w;
        w.session = [value](std::chrono::milliseconds) -> std::optional<std::string> { return value; };
        hub::oauth_window_closer(w.env(), "oauth-4", with_baseline("x.session-token=same"));
        EXPECT_EQ(w.synced, std::vector<std::string>{"oauth-close-timeout"}) << value;
        ASSERT_EQ(w.synced_at.size(), 1u);
        EXPECT_EQ(w.synced_at[0], 60000ms) << "150 polls of 400 ms";
        EXPECT_EQ(w.closed, 1);
    }
}

TEST(HubCloser, NoBaselineCountsAsEmptySoAnyValueIsAChange) {
    FakeWorld w;
    w.session = [](std::chrono::milliseconds) -> std::optional<std::string> { return "s.session-token=1"; };
    hub::oauth_window_closer(w.env(), "oauth-5", with_baseline(std::nullopt));
    EXPECT_EQ(w.synced, std::vector<std::string>{"session-cookie-changed"});
    EXPECT_EQ(w.synced_at[0], 400ms + 1500ms);
}

TEST(HubCloser, AWindowGoneWhilePollingEndsWithoutASync) {
    FakeWorld w;
    w.session = [&w](std::chrono::milliseconds at) -> std::optional<std::string> {
        if (at >= 1200ms) {
            w.exists = false;
            return std::nullopt;
        }
        return "";
    };
    hub::oauth_window_closer(w.env(), "oauth-6", with_baseline(""));
    EXPECT_TRUE(w.synced.empty());
    EXPECT_EQ(w.closed, 0);
    EXPECT_EQ(w.elapsed, 1200ms);
}

TEST(HubBaseline, TheFirstValueReadIsTheBaselineAndNoneAfterThirtyTries) {
    auto state = std::make_shared<hub::OauthWindowState>();
    int reads = 0;
    std::chrono::milliseconds slept{0};
    auto sleep = [&](std::chrono::milliseconds d) { slept += d; };
    hub::capture_session_baseline(
        [&]() -> std::optional<std::string> { return ++reads < 3 ? std::nullopt : std::optional<std::string>(""); },
        sleep, "oauth-7", state);
    EXPECT_EQ(reads, 3);
    EXPECT_EQ(slept, 300ms);
    EXPECT_EQ(state->baseline, std::optional<std::string>("")) << "the empty value counts";

    auto none = std::make_shared<hub::OauthWindowState>();
    reads = 0;
    tw_test::LogCapture logs;
    hub::capture_session_baseline([&]() -> std::optional<std::string> { ++reads; return std::nullopt; }, sleep,
                                  "oauth-8", none);
    EXPECT_EQ(reads, 30);
    EXPECT_FALSE(none->baseline);
    EXPECT_TRUE(logs.contains("oauth window session baseline capture failed: oauth-8"));
}

// A cookie store that deletes by exact name, domain and path, with cookies that come back.
struct FakeJar {
    std::vector<Cookie> cookies;
    std::vector<std::string> removals;
    int revive_passes = 0;  // a cookie named "sticky" comes back this many times
    int reads = 0;
    hub::CookieJar jar() {
        hub::CookieJar j;
        j.read = [this]() -> std::optional<std::vector<Cookie>> {
            ++reads;
            return cookies;
        };
        j.remove = [this](const Cookie& c) {
            removals.push_back(c.name + "@" + c.domain + c.path);
            std::erase_if(cookies, [&](const Cookie& k) {
                return k.name == c.name && k.domain == c.domain && k.path == c.path &&
                       !(k.name == "sticky" && revive_passes > 0);
            });
        };
        j.sleep = [this](std::chrono::milliseconds) {
            if (revive_passes > 0) --revive_passes;
        };
        return j;
    }
};

TEST(HubGithubSession, EachCookieIsDeletedInItsThreeFormsAndCountedPerPass) {
    FakeJar j;
    j.cookies = {{"user_session", "v", ".github.com", "/"},
                 {"logged_in", "yes", "github.com", "/"},
                 {"other", "x", "example.org", "/"}};
    tw_test::LogCapture logs;
    EXPECT_EQ(hub::clear_github_cookies(j.jar()), 2u);
    EXPECT_EQ(j.removals, (std::vector<std::string>{"user_session@.github.com/", "user_session@github.com/",
                                                    "user_session@.github.com/", "logged_in@github.com/",
                                                    "logged_in@github.com/", "logged_in@.github.com/"}));
    ASSERT_EQ(j.cookies.size(), 1u);
    EXPECT_EQ(j.cookies[0].name, "other");
    EXPECT_TRUE(logs.contains("clear github session: removed 2 cookies [\"user_session\", \"logged_in\"]"));
    EXPECT_FALSE(logged(logs, "yes")) << "no cookie value is logged";
}

TEST(HubGithubSession, ACookieThatSurvivesIsCountedAgainAndReportedAsResidual) {
    FakeJar j;
    j.cookies = {{"sticky", "v", ".github.com", "/"}};
    j.revive_passes = 5;
    tw_test::LogCapture logs;
    EXPECT_EQ(hub::clear_github_cookies(j.jar()), 3u) << "three passes";
    EXPECT_TRUE(logs.contains("clear github session: 3 removed, 1 residual (non-fatal): [\"sticky|github.com\"]"));
}

TEST(HubGithubSession, NoGithubCookieMeansNothingToDo) {
    FakeJar j;
    j.cookies = {{"a", "1", "example.org", "/"}};
    EXPECT_EQ(hub::clear_github_cookies(j.jar()), 0u);
    EXPECT_TRUE(j.removals.empty());
}

}  // namespace
