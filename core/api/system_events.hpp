#pragma once
// The core's answer to the system's notifications (display, theme, session lock) and to quit.
#include <functional>
#include <string_view>

#include "core/api/wallpaper_api.hpp"

namespace wallpaper_core::api {

// A notification of the system-events window, in the shape the desktop layer sends it.
struct SystemEvent {
    enum class Kind { DisplayChanged, ThemeChanged, SessionLocked, SessionUnlocked };
    Kind kind = Kind::DisplayChanged;
    bool dark = false;  // ThemeChanged only
};

// What an event task needs beyond the core: the calendar and the pages' event hub.
struct SystemEventHooks {
    std::function<Task<void>(bool force)> apply_calendar_now;  // never fails
    std::function<void(bool dark)> publish_system_theme;
    std::function<void(std::string_view event)> publish_signal;  // null payload
};

// One task per event; events are not serialised with each other.
Task<void> on_system_event(SystemEvent event, std::shared_ptr<WallpaperApi> api, SystemEventHooks hooks);

// Ends the supervisor, stops every screen (quitting players, putting desktop wallpapers
// back), removes snapshot.json unless `keep`, then sets every monitor's wallpaper again.
Task<void> shutdown_api(std::shared_ptr<WallpaperApi> api, bool keep);
// Sets every monitor's current desktop wallpaper again; a failure costs one warn line.
void refresh_desktop(const manager::Desktop& desktop);

}  // namespace wallpaper_core::api
