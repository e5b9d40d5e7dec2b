// The update commands' rows in the page command table: all fourteen with their kinds, and each
// called through the dispatcher as a page calls it, against a loopback update server: answers,
// rejections, events, and the refusals while a download or an interface apply runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "app/commands/command_table.hpp"
#include "app/startup/event_hub.hpp"
#include "app/startup/host_services.hpp"
#include "app/update/app_update.hpp"
#include "app/update/mpv_download.hpp"
#include "app/update/ui_update.hpp"
#include "tests/support/app_process.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/update_fixture.hpp"
#include "tests/unit/commands_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace au = tirvane_wallpaper_lib::app_update;
namespace uu = tirvane_wallpaper_lib::ui_update;
namespace md = tirvane_wallpaper_lib::mpv_download;
using commands_test::CommandApp;
using tw_test::HttpTestServer;
using webview::Json;

TEST(UpdateCommands, TheTableHoldsTheUpdateRowsWithTheirKinds) {
    const std::pair<std::string_view, bool> expected[] = {
        {"app_update_check", true},      {"app_update_state", false},  {"app_update_download", true},
        {"app_update_install", false},   {"ui_update_status", false},  {"ui_update_check", true},
        {"ui_update_apply", true},       {"ui_update_versions", false}, {"ui_update_select", false},
        {"ui_update_restore", false},    {"get_mpv_status", false},    {"download_mpv", false},
        {"cancel_download_mpv", false},  {"open_mpv_folder", false},
    };
    auto table = tirvane_wallpaper_lib::commands::command_table();
    for (auto [name, async] : expected) {
        auto row = std::find_if(table.begin(), table.end(), [&](const auto& r) { return r.name == name; });
        ASSERT_NE(row, table.end()) << name;
        EXPECT_EQ(row->async, async) << name;
    }
}

class UpdateCommandsApp : public ::testing::Test {
protected:
    void SetUp() override {
        au::reset_update_records();
        md::MPV_DOWNLOADING = false;
        app.state->events = std::make_shared<tirvane_wallpaper_lib::EventHub>();
        events = app.state->events->subscribe();
        app.state->config->update.app_url = "http://updates.test/app/";
        tw_test::write_text(data() / "configs/update.json", R"({"appChannel":"stable"})");
        app.start();
        app.state->host = std::make_shared<tirvane_wallpaper_lib::AppHostServices>(app.app);
    }
    void TearDown() override { au::reset_update_records(); }

    fs::path data() const { return app.dir.path(); }
    std::future<webview::TestEngine::BridgeAnswer> start_call(const std::string& command, Json args) {
        return app.engine->invoke("main", "http://skin.localhost", command, std::move(args));
    }
    // The answer's value when the call was answered, else "rejected: " and its text.
    Json call(const std::string& command, Json args = json::object{}) {
        auto f = start_call(command, std::move(args));
        if (f.wait_for(std::chrono::seconds(60)) == std::future_status::timeout) return "no answer";
        auto r = f.get();
        return r.ok ? r.value : Json("rejected: " + std::string(r.value.is_string() ? r.value.as_string() : ""));
    }
    // The "state" of each event named `name` published since the last look.
    std::vector<std::string> states(std::string_view name) {
        for (auto r = events->try_recv(); r.kind == tirvane_wallpaper_lib::HubReceived::Kind::Event; r = events->try_recv())
            seen.push_back(std::move(r.event));
        std::vector<std::string> out;
        for (auto& e : seen)
            if (e.name == name && e.payload.is_object() && e.payload.as_object().contains("state"))
                out.emplace_back(e.payload.at("state").as_string());
        return out;
    }
    static std::string zip_of(const fs::path& scratch, const std::string& title) {
        tw_test::write_archive(scratch, tw_test::ArchiveKind::zip,
                               {{tw_test::ArchiveEntry::Type::file, "index.html", "<title>" + title + "</title>"}});
        return tw_test::slurp(scratch);
    }

    HttpTestServer server;
    tw_test::ClientRoute route{{server.connect_to("updates.test")}};
    CommandApp app;
    std::unique_ptr<tirvane_wallpaper_lib::HubReceiver> events;
    std::vector<tirvane_wallpaper_lib::HubEvent> seen;
};

