/*
 * Gathers the command rows of all groups into one table sorted by name and routes each call from a
 * page to its row. A call is looked up, checked for window and origin, and only then handed to the
 * row's run function with its payload and reply. Commands that produce a Task go through
 * spawn_answer, which runs them on the io executor and settles the reply with the result or an
 * error text. The table is built on first use and does not change afterwards.
 */
#include "app/commands/command_table.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "app/commands/command_groups.hpp"
#include "app/startup/runtime.hpp"
#include "app/startup/state.hpp"
#include "core/async/task.hpp"

namespace tirvane_wallpaper_lib::commands {

// The main and splash windows may call every command. Other windows pass only by the prefix, so
// "hub-detail-7" reaches hub_detail rows and nothing else.
bool caller_allowed(Callers callers, std::string_view label) {
    if (label == "main" || label == "splashscreen") return true;
    return callers == Callers::hub_detail && label.starts_with("hub-detail-");
}

// The whole text must be equal, so the same host with a port or another scheme is refused.
bool own_origin(std::string_view origin) {
    for (std::string_view o : {"http://app.localhost", "http://skin.localhost", "http://ui.localhost",
                               "http://appres.localhost"})
        if (origin == o) return true;
    return false;
}

AppState& Call::state() const {
    auto s = app.try_state<AppState>();
    if (!s) throw std::runtime_error("app state is not registered");
    return *s;
}

std::string missing_key_text(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
    return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view detail) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

void answer(const webview::Reply& reply, Answer result) {
    if (result)
        reply.resolve(std::move(*result));
    else
        reply.reject_text(result.error().message());
}

void answer_text(const webview::Reply& reply, TextAnswer result) {
    if (result)
        reply.resolve_text(std::move(result->text));
    else
        reply.reject_text(result.error().message());
}

namespace {

template <class R>
void spawn_any(webview::Reply reply, Task<R> task) {
    // The lambda captures nothing and takes the reply and the task as parameters, because a
    // coroutine keeps its parameters in its frame, while captures would be gone once the lambda
    // object is destroyed.
    auto run = [](webview::Reply reply, Task<R> task) -> Task<void> {
        try {
            if constexpr (std::is_same_v<R, TextAnswer>)
                answer_text(reply, co_await std::move(task));
            else
                answer(reply, co_await std::move(task));
        } catch (const std::exception& e) {
            // An exception ends as a rejection, so the page's call does not stay unanswered.
            reply.reject_text(e.what());
        } catch (...) {
            reply.reject_text("command failed");
        }
    };
    wallpaper_core::async::spawn_task(app_runtime().io, run(std::move(reply), std::move(task)));
}

}  // namespace

void spawn_answer(webview::Reply reply, Task<Answer> task) { spawn_any(std::move(reply), std::move(task)); }
void spawn_answer(webview::Reply reply, Task<TextAnswer> task) { spawn_any(std::move(reply), std::move(task)); }

namespace {

std::vector<CommandRow> build_table() {
    std::vector<CommandRow> rows;
    for (auto group : {window_commands, playback_commands, listing_commands, config_commands, dialog_commands, shell_commands, skin_commands, download_commands, calendar_commands, update_commands, wallpaper_edit_commands, folder_commands, hub_commands}) {
        auto part = group();
        rows.insert(rows.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    }
    // find_row's binary search needs this order, and it also brings equal names together for the
    // check below.
    std::sort(rows.begin(), rows.end(), [](const CommandRow& a, const CommandRow& b) { return a.name < b.name; });
    if (std::adjacent_find(rows.begin(), rows.end(), [](const CommandRow& a, const CommandRow& b) {
            return a.name == b.name;
        }) != rows.end())
        std::terminate();  // a name in two groups is a build fault, caught by the first test
    return rows;
}

}  // namespace

std::span<const CommandRow> command_table() {
    // Initialised once, even with concurrent first calls, so spans and row pointers into it stay
    // valid while the program runs.
    static const std::vector<CommandRow> rows = build_table();
    return rows;
}

namespace {
const CommandRow* find_row(std::span<const CommandRow> rows, std::string_view name) {
    auto it = std::lower_bound(rows.begin(), rows.end(), name,
                               [](const CommandRow& r, std::string_view n) { return r.name < n; });
    // lower_bound gives the first name not below the one sought, which may be a different command,
    // hence the comparison.
    return it == rows.end() || it->name != name ? nullptr : &*it;
}
}  // namespace

bool dispatch_rows(std::span<const CommandRow> rows, const webview::AppHandle& app, webview::Invoke& call) {
    const CommandRow* row = find_row(rows, call.command);
    // An unknown command and a refused caller both give false, with the reply untouched.
    if (!row) return false;
    // Also checked by the framework's capabilities; a second lock here, keyed by command.
    if (!caller_allowed(row->callers, call.window_label) || !own_origin(call.origin)) return false;
    Payload payload{&call.payload, &call.payload};
    // The names are moved out of call, so the checks have to come before this. The payload is not
    // moved, since run reads it through pointers into call.
    row->run(Call{app, std::move(call.command), std::move(call.window_label), std::move(call.webview_label),
                  std::move(call.origin)},
             payload, call.reply);
    return true;
}

bool command_dispatcher(const webview::AppHandle& app, webview::Invoke& call) {
    return dispatch_rows(command_table(), app, call);
}

bool runs_off_loop(std::span<const CommandRow> rows, std::string_view command) {
    const CommandRow* row = find_row(rows, command);
    // An unknown command counts as not async.
    return row && row->async;
}

bool runs_off_loop(std::string_view command) { return runs_off_loop(command_table(), command); }

void install_invoke_handler(webview::Builder& builder) {
    builder.invoke_handler(command_dispatcher, [](std::string_view command) { return runs_off_loop(command); });
}

}  // namespace tirvane_wallpaper_lib::commands
