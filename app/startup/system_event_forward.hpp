#pragma once
// The system-event forwarder that stops on request (the set-up owns and joins its thread).
#include <memory>
#include <stop_token>

#include "app/startup/event_hub.hpp"

namespace tirvane_wallpaper_lib {

// As `system_event_forward_thread` without a stop, until `stop` is requested.
void system_event_forward_thread(wallpaper_core::system::events::Receiver rx,
                                 std::shared_ptr<wallpaper_core::api::WallpaperApi> api, EventHubPtr hub,
                                 std::shared_ptr<wallpaper_core::calendar::CalendarState> calendar,
                                 std::stop_token stop);

}  // namespace tirvane_wallpaper_lib
