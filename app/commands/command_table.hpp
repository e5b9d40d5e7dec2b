#pragma once
// The page command table: one row per command (name, kind, who may call it, arguments in
// decode order, body). The dispatcher reads the rows; no command is spelled twice.
//
//   // sync: runs on the event-loop thread inside the dispatcher
//   sync_command("get_version", Callers::interface,
//                [](const Call&) -> Answer { return Json("4.0.1-alpha.4"); }),
//   // async: a detached task of the runtime; arguments decoded in the order declared
//   async_command("set_volume", Callers::interface,
//                 [](Call call, std::uint32_t volume, std::optional<std::int32_t> screen) -> Task<Answer> {...},
//                 Arg<std::uint32_t>{"volume"}, Opt<std::int32_t>{"screenIndex"}),
//
// Argument types are anything the record layer reads (texts, integers, doubles, booleans,
// records, lists, maps) and `Json` for "any value". `Arg<T>`: missing is an error, null is read
// as a T (so a record's reader or the type check speaks). `Opt<T>`: missing or null is nullopt.
// `Arg<Json>`: missing is an error, null is handed to the body as null.
//
// A decode failure rejects with "invalid args `{key}` for command `{name}`: {detail}" and the
// body does not run; a body's error rejects with its text unchanged; a body that throws
// rejects with the exception's text. Every call is answered exactly once.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "core/async/runtime.hpp"
#include "core/json/json.hpp"
#include "base/result.hpp"
#include "platform/webview/webview.hpp"

namespace tirvane_wallpaper_lib {
struct AppState;
}

namespace tirvane_wallpaper_lib::commands {

using Json = boost::json::value;
using Answer = base::Result<Json>;
// An answer written as JSON text already, for large answers built straight from the records
// (no value tree, no second serialisation). The page reads the same value as from the equal
// `Json`. An async body may return `Task<TextAnswer>` in place of `Task<Answer>`.
struct JsonText {
    std::string text;
};
using TextAnswer = base::Result<JsonText>;
template <class T = void>
using Task = wallpaper_core::async::Task<T>;

// Which windows may call a command, by the caller's window label. Pages of other windows
// ("player-*", "web-*", "community", "oauth-*") and documents of other origins get the
// not-found rejection, as if the command did not exist.
enum class Callers : std::uint8_t {
    interface,   // "main" and "splashscreen"
    hub_detail,  // also "hub-detail-*": the commands the hub compatibility script relays
};

bool caller_allowed(Callers callers, std::string_view window_label);
// The program's own page origins (built-in pages, skins, the interface, app resources); media
// files and remote pages are none of them.
bool own_origin(std::string_view origin);

// What a body knows of its call.
struct Call {
    webview::AppHandle app;
    std::string command;
    std::string window_label;
    std::string webview_label;
    std::string origin;

    // The registered application state; every command runs after the set-up registered it.
    AppState& state() const;
};

// Argument declarations, in decode order.
template <class T>
struct Arg {
    std::string_view key;
    using value_type = T;
    static constexpr bool optional = false;
};
template <class T>
struct Opt {
    std::string_view key;
    using value_type = std::optional<T>;
    static constexpr bool optional = true;
};

// Failure texts of the decoding (before the "invalid args" wrapping).
std::string missing_key_text(std::string_view command, std::string_view key);
std::string bytes_payload_text(std::string_view command, std::string_view key);
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view detail);

// A payload as the dispatcher sees it: a JSON value, or raw bytes from the page.
struct Payload {
    const Json* value = nullptr;  // null when the page sent bytes
    Json* movable = nullptr;      // `value` itself when the row may take it (else a row copies it)
};

namespace detail {

template <class T>
base::Result<T> read_as(const Json& v) {
    if constexpr (std::is_same_v<T, Json>)
        return v;
    else
        return wallpaper_core::json::from_value<T>(v);
}

// Decodes one declared argument; the error is the whole "invalid args" text.
template <class A>
base::Result<typename A::value_type> decode_one(std::string_view command, Payload payload, const A& a) {
    using V = typename A::value_type;
    if (!payload.value) return base::fail(invalid_args_text(command, a.key, bytes_payload_text(command, a.key)));
    const Json* found = nullptr;
    if (const auto* obj = payload.value->if_object()) {
        if (auto it = obj->find(a.key); it != obj->end()) found = &it->value();
    }
    if (!found) {
        if constexpr (A::optional)
            return V{};
        else
            return base::fail(invalid_args_text(command, a.key, missing_key_text(command, a.key)));
    }
    if constexpr (A::optional) {
        if (found->is_null()) return V{};
        auto r = read_as<typename V::value_type>(*found);
        if (!r) return base::fail(invalid_args_text(command, a.key, r.error().message()));
        return V{std::move(*r)};
    } else {
        auto r = read_as<V>(*found);
        if (!r) return base::fail(invalid_args_text(command, a.key, r.error().message()));
        return std::move(*r);
    }
}

// Decodes every declared argument in order; the first failure wins.
template <class... A>
base::Result<std::tuple<typename A::value_type...>> decode_all(std::string_view command, Payload payload,
                                                                        const std::tuple<A...>& args) {
    std::optional<base::Error> error;
    auto one = [&]<class X>(const X& a) -> std::optional<typename X::value_type> {
        if (error) return std::nullopt;
        auto r = decode_one(command, payload, a);
        if (!r) {
            error = std::move(r.error());
            return std::nullopt;
        }
        return std::move(*r);
    };
    // Braced initialisation evaluates left to right: the declared decode order.
    auto decoded = std::apply(
        [&](const auto&... a) { return std::tuple<std::optional<typename A::value_type>...>{one(a)...}; }, args);
    if (error) return base::fail(std::move(*error));
    return std::apply([](auto&... v) { return std::tuple<typename A::value_type...>{std::move(*v)...}; }, decoded);
}

}  // namespace detail

