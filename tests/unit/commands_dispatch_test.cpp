// The command dispatcher and its rows: argument kinds and their texts, exact names, who may
// call, the loop thread for sync bodies and the runtime for async ones, one answer per call.
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <set>
#include <thread>

#include "app/commands/command_table.hpp"
#include "app/schemes/builtin_assets.hpp"
#include "core/library/wallpaper.hpp"
#include "tests/unit/commands_fixture.hpp"

namespace {

using namespace commands_test;
namespace cmd = tw::commands;
namespace json = boost::json;
using cmd::Answer;
using cmd::Arg;
using cmd::Call;
using cmd::Callers;
using cmd::Opt;

// The outcome of one row: resolved or rejected, and the value that came with it.
struct Settled {
    bool ok = false;
    Json value;
};

// Runs one row on `payload` (null: a bytes payload) and waits for its answer.
Settled run_row(const cmd::CommandRow& row, const Json* payload) {
    // Promise and counter are shared with the reply, because an answer may still arrive after the
    // wait below has run out and this function has returned.
    auto done = std::make_shared<std::promise<Settled>>();
    auto count = std::make_shared<std::atomic<int>>(0);
    webview::Reply reply([done, count](bool ok, Json v) {
        // Setting a promise twice throws, so just the first answer gets through to it.
        if ((*count)++ == 0) done->set_value({ok, std::move(v)});
    });
    auto f = done->get_future();
    // The row is run directly and not through command_dispatcher, with a call from the main window
    // made up here. Its first field stays empty, so bodies run this way must not need a running
    // app.
    row.run(Call{{}, std::string(row.name), "main", "main", "http://skin.localhost"}, cmd::Payload{payload}, reply);
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return {false, "no answer"};
    return f.get();
}

Settled run_row(const cmd::CommandRow& row, const std::string& payload) {
    // The row gets a pointer to this local value. It stays alive while the row runs, because the
    // call below returns only with an answer or after the deadline. A string literal picks this
    // overload; nullptr picks the one above.
    Json v = json::parse(payload);
    return run_row(row, &v);
}

// A value back as the body received it, or "absent".
template <class T>
Json echo(const T& v) {
    if constexpr (std::is_same_v<T, Json>) return v;
    else return Json(v);
}
template <class T>
Json echo(const std::optional<T>& v) {
    // A key that is missing and one that is null both reach the body as an empty optional and come
    // back as the same word.
    if (!v) return "absent";
    return echo(*v);
}

template <class A>
cmd::CommandRow probe(A arg, bool async = false) {
    using V = typename A::value_type;
    // Both forms send their argument back. The async body takes the call by value, since a
    // coroutine may go on after the caller's reference has ended; the sync body can do with a
    // reference.
    if (async)
        return cmd::async_command(
            "probe", Callers::interface, [](Call, V v) -> cmd::Task<Answer> { co_return echo(v); }, arg);
    return cmd::sync_command("probe", Callers::interface, [](const Call&, V v) -> Answer { return echo(v); }, arg);
}

TEST(CommandArguments, KindsAcceptAndRefuseAsDeclared) {
    const std::string missing = "invalid args `k` for command `probe`: command probe missing required key k";
    const std::string refused = "invalid args `k` for command `probe`: ";
    struct Case {
        cmd::CommandRow row;
        const char* payload;
        // The expected value also fixes its kind: boost::json does not hold the integer 30 equal
        // to the double 30.0.
        std::optional<Json> accepted;  // none: refused
        std::string text = {};         // the whole text, or a prefix when it ends in ": "
    };
    std::vector<Case> cases;
    // Takes the row by value and moves it into the list, which is why the helpers below build a
    // new row for each case.
    auto add = [&](cmd::CommandRow row, const char* payload, std::optional<Json> accepted, std::string text = {}) {
        cases.push_back({std::move(row), payload, std::move(accepted), std::move(text)});
    };
    // The same cases run against sync and async rows, so the two must decode their arguments
    // alike.
    for (bool async : {false, true}) {
        auto u32 = [&] { return probe(Arg<std::uint32_t>{"k"}, async); };
        add(u32(), R"({})", std::nullopt, missing);
        add(u32(), R"({"k":null})", std::nullopt, refused);
        add(u32(), R"({"k":50.5})", std::nullopt, refused);
        // A whole number written with a fraction is parsed as a double and is refused for an
        // integer argument, just like 50.5.
        add(u32(), R"({"k":30.0})", std::nullopt, refused);
        add(u32(), R"({"k":-1})", std::nullopt, refused);
        // One more than the largest 32-bit unsigned value, 4294967295, which is still accepted
        // below.
        add(u32(), R"({"k":4294967296})", std::nullopt, refused);
        add(u32(), R"({"k":"30"})", std::nullopt, refused);
        add(u32(), R"({"k":4294967295})", Json(4294967295u));
        // Keys are matched by exact case, so "K" is ignored like any other extra key; sent alone,
        // as in the next case, it leaves "k" missing.
        add(u32(), R"({"K":1,"k":30,"extra":true})", Json(30u));
        add(u32(), R"({"K":30})", std::nullopt, missing);
        // A payload that is null as a whole counts as one without keys. That is a missing key, not
        // a value of the wrong type.
        add(u32(), R"(null)", std::nullopt, missing);
        auto oi32 = [&] { return probe(Opt<std::int32_t>{"k"}, async); };
        add(oi32(), R"({})", Json("absent"));
        // For an optional argument null means absent, while a value of the wrong type or out of
        // range is still an error and does not turn into absent.
        add(oi32(), R"({"k":null})", Json("absent"));
        add(oi32(), R"({"k":-3})", Json(-3));
        // One above the largest signed 32-bit value, 2147483647.
        add(oi32(), R"({"k":2147483648})", std::nullopt, refused);
        add(oi32(), R"({"k":1.5})", std::nullopt, refused);
        auto dbl = [&] { return probe(Arg<double>{"k"}, async); };
        // A whole number is widened for a double argument and comes back as 30.0; text that looks
        // like a number is not converted.
        add(dbl(), R"({"k":30})", Json(30.0));
        add(dbl(), R"({"k":30.5})", Json(30.5));
        add(dbl(), R"({"k":null})", std::nullopt, refused);
        add(dbl(), R"({"k":"30"})", std::nullopt, refused);
        add(probe(Arg<std::string>{"k"}, async), R"({"k":null})", std::nullopt, refused);
        add(probe(Arg<std::string>{"k"}, async), R"({"k":"x"})", Json("x"));
        add(probe(Opt<std::string>{"k"}, async), R"({"k":null})", Json("absent"));
        add(probe(Arg<bool>{"k"}, async), R"({"k":1})", std::nullopt, refused);
        // An argument of type Json takes null as a real value, but the key itself must be there.
        add(probe(Arg<Json>{"k"}, async), R"({"k":null})", Json(nullptr));
        add(probe(Arg<Json>{"k"}, async), R"({})", std::nullopt, missing);
    }
    for (auto& c : cases) {
        auto r = run_row(c.row, c.payload);
        SCOPED_TRACE(std::string(c.payload) + (c.row.async ? " async" : " sync"));
        if (c.accepted) {
            EXPECT_TRUE(r.ok) << r.value;
            EXPECT_EQ(r.value, *c.accepted);
        } else {
            ASSERT_FALSE(r.ok) << r.value;
            ASSERT_TRUE(r.value.is_string());
            std::string text(r.value.as_string());
            // The `refused` text ends in a colon and a space and is checked as a prefix, because
            // the rest is the reader's own wording; the `missing` text is compared as a whole.
            if (c.text.ends_with(": ")) {
                EXPECT_TRUE(text.starts_with(c.text)) << text;
                EXPECT_GT(text.size(), c.text.size()) << "the reader says what did not fit";
            } else {
                EXPECT_EQ(text, c.text);
            }
        }
    }
}

TEST(CommandArguments, DecodedInDeclaredOrderFirstFailureWins) {
    auto ran = std::make_shared<std::atomic<int>>(0);
    auto row = cmd::sync_command(
        "set_volume", Callers::interface,
        [ran](const Call&, std::uint32_t, std::optional<std::int32_t>) -> Answer {
            ++*ran;
            return Json(nullptr);
        },
        Arg<std::uint32_t>{"volume"}, Opt<std::int32_t>{"screenIndex"});
    // Both values are unusable, and the error names volume because it is declared first. In the
    // next call volume is 5, so decoding gets as far as screenIndex.
    auto r = run_row(row, R"({"volume":50.5,"screenIndex":"x"})");
    ASSERT_FALSE(r.ok);
    EXPECT_TRUE(std::string(r.value.as_string()).starts_with("invalid args `volume` for command `set_volume`: "))
        << r.value;
    r = run_row(row, R"({"volume":5,"screenIndex":"x"})");
    EXPECT_TRUE(std::string(r.value.as_string()).starts_with("invalid args `screenIndex` for command `set_volume`: "));
    EXPECT_EQ(*ran, 0) << "no body runs after a decode failure";
}

TEST(CommandArguments, BytesPayloadFailsOnlyWhereAnArgumentIsDeclared) {
    auto with_arg = probe(Arg<std::uint32_t>{"k"});
    // nullptr stands for a payload of raw bytes, which has no keys to read.
    auto r = run_row(with_arg, nullptr);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "invalid args `k` for command `probe`: command probe expected a value for key k but the IPC "
                       "call used a bytes payload");
    // A row without arguments never looks at the payload, so it runs whatever kind it is.
    auto none = cmd::sync_command("probe", Callers::interface, [](const Call&) -> Answer { return Json("ran"); });
    EXPECT_EQ(run_row(none, nullptr).value, "ran");
    auto async_arg = probe(Arg<std::uint32_t>{"k"}, true);
    EXPECT_FALSE(run_row(async_arg, nullptr).ok);
}