TEST_F(UpdateCommandsApp, TheApplicationUpdateIsCheckedDownloadedAndRefusedOutOfTurn) {
    EXPECT_EQ(call("app_update_state").at("phase"), "idle");
    EXPECT_EQ(call("app_update_download"), Json("rejected: 请先检查更新"));
    EXPECT_EQ(call("app_update_install"), Json("rejected: 没有已下载的更新"));
    server.serve("/app/stable.json", HttpTestServer::text("", 404));
    auto failed = call("app_update_check");
    EXPECT_TRUE(failed.as_string().starts_with("rejected: 更新清单请求失败: ")) << failed;
    EXPECT_EQ(call("app_update_state").at("phase"), "idle") << "a failed check by command is only answered";

    server.serve("/app/stable.json", HttpTestServer::text(R"({"version":"9.0.0","url":"files/setup.run","notes":"n"})"));
    auto slow = HttpTestServer::text(std::string(4000, 's'));
    slow.piece_size = 200;
    slow.piece_delay = std::chrono::milliseconds(50);
    server.serve("/app/files/setup.run", slow);
    const Json found = call("app_update_check");
    ASSERT_TRUE(found.is_object()) << found;
    EXPECT_EQ(found.at("version"), "9.0.0");
    EXPECT_EQ(found.at("channel"), "stable");
    EXPECT_EQ(call("app_update_state").at("phase"), "available");

    Json forged = found;
    forged.as_object()["url"] = "http://evil.test/x.run";
    EXPECT_EQ(call("app_update_download", json::object{{"info", forged}}),
              Json("rejected: 更新信息与检查结果不一致，请先检查更新"));
    auto wrong = call("app_update_download", json::object{{"info", 5}});
    EXPECT_TRUE(wrong.as_string().starts_with("rejected: invalid args `info` for command `app_update_download`"))
        << wrong;

    // One download at a time: a second one is refused while the first runs, which goes on.
    auto running = start_call("app_update_download", json::object{{"info", found}});
    ASSERT_TRUE(tw_test::eventually([&] { return server.request_count("/app/files/setup.run") == 1; }));
    EXPECT_EQ(call("app_update_download"), Json("rejected: 正在下载更新"));
    EXPECT_EQ(call("app_update_state").at("phase"), "downloading");
    ASSERT_NE(running.wait_for(std::chrono::seconds(60)), std::future_status::timeout);
    auto done = running.get();
    EXPECT_TRUE(done.ok) << done.value;
    EXPECT_EQ(done.value, nullptr);
    auto status = call("app_update_state");
    EXPECT_EQ(status.at("phase"), "downloaded");
    EXPECT_EQ(status.at("downloadedVersion"), "9.0.0");
    auto published = states(au::kAppUpdateEvent);
    ASSERT_GE(published.size(), 4u);
    EXPECT_EQ(published.front(), "checking");
    EXPECT_EQ(published.back(), "downloaded");
    EXPECT_NE(std::find(published.begin(), published.end(), "progress"), published.end());
    EXPECT_EQ(tw_test::slurp(data() / "update/TirvaneWallpaper_9.0.0_linux-x86_64-setup.run"), std::string(4000, 's'));

    fs::remove(data() / "update/TirvaneWallpaper_9.0.0_linux-x86_64-setup.run");
    EXPECT_EQ(call("app_update_install"), Json("rejected: 安装包不存在，请重新下载"));
    EXPECT_EQ(call("app_update_state").at("phase"), "available");
}

TEST_F(UpdateCommandsApp, TheInterfaceUpdateIsCheckedAppliedSwitchedAndLockedWhileItApplies) {
    EXPECT_EQ(call("ui_update_check"), Json("rejected: 未配置更新地址")) << "the file has no appUrl";
    auto status = call("ui_update_status");
    ASSERT_TRUE(status.is_object()) << status;
    EXPECT_EQ(status.at("uiUrl"), "");

    const std::string manifest = "http://updates.test/ui/stable.json";
    server.serve("/ui/stable.json", HttpTestServer::text(R"({"version":"1.2.0","url":"pkg.zip","notes":"new"})"));
    server.serve("/ui/pkg.zip", HttpTestServer::text(zip_of(data() / "scratch.zip", "v120")));
    auto found = call("ui_update_check", json::object{{"url", manifest}});
    ASSERT_TRUE(found.is_object()) << found;
    EXPECT_EQ(found.at("version"), "1.2.0");
    EXPECT_EQ(call("ui_update_apply", json::object{{"url", manifest}}), Json("1.2.0"));
    EXPECT_EQ(tw_test::slurp(data() / "ui/index.html"), "<title>v120</title>");
    auto versions = call("ui_update_versions");
    ASSERT_TRUE(versions.is_array()) << versions;
    ASSERT_EQ(versions.as_array().size(), 1u);
    EXPECT_EQ(versions.at(0).at("version"), "1.2.0");
    EXPECT_EQ(call("ui_update_select", json::object{{"version", "9.9.9"}}),
              Json("rejected: 本地缓存中不存在界面版本 9.9.9"));
    EXPECT_EQ(call("ui_update_restore"), nullptr);
    EXPECT_FALSE(fs::exists(data() / "ui"));
    EXPECT_EQ(call("ui_update_select", json::object{{"version", "1.2.0"}}), nullptr);
    EXPECT_TRUE(fs::exists(data() / "ui/index.html"));

    // While an apply runs, every change of the interface folder is refused at once.
    server.serve("/ui/stable.json", HttpTestServer::text(R"({"version":"1.3.0","url":"slow.zip"})"));
    auto slow = HttpTestServer::text(zip_of(data() / "scratch.zip", "v130"));
    slow.piece_size = 64;
    slow.piece_delay = std::chrono::milliseconds(40);
    server.serve("/ui/slow.zip", slow);
    auto running = start_call("ui_update_apply", json::object{{"url", manifest}});
    ASSERT_TRUE(tw_test::eventually([&] { return server.request_count("/ui/slow.zip") == 1; }));
    const Json busy("rejected: " + std::string(uu::kUiBusyText));
    EXPECT_EQ(call("ui_update_select", json::object{{"version", "1.2.0"}}), busy);
    EXPECT_EQ(call("ui_update_restore"), busy);
    EXPECT_EQ(call("ui_update_apply", json::object{{"url", manifest}}), busy);
    ASSERT_NE(running.wait_for(std::chrono::seconds(60)), std::future_status::timeout);
    auto applied = running.get();
    EXPECT_TRUE(applied.ok) << applied.value;
    EXPECT_EQ(applied.value, "1.3.0");
    EXPECT_EQ(tw_test::slurp(data() / "ui/index.html"), "<title>v130</title>");
    EXPECT_EQ(call("ui_update_restore"), nullptr) << "free again once the apply ended";
}

