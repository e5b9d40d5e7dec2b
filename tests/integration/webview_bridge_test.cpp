// The page bridge in real Chromium: commands, events, access rules.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "tests/support/log_capture.hpp"
#include "tests/support/webview_harness.hpp"
#include "tests/support/webview_http_server.hpp"
#include "tests/support/xvfb.hpp"

namespace {

using webview::Json;
namespace json = boost::json;

// About 1.5 MB of odd texts (quotes, back-slashes, control characters, script ends, non-ASCII):
// far above the size from which answers leave the DevTools pipe.
Json big_answer() {
    json::array out;
    // The index stands in both fields, so a lost, repeated or swapped element shows when the
    // page's copy is compared with a fresh one. The content is the same on each call, which that
    // comparison relies on.
    for (int i = 0; i < 12000; ++i)
        out.push_back(json::object{{"i", i}, {"t", "say \"hi\" \\ \x01\x1f\x7f </script> 山间 🌄 \u2028 " + std::to_string(i)}});
    return out;
}
// The same kinds of awkward characters in a few bytes, plus a fraction, so the short route is
// tested for escaping too.
Json small_answer() { return json::object{{"t", "\"\\\n山"}, {"n", 2.5}}; }

// SetUp only fills the builder; each test starts the harness itself. That leaves a test time to
// set remote_origins before it calls context(). The handlers share pages and calls with the test
// body, under the mutex.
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
        // Returning true means the command has been answered; false leaves it to the layer, which
        // rejects it as not found.
        builder.invoke_handler([this](const webview::AppHandle&, webview::Invoke& call) {
            {
                // The call is noted before the command is examined, so an empty list means that no
                // command at all got as far as this handler. The inner scope releases the lock
                // before any reply is made.
                std::lock_guard lock(mutex);
                calls.push_back(call.command + "@" + call.window_label);
            }
            if (call.command == "greet") {
                auto name = call.payload.as_object().at("name").as_string();
                call.reply.resolve(Json(std::string("hello ") + std::string(name)));
                return true;
            }
            // These two hand over a Json value, while the _text pair below hands over text already
            // serialized. The page must not be able to tell the difference.
            if (call.command == "big_value" || call.command == "small_value") {
                call.reply.resolve(call.command == "big_value" ? big_answer() : small_answer());
                return true;
            }
            if (call.command == "big_text" || call.command == "small_text") {
                call.reply.resolve_text(json::serialize(call.command == "big_text" ? big_answer() : small_answer()));
                return true;
            }
            if (call.command == "bad_args") {
                // Rejects with a fixed text that the page must receive word for word.
                call.reply.reject_text("invalid args `name` for command `bad_args`: missing required key name");
                return true;
            }
            return false;
        });
    }

    // Two capabilities: one for local pages on the app and skin schemes, one for remote origins.
    // It reads remote_origins at the time of the call, so a later change to the list has no effect
    // on the context returned.
    webview::Context context() {
        webview::Context c;
        c.product_name = "TestApp";
        c.identifier = "test.webview";
        webview::Capability local{"local", {"main", "web-*", "player-*"}, {"app", "skin"}, {}, {}, {}};
        // The local pages get the default permissions plus one for each window operation, added by
        // name in the loop.
        local.permissions = webview::core_default_permissions();
        for (auto& op : webview::window_operation_names()) local.permissions.insert(webview::permission::window(op));
        // The remote side gets event permissions and nothing else, which is why a listed origin
        // can listen and emit but not invoke. With remote_origins empty, no remote page is
        // matched.
        webview::Capability remote{"community", {"main", "hub-*"}, {}, remote_origins, {}, webview::event_permissions()};
        c.capabilities = {local, remote};
        return c;
    }

    // With html given, the page is stored before the window is built, since the browser may ask
    // for it at once. The key keeps everything after the host, while the handler looks up without
    // the query, so give such a url no query.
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
        // The outcome of the wait is not checked: on a timeout the last object read is returned,
        // and the caller's own expectations show which key is missing.
        tw_test::eventually([&] {
            // The page serializes its results itself, so they travel as one string; the "|| {}"
            // covers a page whose script has not run yet.
            auto v = tw_test::evaluate(w, "JSON.stringify(window.results || {})");
            if (!v.is_string()) return false;
            out = json::parse(v.as_string()).as_object();
            return out.size() >= count;
        });
        return out;
    }

    // Declared ahead of the harness, so the display is up before the harness is built and goes
    // away only after it.
    tw_test::Xvfb xvfb{1280, 800};
    webview::Builder builder;
    tw_test::WebviewHarness harness;
    // Guards pages and calls, and also the event lists that some tests fill from their listeners.
    std::mutex mutex;
    std::map<std::string, std::string> pages;
    // One entry per command, as command@window, for example "greet@main".
    std::vector<std::string> calls;
    // Origins granted events by the second capability; a test fills it before calling context().
    std::vector<std::string> remote_origins;
};

