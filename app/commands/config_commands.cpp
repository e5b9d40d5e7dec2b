// get_config and set_config, and the one path every section change takes.
#include "app/commands/config_commands.hpp"

#include <cctype>
#include <mutex>

#include "app/commands/command_groups.hpp"
#include "app/skins/skin_manifest.hpp"
#include "app/startup/event_hub.hpp"
#include "app/windows/main_window.hpp"
#include "app/startup/state.hpp"
#include "app/windows/tray.hpp"
#include "core/config/autostart.hpp"
#include "base/log.hpp"

namespace tirvane_wallpaper_lib {

namespace wlog = base::log;
using base::Status;
using wallpaper_core::async::Task;

namespace {

constexpr std::string_view kLogTarget = "tirvane_wallpaper_lib::commands";

AppState& state_of(const webview::AppHandle& app) {
    auto s = app.try_state<AppState>();
    if (!s) throw std::runtime_error("app state is not registered");
    return *s;
}

// Through the event hub, or straight to the pages where the state has none.
void publish(const webview::AppHandle& app, AppState& state, std::string_view name, boost::json::value payload) {
    if (state.events)
        publish_event(*state.events, name, std::move(payload));
    else
        (void)app.emit(name, std::move(payload));
}

// The tray and the main window belong to the event loop; their work is posted there.
void on_main_thread(const webview::AppHandle& app, std::function<void()> work) {
    app.run_on_main_thread(std::move(work));
}

Task<void> apply_wallpaper(const webview::AppHandle& app, AppState& state) {
    wallpaper_core::library::CoveredBehavior covered;
    wallpaper_core::library::VideoPlayer player;
    {
        std::lock_guard lock(*state.config_mutex);
        covered = state.config->wallpaper.covered_behavior;
        player = state.config->wallpaper.default_video_player;
    }
    state.api->update_settings([&](wallpaper_core::manager::ApiSettings& s) {
        s.covered_behavior = covered;
        s.default_video_player = player;
    });
    co_await state.api->apply_settings();
    co_await state.api->save_snapshot();
    publish(app, state, "refresh-page", boost::json::object{{"reason", "wallpaper-config"}});
}

void apply_appearance(const webview::AppHandle& app, AppState& state, const PreviousAppearance& previous) {
    std::string skin;
    {
        std::lock_guard lock(*state.config_mutex);
        skin = state.config->appearance.skin;
    }
    publish(app, state, "appearance-changed", nullptr);
    if (skin == previous.skin) return;
    wlog::info(kLogTarget, "skin changed: {} -> {}", previous.skin, skin);
    on_main_thread(app, [app] { reload_main_window(app); });
}

void apply_general(const webview::AppHandle& app, AppState& state) {
    bool auto_start = false, headless = false;
    {
        std::lock_guard lock(*state.config_mutex);
        auto_start = state.config->general.auto_start;
        headless = state.config->general.auto_start_headless;
    }
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!auto_start)
        wallpaper_core::remove_autostart();
    else if (ec)
        wlog::warn(kLogTarget, "set autostart failed: {}", ec.message());
    else
        (void)wallpaper_core::apply_autostart(true, headless, exe);  // logs its own warning
    on_main_thread(app, [app] {
        if (auto s = build_tray(app); !s) wlog::warn(kLogTarget, "tray rebuild failed: {}", s.error().message());
    });
}

// A section that names another skin than the stored one: that skin must be one activation would
// take ("default", the built-in interface, always is), so the two ways never disagree. The stored
// skin itself is not checked again: a broken active skin must not lock the theme and mode.
Status check_new_skin(const AppState& state, const boost::json::value& value, const std::string& previous) {
    wallpaper_core::Config probe;
    if (auto read = wallpaper_core::replace_config_section(probe, "Appearance", value); !read) return read;
    const std::string& skin = probe.appearance.skin;
    if (skin == previous || skin == "default") return {};
    return check_usable_skin(state.data_root, skin);
}

// A language the interface has no texts for would be stored as English without a word.
Status check_language(const boost::json::value& value) {
    const auto* o = value.if_object();
    const auto* lan = o ? o->if_contains("currentLan") : nullptr;
    if (!lan || !lan->is_string()) return {};  // a missing key takes the default; a wrong type the reader refuses
    const std::string code(lan->as_string());
    std::string key;
    for (char c : code) key += c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key == "en" || key.starts_with("en-") || wallpaper_core::normalize_language(code) != "en") return {};
    return base::failf("unknown language code \"{}\": one of zh, en, ru, es, ja, de, fr, pt-BR, zh-Hant", code);
}

}  // namespace

Task<Status> set_config_value(webview::AppHandle app, std::string key, boost::json::value value) {
    auto& state = state_of(app);
    PreviousAppearance previous;
    if (key == "Appearance") {
        std::lock_guard lock(*state.config_mutex);
        const auto& a = state.config->appearance;
        previous = {a.theme, a.mode, a.skin};
    }
    if (key == "Appearance")
        if (auto usable = check_new_skin(state, value, previous.skin); !usable) co_return usable;
    if (key == "General")
        if (auto known = check_language(value); !known) co_return known;
    Status saved;
    {
        // Replace and save under one holding, so concurrent changes are stored one after the other.
        std::lock_guard lock(*state.config_mutex);
        if (auto s = wallpaper_core::replace_config_section(*state.config, key, std::move(value)); !s) co_return s;
        saved = wallpaper_core::save_config(*state.config);
    }
    if (!saved) wlog::warn(kLogTarget, "set config {} failed: {}", key, saved.error().message());
    co_await apply_config_change(app, key, std::move(previous));
    co_return saved;
}

Task<void> apply_config_change(webview::AppHandle app, std::string key, PreviousAppearance previous) {
    auto& state = state_of(app);
    if (key == "Wallpaper")
        co_await apply_wallpaper(app, state);
    else if (key == "Appearance")
        apply_appearance(app, state, previous);
    else if (key == "General")
        apply_general(app, state);
}

namespace commands {

std::vector<CommandRow> config_commands() {
    std::vector<CommandRow> rows;
    rows.push_back(async_command(
        "get_config", Callers::hub_detail,
        [](Call call, std::string key) -> Task<Answer> {
            auto& state = call.state();
            std::lock_guard lock(*state.config_mutex);
            co_return wallpaper_core::get_config_section(*state.config, key);
        },
        Arg<std::string>{"key"}));
    rows.push_back(async_command(
        "set_config", Callers::hub_detail,
        [](Call call, std::string key, Json value) -> Task<Answer> {
            auto s = co_await set_config_value(call.app, std::move(key), std::move(value));
            if (!s) co_return base::fail(std::move(s.error()));
            co_return Json(nullptr);
        },
        Arg<std::string>{"key"}, Arg<Json>{"value"}));
    return rows;
}

}  // namespace commands

}  // namespace tirvane_wallpaper_lib
