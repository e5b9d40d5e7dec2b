/*
 * Builds the splash and main windows and carries the main one through its life: shown, hidden on
 * close, navigated or rebuilt for another skin, and brought back when its browser ends. A main
 * window is built hidden; restore_main_window then gives it the stored size and its event handler,
 * and only after that is it shown. Its live size is kept in AppState under main_window_mutex and
 * written to the "window" file on a save. Slow work such as rebuilds and splash waits is put on
 * detached threads that hold a copy of the app handle.
 */
#include "app/windows/main_window.hpp"

#include "app/hub/community_view.hpp"
#include "app/hub/new_window_policy.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <system_error>
#include <thread>

#include "app/skins/main_window_target.hpp"
#include "app/players/player_pages.hpp"
#include "core/config/data_dir.hpp"
#include "core/json/json.hpp"
#include "base/log.hpp"
#include "core/product.hpp"
#include "core/system/screens.hpp"

namespace wallpaper_core::json {
// Reading and writing both go through this one list of keys, so the two directions of the "window"
// file stay in step.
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

// Falls back to the default data folder while no application state is registered, so a window can
// be built without one.
fs::path state_data_root(const webview::AppHandle& app) {
    if (auto state = app.try_state<AppState>()) return state->data_root;
    return wallpaper_core::data_root();
}

// A file that gives no text fails with one fixed message, text that does not parse with the JSON
// layer's error. restore_main_window treats both as nothing stored.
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

// The finite check matters for infinity, which would pass the minimum. The default size of 0 x 0
// is refused by the minimum.
bool restorable(const WindowRestore& r) {
    return std::isfinite(r.width) && std::isfinite(r.height) && r.width >= kMinWidth && r.height >= kMinHeight;
}

std::optional<webview::Size> fitted_window_size(const WindowRestore& r, std::optional<webview::Size> layout) {
    if (!restorable(r)) return std::nullopt;
    webview::Size size{r.width, r.height};
    if (layout) {
        // The minimum wins over the fit. A stored 2560 x 1440 on a 1920 x 1040 work area becomes
        // 1920 x 1040, but a width of 1024 on a 700 wide area is cut to 700 and lifted back to
        // 800.
        size.width = std::max(kMinWidth, std::min(size.width, layout->width));
        size.height = std::max(kMinHeight, std::min(size.height, layout->height));
    }
    return size;
}

std::optional<webview::Size> primary_work_area_size() {
    const auto screens = wallpaper_core::system::list_screens();
    if (screens.empty()) return std::nullopt;
    // The first monitor stands in unless one is flagged as primary.
    const auto* primary = &screens.front();
    for (const auto& screen : screens)
        if (screen.primary) primary = &screen;
    const auto r = wallpaper_core::system::parse_bounds(primary->working_area);
    // Bounds that do not parse or have no area count as unknown. fitted_window_size then leaves
    // the stored size uncut instead of squeezing it to the minimum.
    if (!r || r->w <= 0 || r->h <= 0) return std::nullopt;
    return webview::Size{static_cast<double>(r->w), static_cast<double>(r->h)};
}

namespace {

// The splash shows once its page has painted, or after this long when it does not.
constexpr auto kSplashPaintWait = std::chrono::seconds(5);

// Resolves once the logo has loaded (or failed to) and the page has drawn a frame after that.
constexpr std::string_view kSplashPaintedScript = R"(new Promise((done) => {
  const painted = () => requestAnimationFrame(() => requestAnimationFrame(() => done(true)));
  const img = document.querySelector('img');
  if (!img || img.complete) painted();
  else { img.addEventListener('load', painted); img.addEventListener('error', painted); }
}))";

