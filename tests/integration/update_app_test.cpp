// The application update against a loopback update server: the check with its events and
// records, the installer download with its progress, length and digest checks, and the
// hand-off: a program that installs its update quits, the real script waits for it, runs a
// recording stand-in installer and starts the program again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "app/startup/runtime.hpp"
#include "app/update/app_update.hpp"
#include "core/async/block_on.hpp"
#include "tests/support/app_process.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/update_fixture.hpp"
#include "tests/support/webview_harness.hpp"
#include "tests/support/xvfb.hpp"

namespace {

namespace fs = std::filesystem;
namespace au = tirvane_wallpaper_lib::app_update;
using tw_test::HttpTestServer;
using Json = boost::json::value;

template <class T>
T run(wallpaper_core::async::Task<T> task) {
    return wallpaper_core::async::block_on(tirvane_wallpaper_lib::app_runtime().io, std::move(task));
}

std::string sha256_of(const std::string& text, const fs::path& scratch) {
    tw_test::write_text(scratch, text);
    return *tirvane_wallpaper_lib::update::sha256_file(scratch);
}

class AppUpdate : public testing::Test {
protected:
    void SetUp() override {
        au::reset_update_records();
        recorded.app_url = "http://updates.test/app/";
        set_channel("stable");
    }
    void TearDown() override { au::reset_update_records(); }

    void set_channel(const std::string& channel) {
        tw_test::write_text(data / "configs/update.json", R"({"appChannel":")" + channel + R"("})");
    }
    void offer(const std::string& version, const std::string& extra = "") {
        server.serve("/app/stable.json",
                     HttpTestServer::text(R"({"version":")" + version + R"(","url":"files/setup.exe","notes":"n")" +
                                          extra + "}"));
        server.serve("/app/preview.json",
                     HttpTestServer::text(R"({"version":")" + version + R"(","url":"files/setup.exe"})"));
    }
    au::AppUpdateInfo check_found() {
        auto r = run(au::check_app_update(env()));
        EXPECT_TRUE(r) << r.error().message();
        EXPECT_TRUE(r && *r);
        return r && *r ? **r : au::AppUpdateInfo{};
    }
    tirvane_wallpaper_lib::update::UpdateEnv env() { return recorded.env(data); }
    fs::path installer(const std::string& v) {
        return data / "update" / ("TirvaneWallpaper_" + v + "_linux-x86_64-setup.run");
    }

