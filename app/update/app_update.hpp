#pragma once
// The application update: the check against the channel's manifest, the process-wide
// update records, the installer download and the hand-off to the install script.
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "app/update/update_common.hpp"
#include "core/async/runtime.hpp"
#include "core/json/json.hpp"

namespace tirvane_wallpaper_lib::app_update {

using update::UpdateEnv;
using base::Result;
using wallpaper_core::async::Task;

inline constexpr std::string_view kAppUpdateTarget = "tirvane_wallpaper_lib::app_update";
inline constexpr std::string_view kAppUpdateEvent = "app-update-event";

// One installer of a manifest that serves several platforms.
struct AppUpdateAsset {
    std::string name;
    std::string url;
    std::string sha256;
    friend bool operator==(const AppUpdateAsset&, const AppUpdateAsset&) = default;
};

// A manifest and the update a check found. `sha256`, when the manifest gives one, is the
// installer's digest and is verified after the download. With `assets`, the check takes `url`
// and `sha256` from the asset whose name ends in `kInstallerSuffix`.
struct AppUpdateInfo {
    std::string version;
    std::string url;
    std::string notes;
    std::string date;
    std::string channel;
    std::string sha256;
    std::vector<AppUpdateAsset> assets;
    friend bool operator==(const AppUpdateInfo&, const AppUpdateInfo&) = default;
};

struct DownloadedUpdate {
    std::string version;
    std::filesystem::path path;
    std::string digest;  // SHA-256 of the file when it was taken as downloaded
};

// The process-wide records (each behind its own lock) and the download flag.
std::optional<AppUpdateInfo> latest_update();
std::optional<DownloadedUpdate> downloaded_update();
std::optional<std::string> last_update_error();
bool update_downloading();
void set_last_update_error(std::optional<std::string> text);
// Empties every record (tests).
void reset_update_records();

// The installer of this platform: a self-contained executable that installs for the user who
// runs it (no root), started with "--silent". Manifests name it by this ending.
inline constexpr std::string_view kInstallerSuffix = "_linux-x86_64-setup.run";
// The hand-off script in data/tmp, and the shell that runs it.
inline constexpr std::string_view kInstallScriptName = "apply-update.sh";
inline constexpr std::string_view kShell = "/bin/sh";

// data/update/TirvaneWallpaper_{version}_linux-x86_64-setup.run; refuses a version unfit for a
// file name.
Result<std::filesystem::path> installer_path(const std::filesystem::path& data_root, std::string_view version);

void emit_app_update_state(const UpdateEnv& env, boost::json::value state);

Task<Result<std::optional<AppUpdateInfo>>> check_app_update(UpdateEnv env);
// `info` from a page is taken only when it is the update the last check found.
// (`from_page` false: a record of our own check, taken as it is.)
Task<base::Status> download_app_update(UpdateEnv env, std::optional<AppUpdateInfo> info,
                                                 bool from_page = true);
// Writes the install script, starts it through /bin/sh and quits. The script waits for this
// process to end, runs the installer and starts the program again. Returns only on failure.
base::Status app_update_install(const UpdateEnv& env);
// The AppUpdateStatus object of app_update_state.
boost::json::value app_update_status(const UpdateEnv& env);
Task<void> startup_app_update(UpdateEnv env);

// The install script's text; the paths and the process id reach it as its three arguments.
std::string install_script_text();

}  // namespace tirvane_wallpaper_lib::app_update

namespace wallpaper_core::json {
template <>
struct Record<tirvane_wallpaper_lib::app_update::AppUpdateAsset> {
    using R = tirvane_wallpaper_lib::app_update::AppUpdateAsset;
    static constexpr std::string_view name = "struct AppUpdateAsset";
    static constexpr auto fields = std::tuple{
        field("name", &R::name),
        field("url", &R::url),
        field("sha256", &R::sha256).omit_if_empty(),
    };
};
template <>
struct Record<tirvane_wallpaper_lib::app_update::AppUpdateInfo> {
    using R = tirvane_wallpaper_lib::app_update::AppUpdateInfo;
    static constexpr std::string_view name = "struct AppUpdateInfo";
    static constexpr auto fields = std::tuple{
        field("version", &R::version), field("url", &R::url),         field("notes", &R::notes),
        field("date", &R::date),       field("channel", &R::channel), field("sha256", &R::sha256).omit_if_empty(),
        field("assets", &R::assets).omit_if_empty(),
    };
};
}  // namespace wallpaper_core::json
