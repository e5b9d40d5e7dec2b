/*
 * Connects the wallpaper core to the running program. One part answers what the core asks of its
 * host: file locations, extra engines and the program's own windows. Another wraps the system's
 * screen and wallpaper calls in a table of functions, so the core does not call them directly. The
 * last part creates the core API, starts its supervisor, and supplies a listener that announces
 * status changes and saves a snapshot.
 */
#include "app/host.hpp"

#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/runtime.hpp"
#include "core/config/data_dir.hpp"
#include "core/player/engine_registry.hpp"
#include "core/system/screens.hpp"
#include "core/system/syswallpaper.hpp"

namespace tirvane_wallpaper_lib {

namespace fs = std::filesystem;
using wallpaper_core::async::Task;

// The labels come through a callback that `own_windows` calls each time, so the list follows
// windows as they open and close.
AppHostServices::AppHostServices(webview::AppHandle app, std::function<std::vector<std::string>()> player_labels)
    : app_(std::move(app)), player_labels_(std::move(player_labels)) {}

wallpaper_core::AssetFolders program_asset_folders(const webview::AppHandle*) {
    wallpaper_core::AssetFolders folders;
    // With an error code, a failed read of the link does not throw. The executable's folder then
    // stays unset, and the resource folder has no value either.
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) folders.exe_dir = exe.parent_path();
    // The framework reports no resource folder of its own here: the executable's folder is it.
    folders.resource_dir = folders.exe_dir.empty() ? std::nullopt : std::optional(folders.exe_dir);
    folders.development_dir = wallpaper_core::development_asset_dir();
    folders.data_root = wallpaper_core::data_root();
    return folders;
}

fs::path AppHostServices::mpv_exe_path() const { return wallpaper_core::find_mpv_exe(program_asset_folders(&app_)); }
fs::path AppHostServices::libmpv_path() const { return wallpaper_core::find_libmpv(program_asset_folders(&app_)); }
fs::path AppHostServices::default_cover_path() const {
    return wallpaper_core::find_default_cover(program_asset_folders(&app_));
}

std::vector<wallpaper_core::player::EnginePtr> AppHostServices::host_engines() const {
    // The acquire load pairs with the release store in `set_engines`: whoever sees true also sees
    // the complete list. The list does not change after that, so it can be copied without a lock.
    // Before it is set, the answer is an empty list.
    if (!engines_set_.load(std::memory_order_acquire)) return {};
    return engines_;
}

void AppHostServices::set_engines(std::vector<wallpaper_core::player::EnginePtr> engines) {
    // Only the first call stores its engines; a later list is dropped. The flag must be raised
    // after the move, or a reader could copy a half-written vector.
    std::call_once(engines_once_, [&] {
        engines_ = std::move(engines);
        engines_set_.store(true, std::memory_order_release);
    });
}

std::vector<wallpaper_core::WindowHandle> AppHostServices::own_windows() const {
    // The labels are copied first; windows are looked up without holding the page map.
    std::vector<std::string> labels = player_labels_ ? player_labels_() : std::vector<std::string>{};
    std::vector<wallpaper_core::WindowHandle> out;
    for (const auto& label : labels) {
        auto w = app_.window(label);
        // A window may have closed since the labels were copied, so a label without a window is
        // passed over. The same goes for a window without a native handle.
        if (!w) continue;
        if (auto h = w->native_handle()) out.push_back(*h);
    }
    return out;
}

std::shared_ptr<const wallpaper_core::manager::Desktop> system_desktop() {
    namespace sys = wallpaper_core::system;
    auto d = std::make_shared<wallpaper_core::manager::Desktop>();
    // The screens are listed anew on each call, so the count follows monitors that are plugged in
    // or removed.
    d->screen_count = [] { return static_cast<std::uint32_t>(sys::list_screens().size()); };
    d->detect_covered_screens = [](const std::vector<wallpaper_core::WindowHandle>& own) {
        std::vector<win::HWND> hwnds;
        for (auto h : own) hwnds.push_back(win::hwnd_from(h));
        std::vector<wallpaper_core::manager::ScreenCoverage> out;
        for (const auto& c : sys::detect_covered_screens(hwnds)) out.push_back({c.screenIndex, c.percent, c.covered});
        return out;
    };
    d->set_wallpaper = [](const std::string& path, std::uint32_t screen,
                          std::int32_t fit) -> wallpaper_core::Result<wallpaper_core::manager::ImgRestore> {
        auto r = sys::syswallpaper::set_wallpaper(path, screen, fit);
        if (!r) return std::unexpected(r.error());
        // Carries the monitor, path and position that the system call returned.
        // `restore_wallpaper` passes the same three back in this order, so the two must be changed
        // together.
        return wallpaper_core::manager::ImgRestore{r->monitorId, r->path, r->position};
    };
    d->restore_wallpaper = [](const wallpaper_core::manager::ImgRestore& r) {
        return sys::syswallpaper::restore_wallpaper({r.monitor_id, r.path, r.position});
    };
    d->refresh_wallpapers = []() -> wallpaper_core::Status {
        auto dw = sys::syswallpaper::desktop_wallpaper_com();
        if (!dw) return std::unexpected(dw.error());
        // Sets each monitor's current picture once more. Monitors whose picture is empty or cannot
        // be read are skipped, and a failed set does not stop the others; only failing to get the
        // desktop object is reported.
        for (const auto& id : sys::syswallpaper::monitor_device_paths(**dw)) {
            auto current = sys::syswallpaper::get_monitor_wallpaper(**dw, id);
            if (!current || current->empty()) continue;
            (void)sys::syswallpaper::set_monitor_wallpaper(**dw, id, *current);
        }
        return {};
    };
    return d;
}

namespace {

// The task takes the API by value, so its frame keeps the API alive until the save has finished,
// even if the other owners let go meanwhile.
Task<void> save_snapshot_task(std::shared_ptr<wallpaper_core::api::WallpaperApi> api) { co_await api->save_snapshot(); }

}  // namespace

wallpaper_core::api::StatusListener status_listener(EventHubPtr hub,
                                                    std::weak_ptr<wallpaper_core::api::WallpaperApi> api) {
    // The weak pointer means that the listener does not keep the API alive. The signal goes out in
    // any case; the save is started only while the API still exists, and the listener does not
    // wait for it.
    return [hub = std::move(hub), api = std::move(api)] {
        publish_signal(*hub, "playing-status-changed");
        if (auto live = api.lock())
            boost::asio::co_spawn(live->runtime().io, save_snapshot_task(live), boost::asio::detached);
    };
}

Task<std::shared_ptr<wallpaper_core::api::WallpaperApi>> start_core_api(
    fs::path data_dir, std::shared_ptr<wallpaper_core::HostServices> host,
    std::shared_ptr<const wallpaper_core::manager::Desktop> desktop) {
    // The core's own engines (libmpv, mpv) join the registry when their modules land.
    auto registry = wallpaper_core::player::EngineRegistry::build(nullptr, nullptr, *host);
    auto api = wallpaper_core::api::WallpaperApi::create(std::move(data_dir), host, std::move(registry),
                                                        std::move(desktop), app_runtime());
    // The screens are synchronised before the supervisor starts, so it does not begin on an API
    // that has not yet taken them in.
    co_await api->sync_screens();
    wallpaper_core::api::spawn_supervisor(api);
    co_return api;
}


}  // namespace tirvane_wallpaper_lib