    HttpTestServer server;
    tw_test::ClientRoute route{{server.connect_to("updates.test")}};
    tw_test::TempDir dir{"tw-app-update"};
    fs::path data = dir.path() / "data";
    tw_test::RecordedEnv recorded;
};

TEST_F(AppUpdate, ChannelOffOrBlankSourceGiveNothingAndNoEvent) {
    offer("9.0.0");
    for (auto [channel, url] : {std::pair{"off", "http://updates.test/app/"}, std::pair{"stable", "   "}}) {
        set_channel(channel);
        recorded.app_url = url;
        au::set_last_update_error("old failure");
        auto r = run(au::check_app_update(env()));
        ASSERT_TRUE(r) << channel;
        EXPECT_FALSE(*r) << channel;
        EXPECT_FALSE(au::last_update_error()) << "every check empties the last error";
    }
    EXPECT_EQ(recorded.log.size(), 0u);
    EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(AppUpdate, CheckOutcomesAndTheirEvents) {
    struct Case {
        std::string channel, manifest;
        int status;
        std::string error_prefix;  // empty: success
        bool found;
        std::vector<std::string> events;
    } cases[] = {
        {"stable", "", 404, "更新清单请求失败: ", false, {"checking"}},
        {"stable", R"({"version":4})", 200, "解析更新清单失败: ", false, {"checking"}},
        {"stable", R"({"version":"  ","url":"x"})", 200, "更新清单缺少 version / url 字段", false, {"checking"}},
        {"stable", R"({"version":"9.0%PATH%","url":"x"})", 200, "版本号不能用作文件名: ", false, {"checking"}},
        {"stable", R"({"version":"9.0.0","url":"x","assets":[{"name":"T_9.0.0_x64-setup.exe","url":"w"}]})", 200,
         "更新清单中没有本平台的安装包: *_linux-x86_64-setup.run", false, {"checking"}},
        {"stable", R"({"version":"4.1.0-beta.1","url":"x"})", 200, "", false, {"checking", "upToDate"}},
        {"preview", R"({"version":"4.1.0-beta.1","url":"x"})", 200, "", true, {"checking", "available"}},
        {"stable", R"({"version":"4.0.1-alpha.4","url":"x"})", 200, "", false, {"checking", "upToDate"}},
        {"stable", R"({"version":"4.0.2+build-7","url":"x"})", 200, "", true, {"checking", "available"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.manifest);
        au::reset_update_records();
        tw_test::RecordedEnv fresh;
        fresh.app_url = "http://updates.test/app/";
        set_channel(c.channel);
        const std::string path = c.channel == "preview" ? "/app/preview.json" : "/app/stable.json";
        server.serve(path, HttpTestServer::text(c.manifest, c.status));
        auto r = run(au::check_app_update(fresh.env(data)));
        if (!c.error_prefix.empty()) {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().message().starts_with(c.error_prefix)) << r.error().message();
        } else {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(r->has_value(), c.found);
            if (c.found) {
                EXPECT_EQ((*r)->channel, c.channel);
            }
        }
        EXPECT_EQ(fresh.log.states(au::kAppUpdateEvent), c.events);
    }
}

TEST_F(AppUpdate, FoundUpdateIsAvailableThenDownloadedWhenItsInstallerExists) {
    offer("9.0.0");
    auto phase = [&] { return std::string(au::app_update_status(env()).at("phase").as_string()); };
    EXPECT_EQ(phase(), "idle");
    auto found = check_found();
    EXPECT_EQ(found.version, "9.0.0");
    EXPECT_EQ(phase(), "available");
    auto available = recorded.log.of(au::kAppUpdateEvent).back();
    EXPECT_EQ(available, boost::json::parse(R"({"state":"available","version":"9.0.0","notes":"n","channel":"stable"})"));

    tw_test::write_text(installer("9.0.0"), "setup");
    check_found();
    EXPECT_EQ(recorded.log.states(au::kAppUpdateEvent).back(), "downloaded");
    auto status = au::app_update_status(env());
    EXPECT_EQ(status.at("phase"), "downloaded");
    EXPECT_EQ(status.at("downloadedVersion"), "9.0.0");
    EXPECT_EQ(status.at("percent").as_double(), 0.0);

    // The base's last segment is replaced: /app/ fetches /app/stable.json.
    EXPECT_EQ(server.request_count("/app/stable.json"), 2u);
}

TEST_F(AppUpdate, DownloadReportsProgressAndKeepsTheInstaller) {
    offer("9.0.0");
    const std::string body(1000, 'x');
    server.serve("/app/files/setup.exe", HttpTestServer::text(body));
    check_found();
    auto done = run(au::download_app_update(env(), std::nullopt));
    ASSERT_TRUE(done) << done.error().message();
    auto events = recorded.log.of(au::kAppUpdateEvent);
    ASSERT_GE(events.size(), 3u);
    const std::vector<Json> tail(events.end() - 3, events.end());
    EXPECT_EQ(tail, (std::vector<Json>{
                        boost::json::parse(R"({"state":"progress","percent":0.0,"receivedBytes":0,"totalBytes":1000})"),
                        boost::json::parse(R"({"state":"progress","percent":100.0,"receivedBytes":1000,"totalBytes":1000})"),
                        boost::json::parse(R"({"state":"downloaded","version":"9.0.0"})")}));
    EXPECT_EQ(events[events.size() - 3].at("percent").as_double(), 0.0);
    EXPECT_EQ(events[events.size() - 2].at("percent").as_double(), 100.0);
    EXPECT_EQ(tw_test::slurp(installer("9.0.0")), body);
    EXPECT_FALSE(au::update_downloading());
    EXPECT_EQ(au::downloaded_update()->version, "9.0.0");
}

TEST_F(AppUpdate, ShortBodyOrWrongDigestFailsAndLeavesNoInstaller) {
    const std::string body(1000, 'y');
    HttpTestServer::Response cut = HttpTestServer::text(body);
    cut.announced_length = 4000;
    struct Case {
        std::string extra;
        HttpTestServer::Response response;
        std::string prefix;
    } cases[] = {
        {"", cut, "下载安装包失败: "},
        {R"(,"sha256":")" + std::string(64, '0') + "\"", HttpTestServer::text(body), "安装包校验失败: "},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        au::reset_update_records();
        offer("9.0.0", c.extra);
        server.serve("/app/files/setup.exe", c.response);
        check_found();
        auto done = run(au::download_app_update(env(), std::nullopt));
        ASSERT_FALSE(done);
        EXPECT_TRUE(done.error().message().starts_with(c.prefix)) << done.error().message();
        EXPECT_FALSE(fs::exists(installer("9.0.0")));
        EXPECT_EQ(recorded.log.states(au::kAppUpdateEvent).back(), "error");
        EXPECT_EQ(au::app_update_status(env()).at("phase"), "error");
        EXPECT_FALSE(au::update_downloading());
    }
    // The right digest passes.
    au::reset_update_records();
    offer("9.0.0", R"(,"sha256":")" + sha256_of(body, dir.path() / "scratch") + "\"");
    server.serve("/app/files/setup.exe", HttpTestServer::text(body));
    check_found();
    EXPECT_TRUE(run(au::download_app_update(env(), std::nullopt)));
    EXPECT_TRUE(fs::exists(installer("9.0.0")));
}

