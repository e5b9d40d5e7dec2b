#include "app/startup/app_main.hpp"

#include "app/hub/hub_origins.hpp"

#include "app/commands/command_table.hpp"
#include "app/commands/listing.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "app/schemes/builtin_assets.hpp"
#include "app/control/control_client.hpp"
#include "app/windows/deep_link.hpp"
#include "app/startup/logger.hpp"
#include "app/players/internal_player.hpp"
#include "app/windows/main_window.hpp"
#include "app/schemes/media_scheme.hpp"
#include "app/schemes/schemes.hpp"
#include "app/startup/setup.hpp"
#include "core/config/data_dir.hpp"
#include "core/library/cover.hpp"
#include "core/product.hpp"
#include "platform/win/window.hpp"
#include "platform/win/window_x11.hpp"

namespace tirvane_wallpaper_lib {

namespace fs = std::filesystem;

bool is_headless(const std::vector<std::string>& args) {
    for (const auto& a : args)
        if (a == "--headless") return true;
    return false;
}

bool refuse_exit_request(bool headless, std::optional<int> code) { return headless && !code; }

void register_program(webview::Builder& builder, const fs::path& data_root, bool headless) {
    register_skin_protocol(builder);
    register_appres_protocol(builder);
    register_ui_protocol(builder);
    register_setup(builder, data_root, headless);
    commands::install_invoke_handler(builder);
}

webview::Context build_context() {
    webview::Context c;
    c.product_name = std::string(wallpaper_core::kProductName);
    c.version = std::string(wallpaper_core::kProductVersion);
    c.identifier = std::string(wallpaper_core::kAppIdentifier);
    c.icon_png = std::string(builtin_file("/icons/128x128.png"));
    auto local = page_permissions();
    // Local means the program's own origins only: wallpapers on the media scheme or remote
    // pages get nothing from this rule; the player windows get only their page events.
    c.capabilities.push_back(webview::Capability{
        "local", {"main", "splashscreen", "hub-detail-*"}, {"app", "skin", "ui", "appres"}, {}, {}, local});
    for (auto& cap : player_capabilities()) c.capabilities.push_back(std::move(cap));
    // The hub's pages (one list with the web views and the compatibility script) may only use
    // events; their calls reach the commands through the main page's receiver.
    c.capabilities.push_back(
        webview::Capability{"community", {"main", "hub-detail-*"}, {}, hub::hub_origins(), {}, webview::event_permissions()});
    c.assets = builtin_pages();
    return c;
}

namespace {

struct ContextJob {
    webview::Context context;
    bool done = false;
};

void* build_context_thread(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    job->context = build_context();
    job->done = true;
    return nullptr;
}

// The context is built on a thread with an 8 MiB stack while this thread waits.
webview::Context build_context_on_big_stack() {
    ContextJob job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u << 20);
    pthread_t t;
    if (pthread_create(&t, &attr, build_context_thread, &job) != 0) panic("unable to create thread with 8MiB stack");
    pthread_attr_destroy(&attr);
    pthread_join(t, nullptr);
    if (!job.done) {
        std::fputs("the generated application context failed during creation\n", stderr);
        std::exit(kPanicExitStatus);
    }
    return std::move(job.context);
}

}  // namespace

int app_main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // Command words make this process a client of the running instance, before anything
    // (data folder, log, framework) exists; "ui" without an instance goes on to start it.
    if (auto code = control::run_command_word(args)) return *code;

    // Interface start.
    bound_listing_memory();
    const bool headless = is_headless(args);
    const fs::path data_root = wallpaper_core::data_root();
    if (auto s = wallpaper_core::create_data_dirs(data_root); !s)
        std::fprintf(stderr, "init data dir failed: %s\n", s.error().message().c_str());
    install_file_logger(data_root / "logs");
    install_panic_hook();

    webview::Builder builder;
    builder.args(args);
    builder.single_instance([](const webview::AppHandle& app, std::vector<std::string> a, std::string cwd) {
        on_second_instance(app, a, cwd);
    });
    builder.register_uri_scheme(
        "media", media_scheme_handler({[data_root] { return data_root; },
                                       [](const fs::path& cover) { wallpaper_core::library::queue_thumbnail(cover); }}));
    register_program(builder, data_root, headless);
    webview::ChromiumOptions chromium;
    chromium.profile_root = data_root / "webview";
    if (const char* chrome = std::getenv("TW_CHROMIUM"); chrome && *chrome) chromium.executable = chrome;
    // Every start with windows opens the main one: the browser starts before the set-up's work.
    chromium.start_early = !headless;
    builder.chromium(chromium);

    auto context = build_context_on_big_stack();
    auto app = builder.build(std::move(context));
    if (!app) {
        // The log may be the one place nobody looks at a start that failed: say it here too.
        std::fprintf(stderr, "error while building the application: %s\n", app.error().message().c_str());
        panic("error while building the application: " + app.error().message());
    }
    // The core's window layer: the same X display the web views use. Opened once the browser
    // has started: nothing before needs it.
    if (const char* display = std::getenv("DISPLAY"); display && *display) {
        std::string error;
        if (auto ws = win::open_x11_window_system(display, &error)) win::set_window_system(ws);
    }
    return app->run([headless](const webview::AppHandle& handle, const webview::RunEvent& e) {
        if (e.kind == webview::RunEvent::Kind::ExitRequested &&
            (refuse_exit_request(headless, e.code) || main_window_coming_back(handle, e.code)))
            e.prevent_exit();
    });
}

}  // namespace tirvane_wallpaper_lib
