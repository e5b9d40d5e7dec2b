#pragma once
// The application's side of the core: the host services (resource files, the application's
// engines, its own windows), the status listener and the core start.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "app/startup/event_hub.hpp"
#include "core/api/wallpaper_api.hpp"
#include "core/host_services.hpp"
#include "core/manager/desktop.hpp"
#include "platform/webview/webview.hpp"

namespace tirvane_wallpaper_lib {

class AppHostServices : public wallpaper_core::HostServices {
public:
    // `player_labels` gives the labels of the in-process player pages (empty when not given).
    AppHostServices(webview::AppHandle app, std::function<std::vector<std::string>()> player_labels = {});

    std::filesystem::path mpv_exe_path() const override;
    std::filesystem::path libmpv_path() const override;
    std::filesystem::path default_cover_path() const override;
    std::vector<wallpaper_core::player::EnginePtr> host_engines() const override;
    std::vector<win::HWND> own_windows() const override;

    // Fills the engine list once; later calls are ignored.
    void set_engines(std::vector<wallpaper_core::player::EnginePtr> engines);

private:
    // Weak: the app's state owns these services, and a strong hold would keep the app alive.
    std::weak_ptr<webview::AppCore> app_;
    std::function<std::vector<std::string>()> player_labels_;
    std::once_flag engines_once_;
    std::vector<wallpaper_core::player::EnginePtr> engines_;
    std::atomic<bool> engines_set_{false};
};

// The folders the player files are looked for in, for the running program.
wallpaper_core::AssetFolders program_asset_folders(const webview::AppHandle* app);

// The payload of "playing-status-changed": null, or {"failed": [{"screen", "title", "error",
// "errorCode"}]} for plays that failed after they had begun (the interface tells the person);
// the code is a stable word for a skin to word in its language.
boost::json::value status_change_payload(const std::vector<wallpaper_core::api::PlayFailure>& failed);

// The listener: "playing-status-changed" on the hub, then (while the API lives) a snapshot save.
wallpaper_core::api::StatusListener status_listener(EventHubPtr hub,
                                                    std::weak_ptr<wallpaper_core::api::WallpaperApi> api);

// Registry libmpv, mpv, then the host's engines; the facade; one slot per monitor; the supervisor.
wallpaper_core::async::Task<std::shared_ptr<wallpaper_core::api::WallpaperApi>> start_core_api(
    std::filesystem::path data_dir, std::shared_ptr<wallpaper_core::HostServices> host,
    std::shared_ptr<const wallpaper_core::manager::Desktop> desktop);

}  // namespace tirvane_wallpaper_lib
