// The page bridge in real Chromium: commands, events, access rules.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "tests/support/webview_harness.hpp"
#include "tests/support/xvfb.hpp"

namespace {

using webview::Json;
namespace json = boost::json;

class WebviewBridge : public ::testing::Test {
protected:
    void SetUp() override {
        builder.register_uri_scheme("skin", [this](const webview::AppHandle&, const webview::Request& r,
                                                   webview::Responder out) {
            auto path = r.url.substr(std::string("http://skin.localhost").size());
            if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
            std::lock_guard lock(mutex);
            auto it = pages.find(path);
            if (it == pages.end()) return out.respond({404, {}, "not found", nullptr});
            out.respond({200, {{"Content-Type", "text/html; charset=utf-8"}}, it->second, nullptr});
        });
        builder.invoke_handler([this](const webview::AppHandle&, webview::Invoke& call) {
            {
                std::lock_guard lock(mutex);
                calls.push_back(call.command + "@" + call.window_label);
            }
            if (call.command == "greet") {
                auto name = call.payload.as_object().at("name").as_string();
                call.reply.resolve(Json(std::string("hello ") + std::string(name)));
                return true;
            }
            if (call.command == "bad_args") {
                call.reply.reject_text("invalid args `name` for command `bad_args`: missing required key name");
                return true;
            }
            return false;
        });
    }

    webview::Context context() {
        webview::Context c;
        c.product_name = "TestApp";
        c.identifier = "test.webview";
        webview::Capability local{"local", {"main", "web-*", "player-*"}, {"app", "skin"}, {}, {}, {}};
        local.permissions = webview::core_default_permissions();
        for (auto& op : webview::window_operation_names()) local.permissions.insert(webview::permission::window(op));
        webview::Capability remote{"community", {"main", "hub-*"}, {}, remote_origins, {}, webview::event_permissions()};
        c.capabilities = {local, remote};
        return c;
    }

    webview::Window open(const std::string& label, const std::string& url, std::string html = "") {
        if (!html.empty()) {
            std::lock_guard lock(mutex);
            pages[url.substr(std::string("http://skin.localhost").size())] = html;
        }
        auto w = harness.app().build_window(webview::WindowBuilder(label, url));
        EXPECT_TRUE(w) << (w ? "" : w.error().message());
        return *w;
    }

    // Waits until the page's `window.results` holds `count` keys and gives it.
    json::object results(const webview::Window& w, std::size_t count) {
        json::object out;
        tw_test::eventually([&] {
            auto v = tw_test::evaluate(w, "JSON.stringify(window.results || {})");
            if (!v.is_string()) return false;
            out = json::parse(v.as_string()).as_object();
            return out.size() >= count;
        });
        return out;
    }

    tw_test::Xvfb xvfb{1280, 800};
    webview::Builder builder;
    tw_test::WebviewHarness harness;
    std::mutex mutex;
    std::map<std::string, std::string> pages;
    std::vector<std::string> calls;
    std::vector<std::string> remote_origins;
};

TEST_F(WebviewBridge, PageCallsCommandsAndSeesAnswersAndRejections) {
    harness.start(builder, context());
    auto w = open("main", "http://skin.localhost/index.html", R"(<!doctype html><script>
      window.results = {};
      __TW__.invoke('greet', {name: 'Ana'}).then(v => results.ok = v, e => results.ok = 'rejected ' + e);
      __TW__.invoke('no_such', {}).then(v => results.unknown = 'resolved', e => results.unknown = e);
      __TW__.invoke('bad_args', {}).then(v => results.bad = 'resolved', e => results.bad = e);
    </script>)");
    auto r = results(w, 3);
    EXPECT_EQ(r["ok"], "hello Ana");
    EXPECT_EQ(r["unknown"], "Command no_such not found");
    EXPECT_EQ(r["bad"], "invalid args `name` for command `bad_args`: missing required key name");
    std::lock_guard lock(mutex);
    EXPECT_NE(std::find(calls.begin(), calls.end(), "greet@main"), calls.end());
}

}  // namespace
