/*
 * Puts up the tray icon with its menu in the configured language and carries out what is picked
 * there. Clicks and menu entries mostly lead to the main window, a skin reset runs on a detached
 * thread, and quitting goes through quit_app. That function keeps a fixed order: begin the quit,
 * save the window, shut the wallpaper API down, then exit.
 */
#include "app/windows/tray.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "app/players/player_pages.hpp"
#include "app/windows/main_window.hpp"
#include "app/startup/runtime.hpp"
#include "app/startup/state.hpp"
#include "app/commands/shell.hpp"
#include "base/log.hpp"
#include "core/mpv/engine.hpp"
#include "app/skins/skin_manifest.hpp"
#include "core/api/system_events.hpp"
#include "core/async/block_on.hpp"

namespace tirvane_wallpaper_lib {

// The language tag must match a row exactly; "pt" or "zh-TW" gets the English labels. Each row
// keeps the order about, open, settings, reset, quit.
std::array<std::string_view, 5> tray_labels(std::string_view lan) {
    struct Row {
        std::string_view lan;
        std::array<std::string_view, 5> labels;
    };
    static constexpr Row rows[] = {
        {"zh", {"关于", "打开主面板", "设置", "重置皮肤", "退出"}},
        {"zh-Hant", {"關於", "開啟主面板", "設定", "重設皮膚", "結束"}},
        {"ja", {"このアプリについて", "メインパネルを開く", "設定", "スキンをリセット", "終了"}},
        {"ru", {"О программе", "Открыть панель", "Настройки", "Сбросить скин", "Выход"}},
        {"es", {"Acerca de", "Abrir panel", "Ajustes", "Restablecer skin", "Salir"}},
        {"de", {"Über", "Hauptfenster öffnen", "Einstellungen", "Skin zurücksetzen", "Beenden"}},
        {"fr", {"À propos", "Ouvrir le panneau", "Paramètres", "Réinitialiser l'habillage", "Quitter"}},
        {"pt-BR", {"Sobre", "Abrir painel", "Configurações", "Redefinir skin", "Sair"}},
    };
    for (const auto& r : rows)
        if (r.lan == lan) return r.labels;
    return {"About", "Open main panel", "Settings", "Reset Skin", "Exit"};
}


base::Status build_tray(const webview::AppHandle& app) {
    auto state = app.try_state<AppState>();
    if (!state) return base::fail("application state missing");
    std::string lan;
    {
        std::lock_guard lock(*state->config_mutex);
        // Copied under the lock. The labels are fixed once the menu is built, so a changed
        // language shows only after another build_tray.
        lan = state->config->general.current_lan;
    }
    const auto labels = tray_labels(lan);
    std::vector<webview::MenuItem> menu;
    // Ids and labels are paired by position, so a change in the order of one needs the same change
    // in the other.
    for (std::size_t i = 0; i < kTrayItemIds.size(); ++i)
        menu.push_back({std::string(kTrayItemIds[i]), std::string(labels[i]), true});
    if (app.context().icon_png.empty()) {
        // The context always carries the icon; without it there is no tray to show.
        return base::fail("missing window icon");
    }
    // Makes a repeated call replace the tray instead of adding a second one. If the build below
    // fails, the old icon is already gone.
    if (auto old = app.remove_tray_by_id(kTrayId)) (void)old->set_visible(false);
    webview::TrayBuilder b;
    b.id = std::string(kTrayId);
    b.icon_png = app.context().icon_png;
    b.tooltip = std::string(kTrayTooltip);
    b.menu = std::move(menu);
    // The left button is taken by on_tray_icon_event, which opens the main window.
    b.menu_on_left_click = false;
    b.on_icon_event = [app](const webview::TrayIconEvent& e) { on_tray_icon_event(app, e); };
    b.on_menu_event = [](const webview::AppHandle& a, const webview::TrayMenuEvent& e) { on_tray_menu_event(a, e); };
    auto icon = app.build_tray(std::move(b));
    if (!icon) return std::unexpected(icon.error());
    return {};
}

// Acts on the release only, so the press and release of one click do not show the window twice.
void on_tray_icon_event(const webview::AppHandle& app, const webview::TrayIconEvent& e) {
    if (e.kind == webview::TrayIconEvent::Kind::Click && e.button == webview::TrayIconEvent::Button::Left &&
        e.state == webview::TrayIconEvent::State::Up)
        show_main_window(app);
}

void on_tray_menu_event(const webview::AppHandle& app, const webview::TrayMenuEvent& e) {
    if (e.id == "open") {
        show_main_window(app);
    } else if (e.id == "settings") {
        show_main_window(app, "settings");
    } else if (e.id == "about") {
        // The program's own About (version, the project's address): a link alone shows nothing
        // where no browser starts.
        show_main_window(app, "about");
    } else if (e.id == "reset-skin") {
        // The reset blocks until the skin is switched, so it is kept off the thread that delivers
        // menu events.
        try {
            std::thread([app] { reset_skin_thread(app); }).detach();
        } catch (const std::system_error&) {
            std::fprintf(stderr, "failed to spawn thread\n");
            std::abort();
        }
    } else if (e.id == "quit") {
        quit_app(app, "the tray menu's quit");
    }
}

// Takes the handle by value, because the detached thread can outlive the caller's reference.
void reset_skin_thread(webview::AppHandle app) {
    (void)wallpaper_core::async::block_on(app_runtime().io, activate_skin(app, "default"));
}

void run_shutdown_blocking(std::shared_ptr<wallpaper_core::api::WallpaperApi> api, bool keep) {
    // Fetched before the call below, which moves api away; reading it inside that argument list
    // could meet an empty pointer.
    auto io = api->runtime().io;
    wallpaper_core::async::block_on(io, wallpaper_core::api::shutdown_api(std::move(api), keep));
}

// Blocks until the shut-down is over. Without application state or its API it goes from saving the
// window straight to the exit.
void quit_app(const webview::AppHandle& app, std::string_view why) {
    base::log::info("tirvane_wallpaper_lib::startup", "quit: {}", why);
    // A player still starting would otherwise wait out its page events first (the loop that
    // delivers them is this caller when the tray quits), holding the screens' lock meanwhile.
    if (auto host = stored_app_host()) host->begin_quit();
    // Done while the main window still exists, since there is no size to read afterwards.
    save_main_window_state(app);
    auto state = app.try_state<AppState>();
    if (state && state->api) {
        bool keep = false;
        {
            // The lock covers only this read and is free again before the shut-down starts.
            std::lock_guard lock(*state->config_mutex);
            keep = state->config->wallpaper.keep_wallpaper;
        }
        auto api = state->api;
        // The shut-down runs on its own thread (never the caller's) while the caller waits; it
        // needs no answer from the main loop, so a caller on the main thread cannot deadlock.
        std::thread worker([api, keep] { run_shutdown_blocking(api, keep); });
        // Without this wait the exit could overtake the shut-down. The socket clean-up also has to
        // come after it, when the API is done with its players.
        worker.join();
        (void)wallpaper_core::mpv::remove_stale_mpv_sockets();
    }
    app.exit(0);
}

}  // namespace tirvane_wallpaper_lib
