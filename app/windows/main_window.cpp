#include "app/windows/main_window.hpp"

#include <chrono>
#include <thread>

#include "core/config/data_dir.hpp"
#include "core/json/json.hpp"
#include "base/log.hpp"
#include "core/product.hpp"

namespace wallpaper_core::json {
template <>
struct Record<tirvane_wallpaper_lib::WindowRestore> {
    using R = tirvane_wallpaper_lib::WindowRestore;
    static constexpr std::string_view name = "struct WindowRestore";
    static constexpr auto fields = std::tuple{
        field("width", &R::width),
        field("height", &R::height),
        field("maximized", &R::maximized),
    };
};
}  // namespace wallpaper_core::json

namespace tirvane_wallpaper_lib {

namespace fs = std::filesystem;
namespace wlog = base::log;
inline constexpr std::string_view kMainWindowLogTarget = "tirvane_wallpaper_lib";

fs::path state_data_root(const webview::AppHandle& app) {
    if (auto state = app.try_state<AppState>()) return state->data_root;
    return wallpaper_core::data_root();
}

base::Result<WindowRestore> read_window_restore(const fs::path& file) {
    auto text = wallpaper_core::read_config_text(file);
    if (!text) return base::fail("window file unreadable");
    return wallpaper_core::json::from_text<WindowRestore>(*text);
}

base::Status write_window_restore(const fs::path& file, const WindowRestore& restore) {
    auto text = wallpaper_core::json::to_pretty(restore);
    if (!text) return std::unexpected(text.error());
    return wallpaper_core::write_config_file(file, *text);
}

bool restorable(const WindowRestore& r) { return r.width >= kMinWidth && r.height >= kMinHeight; }

base::Result<webview::Window> create_splash_window(const webview::AppHandle& app) {
    webview::WindowBuilder b(std::string(kSplashLabel), "http://appres.localhost/splash.html");
    b.title = std::string(wallpaper_core::kProductName);
    b.size = {360, 240};
    b.center = true;
    b.decorations = false;
    b.resizable = false;
    b.skip_taskbar = true;
    b.background = webview::Rgba{9, 9, 11, 255};
    return app.build_window(std::move(b));
}

namespace {

// The active skin as the appearance file names it (the skin address itself comes with the
// skins; until then the main window shows the built-in interface).
std::string read_active_skin(const fs::path& data) {
    auto a = wallpaper_core::load_config_appearance(wallpaper_core::config_file_path(data, "appearance"));
    return a ? a->skin : wallpaper_core::default_config_appearance().skin;
}

void on_main_page_load(const webview::AppHandle& app, webview::PageLoad load) {
    if (load != webview::PageLoad::Finished) return;
    std::thread([app] { splash_fallback(app); }).detach();
}

}  // namespace

base::Result<webview::Window> create_main_window(const webview::AppHandle& app) {
    const auto data = state_data_root(app);
    const auto skin = read_active_skin(data);
    wlog::info(kMainWindowLogTarget, "main window target: skin={}", skin);
    webview::WindowBuilder b(std::string(kMainLabel), "index.html");
    b.title = "Tirvane壁纸";
    b.size = {1024, 680};
    b.min_size = webview::Size{kMinWidth, kMinHeight};
    b.center = true;
    b.visible = false;
    b.decorations = false;
    b.background = webview::Rgba{24, 24, 27, 255};
    b.on_page_load = [app](const webview::Window&, webview::PageLoad load, const std::string&) {
        on_main_page_load(app, load);
    };
    return app.build_window(std::move(b));
}

void record_main_window_state(const webview::Window& window, MainWindowState& state) {
    auto maximized = window.is_maximized();
    if (!maximized || !*maximized) {
        double w = 0, h = 0;
        if (auto size = window.inner_size()) {
            double scale = window.scale_factor();
            if (!(scale > 0)) scale = 1.0;
            w = size->width / scale;
            h = size->height / scale;
        }
        if (w > 0) {
            state.width = w;
            state.height = h;
            state.maximized = false;
        }
    }
    if (auto again = window.is_maximized(); again && *again) state.maximized = true;
}

void on_main_window_event(const webview::AppHandle& app, const webview::Window& window, const webview::WindowEvent& e) {
    using K = webview::WindowEvent::Kind;
    if (e.kind == K::Resized || (e.kind == K::Focused && e.focused)) {
        if (auto state = app.try_state<AppState>()) {
            std::lock_guard lock(state->main_window_mutex);
            record_main_window_state(window, state->main_window);
        }
    } else if (e.kind == K::CloseRequested) {
        e.prevent_close();
        (void)window.hide();
    }
}

void restore_main_window(const webview::AppHandle& app) {
    auto main = app.window(kMainLabel);
    if (!main) return;
    auto restore = read_window_restore(wallpaper_core::config_file_path(state_data_root(app), "window"));
    if (restore && restorable(*restore)) {
        (void)main->set_size({restore->width, restore->height});
        if (restore->maximized) (void)main->maximize();
    }
    main->on_window_event([app](const webview::Window& w, const webview::WindowEvent& e) { on_main_window_event(app, w, e); });
}

void splash_fallback(const webview::AppHandle& app) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    if (!app.window(kSplashLabel)) return;
    wlog::info(kMainWindowLogTarget, "splash fallback: hide_loading not called after main window load, closing");
    hide_loading(app);
}

void hide_loading(const webview::AppHandle& app) {
    bool hide_window = false;
    if (auto state = app.try_state<AppState>()) {
        std::lock_guard lock(*state->config_mutex);
        hide_window = state->config->general.hide_window;
    }
    if (auto splash = app.window(kSplashLabel)) (void)splash->close();
    if (hide_window) return;
    if (auto main = app.window(kMainLabel)) {
        (void)main->show();
        (void)main->set_focus();
    }
}

void show_main_window(const webview::AppHandle& app, std::optional<std::string> route) {
    if (!app.window(kMainLabel)) {
        auto created = create_main_window(app);
        if (!created) {
            wlog::error(kMainWindowLogTarget, "create main window failed: {}", created.error().message());
            return;
        }
        restore_main_window(app);
    }
    if (auto main = app.window(kMainLabel)) {
        (void)main->unminimize();
        (void)main->show();
        (void)main->set_focus();
        if (route) emit_navigate(app, boost::json::object{{"path", *route}});
    }
}

void save_main_window_state(const webview::AppHandle& app) {
    auto main = app.window(kMainLabel);
    auto state = app.try_state<AppState>();
    if (!main || !state) return;
    std::lock_guard lock(state->main_window_mutex);
    record_main_window_state(*main, state->main_window);
    (void)write_window_restore(wallpaper_core::config_file_path(state->data_root, "window"),
                               {state->main_window.width, state->main_window.height, state->main_window.maximized});
}

}  // namespace tirvane_wallpaper_lib
