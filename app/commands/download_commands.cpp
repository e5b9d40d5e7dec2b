// The download commands: submit and cancel, the live statuses, and the history.
#include "app/commands/download_commands.hpp"

#include <mutex>

#include "app/commands/command_groups.hpp"
#include "app/startup/runtime.hpp"
#include "app/startup/state.hpp"
#include "core/async/task.hpp"
#include "core/config/library_dirs.hpp"
#include "core/download/naming.hpp"
#include "core/download/submit.hpp"
#include "base/log.hpp"

namespace tirvane_wallpaper_lib {

namespace dl = wallpaper_core::download;

void publish_download_status(EventHub& hub, const std::vector<dl::DownloadStatus>& statuses) {
    publish_event(hub, dl::kDownloadStatusEvent, dl::download_statuses_to_value(statuses));
}

dl::DownloadNotifier download_status_notifier(EventHubPtr hub) {
    // The lambda keeps its own copy of the hub pointer; with a null one, each status change is
    // dropped quietly.
    return [hub = std::move(hub)](std::vector<dl::DownloadStatus> statuses) {
        if (hub) publish_download_status(*hub, statuses);
    };
}

}  // namespace tirvane_wallpaper_lib

namespace tirvane_wallpaper_lib::commands {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kCommandsTarget = "tirvane_wallpaper_lib::commands";

// Throwing is enough to reject the call: sync_command catches it for sync rows and spawn_answer
// turns it into a rejection for async ones. Every command body here goes through this, so none has
// to test for a missing manager.
dl::DownloadManager& downloads(const Call& call) {
    auto& manager = call.state().downloads;
    if (!manager) throw std::runtime_error("the download manager is not set up");
    return *manager;
}

// Returned by value, so nothing refers to the configuration once the lock is released. The setting
// is read again for each download, so a changed directory counts from the next one.
fs::path first_library_folder(AppState& state) {
    std::lock_guard lock(*state.config_mutex);
    auto folders = wallpaper_core::library_directories(state.config->wallpaper.directories);
    return folders.empty() ? wallpaper_core::default_library_directory() : folders.front();
}

// An answer of true says only that submit_download reported no error; later progress comes through
// the status event and the status commands. Decoded arguments are passed by position, so the
// parameters must keep the order of the row's declarations.
Task<Answer> download_wallpaper(Call call, std::optional<std::string> cover_url, std::string wallpaper_url,
                                wallpaper_core::library::WallpaperMeta meta) {
    // Signed community URLs carry their keys in the query: the log gets the address without it.
    base::log::info(kCommandsTarget, "download_wallpaper invoked: url={}", dl::log_safe_url(wallpaper_url));
    auto& state = call.state();
    auto& manager = downloads(call);
    fs::path library = first_library_folder(state);
    if (auto s = dl::submit_download(manager, library, wallpaper_url, std::move(cover_url), std::move(meta)); !s)
        co_return base::fail(std::move(s.error()));
    co_return Json(true);
}

Task<Answer> cancel_download_wallpaper(Call call, std::string id) {
    // Fetched before the task starts, so a missing manager still rejects the call.
    auto table = downloads(call).items();
    // Captures nothing on purpose: parameters are stored in the coroutine frame, while captures
    // would die with this closure when the function returns, possibly before the detached task has
    // run.
    auto cancel = [](std::shared_ptr<dl::DownloadTable> table, std::string id) -> Task<void> {
        dl::cancel_download(table, id);
        co_return;
    };
    // Not awaited, so the null answer says nothing about whether the cancel found the id.
    wallpaper_core::async::spawn_task(app_runtime().io, cancel(std::move(table), std::move(id)));
    co_return Json(nullptr);
}

Task<Answer> get_download_status(Call call) {
    // Uses the same conversion as the status event, so a page reads both in the same shape.
    co_return dl::download_statuses_to_value(dl::list_downloads(*downloads(call).items()));
}

Task<Answer> get_download_item_status(Call call, std::string id) {
    auto status = dl::download_item_status(*downloads(call).items(), id);
    // An id without a status is answered with null, not an error; a failed conversion to JSON does
    // reject.
    if (!status) co_return Json(nullptr);
    auto v = wallpaper_core::json::to_value(*status);
    if (!v) co_return base::fail(std::move(v.error()));
    co_return std::move(*v);
}

Answer get_download_history(const Call& call) {
    auto& manager = downloads(call);
    std::vector<dl::DownloadHistoryItem> copy;
    {
        // Copies under the lock and converts after it, so building the JSON does not hold up
        // others waiting for the history.
        std::lock_guard lock(manager.history().mutex);
        copy = manager.history().items;
    }
    return dl::download_history_to_value(copy);
}

Answer clear_download_history(const Call& call) {
    auto& manager = downloads(call);
    if (auto saved = dl::clear_download_history(manager.history(), manager.history_path()); !saved)
        return base::fail(std::move(saved.error()));
    return Json(nullptr);
}

Answer remove_download_history_item(const Call& call, std::string id) {
    auto& manager = downloads(call);
    if (auto saved = dl::remove_download_history_item(manager.history(), manager.history_path(), id); !saved)
        return base::fail(std::move(saved.error()));
    return Json(nullptr);
}

}  // namespace

std::vector<CommandRow> download_commands() {
    using wallpaper_core::library::WallpaperMeta;
    std::vector<CommandRow> rows;
    rows.push_back(async_command("download_wallpaper", Callers::hub_detail, download_wallpaper,
                                 Opt<std::string>{"coverUrl"}, Arg<std::string>{"wallpaperUrl"},
                                 Arg<WallpaperMeta>{"meta"}));
    rows.push_back(async_command("cancel_download_wallpaper", Callers::hub_detail, cancel_download_wallpaper,
                                 Arg<std::string>{"id"}));
    rows.push_back(async_command("get_download_status", Callers::hub_detail, get_download_status));
    rows.push_back(async_command("get_download_item_status", Callers::hub_detail, get_download_item_status,
                                 Arg<std::string>{"id"}));
    // The three history rows are sync: their bodies await nothing, run on the event-loop thread
    // and answer before the runner returns, so slow work in them would stall the loop.
    rows.push_back(sync_command("get_download_history", Callers::interface, get_download_history));
    rows.push_back(sync_command("clear_download_history", Callers::interface, clear_download_history));
    rows.push_back(sync_command("remove_download_history_item", Callers::interface, remove_download_history_item,
                                Arg<std::string>{"id"}));
    return rows;
}

}  // namespace tirvane_wallpaper_lib::commands
