// The hub's trusted origins and its new-window policy, as tables over a recording double of
// the windows and threads the policy starts.
#include <gtest/gtest.h>

#include "app/hub/hub_origins.hpp"
#include "app/hub/new_window_policy.hpp"

namespace {

namespace hub = tirvane_wallpaper_lib::hub;
using Kind = webview::NewWindowResponse::Kind;

class HubPolicy : public ::testing::Test {
protected:
    void SetUp() override {
        hub::set_hub_origins_for_tests({"https://hub.example.com", "http://127.0.0.1:4321"});
        ops.build_oauth_window = [this](const std::string& label, const std::string& url,
                                        const webview::NewWindowRequest&) -> base::Result<webview::Window> {
            did.push_back("build " + label + " " + url);
            if (fail_builds) return base::fail("no display");
            return webview::Window();
        };
        ops.start_oauth_window_thread = [this](std::string label, std::string url) {
            did.push_back("thread " + label + " " + url);
        };
        ops.open_hub_detail_window = [this](const std::string& label, const std::string& url,
                                            const webview::NewWindowRequest&) { did.push_back("detail " + label + " " + url); };
        ops.start_browser_thread = [this](std::string url) { did.push_back("browser " + url); };
    }
    void TearDown() override { hub::set_hub_origins_for_tests({}); }

    Kind ask(const std::string& url) { return hub::new_window_policy(ops, webview::NewWindowRequest{url}).kind; }

    hub::PolicyOps ops;
    std::vector<std::string> did;
    bool fail_builds = false;
};

TEST_F(HubPolicy, TrustedOriginsCompareSchemeHostAndPortExactly) {
    struct Case {
        const char* url;
        bool trusted;
    };
    for (auto [url, trusted] : std::vector<Case>{{"https://hub.example.com/explorer", true},
                                                 {"https://HUB.Example.com/x", true},
                                                 {"https://hub.example.com:443/x", true},
                                                 {"https://hub.example.com:8443/x", false},
                                                 {"http://hub.example.com/x", false},
                                                 {"https://hub.example.com.evil.net/", false},
                                                 {"http://127.0.0.1:4321/any/path?q=1", true},
                                                 {"http://127.0.0.1:4322/", false},
                                                 {"http://appres.localhost/hub-detail.html", false},
                                                 {"about:blank", false},
                                                 {"data:text/html,x", false},
                                                 {"/relative", false}})
        EXPECT_EQ(hub::is_trusted_hub_origin(url), trusted) << url;
}

TEST_F(HubPolicy, ReleaseBuildsTrustNoLocalDevelopmentOrigin) {
    hub::set_hub_origins_for_tests({});
    auto list = hub::hub_origins();
    bool has_local = std::find(list.begin(), list.end(), "http://localhost:3000") != list.end();
#ifdef TW_DEVELOPMENT
    EXPECT_TRUE(has_local);
    EXPECT_EQ(list.size(), 5u);
#else
    EXPECT_FALSE(has_local) << "a local process must not pose as the hub";
    EXPECT_EQ(list.size(), 3u);
    EXPECT_FALSE(hub::is_trusted_hub_origin("http://localhost:3000/explorer"));
#endif
}

TEST_F(HubPolicy, EachRequestKindGetsItsAnswerAndTheWindowsShareOneCounter) {
    const auto first = hub::next_hub_window_number() + 1;
    auto n = [&](int k) { return std::to_string(first + k); };
    struct Case {
        std::string url;
        Kind kind;
        std::string done;  // what the policy started ("" for nothing)
    };
    const std::string h = "https://hub.example.com";
    std::vector<Case> cases = {
        {h + "/api/oauth", Kind::Deny, "detail hub-detail-" + n(0) + " " + h + "/api/oauth"},
        {h + "/api/oauth/x", Kind::Create, "build oauth-" + n(1) + " " + h + "/api/oauth/x"},
        {h + "/api/oauth/wechat?switch_account=1", Kind::Deny,
         "thread oauth-" + n(2) + " " + h + "/api/oauth/wechat?switch_account=1"},
        {h + "/api/oauth/wechat?switch_account=true", Kind::Create,
         "build oauth-" + n(3) + " " + h + "/api/oauth/wechat?switch_account=true"},
        {h + "/api/oauth/github/start?type=login", Kind::Deny,
         "thread oauth-" + n(4) + " " + h + "/api/oauth/github/start?type=login"},
        {h + "/api/oauth/github/start?type=bind", Kind::Create,
         "build oauth-" + n(5) + " " + h + "/api/oauth/github/start?type=bind"},
        {"https://github.com/login/oauth/authorize?x=1", Kind::Create,
         "build oauth-" + n(6) + " https://github.com/login/oauth/authorize?x=1"},
        {"https://github.com/tirvane/wallpaper", Kind::Deny, "browser https://github.com/tirvane/wallpaper"},
        {"https://open.weixin.qq.com/connect/qrconnect", Kind::Create,
         "build oauth-" + n(7) + " https://open.weixin.qq.com/connect/qrconnect"},
        {"about:blank", Kind::Create, "build oauth-" + n(8) + " about:blank"},
        {h + "/explorer", Kind::Deny, "detail hub-detail-" + n(9) + " " + h + "/explorer"},
        {"https://example.org/page", Kind::Deny, "browser https://example.org/page"},
        {"mailto:someone@example.org", Kind::Deny, ""},
        {"javascript:alert(1)", Kind::Deny, ""},
        {"data:text/html,hi", Kind::Deny, ""},
    };
    for (auto& c : cases) {
        did.clear();
        EXPECT_EQ(ask(c.url), c.kind) << c.url;
        EXPECT_EQ(did, c.done.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.done}) << c.url;
    }
    EXPECT_EQ(hub::next_hub_window_number(), first + 10) << "only window requests take numbers";
}

TEST_F(HubPolicy, AFailedSignInBuildIsDeniedAndStillTakesItsNumber) {
    fail_builds = true;
    const auto first = hub::next_hub_window_number() + 1;
    EXPECT_EQ(ask("about:blank"), Kind::Deny);
    EXPECT_EQ(ask("https://hub.example.com/api/oauth/qq"), Kind::Deny);
    EXPECT_EQ(ask("https://hub.example.com/explorer"), Kind::Deny);
    EXPECT_EQ(did, (std::vector<std::string>{"build oauth-" + std::to_string(first) + " about:blank",
                                             "build oauth-" + std::to_string(first + 1) +
                                                 " https://hub.example.com/api/oauth/qq",
                                             "detail hub-detail-" + std::to_string(first + 2) +
                                                 " https://hub.example.com/explorer"}));
}

TEST_F(HubPolicy, QueryPairsAreFormDecodedAndComparedExactly) {
    EXPECT_EQ(ask("https://hub.example.com/api/oauth/a?switch%5Faccount=1"), Kind::Deny) << "percent-decoded key";
    EXPECT_EQ(ask("https://hub.example.com/api/oauth/a?switch_account=1+"), Kind::Create) << "'+' is a space";
    EXPECT_EQ(ask("https://hub.example.com/api/oauth/github/?type=Login"), Kind::Create) << "values match exactly";
}

TEST(HubLogging, LoggedAddressesLoseTheirQueryAndFragment) {
    EXPECT_EQ(hub::loggable_url("https://hub.example.com/api/oauth/cb?code=SECRET&state=x#token=y"),
              "https://hub.example.com/api/oauth/cb");
    EXPECT_EQ(hub::loggable_url("https://hub.example.com/a#b"), "https://hub.example.com/a");
    EXPECT_EQ(hub::loggable_url("about:blank"), "about:blank");
}

}  // namespace
