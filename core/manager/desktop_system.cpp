/*
 * Fills the Desktop table with operations that call the system's screen and wallpaper functions.
 * The lambdas capture nothing, so the table holds no state of its own and each call asks the
 * system layer again. Results are converted between that layer's types and the manager's, so users
 * of the table depend only on the latter.
 */
#include "core/manager/desktop_system.hpp"

// Built once the desktop layer is part of the tree.
#if __has_include("core/system/syswallpaper.hpp")

#include "core/system/screens.hpp"
#include "core/system/syswallpaper.hpp"

namespace wallpaper_core::manager {

namespace sw = system::syswallpaper;

std::shared_ptr<const Desktop> system_desktop() {
    auto d = std::make_shared<Desktop>();
    d->screen_count = [] { return static_cast<std::uint32_t>(system::list_screens().size()); };
    d->screen_names = [] {
        std::vector<std::string> out;
        for (auto& s : system::list_screens()) out.push_back(std::move(s.device_name));
        return out;
    };
    d->detect_covered_screens = [](const std::vector<win::HWND>& own) {
        std::vector<ScreenCoverage> out;
        // Filled by position: the order must stay that of the fields of ScreenCoverage.
        for (const auto& c : system::detect_covered_screens(own)) out.push_back({c.screen_index, c.percent, c.covered});
        return out;
    };
    d->set_wallpaper = [](const std::string& path, std::uint32_t screen, std::int32_t fit) -> Result<ImgRestore> {
        auto r = sw::set_wallpaper(path, screen, fit);
        if (!r) return fail(std::move(r.error()));
        return ImgRestore{r->monitorId, r->path, r->position};
    };
    d->restore_wallpaper = [](const ImgRestore& r) {
        return sw::restore_wallpaper(sw::ImgRestore{r.monitor_id, r.path, r.position});
    };
    d->refresh_wallpapers = []() -> Status {
        auto com = sw::desktop_wallpaper_com();
        if (!com) return fail(std::move(com.error()));
        // Each monitor's current path is read and set back unchanged. The result of setting is
        // ignored, so one failing monitor does not keep the others from being refreshed.
        for (const auto& id : sw::monitor_device_paths(**com))
            if (auto path = sw::get_monitor_wallpaper(**com, id)) (void)sw::set_monitor_wallpaper(**com, id, *path);
        return {};
    };
    return d;
}

}  // namespace wallpaper_core::manager

#endif
