#pragma once
// The application's side of the download engine: its status notifier, which turns every
// status change into the hub event "download-status-changed".
#include <vector>

#include "app/startup/event_hub.hpp"
#include "core/download/download.hpp"

namespace tirvane_wallpaper_lib {

// Sends the list as the event "download-status-changed" with a {items} payload (null when the
// list cannot be turned into JSON). Never blocks; nobody listening is no error.
void publish_download_status(EventHub& hub, const std::vector<wallpaper_core::download::DownloadStatus>& statuses);

// The notifier the download manager is built with; callable from any thread.
wallpaper_core::download::DownloadNotifier download_status_notifier(EventHubPtr hub);

}  // namespace tirvane_wallpaper_lib
