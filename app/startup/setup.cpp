#include "app/startup/setup.hpp"

#include "core/manager/desktop_system.hpp"

#include <pthread.h>

#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "app/commands/download_commands.hpp"
#include "app/commands/library_rules.hpp"
#include "app/control/control_methods.hpp"
#include "app/control/control_server.hpp"
#include "app/hub/hub_windows.hpp"
#include "app/players/internal_player.hpp"
#include "app/players/mouse_hook.hpp"
#include "app/players/player_pages.hpp"
#include "app/schemes/media_scheme.hpp"
#include "app/skins/official_skins.hpp"
#include "app/skins/skin_watch.hpp"
#include "app/startup/event_hub.hpp"
#include "app/startup/host_services.hpp"
#include "app/startup/library_watch.hpp"
#include "app/startup/runtime.hpp"
#include "app/startup/state.hpp"
#include "app/update/app_update.hpp"
#include "app/update/ui_update.hpp"
#include "app/windows/deep_link.hpp"
#include "app/windows/main_window.hpp"
#include "app/windows/tray.hpp"
#include "platform/webview/exit_hooks.hpp"
#include "core/api/snapshot.hpp"
#include "core/async/block_on.hpp"
#include "core/calendar/document_json.hpp"
#include "core/calendar/state.hpp"
#include "core/config/config.hpp"
#include "base/file_read.hpp"
#include "base/log.hpp"
#include "core/config/data_dir.hpp"
#include "core/download/download.hpp"
#include "core/library/cover.hpp"
#include "core/library/tmp_files.hpp"
#include "core/product.hpp"
#include "core/system/events.hpp"
#include "core/system/workerw.hpp"

namespace tirvane_wallpaper_lib {

namespace fs = std::filesystem;
namespace wlog = base::log;
using wallpaper_core::async::Task;

namespace {

// The process's command-line arguments (without the program), as /proc gives them.
std::vector<std::string> process_args() {
    std::vector<std::string> out;
    auto read = base::read_regular_file("/proc/self/cmdline", base::kConfigFileCap);
    if (!read) return out;
    const std::string& all = *read;
    std::size_t start = 0;
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i] == '\0') {
            out.push_back(all.substr(start, i - start));
            start = i + 1;
        }
    if (!out.empty()) out.erase(out.begin());
    return out;
}

// The system keeps 15 bytes of a thread's name and refuses longer ones: the name is cut.
void set_thread_name(const char* name) {
    pthread_setname_np(pthread_self(), std::string(name).substr(0, 15).c_str());
}

template <class F>
void start_named_thread(const char* name, F body) {
    try {
        std::thread t([name, body = std::move(body)]() mutable {
            set_thread_name(name);
            body();
        });
        t.detach();
    } catch (const std::system_error&) {
        // That function is then missing for the rest of the run.
    }
}

// The set-up's threads that reach the app: they run until the app's loop ends, then are asked to
// stop and joined, so none outlives the app (or keeps it alive).
class AppThreads {
public:
    template <class F>
    void start(const char* name, F body) {
        try {
            std::lock_guard lock(mutex_);
            threads_.emplace_back([name, body = std::move(body)](std::stop_token stop) mutable {
                set_thread_name(name);
                body(stop);
            });
        } catch (const std::system_error&) {
            // That function is then missing for the rest of the run.
        }
    }
    void stop_and_join() {
        std::vector<std::jthread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        for (auto& t : threads) t.request_stop();
        for (auto& t : threads)
            if (t.joinable()) t.join();
    }

private:
    std::mutex mutex_;  // guards threads_
    std::vector<std::jthread> threads_;
};

// The skin watcher's thread body until `stop`: the stop closes its watcher, which ends the wait.
void skin_watch_until(webview::AppHandle app, fs::path data, std::stop_token stop) {
    struct Slot {
        std::mutex mutex;  // guards both
        std::shared_ptr<win::DebouncedWatcher> watcher;
        bool stopped = false;
    };
    auto slot = std::make_shared<Slot>();
    std::stop_callback on_stop(stop, [slot] {
        std::lock_guard lock(slot->mutex);
        slot->stopped = true;
        if (slot->watcher) slot->watcher->close();
    });
    SkinWatchOptions options;
    options.on_started = [slot](std::shared_ptr<win::DebouncedWatcher> watcher) {
        std::lock_guard lock(slot->mutex);
        if (slot->stopped) watcher->close();
        slot->watcher = std::move(watcher);
    };
    skin_watch_thread(std::move(app), std::move(data), std::move(options));
}

