#pragma once
// The program's command table on the in-process engine, over the playback core's doubles: an
// application state with a WallpaperApi on fake engines and a two-screen desktop, windows
// "main" and others, and calls made as a page's bridge makes them.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "app/startup/app_main.hpp"
#include "app/commands/command_table.hpp"
#include "app/startup/state.hpp"
#include "platform/webview/test_engine.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/webview_harness.hpp"
#include "tests/unit/api_fakes.hpp"

namespace commands_test {

namespace tw = tirvane_wallpaper_lib;
using webview::Json;

struct CommandApp {
    tw_test::TempDir dir{"tw-commands"};
    api_test::Core core{dir.path() / "configs"};
    std::shared_ptr<tw::AppState> state = std::make_shared<tw::AppState>();
    std::atomic<int> notified{0};
    // Rows of the test's own, asked before the program's table (sorted by name).
    std::vector<tw::commands::CommandRow> extra;
    tw_test::WebviewHarness harness;
    webview::AppHandle app;
    webview::TestEngine* engine = nullptr;

    CommandApp() {
        std::filesystem::create_directories(dir.path() / "configs");
        state->data_root = dir.path();
        state->api = core.api;
        state->config = std::make_shared<wallpaper_core::Config>();
        state->config->data_dir = dir.path();
        state->config_mutex = std::make_shared<std::mutex>();
        core.api->set_listener([this](const auto&) { ++notified; });
    }
    ~CommandApp() { harness.stop(); }

    void start() {
        webview::Builder builder;
        builder.setup([st = state](const webview::AppHandle& a) {
            a.manage(st);
            return base::Status{};
        });
        // Routed as the program routes its table: async rows off the loop.
        builder.invoke_handler(
            [this](const webview::AppHandle& a, webview::Invoke& call) {
                if (!extra.empty() && tw::commands::dispatch_rows(extra, a, call)) return true;
                return tw::commands::command_dispatcher(a, call);
            },
            [this](std::string_view command) {
                return tw::commands::runs_off_loop(extra, command) || tw::commands::runs_off_loop(command);
            });
        app = harness.start(builder, tw::build_context(), webview::EngineKind::Test);
        engine = app.test_engine();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!app.try_state<tw::AppState>() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!app.try_state<tw::AppState>()) throw std::runtime_error("the set-up did not register the state");
        for (const char* label : {"main", "web-1", "hub-detail-1"}) {
            auto w = app.build_window(webview::WindowBuilder(label, "index.html"));
            if (!w) throw std::runtime_error(w.error().message());
        }
    }

    // A hub for the commands' events, and a reader of everything published from now on.
    std::unique_ptr<tw::HubReceiver> listen() {
        state->events = std::make_shared<tw::EventHub>();
        return state->events->subscribe();
    }
    // A calendar over the test's API that holds `doc`, its snapshot built.
    std::shared_ptr<wallpaper_core::calendar::CalendarState> calendar(wallpaper_core::calendar::CalendarDoc doc) {
        state->calendar = std::make_shared<wallpaper_core::calendar::CalendarState>(
            dir.path() / "configs" / "calendar-state.json", core.api, doc);
        wallpaper_core::calendar::rebuild_calendar_snapshot(*state->calendar, std::move(doc), {}, {});
        return state->calendar;
    }

    webview::TestEngine::BridgeAnswer call(const std::string& command, Json args = boost::json::object{},
                                           const std::string& label = "main",
                                           const std::string& origin = "http://skin.localhost") {
        return engine->invoke(label, origin, command, std::move(args)).get();
    }
};

}  // namespace commands_test
