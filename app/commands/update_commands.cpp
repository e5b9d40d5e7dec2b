// The update commands: the application update, the interface update and the player component.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/commands/command_groups.hpp"
#include "app/commands/shell.hpp"
#include "app/windows/main_window.hpp"
#include "app/startup/runtime.hpp"
#include "app/startup/state.hpp"
#include "app/update/app_update.hpp"
#include "app/update/mpv_download.hpp"
#include "app/update/ui_update.hpp"
#include "base/log.hpp"
#include "platform/win/process.hpp"

namespace tirvane_wallpaper_lib::commands {

namespace {

namespace fs = std::filesystem;
namespace au = app_update;
namespace uu = ui_update;
namespace md = mpv_download;
namespace wlog = base::log;
using base::fail;

// Lets the interface check for, fetch and apply updates of the application, of its own pages and
// of the mpv player. The handlers take what they need from the application state, hand the work to
// the update modules and turn the outcome into JSON, with null where there is nothing to tell.
// Checks and the fetching of application and interface updates are coroutines the page waits for,
// while the player download is started and left to run, so its progress is asked for separately.
// Changes to the interface end with a reload of the main window.
constexpr std::string_view kCommandsTarget = "tirvane_wallpaper_lib::commands";

// Turns a bare status into an answer: success carries no value, so the page gets null.
Answer as_answer(base::Status s) {
    if (!s) return fail(s.error());
    return Json(nullptr);
}

// ---- application update -------------------------------------------------------------------

Task<Answer> app_update_check(Call call) {
    // The result has two layers. A failed check is an error, a check that succeeded but found
    // nothing is null, and the double dereference reaches the update itself.
    auto found = co_await au::check_app_update(update::update_env(call.app));
    if (!found) co_return fail(found.error());
    if (!*found) co_return Json(nullptr);
    co_return wallpaper_core::json::to_value(**found);
}

Task<Answer> app_update_download(Call call, std::optional<au::AppUpdateInfo> info) {
    // The page may leave info out; the empty optional is then passed on as it is.
    co_return as_answer(co_await au::download_app_update(update::update_env(call.app), std::move(info)));
}

// ---- interface update ---------------------------------------------------------------------

Task<Answer> ui_update_check(Call call, std::optional<std::string> url) {
    const auto root = call.state().data_root;
    // The address is settled before anything is fetched, so a url that is refused ends the command
    // without a check.
    auto address = uu::choose_manifest_url(root, url);
    if (!address) co_return fail(address.error());
    auto found = co_await uu::check_ui_update(root, *address);
    if (!found) co_return fail(found.error());
    if (!*found) co_return Json(nullptr);
    co_return uu::remote_manifest_value(**found);
}

Task<Answer> ui_update_apply(Call call, std::optional<std::string> url) {
    auto applied = co_await uu::apply_from_url(update::update_env(call.app), std::move(url));
    if (!applied) co_return fail(applied.error());
    // Reached only after a successful apply. A failed one returns above and leaves the page as it
    // is.
    reload_main_window(call.app);
    co_return Json(*applied);
}

Answer ui_update_status(const Call& call) {
    auto& state = call.state();
    wallpaper_core::ConfigUpdate memory;
    {
        // The update settings are copied under the lock, and the status is worked out from the
        // copy once the lock is released.
        std::lock_guard lock(*state.config_mutex);
        memory = state.config->update;
    }
    return uu::ui_update_status(state.data_root, memory);
}

Answer ui_update_select(const Call& call, std::optional<std::string> version) {
    if (auto s = uu::select_ui_version(update::update_env(call.app), version); !s) return fail(s.error());
    // The choice has been made by now whether or not a main window exists; the reload is only for
    // a page that is already open.
    if (call.app.window("main")) reload_main_window(call.app);
    return Json(nullptr);
}

Answer ui_update_restore(const Call& call) {
    // Follows the same order as ui_update_select: a failure returns before the reload, so the page
    // is not disturbed for nothing.
    if (auto s = uu::restore_builtin_ui(update::update_env(call.app)); !s) return fail(s.error());
    if (call.app.window("main")) reload_main_window(call.app);
    return Json(nullptr);
}

// ---- player component ---------------------------------------------------------------------

// `path` written as a quoted literal, backslashes and quotes escaped.
std::string quoted(const fs::path& p) {
    // Used for paths in log lines, where the quotes show where a path with blanks begins and ends.
    // A path a"b comes out as "a\"b", and an empty path as "".
    std::string out = "\"";
    for (char c : p.string()) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

Answer open_mpv_folder(const Call& call) {
    auto& state = call.state();
    const fs::path mpv = state.host->mpv_exe_path();
    std::error_code ec;
    // An unknown player gives an empty path, which counts as missing without asking the file
    // system.
    const bool exists = !mpv.empty() && fs::is_regular_file(mpv, ec);
    wlog::info(kCommandsTarget, "open_mpv_folder: resolved mpv_path={} exists={}", quoted(mpv), exists);
    // The program file itself is passed, and reveal_in_explorer opens the folder that holds it.
    if (exists) return as_answer(reveal_in_explorer(mpv));
    const fs::path folder = md::data_mpv_exe_path(state.data_root).parent_path();
    wlog::info(kCommandsTarget, "open_mpv_folder: mpv missing, fallback dir={}", quoted(folder));
    // With no player present its folder under the data folder is created, so there is something to
    // open. The call sets ec afresh, so an error left by the file test above does not count here.
    fs::create_directories(folder, ec);
    if (ec) return fail(ec.message());
    return as_answer(reveal_in_explorer(folder));
}

Answer download_mpv(const Call& call) {
    auto env = update::update_env(call.app);
    // Acceptance is settled before the task starts, so a refusal still reaches the page as an
    // error of this command.
    if (auto accepted = md::accept_download(env.data_root, env.mpv_url()); !accepted) return fail(accepted.error());
    // env moves into the detached task, which outlives this handler. The null below therefore
    // means that the download was accepted, not that it has finished.
    boost::asio::co_spawn(app_runtime().io, md::download_mpv_task(std::move(env)), boost::asio::detached);
    return Json(nullptr);
}

}  // namespace

std::vector<CommandRow> update_commands() {
    std::vector<CommandRow> rows;
    rows.push_back(async_command("app_update_check", Callers::interface, app_update_check));
    rows.push_back(sync_command("app_update_state", Callers::interface, [](const Call& call) -> Answer {
        return au::app_update_status(update::update_env(call.app));
    }));
    rows.push_back(async_command("app_update_download", Callers::interface, app_update_download,
                                 Opt<au::AppUpdateInfo>{"info"}));
    rows.push_back(sync_command("app_update_install", Callers::interface, [](const Call& call) -> Answer {
        return as_answer(au::app_update_install(update::update_env(call.app)));
    }));
    rows.push_back(sync_command("ui_update_status", Callers::interface, ui_update_status));
    rows.push_back(async_command("ui_update_check", Callers::interface, ui_update_check, Opt<std::string>{"url"}));
    rows.push_back(async_command("ui_update_apply", Callers::interface, ui_update_apply, Opt<std::string>{"url"}));
    rows.push_back(sync_command("ui_update_versions", Callers::interface,
                                [](const Call& call) -> Answer { return uu::ui_update_versions(call.state().data_root); }));
    rows.push_back(sync_command("ui_update_select", Callers::interface, ui_update_select, Opt<std::string>{"version"}));
    rows.push_back(sync_command("ui_update_restore", Callers::interface, ui_update_restore));
    // The status is put together on each call from the two paths the host reports and the download
    // address of a fresh environment.
    rows.push_back(sync_command("get_mpv_status", Callers::interface, [](const Call& call) -> Answer {
        auto& state = call.state();
        return md::mpv_status_to_value(
            md::mpv_status(state.host->mpv_exe_path(), state.host->libmpv_path(), update::update_env(call.app).mpv_url()));
    }));
    rows.push_back(sync_command("download_mpv", Callers::interface, download_mpv));
    rows.push_back(sync_command("cancel_download_mpv", Callers::interface, [](const Call&) -> Answer {
        // Only raises the flag and answers at once; the answer does not say that a running
        // download has already stopped.
        md::MPV_DOWNLOAD_CANCEL = true;
        return Json(nullptr);
    }));
    rows.push_back(sync_command("open_mpv_folder", Callers::interface, open_mpv_folder));
    return rows;
}

}  // namespace tirvane_wallpaper_lib::commands