TEST(CommandArguments, RecordsUseTheirReaders) {
    auto get = [](const cmd::CommandRow& r, const char* p) { return run_row(r, p); };
    // Not echoable: a body that only says it ran.
    auto ran = cmd::sync_command(
        "show_wallpaper", Callers::interface,
        [](const Call&, wallpaper_core::library::Wallpaper w) -> Answer { return Json(w.file_url.value_or("none")); },
        Arg<wallpaper_core::library::Wallpaper>{"wallpaper"});
    // An empty object is a valid wallpaper, so its fields are optional, and a field the reader
    // does not know is passed over. Null in place of the record is refused.
    EXPECT_EQ(get(ran, R"({"wallpaper":{}})").value, "none");
    EXPECT_EQ(get(ran, R"({"wallpaper":{"fileUrl":"u","unknown":1}})").value, "u");
    EXPECT_EQ(get(ran, R"({})").value, "invalid args `wallpaper` for command `show_wallpaper`: command "
                                       "show_wallpaper missing required key wallpaper");
    auto bad = get(ran, R"({"wallpaper":null})");
    EXPECT_FALSE(bad.ok);
    EXPECT_TRUE(std::string(bad.value.as_string()).starts_with("invalid args `wallpaper` for command `show_wallpaper`: "));
    // Errors deep inside the record count as well: -1 is not a valid screen index, so the whole
    // call is refused.
    EXPECT_FALSE(get(ran, R"({"wallpaper":{"runningInfo":{"screenIndexes":[-1]}}})").ok);
}

