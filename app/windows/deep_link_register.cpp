// Kept apart from the window layer's headers, whose status constants clash with the registry's.
#include <system_error>

#include <fmt/format.h>

#include "app/schemes/builtin_assets.hpp"
#include "app/windows/deep_link.hpp"
#include "app/startup/setup.hpp"
#include "base/file_below.hpp"
#include "base/file_read.hpp"
#include "base/file_replace.hpp"
#include "core/config/autostart.hpp"
#include "base/log.hpp"
#include "platform/win/known_folders.hpp"
#include "platform/win/registry.hpp"

namespace tirvane_wallpaper_lib {

namespace fs = std::filesystem;
namespace wlog = base::log;

// Registers the running executable as the per-user handler of the scheme. Best effort: without the
// executable's path nothing is written, and a failed registry step is only logged.
void register_deep_link_scheme() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return;
    const std::string key_path = fmt::format("Software\\Classes\\{}", kDeepLinkScheme);
    // The lambda lets the first failing step end the run with its error, so one warning below
    // covers them all. Values written before the failure stay.
    auto run = [&]() -> base::Status {
        auto key = wallpaper_core::create_hkcu_key(key_path);
        if (!key) return std::unexpected(key.error());
        if (auto s = wallpaper_core::set_registry_default_value(*key, fmt::format("URL:{}", kDeepLinkScheme)); !s)
            return s;
        // Windows recognises a class key as a URL scheme by the presence of this value.
        if (auto s = wallpaper_core::set_registry_value(*key, "URL Protocol", ""); !s) return s;
        key->close();
        auto cmd = wallpaper_core::create_hkcu_key(key_path + "\\shell\\open\\command");
        if (!cmd) return std::unexpected(cmd.error());
        // The quotes keep a path with spaces in one piece, and Windows puts the link in place of
        // %1.
        return wallpaper_core::set_registry_default_value(*cmd, fmt::format("\"{}\" \"%1\"", exe.string()));
    };
    if (auto s = run(); !s) wlog::warn(kSetupLogTarget, "register uri scheme failed: {}", s.error().message());
}

// Puts the built-in icon into the user's icon theme folder. Callers never learn of a failure: a
// missing data folder or built-in icon ends it silently, the rest is logged.
void install_program_icon() {
    auto data = win::get_known_folder_path(win::KnownFolder::LocalAppData);
    if (!data) return;
    const std::string_view png = builtin_file("/icons/128x128.png");
    if (png.empty()) return;
    const fs::path icon = *data / "icons" / "hicolor" / "128x128" / "apps" / (std::string(win::kDesktopIconName) + ".png");
    // Every start: an icon already there and the same is left alone.
    if (auto now = base::read_regular_file(icon, png.size() + 1); now && *now == png) return;
    std::error_code ec;
    // A folder that already exists is no error here, so a set code means the icon has nowhere to
    // go.
    fs::create_directories(icon.parent_path(), ec);
    if (ec) {
        wlog::warn(kSetupLogTarget, "install icon: create {}: {}", icon.parent_path().string(), ec.message());
        return;
    }
    if (auto r = base::replace_file_contents(icon, png); !r)
        wlog::warn(kSetupLogTarget, "install icon {}: {}", icon.string(), base::replace_failure_text(r.error()));
}

}  // namespace tirvane_wallpaper_lib