TEST_F(AppUpdate, DownloadTakesOnlyTheUpdateTheCheckFound) {
    auto none = run(au::download_app_update(env(), std::nullopt));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "请先检查更新");
    offer("9.0.0");
    auto found = check_found();
    auto forged = found;
    forged.url = "http://evil.test/other.exe";
    const auto events = recorded.log.size();
    auto refused = run(au::download_app_update(env(), forged));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "更新信息与检查结果不一致，请先检查更新");
    EXPECT_EQ(recorded.log.size(), events) << "a refused record sends nothing";
    EXPECT_EQ(server.request_count("/other.exe"), 0u);
}

TEST_F(AppUpdate, StartUpChecksAndDownloadsWhenSoConfigured) {
    offer("9.0.0");
    server.serve("/app/files/setup.exe", HttpTestServer::text("setup"));
    set_channel("off");
    run(au::startup_app_update(env()));
    EXPECT_EQ(recorded.log.size(), 0u) << "channel off: no check at all";
    set_channel("stable");
    run(au::startup_app_update(env()));
    EXPECT_EQ(recorded.log.states(au::kAppUpdateEvent).back(), "downloaded");
    EXPECT_EQ(tw_test::slurp(installer("9.0.0")), "setup");
    // A failed start-up check is recorded as the last error, without an event.
    au::reset_update_records();
    server.serve("/app/stable.json", HttpTestServer::text("", 500));
    const auto before = recorded.log.size();
    run(au::startup_app_update(env()));
    ASSERT_TRUE(au::last_update_error());
    EXPECT_TRUE(au::last_update_error()->starts_with("更新清单请求失败: "));
    EXPECT_EQ(recorded.log.states(au::kAppUpdateEvent).size(), before + 1) << "only checking";
    EXPECT_EQ(au::app_update_status(env()).at("phase"), "error");
}

bool running(pid_t pid) { return tw_test::process_running(pid); }

class AppInstall : public AppUpdate {
protected:
    void download() {
        offer("9.0.0");
        server.serve("/app/files/setup.exe", HttpTestServer::text("setup bytes"));
        check_found();
        ASSERT_TRUE(run(au::download_app_update(env(), std::nullopt)));
    }
};

