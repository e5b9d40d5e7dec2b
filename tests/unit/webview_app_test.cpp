// The application layer on the in-process engine: access rules, commands, events, windows, state.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "platform/webview/engine_host.hpp"
#include "platform/webview/exit_hooks.hpp"
#include "platform/webview/test_engine.hpp"
#include "tests/support/webview_harness.hpp"

namespace {

using webview::Json;
namespace json = boost::json;

// Three grants the tests share. The first gives the app's own pages, in windows named main,
// player-* or web-*, the core defaults plus one window operation. The second gives a remote site
// events but no commands, in main and hub-detail-* windows. The third gives ops-* windows the
// whole table of window operations. Several tests below depend on what is absent here as much as
// on what is listed.
std::vector<webview::Capability> capabilities() {
    webview::Capability local{"local", {"main", "player-*", "web-*"}, {"app", "skin"}, {}, {}, webview::core_default_permissions()};
    // Hide is added by itself, so that a main window may hide but not close.
    // RefusedCallsGetAClearText checks both halves, so widening this grant breaks it.
    local.permissions.insert(webview::permission::window("hide"));
    webview::Capability remote{"community", {"main", "hub-detail-*"}, {}, {"https://hub.example"},
                               {"http://localhost:3000"}, webview::event_permissions()};
    webview::Capability ops{"window-ops", {"ops-*"}, {"skin"}, {}, {}, webview::core_default_permissions()};
    // Taken from the operation table and not from a fixed list, so a new operation is granted to
    // ops-* windows without a change here.
    for (const auto& op : webview::window_operations()) ops.permissions.insert(webview::permission::window(op.name));
    return {local, remote, ops};
}

TEST(WebviewAccess, LabelGlobs) {
    struct Case {
        const char* glob;
        const char* label;
        bool match;
    } cases[] = {{"main", "main", true},       {"main", "mainx", false},    {"web-*", "web-0", true},
                 {"web-*", "web-", true},       {"web-*", "player-0", false}, {"*-detail-*", "hub-detail-3", true},
                 {"*", "anything", true},       {"a*b", "ab", true},          {"a*b", "acb", true},
                 {"a*b", "acbd", false}};
    // A star may stand for nothing ("web-*" takes "web-", "a*b" takes "ab"), and the glob must
    // cover the whole label: "a*b" refuses "acbd" because of the trailing d.
    for (auto& c : cases) EXPECT_EQ(webview::label_matches(c.glob, c.label), c.match) << c.glob << " " << c.label;
}

TEST(WebviewAccess, OriginsOfUrls) {
    struct Case {
        const char* url;
        const char* origin;
    } cases[] = {{"http://skin.localhost/fluent/index.html", "http://skin.localhost"},
                 {"HTTPS://Hub.Example:443/a?b#c", "https://hub.example"},
                 {"http://localhost:3000/x", "http://localhost:3000"},
                 {"data:text/html,hi", "null"},
                 {"about:blank", "null"},
                 {"file:///etc/passwd", "null"},
                 {"not a url", "null"}};
    for (auto& c : cases) EXPECT_EQ(webview::origin_of(c.url), c.origin) << c.url;
}

// Label and origin must match within the same capability. The window main is named by two of them,
// so there the origin decides: skin.localhost gets commands and events, hub.example gets events
// alone. The label web-0 with hub.example gets nothing, although each half is listed somewhere.
TEST(WebviewAccess, PermissionsByWindowAndOrigin) {
    auto caps = capabilities();
    auto invoke = std::string(webview::permission::invoke), emit = std::string(webview::permission::emit);
    struct Case {
        const char* label;
        const char* origin;
        bool commands;
        bool events;
    } cases[] = {
        {"main", "http://skin.localhost", true, true},        // the app's own scheme in a named window
        {"main", "http://app.localhost", true, true},         // the built-in pages
        {"web-3", "http://media.localhost", false, false},    // media is not one of the local schemes
        {"web-0", "https://wallpaper.example", false, false}, // a remote web wallpaper
        {"main", "https://hub.example", false, true},         // the remote capability: events only
        {"hub-detail-2", "https://hub.example", false, true},
        {"web-0", "https://hub.example", false, false},       // listed origin, window not listed
        {"oauth-4", "http://skin.localhost", false, false},   // window not listed
        {"main", "null", false, false},
    };
    for (auto& c : cases) {
        auto p = webview::granted_permissions(caps, c.label, c.origin);
        EXPECT_EQ(p.contains(invoke), c.commands) << c.label << " " << c.origin;
        EXPECT_EQ(p.contains(emit), c.events) << c.label << " " << c.origin;
    }
    // The local development origins count only in development builds.
    auto dev = webview::granted_permissions(caps, "main", "http://localhost:3000");
    // Compared with the build kind and not with a fixed value, so the test holds in both kinds of
    // build. Commands stay refused either way, since the capability with the development origin
    // grants events alone.
    EXPECT_EQ(dev.contains(emit), webview::development_build());
    EXPECT_FALSE(dev.contains(invoke));
}

// Runs an app on the in-process test engine. SetUp fills the builder, a test may add to it, and
// start() then builds the app; window() and the engine pointer are usable only after that. The
// test body runs on a thread other than the loop's, which is why it can block on futures.
class WebviewApp : public ::testing::Test {
protected:
    void SetUp() override {
        // Any skin address is a page with status 200, except one ending in /missing.html, which
        // gives a test its 404.
        builder.register_uri_scheme("skin", [](const webview::AppHandle&, const webview::Request& r, webview::Responder out) {
            if (r.url.ends_with("/missing.html")) return out.respond({404, {}, "not found", nullptr});
            out.respond({200, {{"Content-Type", "text/html"}}, "<p>page</p>", nullptr});
        });
        // The return value says whether the command was recognised, not whether it succeeded.
        // False makes the app reject the call with "Command ... not found"; after true the reply
        // may still be outstanding.
        builder.invoke_handler([this](const webview::AppHandle&, webview::Invoke& call) {
            if (call.command == "echo") {
                call.reply.resolve(call.payload);
                return true;
            }
            if (call.command == "later") {
                // Answered from another thread after the handler returned.
                std::thread([reply = call.reply] {
                    // The pause lets the handler return true well before the answer arrives. The
                    // thread owns a copy of the reply, because the call itself is only borrowed
                    // for the length of the handler.
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    reply.resolve("done later");
                }).detach();
                return true;
            }
            if (call.command == "where") {
                // Reports the caller as the app saw it, and the thread the handler ran on, so that
                // tests can check both from the page's side.
                call.reply.resolve(json::object{{"window", call.window_label}, {"origin", call.origin},
                                                {"main_thread", harness.app().is_main_thread()}});
                return true;
            }
            return false;
        });
    }
    // Call this after the last change to the builder or to the harness's callbacks, since the app
    // is built from them here. It also sets the engine pointer that window() users and page calls
    // go through.
    webview::AppHandle start() {
        webview::Context c;
        c.identifier = "test.app";
        c.capabilities = capabilities();
        c.assets["/index.html"] = {"<h1>built in</h1>", ""};
        auto app = harness.start(builder, c, webview::EngineKind::Test);
        engine = app.test_engine();
        return app;
    }
    webview::Window window(const std::string& label, const std::string& url) {
        auto w = harness.app().build_window(webview::WindowBuilder(label, url));
        EXPECT_TRUE(w) << w.error().message();
        return *w;
    }
    webview::Builder builder;
    tw_test::WebviewHarness harness;
    webview::TestEngine* engine = nullptr;
};

TEST_F(WebviewApp, PagesLoadThroughTheSchemesAndTheBuiltInPages) {
    auto app = start();
    window("main", "http://skin.localhost/index.html");
    window("player-0", "index.html");  // a built-in page path
    window("web-0", "http://skin.localhost/missing.html");
    // The whole list of statuses is compared, so a page that has loaded twice does not match
    // either. The element type is deduced from the first entry, which is why that one spells out
    // std::pair.
    for (auto [label, status] : {std::pair{"main", 200}, {"player-0", 200}, {"web-0", 404}})
        EXPECT_TRUE(engine->wait_for(label, [&](auto& p) { return p.load_statuses == std::vector<int>{status}; })) << label;
    EXPECT_EQ(app.webview("player-0")->url().value(), "http://app.localhost/index.html");
    // The page in main came from the skin scheme; this request goes from it to the built-in pages
    // and checks the body and the content type they are served with.
    auto r = engine->fetch("main", {"GET", "http://app.localhost/index.html", {}, "", ""}).get();
    EXPECT_EQ(r.body, "<h1>built in</h1>");
    EXPECT_EQ(webview::find_header(r.headers, "content-type"), "text/html; charset=utf-8");
}

TEST_F(WebviewApp, CommandsResolveRejectAndMayAnswerLater) {
    start();
    window("main", "http://skin.localhost/index.html");
    auto echo = engine->invoke("main", "http://skin.localhost", "echo", json::object{{"a", 1}}).get();
    EXPECT_TRUE(echo.ok);
    EXPECT_EQ(echo.value, (json::object{{"a", 1}}));
    // The handler returns false for this name, and the app turns that into a rejection that quotes
    // it.
    auto missing = engine->invoke("main", "http://skin.localhost", "nope", json::object{}).get();
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "Command nope not found");
    // get() blocks until the detached thread has resolved its copy of the reply, so this also
    // shows that a call stays open after its handler has returned.
    auto later = engine->invoke("main", "http://skin.localhost", "later", json::object{}).get();
    EXPECT_TRUE(later.ok);
    EXPECT_EQ(later.value, "done later");
    auto where = engine->invoke("main", "http://skin.localhost", "where", json::object{}).get();
    EXPECT_EQ(where.value.at("window"), "main");
    EXPECT_EQ(where.value.at("main_thread"), true) << "synchronous commands run on the main thread";
}