// Covers an answer, an unknown command and a rejection by the handler. Each promise fills its key
// on either outcome, so the wait for three keys also ends when the wrong outcome comes.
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
    // The handler may still be running on another thread, so the list is read under the lock.
    std::lock_guard lock(mutex);
    EXPECT_NE(std::find(calls.begin(), calls.end(), "greet@main"), calls.end());
}


TEST_F(WebviewBridge, LargeAnswersTravelBesideThePipeAndReadTheSame) {
    harness.start(builder, context());
    tw_test::LogCapture logs;
    // The level has to be raised before the window opens, because the page invokes its commands as
    // soon as it loads and the count below rests on those debug lines.
    base::log::set_max_level(base::log::Level::Debug);  // to see which answers the relay carries
    auto w = open("main", "http://skin.localhost/big.html", R"(<!doctype html><script>
      window.results = {};
      Promise.all(['big_text', 'big_value', 'small_text', 'small_value'].map(c => __TW__.invoke(c))).then(
        ([bigText, bigValue, smallText, smallValue]) => {
          results.same = JSON.stringify(bigText) === JSON.stringify(bigValue);
          results.big = JSON.stringify(bigText);
          results.small = [smallText, smallValue];
        }, e => results.error = String(e));
    </script>)");
    // On success the page sets same, big and small. After a failure only error arrives, so the
    // wait runs to its limit before the next assertion prints the reason.
    auto r = results(w, 3);
    base::log::set_max_level(base::log::Level::Info);
    ASSERT_FALSE(r.contains("error")) << r["error"];
    EXPECT_EQ(r["same"], true);
    ASSERT_TRUE(r["big"].is_string());
    // Comparing the two big answers with each other would miss damage common to both, so one is
    // also compared with a newly built value.
    EXPECT_EQ(json::parse(r["big"].as_string()), big_answer()) << "the page reads the value the back end sent";
    EXPECT_EQ(r["small"], (json::array{small_answer(), small_answer()}));
    // Counts log lines by their start and end, as the byte count between them varies. The expected
    // two are big_text and big_value.
    std::size_t relayed = 0;
    for (const auto& m : logs.messages())
        if (m.starts_with("an answer of ") && m.ends_with(" bytes goes through the relay")) ++relayed;
    EXPECT_EQ(relayed, 2u) << "the two large answers came through the relay, the small ones over the pipe";
}

// Sets ready to true only when both listens have been accepted. An event sent before that could be
// missed, and a refusal leaves a text that never equals true.
constexpr const char* listener_page = R"(<!doctype html><script>
  window.results = {got: []};
  Promise.all([
    __TW__.listen('hello', e => results.got.push('hello:' + JSON.stringify(e.payload))),
    __TW__.listen('only', e => results.got.push('only')),
  ]).then(() => window.ready = true, e => window.ready = 'refused: ' + e);
</script>)";

// Reads the page's record of received events in order of arrival. It gives an empty list when the
// page has no string to return, which lets callers poll with it.
std::vector<std::string> got(const webview::Window& w) {
    std::vector<std::string> out;
    auto v = tw_test::evaluate(w, "JSON.stringify(window.results.got)");
    if (!v.is_string()) return out;
    auto list = json::parse(v.as_string());
    for (auto& e : list.as_array()) out.emplace_back(e.is_string() ? std::string(e.as_string()) : json::serialize(e));
    return out;
}

// Both pages listen for both events, so only the addressing of emit_to can keep "only" away from
// main.
TEST_F(WebviewBridge, BackEndEventsReachEveryPageOrOnlyTheNamedOne) {
    auto app = harness.start(builder, context());
    auto main = open("main", "http://skin.localhost/a.html", listener_page);
    auto player = open("player-1", "http://skin.localhost/b.html", listener_page);
    // Both pages must be listening before the first emit, or a missing event would say nothing
    // about routing.
    for (auto* w : {&main, &player})
        ASSERT_TRUE(tw_test::eventually([&] { return tw_test::evaluate(*w, "window.ready") == Json(true); }));
    ASSERT_TRUE(app.emit("hello", json::object{{"n", 1}}));
    ASSERT_TRUE(app.emit_to("player-1", "only", nullptr));
    ASSERT_TRUE(tw_test::eventually([&] { return got(player).size() == 2 && got(main).size() == 1; }));
    // The wait looked only at the counts; these lines check the content, and for the player also
    // that "hello" came before "only".
    EXPECT_EQ(got(main), (std::vector<std::string>{"hello:{\"n\":1}"}));
    EXPECT_EQ(got(player), (std::vector<std::string>{"hello:{\"n\":1}", "only"}));
}

