// Kept apart from the window layer's headers, whose status constants clash with the registry's.
#include <system_error>

#include <fmt/format.h>

#include "app/windows/deep_link.hpp"
#include "app/startup/setup.hpp"
#include "core/config/autostart.hpp"
#include "base/log.hpp"

namespace tirvane_wallpaper_lib {

namespace fs = std::filesystem;
namespace wlog = base::log;

void register_deep_link_scheme() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return;
    const std::string key_path = fmt::format("Software\\Classes\\{}", kDeepLinkScheme);
    auto run = [&]() -> base::Status {
        auto key = wallpaper_core::create_hkcu_key(key_path);
        if (!key) return std::unexpected(key.error());
        if (auto s = wallpaper_core::set_registry_default_value(*key, fmt::format("URL:{}", kDeepLinkScheme)); !s)
            return s;
        if (auto s = wallpaper_core::set_registry_value(*key, "URL Protocol", ""); !s) return s;
        key->close();
        auto cmd = wallpaper_core::create_hkcu_key(key_path + "\\shell\\open\\command");
        if (!cmd) return std::unexpected(cmd.error());
        return wallpaper_core::set_registry_default_value(*cmd, fmt::format("\"{}\" \"%1\"", exe.string()));
    };
    if (auto s = run(); !s) wlog::warn(kSetupLogTarget, "register uri scheme failed: {}", s.error().message());
}

}  // namespace tirvane_wallpaper_lib
