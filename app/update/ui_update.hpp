#pragma once
// The interface update: the manifest, the package download and extraction into the version
// cache, the switch between cached versions and the built-in interface, and the settings.
//
// One process-wide lock serialises the folder work: an apply holds it for its whole run, and a
// select, restore or second apply that finds it taken is refused at once instead of waiting
// (the synchronous commands run on the event loop).
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <boost/json/value.hpp>

#include "app/update/update_common.hpp"
#include "core/async/runtime.hpp"
#include "core/config/config.hpp"
#include "core/json/json.hpp"

namespace tirvane_wallpaper_lib::ui_update {

using update::UpdateEnv;
using base::Result;
using base::Status;
using wallpaper_core::async::Task;

inline constexpr std::string_view kUiUpdateTarget = "tirvane_wallpaper_lib::ui_update";
inline constexpr std::string_view kUiUpdateEvent = "ui-update-event";
inline constexpr std::string_view kUiBusyText = "界面更新正在进行，请稍后再试";

struct UiRemoteManifest {
    std::string version;
    std::string url;
    std::string notes;
    std::string date;
    std::string sha256;  // optional: the package's digest, verified when present
};

struct UiInstalledManifest {
    std::string version;
    std::string notes;
    std::string date;
    std::string source_url;
    std::string applied_at;
};

// The lock of the folder work; `try_acquire` gives an owner or nothing when it is taken.
class UiUpdateLock {
public:
    static std::optional<UiUpdateLock> try_acquire();
    UiUpdateLock(UiUpdateLock&& o) noexcept : owned_(std::exchange(o.owned_, false)) {}
    UiUpdateLock& operator=(UiUpdateLock&&) = delete;
    ~UiUpdateLock();

private:
    UiUpdateLock() : owned_(true) {}
    bool owned_;
};

wallpaper_core::ConfigUpdate read_update_settings(const std::filesystem::path& data_root);
Result<UiInstalledManifest> parse_ui_installed_manifest(std::string_view text);
std::optional<UiInstalledManifest> read_installed_ui_manifest(const std::filesystem::path& data_root);
void emit_ui_update_state(const UpdateEnv& env, boost::json::value state);

Result<std::string> resolve_ui_manifest_url(const std::filesystem::path& data_root);
// The manifest and the guarded manifest address.
Task<Result<std::pair<UiRemoteManifest, std::string>>> fetch_ui_manifest(std::string url);
Task<Result<std::optional<UiRemoteManifest>>> check_ui_update(std::filesystem::path data_root, std::string url);
// Call with the lock held.
Task<Result<std::string>> apply_ui_update(UpdateEnv env, std::string manifest_url, UiRemoteManifest manifest);
Status extract_ui_package(const std::filesystem::path& package, const std::filesystem::path& staging);

// Call with the lock held. An empty or absent version... absent: back to the built-in one.
Status switch_ui_version(const UpdateEnv& env, const std::optional<std::string>& version);
Status copy_ui_version_dir(const std::filesystem::path& source, const std::filesystem::path& target);
// Keeps the five newest cached versions, the installed one and `applying` (the version an
// apply is about to switch to); other folders go, plain files stay.
void prune_ui_versions(const std::filesystem::path& data_root,
                       const std::optional<std::string>& applying = std::nullopt);
// Removes an apply's leftovers: ui.staging and tmp/ui-update.zip. Call with the lock held.
void clear_unfinished_ui_update(const std::filesystem::path& data_root);

// The page commands' bodies (the commands group adds the window reloads).
boost::json::value ui_update_status(const std::filesystem::path& data_root, const wallpaper_core::ConfigUpdate& memory);
boost::json::value ui_update_versions(const std::filesystem::path& data_root);
boost::json::value remote_manifest_value(const UiRemoteManifest& m);
// The manifest address of a page call: `url` when it is not blank, else the configured one.
Result<std::string> choose_manifest_url(const std::filesystem::path& data_root, const std::optional<std::string>& url);

// The locked forms the commands use: each refuses at once with kUiBusyText while another
// holds the lock. `apply_from_url` fetches the manifest (no version comparison) and applies it.
Task<Result<std::string>> apply_from_url(UpdateEnv env, std::optional<std::string> url);
Status select_ui_version(const UpdateEnv& env, const std::optional<std::string>& version);
Status restore_builtin_ui(const UpdateEnv& env);

// The start-up check and apply (first clearing what an apply left unfinished); `reload` runs
// after a successful apply.
Task<void> startup_ui_update(UpdateEnv env, std::function<void()> reload);

}  // namespace tirvane_wallpaper_lib::ui_update

namespace wallpaper_core::json {
template <>
struct Record<tirvane_wallpaper_lib::ui_update::UiRemoteManifest> {
    using R = tirvane_wallpaper_lib::ui_update::UiRemoteManifest;
    static constexpr std::string_view name = "struct UiRemoteManifest";
    static constexpr auto fields = std::tuple{
        field("version", &R::version), field("url", &R::url),
        field("notes", &R::notes),     field("date", &R::date),
        field("sha256", &R::sha256).omit_if_empty(),
    };
};
template <>
struct Record<tirvane_wallpaper_lib::ui_update::UiInstalledManifest> {
    using R = tirvane_wallpaper_lib::ui_update::UiInstalledManifest;
    static constexpr std::string_view name = "struct UiInstalledManifest";
    static constexpr auto fields = std::tuple{
        field("version", &R::version),      field("notes", &R::notes),
        field("date", &R::date),            field("sourceUrl", &R::source_url),
        field("appliedAt", &R::applied_at),
    };
};
}  // namespace wallpaper_core::json