// Runs a row: decodes `payload`, runs the body, settles `reply`. Sync rows answer before they
// return; async rows spawn a task and return at once.
using Runner = std::function<void(Call call, Payload payload, webview::Reply reply)>;

struct CommandRow {
    std::string_view name;
    bool async = false;
    Callers callers = Callers::interface;
    Runner run;
};

// Settles `reply` with a body's answer.
void answer(const webview::Reply& reply, Answer result);
void answer_text(const webview::Reply& reply, TextAnswer result);

// Starts `task` on the app runtime; an exception ends in a rejection with its text.
void spawn_answer(webview::Reply reply, Task<Answer> task);
void spawn_answer(webview::Reply reply, Task<TextAnswer> task);

namespace detail {
// The answer type of an async body: TextAnswer for bodies that write text, else Answer.
template <class BodyTask>
using async_answer_t = std::conditional_t<std::is_same_v<BodyTask, Task<TextAnswer>>, TextAnswer, Answer>;
}  // namespace detail

template <class F, class... A>
CommandRow sync_command(std::string_view name, Callers callers, F body, A... args) {
    return CommandRow{name, false, callers,
                      [name, body = std::move(body), decl = std::tuple<A...>{args...}](Call call, Payload payload,
                                                                                         webview::Reply reply) {
                          auto decoded = detail::decode_all(name, payload, decl);
                          if (!decoded) return answer(reply, base::fail(std::move(decoded.error())));
                          try {
                              answer(reply, std::apply(
                                                [&](auto&... v) -> Answer { return body(call, std::move(v)...); },
                                                *decoded));
                          } catch (const std::exception& e) {
                              reply.reject_text(e.what());
                          }
                      }};
}

template <class F, class... A>
CommandRow async_command(std::string_view name, Callers callers, F body, A... args) {
    return CommandRow{name, true, callers,
                      [name, body, decl = std::tuple<A...>{args...}](Call call, Payload payload, webview::Reply reply) {
                          // The payload goes into the task: the page call outlives this handler.
                          std::optional<Json> owned;
                          if (payload.movable) owned = std::move(*payload.movable);
                          else if (payload.value) owned = *payload.value;
                          using Out = detail::async_answer_t<std::invoke_result_t<F&, Call, typename A::value_type...>>;
                          auto task = [](std::string_view name, F body, std::tuple<A...> decl, Call call,
                                         std::optional<Json> owned) -> Task<Out> {
                              Payload p{owned ? &*owned : nullptr};
                              auto decoded = detail::decode_all(name, p, decl);
                              if (!decoded) co_return base::fail(std::move(decoded.error()));
                              auto values = std::move(*decoded);
                              co_return co_await std::apply(
                                  [&](auto&... v) { return body(std::move(call), std::move(v)...); }, values);
                          };
                          spawn_answer(std::move(reply), task(name, body, decl, std::move(call), std::move(owned)));
                      }};
}

// The whole table: every group's rows, names unique.
std::span<const CommandRow> command_table();

// The one command handler of the application: true when `call.command` names a row that the
// calling window may use (that row then answers), false otherwise (the framework rejects
// with "Command {} not found").
bool command_dispatcher(const webview::AppHandle& app, webview::Invoke& call);
// The same over `rows` (sorted by name), for tables of tests. A call it answers is left with only
// its reply: the rest moved into the row.
bool dispatch_rows(std::span<const CommandRow> rows, const webview::AppHandle& app, webview::Invoke& call);

// Whether `command` is an async row of the table (of `rows`): its call only starts a task of the
// runtime, so the framework hands it over at once instead of through the event loop.
bool runs_off_loop(std::string_view command);
bool runs_off_loop(std::span<const CommandRow> rows, std::string_view command);

// Puts `command_dispatcher` in place as the builder's command handler, its async rows off the loop.
void install_invoke_handler(webview::Builder& builder);

}  // namespace tirvane_wallpaper_lib::commands