TEST(CommandBodies, ErrorsAndExceptionsBecomeRejections) {
    auto error = cmd::sync_command("e", Callers::interface,
                                   [](const Call&) -> Answer { return base::fail("当前壁纸不支持跳转"); });
    // The text of the error is the answer as it stands, non-ASCII characters included, with
    // nothing put in front.
    EXPECT_EQ(run_row(error, "{}").value, "当前壁纸不支持跳转");
    auto thrower = cmd::sync_command("t", Callers::interface, [](const Call&) -> Answer {
        throw std::runtime_error("boom");
    });
    auto r = run_row(thrower, "{}");
    EXPECT_FALSE(r.ok);
    // An exception does not leave the row; its what() text becomes the rejection.
    EXPECT_EQ(r.value, "boom");
    auto async_thrower = cmd::async_command("t", Callers::interface, [](Call) -> cmd::Task<Answer> {
        throw std::runtime_error("async boom");
        // Not reached, yet needed: this co_return makes the lambda a coroutine, so the exception
        // is raised inside the task. Without it the call itself would throw.
        co_return Json(nullptr);
    });
    r = run_row(async_thrower, "{}");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "async boom");
    auto async_error = cmd::async_command("e", Callers::interface, [](Call) -> cmd::Task<Answer> {
        co_return base::fail("屏幕 0: no mpv");
    });
    EXPECT_EQ(run_row(async_error, "{}").value, "屏幕 0: no mpv");
}