// The page puts a false label in its payload. The listener must see the real window label beside
// it, with the payload left as it was sent.
TEST_F(WebviewBridge, PageEventsCarryTheSenderLabelFromTheLayerNotThePayload) {
    auto app = harness.start(builder, context());
    std::vector<webview::Event> events;
    app.listen("wp-time", [&](const webview::Event& e) {
        std::lock_guard lock(mutex);
        events.push_back(e);
    });
    auto w = open("player-2", "http://skin.localhost/p.html", "<!doctype html><title>p</title>");
    // The script may run more than once while polling, so several events can arrive; the checks
    // below use the first alone.
    ASSERT_TRUE(tw_test::eventually([&] {
        return tw_test::evaluate(w, "__TW__.emit('wp-time', {label: 'player-9', timePos: 5}).then(() => true)") == Json(true);
    }));
    ASSERT_TRUE(tw_test::eventually([&] {
        // The lock lives only inside the lambda, so the listener can add its event between two
        // polls.
        std::lock_guard lock(mutex);
        return !events.empty();
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(events[0].source_label, "player-2");
    EXPECT_EQ(events[0].payload.at("label"), "player-9");  // the payload's claim stays only a claim
}

// Tries one invoke, one listen and one emit. Each fills its key whether allowed or refused, so
// results(w, 3) ends in both cases, and String(e) turns a refusal into searchable text.
constexpr const char* probe_page = R"(<!doctype html><script>
  window.results = {};
  __TW__.invoke('greet', {name: 'x'}).then(v => results.invoke = 'resolved', e => results.invoke = String(e));
  __TW__.listen('hello', e => {}).then(() => results.listen = 'ok', e => results.listen = String(e));
  __TW__.emit('from-page', {a: 1}).then(() => results.emit = 'ok', e => results.emit = String(e));
</script>)";

// The label web-0 fits the local capability's "web-*", but the page's origin is the loopback
// server. A matching label alone must not be enough for a remote page.
TEST_F(WebviewBridge, RemotePageInAWebWindowReachesNoCommandAndNoEvent) {
    tw_test::LoopbackHttpServer server;
    server.page("/remote.html", probe_page);
    harness.start(builder, context());
    auto w = *harness.app().build_window(webview::WindowBuilder("web-0", server.origin() + "/remote.html"));
    auto r = results(w, 3);
    EXPECT_NE(r["invoke"].as_string().find("is not allowed"), std::string::npos) << r["invoke"];
    EXPECT_NE(r["listen"].as_string().find("is not allowed"), std::string::npos);
    EXPECT_NE(r["emit"].as_string().find("is not allowed"), std::string::npos);
    std::lock_guard lock(mutex);
    // The refusals came before the handler: not even an attempt was recorded.
    EXPECT_TRUE(calls.empty());
}

TEST_F(WebviewBridge, RemoteCapabilityOriginGetsEventsButNoCommands) {
    tw_test::LoopbackHttpServer server;
    server.page("/hub.html", probe_page);
    // Must come before context(), which takes the list as it stands. The server's port is known
    // only now, so the origin cannot be a constant.
    remote_origins = {server.origin()};
    auto app = harness.start(builder, context());
    std::vector<webview::Event> events;
    app.listen("from-page", [&](const webview::Event& e) {
        std::lock_guard lock(mutex);
        events.push_back(e);
    });
    // The label fits "hub-*", the remote capability's pattern; both label and origin have to match
    // for the events to be allowed.
    auto w = *app.build_window(webview::WindowBuilder("hub-1", server.origin() + "/hub.html"));
    auto r = results(w, 3);
    // The same page that may listen and emit is still refused the command, so the event grant does
    // not spill over.
    EXPECT_NE(r["invoke"].as_string().find("is not allowed"), std::string::npos) << r["invoke"];
    EXPECT_EQ(r["listen"], "ok");
    EXPECT_EQ(r["emit"], "ok");
    ASSERT_TRUE(tw_test::eventually([&] {
        std::lock_guard lock(mutex);
        return !events.empty();
    }));
    std::lock_guard lock(mutex);
    // The sender's label is known for a remote page too.
    EXPECT_EQ(events[0].source_label, "hub-1");
    EXPECT_TRUE(calls.empty());
}

}  // namespace
