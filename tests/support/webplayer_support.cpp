/*
 * Assembles a player application in dependency order: the harness starts the webview app, the host
 * is built from its handle and the runtime, and the host is then stored globally before the page
 * listeners start. Teardown begins with the global host, then ends the event loop.
 */
#include "tests/support/webplayer_support.hpp"

#include "app/players/internal_player.hpp"

namespace tw_test {

PlayerApp::PlayerApp(PlayerAppOptions options) {
    webview::Builder builder;
    for (auto& [name, handler] : options.schemes) builder.register_uri_scheme(name, handler);
    webview::Context context;
    context.product_name = "TirvaneWallpaper";
    context.identifier = "cn.tirvane.murawell4";
    context.capabilities = tirvane_wallpaper_lib::player_capabilities();
    context.assets = tirvane_wallpaper_lib::embedded_ui_assets();
    auto app = harness_.start(builder, std::move(context), options.engine);
    tirvane_wallpaper_lib::AppHost::Options host_options;
    if (options.real_desktop) {
        // left empty: the window layer's embedding
    } else if (options.attach) {
        host_options.attach_to_desktop = options.attach;
    } else {
        // The recorder holds `this` and may run on another thread, hence the lock around the list
        // and the atomic answer. A test can change `attach_result` between calls to make an
        // embedding fail.
        host_options.attach_to_desktop = [this](std::uint64_t native, std::uint32_t screen) {
            std::lock_guard lock(mutex_);
            attaches_.emplace_back(native, screen);
            return attach_result.load();
        };
    }
    if (options.data_folder) host_options.data_folder = [dir = *options.data_folder] { return std::optional(dir); };
    host_ = std::make_shared<tirvane_wallpaper_lib::AppHost>(app, rt_.runtime(), std::move(host_options));
    // Clears a host left by an earlier PlayerApp in this process before storing the new one.
    tirvane_wallpaper_lib::reset_app_host_for_tests();
    tirvane_wallpaper_lib::store_app_host(host_);
    tirvane_wallpaper_lib::start_page_event_listeners(app, rt_.runtime().io);
}

PlayerApp::~PlayerApp() {
    tirvane_wallpaper_lib::reset_app_host_for_tests();
    harness_.stop();
}

std::vector<std::pair<std::uint64_t, std::uint32_t>> PlayerApp::attaches() const {
    std::lock_guard lock(mutex_);
    return attaches_;
}

}  // namespace tw_test