Task<void> startup_restore_task(std::shared_ptr<wallpaper_core::api::WallpaperApi> api,
                                wallpaper_core::calendar::CalendarStatePtr calendar,
                                wallpaper_core::api::ConfiguredPlayback configured) {
    auto fallback = wallpaper_core::api::import_v3_snapshot();
    // The two playback settings of the configuration hold over the snapshot's copy of them
    // (the file may have been written before a first start or edited while nothing ran).
    co_await wallpaper_core::api::restore_snapshot(*api, std::move(fallback), configured);
    // A quit during the restore: nothing more may start on the screens it has just stopped.
    if (api->shutting_down.load()) co_return;
    api->notify_status_changed();
    // Before the first rebuild nothing is resolved: the forced apply would record the target as
    // unresolvable and the ticks would then never show it. What the apply shows it saves and
    // announces itself, as every later tick does.
    co_await calendar->first_rebuild_done();
    co_await wallpaper_core::calendar::apply_calendar_now(calendar, true);
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                          wallpaper_core::calendar::calendar_tick_loop(std::move(calendar)), boost::asio::detached);
}

}  // namespace

base::Status setup_app(const webview::AppHandle& app, fs::path data_root, bool headless) {
    // The start-up line.
    wlog::info(kSetupLogTarget, "{} v{} starting (mode: {})", wallpaper_core::kProductName,
               wallpaper_core::kProductVersion, headless ? "headless" : "gui");
    // The event hub and its forwarder to the pages.
    auto hub = std::make_shared<EventHub>();
    std::shared_ptr<HubReceiver> forward_rx = hub->subscribe();
    boost::asio::co_spawn(app_runtime().io, event_forwarder(app, forward_rx), boost::asio::detached);
    // Official skins: installed or brought up to date, before the main window picks its page.
    install_official_skins(data_root);
    // Uploads and staged folders that nobody imported go after a day, off the start's path.
    boost::asio::post(app_runtime().blocking, [tmp = wallpaper_core::library::tmp_dir_of(data_root)] {
        if (std::error_code ec; fs::is_symlink(fs::symlink_status(tmp, ec))) {
            wlog::warn(kSetupLogTarget, "{} is a link to another folder: its old entries are left alone", tmp.string());
            return;
        }
        const auto removed = wallpaper_core::library::remove_old_tmp_entries(tmp, wallpaper_core::library::TMP_MAX_AGE);
        if (removed > 0) wlog::info(kSetupLogTarget, "removed {} old tmp entries", removed);
    });
    // What saves and cover grabs of a run that was killed left beside side-cars and the snapshot.
    boost::asio::post(app_runtime().blocking, [data_root] {
        namespace lib = wallpaper_core::library;
        const auto folders = media_library_folders(data_root);
        const auto removed = lib::remove_save_leftovers(data_root) + lib::remove_save_leftovers(data_root / "configs") +
                             lib::remove_library_save_leftovers(folders);
        if (removed > 0) wlog::info(kSetupLogTarget, "removed {} leftovers of interrupted saves", removed);
    });
    // The main window, then the splash. Both start hidden, the splash until its page has painted;
    // the first window built starts the browser as the browser's own first window, which is ready
    // well before any later one, and the page people wait for is the main one.
    if (!headless) {
        if (auto main = create_main_window(app); !main) return std::unexpected(main.error());
        if (auto splash = create_splash_window(app); !splash) return std::unexpected(splash.error());
    }
    // The deep-link scheme registration.
    register_deep_link_scheme();
    install_program_icon();
    // The configuration.
    auto config = std::make_shared<wallpaper_core::Config>(wallpaper_core::load_config(data_root));
    auto config_mutex = std::make_shared<std::mutex>();
    // The player pages and the host services.
    AppHost::Options options;
    options.attach_to_desktop = [](std::uint64_t native, std::uint32_t screen) {
        return wallpaper_core::system::workerw::attach_to_desktop(win::hwnd_from(native), screen);
    };
    options.data_folder = [app]() -> std::optional<fs::path> {
        if (auto s = app.try_state<AppState>()) return s->data_root;
        return std::nullopt;
    };
    auto threads = std::make_shared<AppThreads>();
    webview::on_app_exit(app, [threads] { threads->stop_and_join(); });
    // A cover grab's player must not outlive us, nor its temporary folder stay in the library.
    webview::on_app_exit(app, [] {
        wallpaper_core::library::on_cover_grabs_done(nullptr);
        wallpaper_core::library::stop_cover_grabs();
    });
    // Covers grabbed after a listing answered reach the pages that listed without them.
    wallpaper_core::library::on_cover_grabs_done([app] { emit_page_event(app, "library-changed", nullptr); });
    auto pages = std::make_shared<AppHost>(app, app_runtime(), std::move(options));
    auto host = std::make_shared<AppHostServices>(app, [pages] { return pages->page_labels(); });
    host->set_engines({std::make_shared<WebviewEngine>(pages), std::make_shared<WebEngine>(pages)});
    store_app_host(pages);
    start_page_event_listeners(app, app_runtime().io);
    threads->start("mouse-hook-refresh", [pages](std::stop_token stop) { mouse_hook_refresh_loop(pages, stop); });
    // The core.
    auto api = wallpaper_core::async::block_on(app_runtime().io, start_core_api(data_root, host, wallpaper_core::manager::system_desktop()));
    // Downloads: the history and the engine.
    wallpaper_core::download::DownloadManagerOptions download_options;
    download_options.history_path = wallpaper_core::config_file_path(data_root, "download-history");
    download_options.notifier = download_status_notifier(hub);
    download_options.executor = app_runtime().io;
    auto downloads = std::make_shared<wallpaper_core::download::DownloadManager>(std::move(download_options));
    // The hide-window setting.
    bool hide_window = false;
    {
        std::lock_guard lock(*config_mutex);
        hide_window = config->general.hide_window;
    }
    // Calendar: its state and the first schedule.
    auto calendar = std::make_shared<wallpaper_core::calendar::CalendarState>(
        wallpaper_core::config_file_path(data_root, "calendar-state"), api,
        wallpaper_core::calendar::load_calendar_doc(data_root));
    wallpaper_core::calendar::start_first_rebuild(calendar, app_runtime(), host->mpv_exe_path(),
                                                  host->default_cover_path());
    // The application state.
    auto state = std::make_shared<AppState>();
    state->data_root = data_root;
    state->api = api;
    state->config = config;
    state->config_mutex = config_mutex;
    state->host = host;
    state->events = hub;
    state->downloads = downloads;
    state->calendar = calendar;
    state->headless = headless;
    app.manage(state);
    // The status listener.
    api->set_listener(status_listener(hub, api));
    // System events and their forwarder.
    static std::once_flag system_events_once;
    std::call_once(system_events_once, [] {
        start_named_thread("wp4-system-events", [] { wallpaper_core::system::events::run_system_events_window(); });
    });
    {
        auto rx = wallpaper_core::system::events::subscribe();
        auto shared_rx = std::make_shared<wallpaper_core::system::events::Receiver>(std::move(rx));
        threads->start("wp4-event-forward", [shared_rx, api, hub, calendar](std::stop_token stop) {
            system_event_forward_thread(std::move(*shared_rx), api, hub, calendar, stop);
        });
    }
    // The system theme.
    publish_system_theme(*hub, wallpaper_core::system::events::read_system_dark_mode());
    // Skin watcher: one of the set-up's threads, ended by closing its watcher.
    threads->start("skin-watch", [app, data_root](std::stop_token stop) { skin_watch_until(app, data_root, stop); });
    // Library watcher: the library view follows what is on disk.
    threads->start("library-watch", [app, state, data_root](std::stop_token stop) {
        library_watch_until(app, [state] { return commands::library_roots(*state); },
                            wallpaper_core::config_file_path(data_root, "config").parent_path(), stop);
    });
    // The snapshot restore.
    wallpaper_core::api::ConfiguredPlayback configured;
    {
        std::lock_guard lock(*config_mutex);
        configured = {config->wallpaper.covered_behavior, config->wallpaper.default_video_player};
    }
    boost::asio::co_spawn(app_runtime().io, startup_restore_task(api, calendar, configured), boost::asio::detached);
    // The main window as it was left.
    if (!headless) restore_main_window(app);
    // The deep link of the start arguments.
    if (auto target = deep_link_target(process_args())) {
        if (headless) show_main_window(app);
        emit_navigate(app, boost::json::object{{"target", *target}});
    }
    // The tray.
    if (auto tray = build_tray(app); !tray) return tray;
    // Showing the main window.
    if (!headless && !hide_window)
        if (auto main = app.window(kMainLabel)) {
            (void)main->show();
            // A splash already up stays above the window it waits for (a slow set-up ends after
            // the splash has painted).
            if (auto splash = app.window(kSplashLabel); splash && splash->is_visible().value_or(false))
                (void)splash->set_focus();
        }
    // The control pipe server; the interface and then the application update start-up tasks,
    // once each, also when headless.
    control::set_github_session_clearer(
        [](const webview::AppHandle& handle) -> std::uint64_t { return hub::clear_github_session(handle); });
    boost::asio::co_spawn(app_runtime().io, control::control_server_loop(app, hub), boost::asio::detached);
    {
        auto env = update::update_env(app);
        auto reload = [app] {
            if (app.window(kMainLabel)) reload_main_window(app);
        };
        boost::asio::co_spawn(app_runtime().io, ui_update::startup_ui_update(env, reload), boost::asio::detached);
        boost::asio::co_spawn(app_runtime().io, app_update::startup_app_update(env), boost::asio::detached);
    }
    // Done.
    wlog::info(kSetupLogTarget, "setup done");
    return {};
}

void register_setup(webview::Builder& builder, fs::path data_root, bool headless) {
    builder.setup([data_root = std::move(data_root), headless](const webview::AppHandle& app) {
        return setup_app(app, data_root, headless);
    });
}

}  // namespace tirvane_wallpaper_lib
