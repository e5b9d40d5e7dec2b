#pragma once
// The application state registered with the framework once per process. Everything that runs
// after the set-up (commands, scheme handlers, the tray) reaches the long-lived objects here.
#include <filesystem>
#include <memory>
#include <mutex>

#include "app/startup/event_hub.hpp"
#include "app/startup/host_services.hpp"
#include "core/api/wallpaper_api.hpp"
#include "core/calendar/state.hpp"
#include "core/config/config.hpp"
#include "core/download/download.hpp"

namespace tirvane_wallpaper_lib {

// The main window's last known size in logical pixels.
struct MainWindowState {
    double width = 0;
    double height = 0;
    bool maximized = false;
};

struct AppState {
    std::filesystem::path data_root;
    std::shared_ptr<wallpaper_core::api::WallpaperApi> api;
    std::shared_ptr<std::mutex> config_mutex;  // guards *config
    std::shared_ptr<wallpaper_core::Config> config;
    std::shared_ptr<AppHostServices> host;
    EventHubPtr events;
    std::shared_ptr<wallpaper_core::download::DownloadManager> downloads;
    std::shared_ptr<wallpaper_core::calendar::CalendarState> calendar;
    std::mutex main_window_mutex;  // guards main_window
    MainWindowState main_window;
    bool headless = false;
};

// The data folder of the registered state, else the default one.
std::filesystem::path state_data_root(const webview::AppHandle& app);

}  // namespace tirvane_wallpaper_lib
