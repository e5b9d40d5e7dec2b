// Commands that act on the desktop and on the program's windows. All run on the event loop.
#include <mutex>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "app/commands/command_groups.hpp"
#include "app/commands/shell.hpp"
#include "app/windows/main_window.hpp"
#include "app/startup/state.hpp"
#include "app/windows/tray.hpp"

namespace tirvane_wallpaper_lib::commands {

namespace {

// Builds the command rows through which pages open addresses and folders, show or close windows,
// record the main window's size and quit the program. Each row ties a name and its permitted
// callers to a handler that runs synchronously and gives back a JSON value or an error. Opening
// goes through shell_open and reveal_in_explorer, whose bare status becomes null here on success.
// The window rows reach the program through call.app, and shell_route first tidies the path a page
// asks for.
Answer done(base::Status s) {
    if (!s) return base::fail(std::move(s.error()));
    return Json(nullptr);
}

}  // namespace

// A missing path and one made of nothing but white space both give "/", so the main window is
// handed a route that is not empty.
std::string shell_route(const std::optional<std::string>& path) {
    if (!path) return "/";
    // Unicode white space at either end goes; what is left is the route.
    const std::string& s = *path;
    // Decodes the one code point that starts at i and leaves next just behind it. Ill-formed UTF-8
    // yields a negative c, which counts as text and is kept.
    auto is_space_at = [&](int32_t i, int32_t& next) {
        UChar32 c;
        next = i;
        U8_NEXT(s.data(), next, static_cast<int32_t>(s.size()), c);
        return c >= 0 && u_isUWhiteSpace(c);
    };
    int32_t begin = 0, next = 0;
    while (begin < static_cast<int32_t>(s.size()) && is_space_at(begin, next)) begin = next;
    // One forward pass finds the end, which moves only past characters that are not blank. For "/a
    // b " it goes 1, 2, stays 2 on the inner blank, then 4, and stays 4 on the last one, leaving
    // "/a b".
    int32_t end = begin, scan = begin;
    while (scan < static_cast<int32_t>(s.size())) {
        bool space = is_space_at(scan, next);
        scan = next;
        if (!space) end = scan;
    }
    std::string route = s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
    return route.empty() ? "/" : route;
}

std::vector<CommandRow> shell_commands() {
    std::vector<CommandRow> rows;
    rows.push_back(sync_command(
        "open_url", Callers::hub_detail, [](const Call&, std::string url) { return done(shell_open(url)); },
        Arg<std::string>{"url"}));
    rows.push_back(sync_command(
        "explore", Callers::hub_detail,
        [](const Call&, std::string path) { return done(reveal_in_explorer(path)); }, Arg<std::string>{"path"}));
    rows.push_back(sync_command(
        "open_store_review", Callers::hub_detail,
        [](const Call&, std::optional<std::string> url) -> Answer {
            // Without an address nothing is opened, and the answer is false just as after a
            // successful opening; only a refused or failed opening is an error.
            if (url)
                if (auto s = shell_open(*url); !s) return base::fail(std::move(s.error()));
            return Json(false);
        },
        Opt<std::string>{"defaultUrl"}));
    // The data folder opens with logs/ in view; no file manager here can be told to select it.
    rows.push_back(sync_command("open_log_folder", Callers::hub_detail, [](const Call& call) {
        return done(reveal_in_explorer(call.state().data_root));
    }));
    rows.push_back(sync_command(
        "show_shell", Callers::hub_detail,
        [](const Call& call, std::optional<std::string> path) -> Answer {
            show_main_window(call.app, shell_route(path));
            return Json(nullptr);
        },
        Opt<std::string>{"path"}));
    rows.push_back(sync_command("close_window", Callers::hub_detail, [](const Call& call) -> Answer {
        const auto& label = call.window_label;
        // A detail window closes itself, found by the label of the calling window. Other callers,
        // and a label with no window behind it, go on to hide_loading.
        if (label.size() >= 11 && label.starts_with("hub-detail-")) {
            if (auto w = call.app.window(label)) {
                (void)w->close();
                return Json(nullptr);
            }
        }
        hide_loading(call.app);
        return Json(nullptr);
    }));
    rows.push_back(sync_command(
        "set_window_state", Callers::interface,
        [](const Call& call, double width, double height, bool maximized) -> Answer {
            auto& state = call.state();
            // The three values are replaced together under the mutex, so a reader that holds it
            // cannot see a new width beside an old height.
            std::lock_guard lock(state.main_window_mutex);
            state.main_window = {width, height, maximized};
            return Json(nullptr);
        },
        Arg<double>{"width"}, Arg<double>{"height"}, Arg<bool>{"maximized"}));
    rows.push_back(sync_command("exit_app", Callers::interface, [](const Call& call) -> Answer {
        // The answer goes out first; the quit then runs from the loop as the tray's does.
        call.app.run_on_main_thread([app = call.app] { quit_app(app, "exit_app from the page"); });
        return Json(nullptr);
    }));
    return rows;
}

}  // namespace tirvane_wallpaper_lib::commands
