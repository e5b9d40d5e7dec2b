// Settings → Update of the real program, driven with the pointer against a loopback update
// source: the interface update applied from the page loads the new interface into the window;
// the program update is checked, downloaded with its progress shown and installed, which quits
// the program and hands over to the real install script. The install ends the program, so that
// test drives a program in a child process (this binary, running the disabled child test), whose
// data folder the parent owns: the script runs the installer after the child has gone and then
// starts this binary again, which only leaves a mark.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>

#include <unistd.h>

#include <boost/json.hpp>

#include "app/schemes/media_scheme.hpp"
#include "app/startup/app_main.hpp"
#include "app/startup/setup.hpp"
#include "core/config/data_dir.hpp"
#include "tests/support/app_process.hpp"
#include "tests/support/desktop_fixture.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/update_fixture.hpp"
#include "tests/support/webview_harness.hpp"
#include "tests/support/xvfb.hpp"

namespace {

namespace fs = std::filesystem;
namespace tw = tirvane_wallpaper_lib;
using namespace std::chrono_literals;
using tw_test::HttpTestServer;
using webview::Json;

constexpr const char* kRestartMark = "TW_SETTINGS_RESTART_MARK";  // set for the restarted program only
constexpr const char* kChildOut = "TW_SETTINGS_CHILD_OUT";        // the parent's folder for the child
constexpr std::uint32_t kNewInterfaceGreen = 0x0CC85A;
// The main window opens centred on the first monitor, in what its taskbar leaves (1920x1040).
constexpr int kWindowMiddleX = 960, kWindowMiddleY = 520;

// The program the install script starts again is this binary: it notes that it ran and ends
// before any test could.
[[maybe_unused]] const bool restarted_by_the_install = [] {
    const char* mark = std::getenv(kRestartMark);
    if (!mark) return false;
    std::ofstream(mark) << "restarted " << ::getpid() << "\n";
    std::_Exit(0);
}();

std::string js_text(std::string_view text) { return boost::json::serialize(boost::json::value(text)); }

// The real program on its own desktop with the official skin in English, its page errors
// collected, and the pointer, keyboard and page helpers of a person at it.
class SettingsProgram {
public:
    explicit SettingsProgram(const std::string& update_json) {
        data = wallpaper_core::data_root();
        EXPECT_TRUE(wallpaper_core::create_data_dirs(data));
        tw_test::write_text(data / "configs/general.json", R"({"currentLan": "en"})");
        tw_test::write_text(data / "configs/appearance.json", R"({"skin": "fluent", "mode": "light", "theme": "zinc"})");
        tw_test::write_text(data / "configs/update.json", update_json);
        harness.on_page_error = [this](const std::string& label, const std::string& text) {
            std::lock_guard lock(errors_mutex);
            errors.push_back(label + ": " + text);
        };
        webview::Builder builder;
        builder.register_uri_scheme("media", tw::media_scheme_handler({[d = data] { return d; }, {}}));
        tw::register_program(builder, data, /*headless=*/false);
        app = harness.start(builder, tw::build_context());
        EXPECT_TRUE(tw_test::eventually([&] { return (main = app.window("main")).has_value(); }));
    }
    ~SettingsProgram() {
        harness.stop();
        std::lock_guard lock(errors_mutex);
        for (auto& e : errors) ADD_FAILURE() << "page error: " << e;
    }