TEST_F(AppInstall, TheProgramQuitsAndTheScriptRunsTheInstallerAfterItThenStartsItAgain) {
    data = dir.path() / "data with space $HOME";
    set_channel("stable");
    const fs::path out = dir.path() / "out";
    fs::create_directories(out);
    // The stand-in installer records its arguments, whether the program still runs, what
    // started it (the script's command line) and the script itself before it goes.
    const std::string setup = "#!/bin/sh\n"
                              "cd '" + out.string() + "'\n"
                              "printf '%s\\n' \"$@\" > installer-args\n"
                              "if kill -0 \"$(cat probe.pid)\" 2>/dev/null; then echo alive; else echo gone; fi > program\n"
                              "tr '\\0' '\\n' < /proc/$PPID/cmdline > script-args\n"
                              "cp \"$(sed -n 2p script-args)\" script-copy\n";
    const std::string sha = sha256_of(setup, dir.path() / "scratch");
    server.serve("/app/stable.json",
                 HttpTestServer::text(R"({"version":"9.0.0","url":"files/setup.exe","assets":[)"
                                      R"({"name":"TirvaneWallpaper_9.0.0_x64-setup.exe","url":"files/setup.exe"},)"
                                      R"({"name":"TirvaneWallpaper_9.0.0_linux-x86_64-setup.run","url":"files/setup.run",)"
                                      R"("sha256":")" + sha + R"("}]})"));
    server.serve("/app/files/setup.exe", HttpTestServer::text("the other platform's installer"));
    server.serve("/app/files/setup.run", HttpTestServer::text(setup));

    const auto probe_exe = (tw_test::build_dir() / "tests/programs/update_install_probe").string();
    const fs::path mark = out / "restarted";
    setenv("TW_PROBE_MARK", mark.c_str(), 1);
    tw_test::ChildProcess probe({probe_exe, data.string(), "http://updates.test/app/", server.connect_to("updates.test")},
                                /*quiet=*/false);
    unsetenv("TW_PROBE_MARK");
    const pid_t pid = probe.pid();
    tw_test::write_text(out / "probe.pid", std::to_string(pid));
    EXPECT_EQ(probe.wait(90000), 0) << "the install quits the program";
    ASSERT_TRUE(tw_test::eventually([&] { return fs::exists(mark); }, std::chrono::seconds(30)))
        << "the program was started again";

    EXPECT_EQ(server.request_count("/app/files/setup.exe"), 0u) << "only this platform's installer is fetched";
    EXPECT_EQ(tw_test::slurp(installer("9.0.0")), setup);
    EXPECT_EQ(tw_test::slurp(out / "installer-args"), "--silent\n");
    EXPECT_EQ(tw_test::slurp(out / "program"), "gone\n") << "the installer runs once the program has ended";
    const fs::path script = data / "tmp" / "apply-update.sh";
    EXPECT_EQ(tw_test::slurp(out / "script-args"), "/bin/sh\n" + script.string() + "\n" + installer("9.0.0").string() +
                                                       "\n" + probe_exe + "\n" + std::to_string(pid) + "\n");
    const std::string text = tw_test::slurp(out / "script-copy");
    EXPECT_EQ(text, au::install_script_text());
    EXPECT_EQ(text.find(data.string()), std::string::npos) << "no path is part of the script's text";
    EXPECT_TRUE(tw_test::eventually([&] { return !fs::exists(script); })) << "the script removes itself";
    const std::string restarted = tw_test::slurp(mark);
    ASSERT_TRUE(restarted.starts_with("restarted ")) << restarted;
    const pid_t again = std::stoi(restarted.substr(10));
    EXPECT_NE(again, pid);
    EXPECT_TRUE(tw_test::eventually([&] { return !running(again); })) << "the restarted probe ends by itself";
}

TEST_F(AppInstall, FailuresKeepTheProgramRunning) {
    auto nothing = au::app_update_install(env());
    EXPECT_EQ(nothing.error().message(), "没有已下载的更新");
    download();
    // No script can be written: tmp is a file, then the script's name is a folder.
    tw_test::write_text(data / "tmp", "not a folder");
    auto no_tmp = au::app_update_install(env());
    ASSERT_FALSE(no_tmp);
    EXPECT_TRUE(no_tmp.error().message().starts_with("创建目录失败: ")) << no_tmp.error().message();
    fs::remove(data / "tmp");
    fs::create_directories(data / "tmp" / "apply-update.sh");
    auto no_script = au::app_update_install(env());
    ASSERT_FALSE(no_script);
    EXPECT_TRUE(no_script.error().message().starts_with("写入安装脚本失败: ")) << no_script.error().message();
    fs::remove(data / "tmp" / "apply-update.sh");
    // An installer changed after its download is not started.
    tw_test::write_text(installer("9.0.0"), "something else");
    auto changed = au::app_update_install(env());
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message(), "安装包校验失败，请重新下载");
    EXPECT_EQ(au::app_update_install(env()).error().message(), "没有已下载的更新");
    // A removed installer.
    download();
    fs::remove(installer("9.0.0"));
    EXPECT_EQ(au::app_update_install(env()).error().message(), "安装包不存在，请重新下载");
    EXPECT_EQ(recorded.quits, 0);
    EXPECT_FALSE(fs::exists(data / "tmp" / "apply-update.sh")) << "nothing was handed off";
}

}  // namespace