// The splash's page has loaded: it shows once it has painted, or when the wait for that is over.
void show_splash_when_painted(const webview::Window& splash) {
    // Blocks for up to kSplashPaintWait, so it must not run on the thread that delivers page
    // events. Only the future's readiness is looked at, not the value it holds.
    auto painted = splash.evaluate(std::string(kSplashPaintedScript));
    if (painted.wait_for(kSplashPaintWait) != std::future_status::ready)
        wlog::warn(kMainWindowLogTarget, "splash: no paint within {} ms, showing it anyway",
                   std::chrono::duration_cast<std::chrono::milliseconds>(kSplashPaintWait).count());
    // A splash closed meanwhile is gone: nothing shows. The main window may show before it (the
    // set-up's end): the splash goes above it, where a covered page would not be drawn.
    (void)splash.show();
    (void)splash.set_focus();
}

}  // namespace

base::Result<webview::Window> create_splash_window(const webview::AppHandle& app) {
    webview::WindowBuilder b(std::string(kSplashLabel), "http://appres.localhost/splash.html");
    b.title = std::string(wallpaper_core::kProductName);
    b.size = {360, 240};
    b.center = true;
    b.decorations = false;
    b.resizable = false;
    b.skip_taskbar = true;
    b.always_on_top = true;
    b.background = webview::Rgba{9, 9, 11, 255};
    // Shown once its page has painted: never an empty frame.
    b.visible = false;
    // Its page waits for the main window's first paint (a second at most): on a start quick
    // enough that no one needs a splash, it never takes the browser's time from the page people
    // wait for. Opening a window holds the browser's main thread for tens of milliseconds, and
    // with it every request of the main page.
    b.yields_to = std::string(kMainLabel);
    b.yield_limit = std::chrono::seconds(1);
    // The wait for the paint gets its own thread, which keeps this callback short; the thread
    // works on its own copy of the window handle.
    b.on_page_load = [](const webview::Window& splash, webview::PageLoad load, const std::string&) {
        if (load == webview::PageLoad::Finished) std::thread([splash] { show_splash_when_painted(splash); }).detach();
    };
    return app.build_window(std::move(b));
}

namespace {

// Whether the live main window was built with the target's own init scripts (a style skin):
// those cannot be taken away by a navigation, so such a window is rebuilt for any new address.
std::atomic<bool> main_has_target_scripts{false};
// A count and not a flag, because rebuilds can overlap: reload_main_window and a Destroyed event
// each start one. With a flag, the first to finish would hide that the other still runs.
std::atomic<int> rebuilds_running{0};

// Runs for every finished load, reloads included. Once the splash is gone, the extra thread just
// sleeps and returns.
void on_main_page_load(const webview::AppHandle& app, webview::PageLoad load) {
    if (load != webview::PageLoad::Finished) return;
    std::thread([app] { splash_fallback(app); }).detach();
}

}  // namespace

// Builds the window hidden at the default size. The caller must follow with restore_main_window,
// which attaches the event handler, and then show the window.
base::Result<webview::Window> create_main_window(const webview::AppHandle& app) {
    const auto data = state_data_root(app);
    const auto skin = read_active_skin(data);
    const auto target = resolve_main_window_url(data, skin);
    wlog::info(kMainWindowLogTarget, "main window target: skin={}", skin);
    webview::WindowBuilder b(std::string(kMainLabel), target.url);
    b.title = "Tirvane壁纸";
    b.size = {1024, 680};
    b.min_size = webview::Size{kMinWidth, kMinHeight};
    b.center = true;
    b.visible = false;
    b.decorations = false;
    b.background = webview::Rgba{24, 24, 27, 255};
    hub::add_hub_compat_script(b);
    for (const auto& script : target.init_scripts) b.init_scripts.push_back({script, true});
    b.on_page_load = [app](const webview::Window&, webview::PageLoad load, const std::string&) {
        on_main_page_load(app, load);
    };
    b.on_new_window = hub::new_window_handler(app);
    auto built = app.build_window(std::move(b));
    // Set only after a successful build, so after a failed one the flag still describes the last
    // window that was built.
    if (built) main_has_target_scripts = !target.init_scripts.empty();
    return built;
}

