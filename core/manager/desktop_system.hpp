#pragma once
// The desktop operations of the playback core bound to the window layer and the desktop host.
#include <memory>

#include "core/manager/desktop.hpp"

namespace wallpaper_core::manager {

// Monitors from list_screens, coverage from detect_covered_screens, wallpapers through the
// desktop wallpaper object.
std::shared_ptr<const Desktop> system_desktop();

}  // namespace wallpaper_core::manager