TEST(CommandBodies, TextAnswersResolveWithTheirValueOrReject) {
    // The body may answer with finished JSON text in place of a value. run_row builds its reply
    // with a value handler alone, so here the text has to be parsed, and text that does not parse
    // becomes a rejection.
    auto text = cmd::async_command("t", Callers::interface, [](Call, std::string s) -> cmd::Task<cmd::TextAnswer> {
        if (s == "fail") co_return base::fail("no library");
        if (s == "throw") throw std::runtime_error("text boom");
        co_return cmd::JsonText{s};
    }, Arg<std::string>{"s"});
    struct Case {
        const char* payload;
        bool ok;
        Json value;
    } cases[] = {
        {R"({"s": "[1,{\"a\":\"\u00e9\"}]"})", true, json::parse(R"([1,{"a":"é"}])")},
        {R"({"s": "fail"})", false, "no library"},
        {R"({"s": "throw"})", false, "text boom"},
        {R"({"s": "[1,"})", false, "the command's answer is not JSON"},  // only where it must be parsed
        {R"({})", false, "invalid args `s` for command `t`: command t missing required key s"},
    };
    for (auto& c : cases) {
        // Errors, exceptions and missing arguments have the same form as for bodies that answer
        // with a value.
        auto r = run_row(text, c.payload);
        EXPECT_EQ(r.ok, c.ok) << c.payload;
        EXPECT_EQ(r.value, c.value) << c.payload;
    }
}

TEST(CommandBodies, ATextAnswerReachesATextSenderUnchanged) {
    auto done = std::make_shared<std::promise<std::string>>();
    // With a second handler the reply can pass text on without parsing it. The prefixes "value "
    // and "text " show which of the two was called.
    webview::Reply reply([done](bool, Json v) { done->set_value("value " + json::serialize(v)); },
                         [done](std::string text) { done->set_value("text " + text); });
    // The blank after the comma, the trailing zero of 2.50 and the escaped letter would all change
    // if the text were parsed and written again, so an equal result shows that it was left alone.
    reply.resolve_text("[1, 2.50, \"\\u00e9\"]");
    // This must be dropped without calling a handler, since setting the promise again would throw.
    reply.resolve(Json(3));  // settled once
    auto f = done->get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(f.get(), "text [1, 2.50, \"\\u00e9\"]");
}

TEST(CommandTable, NamesAreUniqueAndSorted) {
    auto rows = cmd::command_table();
    ASSERT_FALSE(rows.empty());
    // A strict comparison of neighbours covers both rules: a duplicate fails it just as a wrong
    // order does.
    for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_LT(rows[i - 1].name, rows[i].name);
    std::size_t async = 0;
    for (auto& r : rows) async += r.async;
    // These must stay async: a sync body runs on the loop thread and holds up the windows for as
    // long as it works.
    for (const char* name : {"show_wallpaper", "stop_wallpaper", "pause_wallpaper", "resume_wallpaper",
                             "play_next_in_playlist", "play_prev_in_playlist", "set_volume", "set_progress",
                             "get_wallpaper_time", "get_wallpapers", "get_screens", "get_screen_coverage",
                             "get_playing_status"}) {
        auto it = std::ranges::find(rows, std::string_view(name), &cmd::CommandRow::name);
        ASSERT_NE(it, rows.end()) << name;
        EXPECT_TRUE(it->async) << name;
    }
    // These are expected to be sync, so they are answered on the loop thread.
    for (const char* name : {"get_version", "get_real_theme_mode", "hide_loading"}) {
        auto it = std::ranges::find(rows, std::string_view(name), &cmd::CommandRow::name);
        ASSERT_NE(it, rows.end()) << name;
        EXPECT_FALSE(it->async) << name;
    }
}

TEST(CommandCallers, WindowsByLabelAndOrigins) {
    struct Case {
        Callers callers;
        const char* label;
        bool allowed;
    } cases[] = {{Callers::interface, "main", true},          {Callers::interface, "splashscreen", true},
                 {Callers::interface, "hub-detail-1", false}, {Callers::hub_detail, "hub-detail-1", true},
                 {Callers::hub_detail, "main", true},         {Callers::interface, "web-1", false},
                 {Callers::hub_detail, "player-0", false},    {Callers::hub_detail, "community", false},
                 {Callers::hub_detail, "oauth-2", false},     {Callers::interface, "Main", false}};
    // The hub_detail group is the wider one: it adds the hub detail windows to the main window and
    // does not replace it. Labels are compared by case, so "Main" is not the main window.
    for (auto& c : cases) EXPECT_EQ(cmd::caller_allowed(c.callers, c.label), c.allowed) << c.label;
    for (const char* o : {"http://app.localhost", "http://skin.localhost", "http://ui.localhost"})
        EXPECT_TRUE(cmd::own_origin(o)) << o;
    // The origin must match as a whole. Another port, the origin of the media files and the text
    // "null", which browsers send for an opaque origin, are all foreign.
    for (const char* o : {"http://media.localhost", "https://tirvane.cn", "null", "", "http://skin.localhost:8080"})
        EXPECT_FALSE(cmd::own_origin(o)) << o;
}

TEST(CommandCallers, HubDetailWindowsMayCallExactlyTheCommandsTheCompatibilityScriptRelays) {
    // Kept as a named string because the regex iterators and their matches point into it.
    const std::string js(tw::builtin_file("/hub-compat.js"));
    std::set<std::string> relayed;
    // Finds the name in calls of the form cmd('name' and captures lower-case letters and
    // underscores; a name with a digit would not be found.
    const std::regex entry(R"(cmd\('([a-z_]+)')");
    for (auto it = std::sregex_iterator(js.begin(), js.end(), entry); it != std::sregex_iterator(); ++it)
        relayed.insert((*it)[1].str());
    // Guards the pattern itself: if the script's notation changes, this fails with a clear message
    // before the comparisons do.
    ASSERT_GT(relayed.size(), 30u) << "the script's method table was not found";
    std::set<std::string> marked;
    for (auto& row : cmd::command_table()) {
        if (row.callers == Callers::hub_detail) marked.insert(std::string(row.name));
        // Checked for each row in both directions: a relayed command must be open to hub detail
        // windows, and one that is not relayed must be closed to them.
        EXPECT_EQ(cmd::caller_allowed(row.callers, "hub-detail-1"), relayed.contains(std::string(row.name)))
            << row.name;
    }
    // The loop sees the rows of the table alone. Comparing the sets also catches a name that the
    // script relays but the table does not have.
    EXPECT_EQ(marked, relayed);
}

// ---- through the framework, on the in-process engine

struct Dispatcher : ::testing::Test {
    // Not started by the fixture, so a test can add rows of its own to `extra` before it calls
    // start().
    CommandApp app;
};

TEST_F(Dispatcher, ExactNamesOnly) {
    app.start();
    // The command declares no arguments, so whatever is sent along is ignored.
    auto v = app.call("get_version", json::object{{"anything", 1}, {"screenIndex", "x"}});
    EXPECT_TRUE(v.ok);
    EXPECT_EQ(v.value, "4.0.1-alpha.4");
    // Differences in case, blanks at either end, a missing letter and the empty name all miss;
    // names are neither trimmed nor completed. The answer repeats the name exactly as it was sent.
    for (const char* name : {"Get_version", "get_version ", "GET_VERSION", "get_versio", " get_version", ""}) {
        auto r = app.call(name);
        EXPECT_FALSE(r.ok) << name;
        EXPECT_EQ(r.value, Json(fmt::format("Command {} not found", name)));
    }
}

TEST_F(Dispatcher, RealThemeModeFollowsTheConfigurationFirst) {
    app.start();
    for (const char* mode : {"dark", "light"}) {
        {
            // The lock ends with the block, before the call, because the command needs to read the
            // same configuration.
            std::lock_guard l(*app.state->config_mutex);
            app.state->config->appearance.mode = mode;
        }
        EXPECT_EQ(app.call("get_real_theme_mode").value, mode);
    }
    {
        std::lock_guard l(*app.state->config_mutex);
        app.state->config->appearance.mode = "system";
    }
    auto r = app.call("get_real_theme_mode");
    // With "system" the answer depends on the desktop the test runs on, so either mode is right,
    // but the word "system" itself must not come back.
    EXPECT_TRUE(r.value == "dark" || r.value == "light") << r.value;
}

TEST_F(Dispatcher, WindowsAndDocumentsThatMayNotCallGetNotFoundAndNothingRuns) {
    app.start();
    // A player window with a built-in page holds the framework's invoke right; the table refuses.
    auto web = app.call("set_volume", json::object{{"volume", 77}, {"screenIndex", 0}}, "web-1", "http://app.localhost");
    EXPECT_FALSE(web.ok);
    EXPECT_EQ(web.value, "Command set_volume not found");
    // A hub detail window may call the hub's commands only.
    auto hub = app.call("get_download_history", json::object{}, "hub-detail-1", "http://appres.localhost");
    EXPECT_FALSE(hub.ok);
    EXPECT_EQ(hub.value, "Command get_download_history not found");
    // A media file's document in the main window: the framework refuses it before the table.
    auto media = app.call("set_volume", json::object{{"volume", 77}}, "main", "http://media.localhost");
    EXPECT_FALSE(media.ok);
    // And the table would too, were it asked.
    webview::Invoke direct{"set_volume", json::object{{"volume", 77}}, "main", "main", "http://media.localhost",
                           webview::Reply([](bool, Json) {})};
    // False means that the dispatcher did not take the call. The reply is an empty function
    // because no answer is expected through it.
    EXPECT_FALSE(cmd::command_dispatcher(app.app, direct));
    // 77 is the volume that the refused calls asked for and that the allowed call below sets, so
    // finding another value here shows that none of them reached the core.
    EXPECT_NE(app.core.api->settings().volume, 77u);
    EXPECT_EQ(app.notified, 0);
    // The same call from the main window's own page goes through.
    auto ok = app.call("set_volume", json::object{{"volume", 77}, {"screenIndex", 0}});
    EXPECT_TRUE(ok.ok) << ok.value;
    EXPECT_EQ(app.core.api->settings().volume, 77u);
    // So does the hub's relay in a hub detail window.
    auto relayed = app.call("set_volume", json::object{{"volume", 55}, {"screenIndex", 0}}, "hub-detail-1",
                            "http://appres.localhost");
    EXPECT_TRUE(relayed.ok) << relayed.value;
    // A value other than 77, so it cannot be left over from the call before.
    EXPECT_EQ(app.core.api->settings().volume, 55u);
}

TEST_F(Dispatcher, SyncBodiesOnTheLoopThreadAsyncOnTheRuntime) {
    // Both bodies report the thread they run on. The rows have to be added before start() to be
    // among the commands the app knows.
    app.extra.push_back(cmd::async_command("probe_async", Callers::interface, [](Call c) -> cmd::Task<Answer> {
        co_return Json(c.app.is_main_thread());
    }));
    app.extra.push_back(cmd::sync_command("probe_sync", Callers::interface,
                                          [](const Call& c) -> Answer { return Json(c.app.is_main_thread()); }));
    app.start();
    EXPECT_EQ(app.call("probe_sync").value, true);
    EXPECT_EQ(app.call("probe_async").value, false);
}

TEST_F(Dispatcher, AsyncCallsGoStraightToTheRuntimeWhileSyncCallsWaitForTheLoop) {
    // The table's routing: exactly its async rows are handed over off the loop.
    for (const auto& row : cmd::command_table()) EXPECT_EQ(cmd::runs_off_loop(row.name), row.async) << row.name;
    // An unknown name is not handed to the runtime.
    EXPECT_FALSE(cmd::runs_off_loop("no_such_command"));
    app.start();
    // The loop is held by a task of its own: an async call is answered all the same, a sync one
    // only once the loop is free again.
    auto held = std::make_shared<std::promise<void>>();
    struct Gate {
        std::promise<void> open;
        // Initialised from `open`, which therefore has to be declared first. The future is shared
        // so that the task on the loop can hold its own copy.
        std::shared_future<void> opened = open.get_future().share();
        bool done = false;
        void release() {
            // release() runs once in the test and again in the destructor; the flag keeps the
            // second run from setting the promise twice, which would throw.
            if (!std::exchange(done, true)) open.set_value();
        }
        ~Gate() { release(); }  // the loop is never left held, whatever fails
    } gate;
    // The task owns what it uses, a shared promise and a copy of the future, so it stays valid if
    // the test ends early.
    app.app.run_on_main_thread([held, opened = gate.opened] {
        held->set_value();
        opened.wait();
    });
    // Wait until the loop is really inside the task; otherwise the sync call could slip in first
    // and be answered.
    ASSERT_EQ(held->get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // The bridge's requests themselves, whose answers can be waited for with a deadline.
    auto call = [&](const std::string& command, const Json& args) {
        return app.engine->fetch("main", {"POST", "http://ipc.localhost/invoke/" + command,
                                          {{"Origin", "http://skin.localhost"}}, json::serialize(args), "main"});
    };
    // The sync call is sent first, so the async one has to overtake it to be answered.
    auto sync = call("get_version", json::object{});
    auto async = call("get_config", json::object{{"key", "General"}});
    ASSERT_EQ(async.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto config = async.get();
    EXPECT_EQ(config.status, 200) << config.body;
    EXPECT_TRUE(json::parse(config.body).is_object()) << config.body;
    // A wait of zero only looks at the state: the async answer is already here and the sync one is
    // still pending.
    EXPECT_EQ(sync.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "a sync call waits for the loop";
    gate.release();
    ASSERT_EQ(sync.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // The body is JSON text, hence the quotes around the version.
    EXPECT_EQ(sync.get().body, R"("4.0.1-alpha.4")");
}

TEST_F(Dispatcher, ConcurrentAsyncCallsAreEachAnsweredOnce) {
    // The first call waits for the second to start: both run at once, answers in finishing order.
    auto second_started = std::make_shared<std::promise<void>>();
    auto gate = std::make_shared<std::shared_future<void>>(second_started->get_future().share());
    auto counter = std::make_shared<std::atomic<int>>(0);
    app.extra.push_back(cmd::async_command(
        "probe_wait", Callers::interface,
        [second_started, gate, counter](Call, std::uint32_t n) -> cmd::Task<Answer> {
            // Sets the promise, which may happen once, so the test must send n = 2 a single time.
            if (n == 2) second_started->set_value();
            // Polls and sleeps with co_await and does not block on the future, so its thread stays
            // free for the second call even if the runtime has just one.
            if (n == 1)
                while (gate->wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
                    co_await wallpaper_core::async::sleep_for(std::chrono::milliseconds(5));
            ++*counter;
            co_return Json(n);
        },
        Arg<std::uint32_t>{"n"}));
    app.start();
    auto first = app.engine->invoke("main", "http://skin.localhost", "probe_wait", json::object{{"n", 1}});
    auto second = app.engine->invoke("main", "http://skin.localhost", "probe_wait", json::object{{"n", 2}});
    // If the calls ran one after another, the first would wait for a second that never starts, and
    // neither would be answered.
    EXPECT_EQ(second.get().value, 2);
    EXPECT_EQ(first.get().value, 1);
    // Two calls and two runs of the body, so neither was run twice.
    EXPECT_EQ(*counter, 2);
    // Two status reads at once.
    auto a = app.engine->invoke("main", "http://skin.localhost", "get_playing_status", json::object{});
    auto b = app.engine->invoke("main", "http://skin.localhost", "get_playing_status", json::object{});
    auto ra = a.get(), rb = b.get();
    EXPECT_TRUE(ra.ok && rb.ok) << ra.value << rb.value;
    // Nothing has been shown in this app, so the list is there but empty.
    EXPECT_EQ(ra.value.at("wallpapers"), json::array{});
}

}  // namespace