void reload_main_window(const webview::AppHandle& app) {
    const auto data = state_data_root(app);
    const auto skin = read_active_skin(data);
    const auto target = resolve_main_window_url(data, skin);
    auto main = app.webview(kMainLabel);
    // Navigation needs both sides free of init scripts. The new target's scripts are handed over
    // only when a window is built, so a navigated window would lack them.
    if (main && target.init_scripts.empty() && !main_has_target_scripts) {
        // An address without "://" is a path inside the app and is made absolute first. When that
        // yields nothing, the code falls through to the rebuild.
        const std::string url = target.url.find("://") == std::string::npos ? app.app_url(target.url) : target.url;
        if (!url.empty()) {
            if (auto nav = main->navigate(url)) {
                wlog::info(kMainWindowLogTarget, "main window navigated: skin={}", skin);
                return;
            } else {
                wlog::warn(kMainWindowLogTarget, "navigate main window failed, fallback to rebuild: {}", nav.error().message());
            }
        }
    }
    // recreate_main_window sleeps and retries for seconds, so the caller does not wait for it.
    std::thread([app] { recreate_main_window(app); }).detach();
}

bool main_window_rebuilding() { return rebuilds_running.load() > 0; }

// A request that carries a code, 0 included, is never held back; only a missing code can mean that
// the last window went during a rebuild.
bool main_window_coming_back(const webview::AppHandle& app, std::optional<int> code) {
    return !code && (main_window_rebuilding() || app.window(kMainLabel).has_value());
}

void recreate_main_window(const webview::AppHandle& app) {
    using namespace std::chrono_literals;
    ++rebuilds_running;
    // Lowers the count on every way out. A count left above zero would make main_window_rebuilding
    // stay true, and a window lost later would no longer be brought back.
    struct Done {
        ~Done() { --rebuilds_running; }
    } done;
    std::this_thread::sleep_for(500ms);
    // Saved while the window still exists, since the new one takes its size from that file. When
    // the window is already gone this does nothing, and the last saved size is used.
    save_main_window_state(app);
    if (auto main = app.window(kMainLabel)) (void)main->destroy();
    // The label may stay taken for a while after the destroy. This waits at most 30 x 100 ms,
    // about 3 s, then goes on regardless; a build that fails is tried again below.
    for (int i = 0; i < 30 && app.webview(kMainLabel); ++i) std::this_thread::sleep_for(100ms);
    for (int attempt = 1; attempt <= 5; ++attempt) {
        auto created = create_main_window(app);
        if (created) {
            // Before the show, so the window appears at its final size and already has its event
            // handler.
            restore_main_window(app);
            (void)created->show();
            (void)created->set_focus();
            return;
        }
        wlog::warn(kMainWindowLogTarget, "recreate main window (attempt {}) failed: {}", attempt, created.error().message());
        std::this_thread::sleep_for(200ms);
    }
    wlog::error(kMainWindowLogTarget, "recreate main window failed after retries");
}

// Keeps the window, its address and its init scripts, unlike reload_main_window, which resolves
// the target again. Without a main window it does nothing.
void hot_reload_main_window(const webview::AppHandle& app) {
    if (auto main = app.webview(kMainLabel))
        if (auto r = main->eval("location.reload();"); !r)
            wlog::warn(kMainWindowLogTarget, "skin hot reload: eval failed: {}", r.error().message());
}