TEST_F(WebviewApp, ACommandNameIsDecodedOnce) {
    start();
    window("main", "http://skin.localhost/index.html");
    // The page's bridge encodes the name once; "%41" in a name is three characters, not an "A".
    for (const char* name : {"x%41", "100%", "a b/c?d#e"}) {
        // A second decoding would turn x%41 into xA and meet a broken escape in "100%". The last
        // name holds a slash, a question mark and a hash, which would cut it short if they were
        // read as parts of the address. The error text quotes the name as the app understood it.
        auto r = engine->invoke("main", "http://skin.localhost", name, json::object{}).get();
        EXPECT_FALSE(r.ok) << name;
        EXPECT_EQ(r.value, Json(fmt::format("Command {} not found", name)));
    }
}

// The set-up is held at a gate while a first call is made, then released, and a second call
// follows. The two answers differ in the thread they report, and both must see the set-up
// finished.
TEST_F(WebviewApp, OffLoopCommandsSkipTheLoopOnlyOnceTheSetUpHasRun) {
    std::promise<void> open_gate;
    auto gate = open_gate.get_future().share();
    auto set_up = std::make_shared<std::atomic<bool>>(false);
    auto entered = std::make_shared<std::promise<void>>();
    builder.setup([gate, set_up, entered](const webview::AppHandle&) -> base::Status {
        // Tells the test that the loop is now inside the set-up. The wait for the gate has a
        // limit, so a test that goes wrong ends in a failed set-up and not in a hang.
        entered->set_value();
        if (gate.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return base::fail("never released");
        *set_up = true;
        return base::Status{};
    });
    // The second function picks the commands that may be handled away from the loop; here that is
    // "off" alone.
    builder.invoke_handler(
        [this, set_up](const webview::AppHandle&, webview::Invoke& call) {
            if (call.command != "off") return false;
            call.reply.resolve(json::object{{"main_thread", harness.app().is_main_thread()}, {"after_set_up", set_up->load()}});
            return true;
        },
        [](std::string_view command) { return command == "off"; });
    // Opens the gate at the latest when the test body is left, so a failed ASSERT does not leave
    // the set-up waiting out its limit. The flag matters because setting a promise twice throws.
    struct Release {
        std::promise<void>& p;
        bool done = false;
        void now() {
            if (!std::exchange(done, true)) p.set_value();
        }
        ~Release() { now(); }
    } release{open_gate};
    start();
    window("main", "http://skin.localhost/index.html");
    // Posts straight to the bridge's address and names the page's origin in a header. The command
    // is the last part of the path.
    auto call = [&] {
        return engine->fetch("main", {"POST", "http://ipc.localhost/invoke/off", {{"Origin", "http://skin.localhost"}}, "{}", "main"});
    };
    // While the set-up runs, the call waits for it on the loop.
    ASSERT_EQ(entered->get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto early = call();
    // A zero wait only looks. The loop is known to be inside the set-up here, so an answer already
    // present would mean the call had gone past it.
    EXPECT_EQ(early.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    release.now();
    ASSERT_EQ(early.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // The early call ran on the loop, and after the flag was set, though it was made before the
    // gate opened.
    EXPECT_EQ(json::parse(early.get().body), (json::object{{"main_thread", true}, {"after_set_up", true}}));
    // Then it goes straight to the handler, on the thread that received it.
    auto later = call();
    ASSERT_EQ(later.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(json::parse(later.get().body), (json::object{{"main_thread", false}, {"after_set_up", true}}));
}

TEST_F(WebviewApp, RefusedCallsGetAClearText) {
    start();
    window("web-0", "https://wallpaper.example/");
    // The label web-0 is covered by the first capability, but this origin is not, so the command
    // is stopped before the handler that would have echoed it.
    auto r = engine->invoke("web-0", "https://wallpaper.example", "echo", json::object{}).get();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "command echo is not allowed for window web-0 at https://wallpaper.example");
    window("main", "http://skin.localhost/");
    auto hide = engine->window_op("main", "http://skin.localhost", "hide").get();
    EXPECT_TRUE(hide.ok);
    auto close = engine->window_op("main", "http://skin.localhost", "close").get();
    EXPECT_FALSE(close.ok) << "close is not granted in this table";
}

TEST_F(WebviewApp, EveryWindowOperationOfTheTableReachesItsWindowThroughTheBridge) {
    start();
    // The bridge operation and what the window's engine is then asked to do.
    const std::map<std::string, std::string> engine_op = {
        {"show", "show"},           {"hide", "hide"},           {"close", "destroy"},
        {"destroy", "destroy"},     {"set_focus", "set_focus"}, {"minimize", "minimize"},
        {"unminimize", "unminimize"}, {"maximize", "maximize"}, {"unmaximize", "unmaximize"},
        {"toggle_maximize", "maximize"}, {"start_dragging", "start_dragging"}};
    ASSERT_EQ(webview::window_operations().size(), engine_op.size()) << "a new operation needs a row here";
    for (const auto& op : webview::window_operations()) {
        // Every operation gets a window of its own, so close and destroy take nothing from the
        // later rounds, and an entry found in a window's list can't come from another operation.
        std::string name(op.name), label = "ops-" + name;
        window(label, "http://skin.localhost/index.html");
        auto r = engine->window_op(label, "http://skin.localhost", name).get();
        EXPECT_TRUE(r.ok) << name << ": " << json::serialize(r.value);
        // at() throws when the name has no row, which catches a renamed operation that the size
        // check above lets through.
        auto expected = engine_op.at(name);
        EXPECT_TRUE(engine->wait_for(label, [&](auto& p) {
            return std::find(p.operations.begin(), p.operations.end(), expected) != p.operations.end();
        })) << name;
        // The page's method for it is generated from the same table.
        EXPECT_NE(webview::bridge_script(label, label).find(fmt::format("{}: op(\"{}\")", op.page_name, op.name)),
                  std::string::npos)
            << name;
    }
    window("ops-x", "http://skin.localhost/index.html");
    // The window holds the whole table's grants, and a name outside the table is still refused,
    // with a text that quotes it.
    auto unknown = engine->window_op("ops-x", "http://skin.localhost", "explode").get();
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.value, "unknown window operation explode");
}

TEST_F(WebviewApp, EventsReachAllowedPagesAndListenersLearnTheSender) {
    auto app = start();
    window("main", "http://skin.localhost/index.html");
    window("player-1", "http://skin.localhost/player.html");
    window("web-0", "https://wallpaper.example/");
    // The events below are counted, so they are sent once the three pages have finished loading; a
    // page still loading could miss one.
    for (auto* l : {"main", "player-1", "web-0"})
        ASSERT_TRUE(engine->wait_for(l, [](auto& p) { return p.loads_finished == 1; }));
    // The listener and the test body may run on different threads, so both take this lock before
    // touching the list.
    std::mutex m;
    std::vector<webview::Event> heard;
    app.listen("wp-time", [&](const webview::Event& e) {
        std::lock_guard lock(m);
        heard.push_back(e);
    });
    // This one goes to every page that may listen, the next to player-1 alone. That makes one
    // event for main and two for player-1, with wp-cmd at index 1 because it was sent second.
    ASSERT_TRUE(app.emit("refresh-page", nullptr));
    ASSERT_TRUE(app.emit_to("player-1", "wp-cmd", json::object{{"action", "paused"}}));
    EXPECT_TRUE(engine->wait_for("main", [](auto& p) { return p.events.size() == 1; }));
    EXPECT_TRUE(engine->wait_for("player-1", [](auto& p) { return p.events.size() == 2; }));
    EXPECT_TRUE(engine->page("web-0").events.empty()) << "a remote wallpaper page may not listen";
    EXPECT_EQ(engine->page("player-1").events[1].name, "wp-cmd");

    // The payload claims player-7 while the call comes from player-1. The listener must be told
    // player-1: the sender is taken from the calling window and not from what the page writes.
    auto sent = engine->emit("player-1", "http://skin.localhost", "wp-time", json::object{{"label", "player-7"}}).get();
    EXPECT_TRUE(sent.ok);
    auto forged = engine->emit("web-0", "https://wallpaper.example", "wp-time", json::object{{"label", "player-1"}}).get();
    EXPECT_FALSE(forged.ok);
    // Exactly one event may be heard: the accepted one from player-1, and not the refused one from
    // web-0.
    ASSERT_TRUE(tw_test::eventually([&] {
        std::lock_guard lock(m);
        return heard.size() == 1;
    }));
    std::lock_guard lock(m);
    EXPECT_EQ(heard[0].source_label, "player-1");
}

TEST_F(WebviewApp, WindowOperationsCloseRequestsAndTheLastWindow) {
    std::atomic<int> exit_requests{0};
    harness.on_run_event = [&](const webview::AppHandle&, const webview::RunEvent& e) {
        // An exit request without a code is the one that follows the loss of the last window.
        // Preventing it keeps the loop running, which the checks after destroy() need.
        if (e.kind == webview::RunEvent::Kind::ExitRequested && !e.code) {
            ++exit_requests;
            e.prevent_exit();
        }
    };
    auto app = start();
    webview::WindowBuilder b("main", "http://skin.localhost/");
    b.on_window_event = [](const webview::Window& w, const webview::WindowEvent& e) {
        // Turns a close into a hide, so the window survives request_close() and its handle stays
        // usable.
        if (e.kind == webview::WindowEvent::Kind::CloseRequested) {
            e.prevent_close();
            (void)w.hide();
        }
    };
    auto w = *app.build_window(b);
    EXPECT_FALSE(app.build_window(webview::WindowBuilder("main", "http://skin.localhost/"))) << "labels are unique";
    ASSERT_TRUE(w.set_size({960, 540}));
    ASSERT_TRUE(w.center());
    ASSERT_TRUE(w.set_ignore_cursor_events(true));
    engine->request_close("main");
    EXPECT_TRUE(engine->wait_for("main", [](auto& p) {
        return std::find(p.operations.begin(), p.operations.end(), "hide") != p.operations.end();
    }));
    EXPECT_TRUE(w.exists()) << "the close was refused";
    // The order of the list is the order of the calls, and the hide from the close request comes
    // after these three.
    auto ops = engine->page("main").operations;
    EXPECT_EQ(ops[0], "set_size 960x540");
    EXPECT_EQ(ops[1], "center");
    EXPECT_EQ(ops[2], "set_ignore_cursor_events true");
    EXPECT_EQ(w.inner_size()->width, 960);
    // destroy() is not subject to the handler above, which would have prevented a close. The
    // window goes, and being the last one it brings the exit request.
    ASSERT_TRUE(w.destroy());
    EXPECT_TRUE(tw_test::eventually([&] { return exit_requests.load() == 1; }));
    EXPECT_FALSE(app.window("main"));
    EXPECT_FALSE(w.show()) << "a destroyed window refuses operations";
}

TEST_F(WebviewApp, ManagedStateAndMainThreadTasks) {
    auto app = start();
    struct State {
        int value = 7;
    };
    // States are looked up by their type, and the answer is null until one of that type is
    // managed.
    EXPECT_EQ(app.try_state<State>(), nullptr);
    app.manage(std::make_shared<State>());
    ASSERT_NE(app.try_state<State>(), nullptr);
    EXPECT_EQ(app.try_state<State>()->value, 7);
    std::promise<bool> on_main;
    // The task borrows locals of this test; get() below waits until it has run, so they outlive
    // it.
    app.run_on_main_thread([&] { on_main.set_value(app.is_main_thread()); });
    EXPECT_TRUE(on_main.get_future().get());
    EXPECT_FALSE(app.is_main_thread());
}

// What an app registers may hold the app (a state, a listener, a window's handler, a queued
// task): the loop's end lets all of it go, so the core is freed with the last outside handle.
// The states go on the loop's thread, newest first, after the exit hooks; nothing queued or posted
// after the end runs.
TEST_F(WebviewApp, TheLoopsEndReleasesWhatHoldsTheAppStatesNewestFirstOnTheLoopThread) {
    auto app = start();
    struct Log {
        std::mutex mutex;
        std::vector<std::string> lines;
        void add(std::string line) {
            std::lock_guard lock(mutex);
            lines.push_back(std::move(line));
        }
    };
    // Shared, because holders write their line as they are destroyed, and the test reads the log
    // after that.
    auto log = std::make_shared<Log>();
    // Holds the app, as the program's state does through its services.
    struct Holder {
        webview::AppHandle app;
        std::shared_ptr<Log> log;
        std::string name;
        // Runs before the members are destroyed, so the app handle and the log can still be used.
        // The line records which thread dropped the state.
        ~Holder() {
            if (log) log->add(name + (app.is_main_thread() ? " on the loop" : " elsewhere"));
        }
    };
    // Two types, because the state map is keyed by type and the order of release needs two entries
    // to show.
    struct First : Holder {};
    struct Second : Holder {};
    const auto hold = [&](auto holder, const webview::AppHandle& handle, std::string name) {
        holder->app = handle;
        holder->log = log;
        holder->name = std::move(name);
        return holder;
    };
    app.manage(hold(std::make_shared<First>(), app, "first"));
    app.manage(hold(std::make_shared<Second>(), app, "second"));
    // The listener, and the window handler below, each keep a copy of the app. These are the
    // cycles that the loop's end has to break.
    app.listen("any", [app](const webview::Event&) { (void)app.is_main_thread(); });
    {
        webview::WindowBuilder b("main", "index.html");
        b.on_page_load = [app](const webview::Window&, webview::PageLoad, const std::string&) { (void)app.windows(); };
        ASSERT_TRUE(app.build_window(std::move(b)));
    }
    std::atomic<int> ran{0};
    auto queued = std::make_shared<int>(0);
    // The hook holds the app and the counter too, so it must itself be released for the core to
    // go.
    webview::on_app_exit(app, [&ran, log, app, queued] {
        log->add("hook");
        // Queued after the loop ended: dropped unrun, and what it holds goes.
        app.run_on_main_thread([&ran, app, queued] { ++ran; });
    });
    // Weak pointers watch without owning. Once the local copy of queued is reset, the hook and the
    // task it posts are what keeps it alive.
    std::weak_ptr<webview::AppCore> core = app.core();
    std::weak_ptr<int> queued_alive = queued;
    queued.reset();

    auto outside = app;
    app = {};
    outside.exit(0);
    ASSERT_TRUE(tw_test::eventually([&] { return !harness.running(); }));
    EXPECT_EQ(harness.exit_code(), 0);
    EXPECT_EQ(outside.try_state<First>(), nullptr) << "the state map is empty after the end";
    // The map no longer takes states, so this holder is dropped at once on the test's own thread.
    // That gives the log's last line, "late elsewhere".
    outside.manage(hold(std::make_shared<First>(), outside, "late"));
    EXPECT_EQ(outside.try_state<First>(), nullptr) << "a registration after the end is refused";
    outside.run_on_main_thread([&ran] { ++ran; });
    // The order matters for the check below: this handle, the harness and the builder each have to
    // let go before the core can be expected to be freed.
    outside = {};
    harness.stop();
    builder = webview::Builder();  // a builder keeps the core it built

    EXPECT_TRUE(core.expired()) << "the app core is freed (" << core.use_count() << " owners left)";
    EXPECT_TRUE(queued_alive.expired()) << "the queued task is freed";
    EXPECT_EQ(ran.load(), 0) << "no task runs after the loop's end";
    std::lock_guard lock(log->mutex);
    EXPECT_EQ(log->lines, (std::vector<std::string>{"hook", "second on the loop", "first on the loop", "late elsewhere"}));
}

TEST(WebviewAppBuild, SetupFailureEndsTheLoopWithStatus101AndReservedNamesAreRefused) {
    webview::Builder b;
    // A failed set-up ends the loop by itself; nothing here calls exit(), and the failure shows as
    // exit code 101.
    b.setup([](const webview::AppHandle&) -> webview::Status { return base::fail("no tray"); });
    tw_test::WebviewHarness harness;
    harness.start(b, webview::Context{}, webview::EngineKind::Test);
    ASSERT_TRUE(tw_test::eventually([&] { return !harness.running(); }));
    harness.stop();
    EXPECT_EQ(harness.exit_code(), 101);

    webview::Builder reserved;
    reserved.register_uri_scheme("ipc", {}).engine(webview::EngineKind::Test);
    EXPECT_FALSE(reserved.build(webview::Context{}));
}

}  // namespace