    std::vector<std::string> take_errors() {
        std::lock_guard lock(errors_mutex);
        return std::exchange(errors, {});
    }
    // The window the program has now: a reload may give it a new page target.
    Json js(const std::string& script) {
        if (auto m = app.window("main")) main = m;
        return main ? tw_test::evaluate(*main, script, 20s) : Json(nullptr);
    }
    bool until(const std::string& expr, std::chrono::milliseconds timeout = 60s) {
        return tw_test::eventually([&] { return js("!!(" + expr + ")") == Json(true); }, timeout);
    }
    std::string text_of(const std::string& selector) {
        auto v = js("(() => { const e = document.querySelector(" + js_text(selector) + "); return e ? e.textContent : ''; })()");
        return v.is_string() ? std::string(v.as_string()) : std::string();
    }
    // A real click of the X server's pointer on the middle of `selector`, once it is there and enabled.
    void pointer_click(const std::string& selector) {
        const std::string at = tw_test::element_middle_at_rest_js("document.querySelector(" + js_text(selector) + ")");
        Json box;
        if (!tw_test::eventually([&] { return (box = js(at)).is_array(); }, 30s)) {
            shot("no-clickable");
            FAIL() << "no clickable " << selector << " (screenshot update-settings-no-clickable.png)";
        }
        auto pos = main->outer_position();
        ASSERT_TRUE(pos);
        const double scale = main->scale_factor();
        const auto coord = [&](double window, const Json& in_page) {
            return static_cast<int>(window * scale + in_page.to_number<double>() * scale);
        };
        const int x = coord(pos->x, box.as_array()[0]), y = coord(pos->y, box.as_array()[1]);
        // Until the page has painted, the window's curtain takes the pointer.
        auto frame = main->native_handle();
        ASSERT_TRUE(frame);
        ASSERT_TRUE(tw_test::eventually([&] { return tw_test::browser_takes_pointer_at(desk.display(), *frame, x, y); }, 30s))
            << "the page never took the pointer at " << x << "," << y;
        tw_test::ChildProcess click({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"});
        ASSERT_EQ(click.wait(60000), 0) << "xdotool";
    }
    // Clicks the field, types `text` over what it held and leaves it with Tab.
    void type_into(const std::string& selector, const std::string& text) {
        ASSERT_NO_FATAL_FAILURE(pointer_click(selector));
        ASSERT_TRUE(until("document.activeElement === document.querySelector(" + js_text(selector) + ")"));
        for (const std::vector<std::string>& keys : {std::vector<std::string>{"xdotool", "key", "ctrl+a"},
                                                     {"xdotool", "type", "--delay", "5", text},
                                                     {"xdotool", "key", "Tab"}}) {
            tw_test::ChildProcess run(keys);
            ASSERT_EQ(run.wait(30000), 0) << keys[1];
        }
    }
    void open_update_settings() {
        ASSERT_TRUE(until("document.body && document.body.dataset.ready === 'true'", 90s)) << js("location.href");
        ASSERT_NO_FATAL_FAILURE(pointer_click("[data-nav=settings]"));
        ASSERT_NO_FATAL_FAILURE(pointer_click("[data-tab=update]"));
        ASSERT_TRUE(until("!!document.querySelector('#app-update #app-check')"));
    }
    tw_test::Screenshot shot(const std::string& name) {
        auto s = desk.capture(shots / (name + ".png"));
        tw_test::keep_screenshot(shots / (name + ".png"), "update-settings-" + name + ".png");
        return s;
    }

    tw_test::DesktopFixture desk;
    tw_test::TempDir shots{"tw-update-settings"};
    fs::path data;
    tw_test::WebviewHarness harness;
    webview::AppHandle app;
    std::optional<webview::Window> main;
    std::mutex errors_mutex;
    std::vector<std::string> errors;
};

TEST(UpdateSettings, ApplyLoadsTheNewInterfaceIntoTheWindow) {
    tw_test::TempHome home;
    tw_test::TempDir scratch{"tw-update-apply"};
    HttpTestServer server;
    tw_test::ClientRoute route{{server.connect_to("updates.test")}};
    server.serve("/ui/manifest.json", HttpTestServer::text(R"({"version":"5.0.0","url":"pkg.zip","notes":"green"})"));
    tw_test::write_archive(scratch / "pkg.zip", tw_test::ArchiveKind::zip,
                           {{tw_test::ArchiveEntry::Type::file, "index.html",
                             "<!doctype html><html><head><title>new interface</title><link rel=icon href=\"data:,\">"
                             "<link rel=stylesheet href=\"css/app.css\"></head><body></body></html>"},
                            {tw_test::ArchiveEntry::Type::file, "css/app.css",
                             "html,body{margin:0;height:100%;background:rgb(12,200,90)}"}});
    HttpTestServer::Response package = HttpTestServer::text(tw_test::slurp(scratch / "pkg.zip"));
    package.piece_size = 40;  // slow enough to see the download go
    package.piece_delay = 250ms;
    server.serve("/ui/pkg.zip", package);

    // A source that does not answer first: its failure is shown in the page's words.
    SettingsProgram p(R"({"uiUrl": "http://updates.test/ui/missing.json", "uiAuto": false, "appChannel": "off"})");
    ASSERT_NO_FATAL_FAILURE(p.open_update_settings());
    // The buttons keep their place while the program's update state comes in, so a click aimed
    // at one as the page opens lands on it.
    EXPECT_EQ(p.js("(async () => { const top = () => document.querySelector('#ui-apply').getBoundingClientRect().top;"
                   " TwCore.set({appUpdate: null}); const before = top(); await TwCore.loadAppUpdate();"
                   " return top() - before; })()"),
              Json(0));
    ASSERT_NO_FATAL_FAILURE(p.pointer_click("#ui-apply"));
    ASSERT_TRUE(p.until("document.querySelector('#toasts').textContent.includes('could not be fetched')"))
        << p.text_of("#toasts");
    EXPECT_NE(p.text_of("#ui-update-error").find("The update information could not be fetched"), std::string::npos)
        << p.text_of("#ui-update-error");
    p.shot("apply-error");
    for (auto& e : p.take_errors())  // the refused call, as the page logs it
        EXPECT_NE(e.find("更新清单请求失败: HTTP status 404"), std::string::npos) << "page error: " << e;

    ASSERT_NO_FATAL_FAILURE(p.type_into("#set-ui-url", "http://updates.test/ui/manifest.json"));
    ASSERT_TRUE(p.until("TwCore.state.config.Update.uiUrl === 'http://updates.test/ui/manifest.json'"));
    ASSERT_NO_FATAL_FAILURE(p.pointer_click("#ui-apply"));
    ASSERT_TRUE(p.until("/^Downloading… \\d+%/.test(document.querySelector('#ui-progress .progress-text').textContent)"))
        << p.text_of("#ui-update");
    EXPECT_EQ(p.text_of("#ui-update-error"), "") << "the earlier failure is gone";
    EXPECT_EQ(p.js("document.querySelector('#ui-apply').disabled"), Json(true)) << "one apply at a time";
    p.shot("applying");
    ASSERT_TRUE(tw_test::eventually([&] {
        auto m = p.app.window("main");
        return m && tw_test::evaluate(*m, "location.href + '|' + document.title") ==
                        Json("http://ui.localhost/index.html|new interface");
    })) << "the main window shows the applied interface";
    EXPECT_TRUE(fs::is_regular_file(p.data / "ui-versions/5.0.0/index.html"));
    const auto png = p.shots / "applied.png";
    auto shot = p.desk.capture_until(png, [](const tw_test::Screenshot& s) {
        return s && s.at(kWindowMiddleX, kWindowMiddleY) == kNewInterfaceGreen;
    }, 30000);
    tw_test::keep_screenshot(png, "update-settings-applied.png");
    EXPECT_EQ(shot.at(kWindowMiddleX, kWindowMiddleY), kNewInterfaceGreen) << "the window shows the new page";
}

// Run by the parent test only (in its own process): check, download and install from the page.
TEST(UpdateSettingsChild, DISABLED_CheckDownloadAndInstall) {
    const char* out_env = std::getenv(kChildOut);
    ASSERT_NE(out_env, nullptr);
    const fs::path out = out_env;
    tw_test::TempHome home;
    ::setenv("XDG_DATA_HOME", (out / "share").c_str(), 1);  // outlives this process for the installer
    HttpTestServer server;
    tw_test::ClientRoute route{{server.connect_to("updates.test")}};
    // The stand-in installer records its arguments and whether the program still runs; it
    // comes in slow pieces so the page shows the download going.
    const std::string setup = "#!/bin/sh\n"
                              "printf '%s\\n' \"$@\" > '" + (out / "installer-args").string() + "'\n"
                              "if kill -0 " + std::to_string(::getpid()) + " 2>/dev/null; then echo alive; else echo gone; fi > '" +
                              (out / "program").string() + "'\n"
                              "exit 0\n#" + std::string(600000, 'x') + "\n";
    tw_test::write_text(out / "setup.run", setup);
    const std::string sha = *tw::update::sha256_file(out / "setup.run");
    server.serve("/app/stable.json",
                 HttpTestServer::text(R"({"version":"9.1.0","url":"files/setup.run","notes":"n","assets":[)"
                                      R"({"name":"TirvaneWallpaper_9.1.0_linux-x86_64-setup.run","url":"files/setup.run",)"
                                      R"("sha256":")" + sha + R"("}]})"));
    HttpTestServer::Response slow = HttpTestServer::text(setup);
    slow.piece_size = 15000;
    slow.piece_delay = 150ms;
    // The first download finds nothing there; the second gets the installer.
    server.serve("/app/files/setup.run", [slow, calls = std::make_shared<int>(0)](const HttpTestServer::Received&) {
        return ++*calls == 1 ? HttpTestServer::text("gone", 404) : slow;
    });

    SettingsProgram p(R"({"appChannel": "stable", "appAutoDownload": false, "uiAuto": false})");
    ASSERT_NO_FATAL_FAILURE(p.open_update_settings());
    // No source yet: the check says so instead of "up to date".
    ASSERT_NO_FATAL_FAILURE(p.pointer_click("#app-check"));
    ASSERT_TRUE(p.until("document.querySelector('#toasts').textContent.includes('No update source is configured')"))
        << p.text_of("#toasts");
    ASSERT_NO_FATAL_FAILURE(p.type_into("#set-app-url", "http://updates.test/app/"));
    ASSERT_TRUE(p.until("TwCore.state.config.Update.appUrl === 'http://updates.test/app/'"));
    ASSERT_NO_FATAL_FAILURE(p.pointer_click("#app-check"));
    ASSERT_TRUE(p.until("!!document.querySelector('#app-download')")) << p.text_of("#app-update");
    EXPECT_EQ(p.text_of("#app-update-state"), "an update is available · version 9.1.0");
    p.shot("available");

    ASSERT_NO_FATAL_FAILURE(p.pointer_click("#app-download"));
    ASSERT_TRUE(p.until("document.querySelector('#app-update-error')")) << p.text_of("#app-update");
    EXPECT_TRUE(p.text_of("#app-update-error").starts_with("The update could not be downloaded: HTTP status 404"))
        << p.text_of("#app-update-error");
    EXPECT_NE(p.text_of("#toasts").find("The update could not be downloaded"), std::string::npos) << p.text_of("#toasts");
    p.shot("download-error");
    for (auto& e : p.take_errors())  // the refused call, as the page logs it
        EXPECT_NE(e.find("下载安装包失败: HTTP status 404"), std::string::npos) << "page error: " << e;

    ASSERT_NO_FATAL_FAILURE(p.pointer_click("#app-download"));
    ASSERT_TRUE(p.until("(() => { const e = document.querySelector('#app-progress .progress-text');"
                        " const n = e ? parseInt(e.textContent.replace(/^\\D*/, ''), 10) : 0; return n > 0 && n < 100; })()"))
        << p.text_of("#app-update");
    EXPECT_TRUE(p.js("document.querySelector('#app-download').disabled") == Json(true)) << "one download at a time";
    EXPECT_EQ(p.js("document.querySelector('#app-progress .bar').getBoundingClientRect().width >"
                   " document.querySelector('#app-update').getBoundingClientRect().width / 2"),
              Json(true))
        << "the bar runs across the card";
    EXPECT_EQ(p.text_of("#app-update-state"), "downloading the update · version 9.1.0");
    p.shot("downloading");
    ASSERT_TRUE(p.until("!!document.querySelector('#app-install')", 90s)) << p.text_of("#app-update");
    EXPECT_EQ(p.text_of("#app-update-state"), "the update is downloaded · version 9.1.0");
    EXPECT_EQ(p.js("!!document.querySelector('#app-progress')"), Json(false)) << "the bar goes when the download ends";
    p.shot("downloaded");

    // An installer gone from its place is not run: the page says so and offers the download again.
    const fs::path installer = out / "share/Murawell4/update/TirvaneWallpaper_9.1.0_linux-x86_64-setup.run";
    ASSERT_TRUE(fs::remove(installer));
    ASSERT_NO_FATAL_FAILURE(p.pointer_click("#app-install"));
    ASSERT_NO_FATAL_FAILURE(p.pointer_click(".overlay [data-action=ok]"));
    ASSERT_TRUE(p.until("document.querySelector('#toasts').textContent.includes('No update is downloaded; download it again')"))
        << p.text_of("#toasts");
    ASSERT_TRUE(p.until("!!document.querySelector('#app-download') && !document.querySelector('#app-install')"))
        << p.text_of("#app-update");
    for (auto& e : p.take_errors())
        EXPECT_NE(e.find("安装包不存在，请重新下载"), std::string::npos) << "page error: " << e;
    ASSERT_NO_FATAL_FAILURE(p.pointer_click("#app-download"));
    ASSERT_TRUE(p.until("!!document.querySelector('#app-install')", 90s)) << p.text_of("#app-update");

    tw_test::write_text(out / "program.pid", std::to_string(::getpid()));
    ::setenv(kRestartMark, (out / "restarted").c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(p.pointer_click("#app-install"));
    ASSERT_TRUE(p.until("!!document.querySelector('.overlay [data-action=ok]')"));
    EXPECT_NE(p.text_of(".overlay").find("Install version 9.1.0?"), std::string::npos) << p.text_of(".overlay");
    p.shot("install-confirm");
    ASSERT_NO_FATAL_FAILURE(p.pointer_click(".overlay [data-action=ok]"));
    EXPECT_TRUE(tw_test::eventually([&] { return !p.harness.running(); }, 60s)) << "the install quits the program";
}

TEST(UpdateSettings, CheckDownloadAndInstallQuitTheProgramAndHandOverToTheInstaller) {
    tw_test::TempDir out{"tw-update-install"};
    ::setenv(kChildOut, out.path().c_str(), 1);
    tw_test::ChildProcess child({fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
                                 "--gtest_filter=UpdateSettingsChild.DISABLED_CheckDownloadAndInstall"},
                                /*quiet=*/false);
    ::unsetenv(kChildOut);
    ASSERT_EQ(child.wait(240000), 0) << "the child drove the page to the install and quit";
    ASSERT_TRUE(tw_test::eventually([&] { return fs::exists(out / "restarted"); }, 60s)) << "the program started again";
    const fs::path installer = out / "share/Murawell4/update/TirvaneWallpaper_9.1.0_linux-x86_64-setup.run";
    EXPECT_EQ(tw_test::slurp(installer), tw_test::slurp(out / "setup.run"));
    EXPECT_EQ(tw_test::slurp(out / "installer-args"), "--silent\n");
    EXPECT_EQ(tw_test::slurp(out / "program"), "gone\n") << "the installer ran after the program had ended";
    EXPECT_TRUE(tw_test::eventually([&] { return !fs::exists(out / "share/Murawell4/tmp/apply-update.sh"); }))
        << "the script removes itself";
    const std::string restarted = tw_test::slurp(out / "restarted");
    ASSERT_TRUE(restarted.starts_with("restarted ")) << restarted;
    const pid_t again = std::stoi(restarted.substr(10));
    EXPECT_NE(std::to_string(again), tw_test::slurp(out / "program.pid"));
    EXPECT_TRUE(tw_test::eventually([&] { return !tw_test::process_running(again); })) << "the restarted program ends by itself";
}

}  // namespace