TEST_F(UpdateCommandsApp, ThePlayerComponentCommandsReportRefuseAndCancel) {
    auto status = call("get_mpv_status");
    ASSERT_TRUE(status.is_object()) << status;
    EXPECT_EQ(status.at("downloading"), false);
    EXPECT_EQ(status.at("path"), Json(app.state->host->mpv_exe_path().string()));

    // No feed configured: nothing to download from, and the status says so.
    EXPECT_EQ(status.at("feedConfigured"), false);
    EXPECT_EQ(call("download_mpv"), Json("rejected: " + std::string(md::kNoFeed)));
    EXPECT_FALSE(md::MPV_DOWNLOADING.load());
    {
        std::lock_guard lock(*app.state->config_mutex);
        app.state->config->update.mpv_url = "http://updates.test/feed";
    }
    EXPECT_EQ(call("get_mpv_status").at("feedConfigured"), true);

    // A run in progress and its cancel: MpvCommands against a real https feed.

    // A feed that answers nothing: accepted, then ended by an error event.
    EXPECT_EQ(call("download_mpv"), nullptr);
    ASSERT_TRUE(tw_test::eventually([&] {
        auto s = states(md::kMpvDownloadEvent);
        return !s.empty() && s.back() == "error";
    }));
    auto last = std::find_if(seen.rbegin(), seen.rend(), [](auto& e) { return e.name == md::kMpvDownloadEvent; });
    EXPECT_NE(std::string(last->payload.at("message").as_string()).find("http://updates.test/feed"), std::string::npos)
        << last->payload;
    EXPECT_FALSE(md::MPV_DOWNLOADING.load()) << "the flag drops before the last event";

    // A player already in the data folder.
    tw_test::write_text(md::data_mpv_exe_path(data()), "player");
    EXPECT_EQ(call("download_mpv"), Json("rejected: mpv 已存在，无需下载"));
    EXPECT_FALSE(md::MPV_DOWNLOADING.load()) << "the refusal leaves no download flagged";

    md::MPV_DOWNLOAD_CANCEL = false;
    EXPECT_EQ(call("cancel_download_mpv"), nullptr);
    EXPECT_TRUE(md::MPV_DOWNLOAD_CANCEL.load());
}

// The player's folder opens where the program finds mpv; without one, the data folder's
// players/mpv is made and opened.
TEST_F(UpdateCommandsApp, TheMpvFolderIsTheFoundPlayersElseTheDataFoldersOwn) {
    tw_test::OpenerStandIn opener;
    const fs::path found = app.state->host->mpv_exe_path();
    const fs::path own = md::data_mpv_exe_path(data()).parent_path();
    EXPECT_EQ(call("open_mpv_folder"), nullptr);
    if (!found.empty()) {
        EXPECT_EQ(opener.next_opened(), found.parent_path().string()) << "the folder of the player the program uses";
    } else {
        EXPECT_EQ(opener.next_opened(), own.string());
        EXPECT_TRUE(fs::is_directory(own)) << "made when missing";
    }
    // A host that finds no player: the data folder's own is made and opened.
    struct NoPlayerHost : tirvane_wallpaper_lib::AppHostServices {
        using AppHostServices::AppHostServices;
        fs::path mpv_exe_path() const override { return {}; }
    };
    fs::remove_all(own);
    app.state->host = std::make_shared<NoPlayerHost>(app.app);
    EXPECT_EQ(call("open_mpv_folder"), nullptr);
    EXPECT_EQ(opener.next_opened(), own.string());
    EXPECT_TRUE(fs::is_directory(own)) << "made when missing";
}

}  // namespace