// While the window is maximized, width and height keep their earlier values, so the normal size
// survives to be restored. A failed query counts as not maximized at first.
void record_main_window_state(const webview::Window& window, MainWindowState& state) {
    auto maximized = window.is_maximized();
    if (!maximized || !*maximized) {
        double w = 0, h = 0;
        if (auto size = window.inner_size()) {
            // The size is divided by the scale factor to match the units of the builder and the
            // stored file: 1536 x 1020 at 1.5 is 1024 x 680. The negated test also catches NaN.
            double scale = window.scale_factor();
            if (!(scale > 0)) scale = 1.0;
            w = size->width / scale;
            h = size->height / scale;
        }
        // A failed size query leaves 0 here, and the earlier record stays untouched.
        if (w > 0) {
            state.width = w;
            state.height = h;
            state.maximized = false;
        }
    }
    // Asked again after the size was read, so a window maximized in between is flagged too. This
    // is the only place that sets the flag to true.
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
        // Closing only hides the window; its page stays loaded, and show_main_window can bring it
        // back without a build.
        e.prevent_close();
        (void)window.hide();
    } else if (e.kind == K::Destroyed) {
        // Gone without a rebuild or a quit: its browser ended. The window comes back.
        if (main_window_rebuilding()) return;
        if (auto host = stored_app_host(); host && host->quitting()) return;
        wlog::warn(kMainWindowLogTarget, "the main window is gone (its browser ended): bringing it back");
        try {
            // The std::thread constructor throws when the system cannot start a thread. That is
            // caught and logged, so it does not leave the event handler.
            std::thread([app] { recreate_main_window(app); }).detach();
        } catch (const std::system_error& err) {
            wlog::error(kMainWindowLogTarget, "the main window cannot come back: {}", err.what());
        }
    }
}

// Needed after each build, even with nothing stored: the handler attached at the end gives the
// window its close-to-hide, size recording and return after a browser end.
void restore_main_window(const webview::AppHandle& app) {
    auto main = app.window(kMainLabel);
    if (!main) return;
    auto restore = read_window_restore(wallpaper_core::config_file_path(state_data_root(app), "window"));
    if (auto size = restore ? fitted_window_size(*restore, primary_work_area_size()) : std::nullopt) {
        (void)main->set_size(*size);
        // Centred again at its new size: it opens wholly on the primary monitor.
        (void)main->center();
        // Maximized after sizing, so the window has its normal size to go back to. A stored size
        // that was refused drops this flag with it.
        if (restore->maximized) (void)main->maximize();
    }
    main->on_window_event([app](const webview::Window& w, const webview::WindowEvent& e) { on_main_window_event(app, w, e); });
}

// Sleeps first, so it belongs on a thread of its own. If the splash is still there afterwards, the
// hand-over is done in the page's place.
void splash_fallback(const webview::AppHandle& app) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    if (!app.window(kSplashLabel)) return;
    wlog::info(kMainWindowLogTarget, "splash fallback: hide_loading not called after main window load, closing");
    hide_loading(app);
}

void hide_loading(const webview::AppHandle& app) {
    bool hide_window = false;
    if (auto state = app.try_state<AppState>()) {
        // The setting is copied under the lock, which is released before any window call. Without
        // application state the main window is shown.
        std::lock_guard lock(*state->config_mutex);
        hide_window = state->config->general.hide_window;
    }
    if (auto splash = app.window(kSplashLabel)) (void)splash->close();
    // The splash is closed in either case; with this setting the main window stays hidden until
    // show_main_window is called.
    if (hide_window) return;
    if (auto main = app.window(kMainLabel)) {
        (void)main->show();
        (void)main->set_focus();
    }
}

// Also builds the window when it is gone. If that build fails, the route is dropped with it.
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
        // The route travels as "path", whereas a deep link travels as "target" in the same kind of
        // event.
        if (route) emit_navigate(app, boost::json::object{{"path", *route}});
    }
}

void save_main_window_state(const webview::AppHandle& app) {
    auto main = app.window(kMainLabel);
    auto state = app.try_state<AppState>();
    if (!main || !state) return;
    // Held over the write as well, so two saves cannot reach the file in the opposite order to
    // their records.
    std::lock_guard lock(state->main_window_mutex);
    record_main_window_state(*main, state->main_window);
    (void)write_window_restore(wallpaper_core::config_file_path(state->data_root, "window"),
                               {state->main_window.width, state->main_window.height, state->main_window.maximized});
}

}  // namespace tirvane_wallpaper_lib
