// The community web view's command on the in-process engine: the first mount's checks, the
// bounds, showing and hiding, and the compatibility script in the right web views only.
#include <gtest/gtest.h>

#include "app/hub/community_view.hpp"
#include "app/hub/hub_origins.hpp"
#include "app/schemes/schemes.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/unit/commands_fixture.hpp"

namespace {

using commands_test::CommandApp;
using webview::Json;
namespace hub = tirvane_wallpaper_lib::hub;
namespace json = boost::json;

class HubCommands : public ::testing::Test {
protected:
    void SetUp() override {
        hub::set_hub_origins_for_tests({"https://hub.example.com", "http://localhost:3000"});
        app.start();
    }
    void TearDown() override { hub::set_hub_origins_for_tests({}); }

    webview::TestEngine::BridgeAnswer mount(Json args) { return app.call("set_community_webview", std::move(args)); }
    static Json bounds(bool visible, double x, double y, double w, double h, std::optional<std::string> url) {
        json::object o{{"visible", visible}, {"x", x}, {"y", y}, {"width", w}, {"height", h}};
        if (url) o["url"] = *url;
        return o;
    }
    CommandApp app;
};

TEST_F(HubCommands, AHiddenFirstCallCreatesNothingAndTheFirstMountChecksItsAddress) {
    auto hidden = mount(bounds(false, 0, 0, 10, 10, std::nullopt));
    EXPECT_TRUE(hidden.ok);
    EXPECT_EQ(hidden.value, Json(nullptr));
    EXPECT_FALSE(app.app.webview("community"));

    struct Case {
        std::optional<std::string> url;
        std::string error;  // "" for a parser's text
    };
    for (auto& c : std::vector<Case>{{std::nullopt, "url required on first mount"},
                                     {"https://evil.example.com/", "origin not allowed"},
                                     {"https://hub.example.com:8443/explorer", "origin not allowed"},
                                     {"/explorer", ""}}) {
        auto r = mount(bounds(true, 0, 0, 10, 10, c.url));
        EXPECT_FALSE(r.ok) << c.url.value_or("(none)");
        ASSERT_TRUE(r.value.is_string());
        if (!c.error.empty()) EXPECT_EQ(r.value.as_string(), c.error);
        else EXPECT_FALSE(r.value.as_string().empty());
        EXPECT_FALSE(app.app.webview("community"));
    }
    auto missing = mount(json::object{{"visible", true}, {"x", 0}, {"y", 0}, {"width", 1}});
    EXPECT_FALSE(missing.ok) << "a missing key is the dispatcher's error";
}

TEST_F(HubCommands, TheDefaultPortIsTheSameOriginAndSizesAreAtLeastOnePixel) {
    tw_test::LogCapture logs;
    auto r = mount(bounds(true, 12, 34, 0, -20, std::string("https://hub.example.com:443/explorer?token=abc")));
    ASSERT_TRUE(r.ok) << json::serialize(r.value);
    auto view = app.app.webview("community");
    ASSERT_TRUE(view);
    EXPECT_EQ(view->window_label(), "main");
    EXPECT_FALSE(app.app.window("community")) << "a child web view, not a window";
    EXPECT_TRUE(logs.contains("mounting community webview on worker thread: https://hub.example.com:443/explorer"))
        << "no query in the log";

    auto moved = mount(bounds(true, 100, 50, 800.5, 600.25, std::string("https://hub.example.com/other")));
    ASSERT_TRUE(moved.ok);
    auto hidden = mount(bounds(false, 100, 50, 0, 0, std::nullopt));
    ASSERT_TRUE(hidden.ok) << "no url needed once it exists";
    auto page = app.engine->page("community");
    EXPECT_NE(std::find(page.operations.begin(), page.operations.end(), "set_size 800.5x600.25"), page.operations.end());
    EXPECT_NE(std::find(page.operations.begin(), page.operations.end(), "set_position 100,50"), page.operations.end());
    EXPECT_NE(std::find(page.operations.begin(), page.operations.end(), "set_size 1x1"), page.operations.end());
    for (auto& op : page.operations) EXPECT_FALSE(op.starts_with("navigate")) << "a later url never navigates: " << op;
    EXPECT_FALSE(view->is_visible().value_or(true));
}

// The interface mounts the view on the community site's home page, the first trusted origin,
// and its Retry reloads the view once it exists.
TEST_F(HubCommands, TheCommunityAddressIsTheFirstOriginAndRetryReloadsTheView) {
    auto address = app.call("get_community_url", json::object{});
    ASSERT_TRUE(address.ok);
    EXPECT_EQ(address.value, Json("https://hub.example.com/"));

    auto early = app.call("reload_community_webview", json::object{});
    EXPECT_FALSE(early.ok);
    EXPECT_EQ(early.value, Json("community webview not mounted"));

    ASSERT_TRUE(mount(bounds(true, 0, 0, 10, 10, std::string(address.value.as_string()))).ok);
    auto again = app.call("reload_community_webview", json::object{});
    ASSERT_TRUE(again.ok) << json::serialize(again.value);
    EXPECT_EQ(again.value, Json(nullptr));
    auto page = app.engine->page("community");
    EXPECT_NE(std::find(page.operations.begin(), page.operations.end(), "reload"), page.operations.end());
}

TEST_F(HubCommands, OnlyTheMainWindowMayMountIt) {
    auto r = app.call("set_community_webview", bounds(true, 0, 0, 1, 1, std::string("https://hub.example.com/")),
                      "web-1");
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(app.app.webview("community"));
}

TEST(HubPages, TheScriptAndTheShellPageCarryTheOneOriginList) {
    hub::set_hub_origins_for_tests({"http://127.0.0.1:5555"});
    auto script = hub::hub_compat_script();
    EXPECT_NE(script.find(R"(const ALLOWED_ORIGINS = ["http://127.0.0.1:5555"];)"), std::string::npos);
    auto page = hub::hub_detail_page();
    EXPECT_NE(page.find(R"(const ORIGINS = ["http://127.0.0.1:5555"];)"), std::string::npos);
    auto served = tirvane_wallpaper_lib::serve_appres("http://appres.localhost/hub-detail.html?w=hub-detail-3#x");
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, page);
    hub::set_hub_origins_for_tests({});
    EXPECT_EQ(hub::hub_compat_script().find("127.0.0.1:5555"), std::string::npos);
    webview::WindowBuilder b("main", "index.html");
    hub::add_hub_compat_script(b);
    ASSERT_EQ(b.init_scripts.size(), 1u);
    EXPECT_FALSE(b.init_scripts[0].main_frame_only) << "every frame";
}

}  // namespace
