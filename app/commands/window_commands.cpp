// The commands of the program itself and its windows.
#include <mutex>

#include "app/commands/command_groups.hpp"
#include "app/windows/main_window.hpp"
#include "app/startup/state.hpp"
#include "core/product.hpp"
#include "core/system/events.hpp"
#include "core/system/workerw.hpp"

namespace tirvane_wallpaper_lib::commands {

namespace {

Answer get_version(const Call&) { return Json(wallpaper_core::product_version()); }

// Yields only "dark" or "light": a stored mode that is one of the two wins, and any other value is
// settled by asking the system.
Answer get_real_theme_mode(const Call& call) {
    std::string mode;
    {
        auto& state = call.state();
        // The mode is copied while config_mutex is held, and the inner block ends the lock, so the
        // system query below runs without keeping other users of the config waiting.
        std::lock_guard lock(*state.config_mutex);
        mode = state.config->appearance.mode;
    }
    if (mode == "dark" || mode == "light") return Json(mode);
    return Json(wallpaper_core::system::events::read_system_dark_mode() ? "dark" : "light");
}

Answer get_desktop_session(const Call&) {
    const auto s = wallpaper_core::system::workerw::desktop_session();
    return Json(boost::json::object{{"wayland", s.wayland},
                                    {"otherDesktop", s.other_desktop},
                                    {"otherDesktopProgram", s.other_program}});
}

}  // namespace

// Ties each command name to its handler and to the Callers group passed with it. The handlers
// above are local to this source, so a row here is the only way to reach them.
std::vector<CommandRow> window_commands() {
    std::vector<CommandRow> rows;
    rows.push_back(sync_command("get_version", Callers::hub_detail, get_version));
    rows.push_back(sync_command("get_real_theme_mode", Callers::hub_detail, get_real_theme_mode));
    rows.push_back(sync_command("get_desktop_session", Callers::interface, get_desktop_session));
    rows.push_back(sync_command("hide_loading", Callers::hub_detail, [](const Call& call) -> Answer {
        hide_loading(call.app);
        // There is nothing to report, so the answer is a JSON null.
        return Json(nullptr);
    }));
    return rows;
}

}  // namespace tirvane_wallpaper_lib::commands
