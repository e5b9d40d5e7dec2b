/*
 * Answers the core's questions about files, engines and windows from the running program, and
 * starts the core itself. File lookups work out the program's folders anew at each call, while the
 * engine list is filled once and can be read from other threads without a lock. start_core_api
 * hands one host object to both built-in engines, the registry and the facade, and starts the
 * supervisor last. status_listener turns the core's reports of failed plays into a hub event for
 * the pages, followed by a snapshot save that runs on its own.
 */
#include "app/startup/host_services.hpp"

#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "app/startup/runtime.hpp"
#include "core/config/data_dir.hpp"
#include "core/libmpv/engine.hpp"
#include "core/mpv/engine.hpp"
#include "base/log.hpp"
#include "core/player/engine_registry.hpp"
#include "core/system/screens.hpp"
#include "core/system/syswallpaper.hpp"

namespace tirvane_wallpaper_lib {

namespace fs = std::filesystem;
using wallpaper_core::async::Task;

AppHostServices::AppHostServices(webview::AppHandle app, std::function<std::vector<std::string>()> player_labels)
    : app_(app.core()), player_labels_(std::move(player_labels)) {}

// The handle is not read, so callers without one, such as the path members below, may pass
// nullptr.
wallpaper_core::AssetFolders program_asset_folders(const webview::AppHandle*) {
    wallpaper_core::AssetFolders folders;
    std::error_code ec;
    // The link names the running binary: /opt/x/app gives /opt/x for both folders. If it cannot be
    // read, exe_dir stays empty and resource_dir is nullopt.
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) folders.exe_dir = exe.parent_path();
    // The framework reports no resource folder of its own here: the executable's folder is it.
    folders.resource_dir = folders.exe_dir.empty() ? std::nullopt : std::optional(folders.exe_dir);
    folders.development_dir = wallpaper_core::development_asset_dir();
    folders.data_root = wallpaper_core::data_root();
    return folders;
}

fs::path AppHostServices::mpv_exe_path() const { return wallpaper_core::find_mpv_exe(program_asset_folders(nullptr)); }
fs::path AppHostServices::libmpv_path() const { return wallpaper_core::find_libmpv(program_asset_folders(nullptr)); }
fs::path AppHostServices::default_cover_path() const {
    return wallpaper_core::find_default_cover(program_asset_folders(nullptr));
}

std::vector<wallpaper_core::player::EnginePtr> AppHostServices::host_engines() const {
    // The acquire load pairs with the release store in set_engines: a reader that sees true also
    // sees the complete list, which is not written again. Before that the answer is an empty list.
    if (!engines_set_.load(std::memory_order_acquire)) return {};
    return engines_;
}

void AppHostServices::set_engines(std::vector<wallpaper_core::player::EnginePtr> engines) {
    std::call_once(engines_once_, [&] {
        engines_ = std::move(engines);
        // Stored last, since a reader that saw true earlier could copy the list while it is being
        // moved in.
        engines_set_.store(true, std::memory_order_release);
    });
}

std::vector<win::HWND> AppHostServices::own_windows() const {
    // The labels are copied first; windows are looked up without holding the page map.
    std::vector<std::string> labels = player_labels_ ? player_labels_() : std::vector<std::string>{};
    std::vector<win::HWND> out;
    // The strong hold lasts until the return, so the application core cannot be destroyed during
    // the lookups.
    auto core = app_.lock();
    if (!core) return out;  // the app has ended: it has no windows left
    const webview::AppHandle app(std::move(core));
    for (const auto& label : labels) {
        // A page may have closed since the labels were copied, or have no native handle yet, so
        // the result can be shorter than the label list.
        auto w = app.window(label);
        if (!w) continue;
        if (auto h = w->native_handle()) out.push_back(win::hwnd_from(*h));
    }
    return out;
}

namespace {

// The pointer is taken by value so that the coroutine itself keeps the API alive until the save is
// done.
Task<void> save_snapshot_task(std::shared_ptr<wallpaper_core::api::WallpaperApi> api) { co_await api->save_snapshot(); }

}  // namespace

std::string_view play_failure_code(std::string_view error) {
    struct Row {
        std::string_view start, code;
    };
    // The texts a play that had begun ends with, by how they begin.
    static constexpr Row rows[] = {
        {"媒体无法播放: ", "media-error"}, {"页面无法加载: ", "page-error"}, {"播放器多次意外退出", "player-crashed"},
        {"mpv 退出码 ", "player-exited"},  {"引擎已退出", "player-exited"},  {"播放失败: ", "play-failed"},
    };
    // "mpv 退出码 2" gives "player-exited". No row begins with another row's text, so their order
    // does not matter, but a text reworded where it is made falls through to "other". The returned
    // view points at a literal and outlives `error`.
    for (const auto& r : rows)
        if (error.starts_with(r.start)) return r.code;
    return "other";
}

// One failure with the error "引擎已退出" gives one item that keeps that text and adds the errorCode
// "player-exited".
boost::json::value status_change_payload(const std::vector<wallpaper_core::api::PlayFailure>& failed) {
    if (failed.empty()) return nullptr;
    boost::json::array items;
    for (const auto& f : failed)
        items.push_back(boost::json::object{
            {"screen", f.screen}, {"title", f.title}, {"error", f.error}, {"errorCode", play_failure_code(f.error)}});
    return boost::json::object{{"failed", std::move(items)}};
}

wallpaper_core::api::StatusListener status_listener(EventHubPtr hub,
                                                    std::weak_ptr<wallpaper_core::api::WallpaperApi> api) {
    // The hub is held strongly and so stays open as long as the listener exists; the weak hold on
    // the API does not prolong the API's life.
    return [hub = std::move(hub), api = std::move(api)](const std::vector<wallpaper_core::api::PlayFailure>& failed) {
        // Published first and whether or not the API still lives; the save is detached, so the
        // listener returns without waiting for it.
        publish_event(*hub, "playing-status-changed", status_change_payload(failed));
        if (auto live = api.lock())
            boost::asio::co_spawn(live->runtime().io, save_snapshot_task(live), boost::asio::detached);
    };
}

Task<std::shared_ptr<wallpaper_core::api::WallpaperApi>> start_core_api(
    fs::path data_dir, std::shared_ptr<wallpaper_core::HostServices> host,
    std::shared_ptr<const wallpaper_core::manager::Desktop> desktop) {
    auto runtime = app_runtime();
    // What killed players of earlier runs left; a socket still served stays for the restore.
    if (auto n = wallpaper_core::mpv::remove_stale_mpv_sockets())
        base::log::info("tirvane_wallpaper_lib::startup", "removed {} stale mpv sockets", n);
    auto libmpv = std::make_shared<wallpaper_core::libmpv::LibmpvEngine>(host, runtime);
    // data_dir is passed without a move here because the facade below still needs it.
    auto mpv = std::make_shared<wallpaper_core::mpv::MpvEngine>(data_dir, host, runtime);
    auto registry = wallpaper_core::player::EngineRegistry::build(std::move(libmpv), std::move(mpv), *host);
    auto api = wallpaper_core::api::WallpaperApi::create(std::move(data_dir), host, std::move(registry),
                                                        std::move(desktop), runtime);
    // Awaited before the supervisor starts, so that the supervisor begins with the screens already
    // synced.
    co_await api->sync_screens();
    wallpaper_core::api::spawn_supervisor(api);
    co_return api;
}


}  // namespace tirvane_wallpaper_lib
