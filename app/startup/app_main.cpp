#include "app/startup/app_main.hpp"

#include "app/hub/hub_origins.hpp"

#include "app/commands/command_table.hpp"
#include "app/commands/listing.hpp"

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "app/schemes/builtin_assets.hpp"
#include "app/control/cli_texts.hpp"
#include "app/control/control_client.hpp"
#include "app/windows/deep_link.hpp"
#include "app/startup/logger.hpp"
#include "app/players/internal_player.hpp"
#include "app/windows/main_window.hpp"
#include "app/schemes/media_scheme.hpp"
#include "app/schemes/schemes.hpp"
#include "app/startup/setup.hpp"
#include "app/startup/desktop_layer.hpp"
#include "core/config/data_dir.hpp"
#include "core/library/cover.hpp"
#include "core/product.hpp"
#include "platform/win/window.hpp"
#include "platform/win/window_x11.hpp"
#include "base/log.hpp"

namespace tirvane_wallpaper_lib {

namespace fs = std::filesystem;
namespace wlog = base::log;

bool is_headless(const std::vector<std::string>& args) {
    for (const auto& a : args)
        if (a == "--headless") return true;
    return false;
}

bool refuse_exit_request(std::optional<int> code) { return !code; }

void on_run_event(const webview::AppHandle& app, const webview::RunEvent& e) {
    constexpr std::string_view target = "tirvane_wallpaper_lib::startup";
    if (e.kind == webview::RunEvent::Kind::ExitRequested) {
        if (e.code) {
            wlog::info(target, "exit requested with code {}", *e.code);
            return;
        }
        if (main_window_coming_back(app, e.code))
            wlog::info(target, "the last window closed while the main window comes back: the program goes on");
        else
            wlog::warn(target, "the last window closed: the program goes on with its tray and control pipe");
        if (refuse_exit_request(e.code)) e.prevent_exit();
    } else if (e.kind == webview::RunEvent::Kind::Exit) {
        wlog::info(target, "the program ends with exit code {}", e.code.value_or(0));
    }
}

// A skin's author has no other window on the skin's console than the log.
std::vector<std::string> page_console_origins() { return {"http://skin.localhost"}; }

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
    // Writes to a peer that went away (a browser's pipe, a player's socket) are errors to handle,
    // never a reason for the process to end.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    // Command words make this process a client of the running instance, before anything
    // (data folder, log, framework) exists; "ui" without an instance goes on to start it.
    // Its texts are in the configured interface language (a read of the data folder, no more).
    control::PipeClientOptions client;
    if (!args.empty()) client.language = control::configured_language(wallpaper_core::data_root());
    if (auto code = control::run_command_word(args, client)) return *code;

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
    chromium.console_log_origins = page_console_origins();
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
    std::unique_ptr<DesktopLayer> desktop;
    if (const char* display = std::getenv("DISPLAY"); display && *display) {
        std::string error;
        if (auto ws = win::open_x11_window_system(display, &error)) {
            win::set_window_system(ws);
            // The wallpapers' desktop is the program's own: nothing else has to start it.
            desktop = DesktopLayer::start(display, data_root / "logs" / "desktop-host.log");
        }
    }
    return app->run(&on_run_event);
}

}  // namespace tirvane_wallpaper_lib
