// The player component download against a loopback https release feed, with tar.xz archives
// written at test time: the asset choice, progress, cancel, extraction with hostile entries,
// placement and the status afterwards; and the player commands called as a page calls them.
#include <gtest/gtest.h>

#include <random>

#include "app/startup/event_hub.hpp"
#include "app/startup/host_services.hpp"
#include "app/startup/runtime.hpp"
#include "app/update/mpv_download.hpp"
#include "core/async/block_on.hpp"
#include "tests/support/app_process.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_clip.hpp"
#include "tests/support/update_fixture.hpp"
#include "tests/support/xvfb.hpp"
#include "tests/unit/commands_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace md = tirvane_wallpaper_lib::mpv_download;
using tw_test::ArchiveEntry;
using tw_test::HttpTestServer;
using Type = ArchiveEntry::Type;

void run(wallpaper_core::async::Task<void> task) {
    wallpaper_core::async::block_on(tirvane_wallpaper_lib::app_runtime().io, std::move(task));
}

std::string noise(std::size_t n) {
    std::mt19937 gen(7);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

TEST(MpvAsset, PicksThePlainLinuxX64Archive) {
    auto asset = [](std::string n) { return md::Asset{std::move(n), 1, "https://h/" + n, {}}; };
    auto picked = md::pick_mpv_asset({asset("mpv-x86_64-20250101-git-abc.7z"),
                                      asset("mpv-x86_64-linux-v3-20250101.tar.xz"),
                                      asset("mpv-dev-x86_64-linux-20250101.tar.xz"),
                                      asset("mpv-x86_64-linux-20250101-git-abc.tar.xz"),
                                      asset("mpv-x86_64-linux-20250102.tar.gz")});
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->name, "mpv-x86_64-linux-20250101-git-abc.tar.xz");
    EXPECT_EQ(md::pick_mpv_asset({asset("mpv-x86_64-linux-2.tar.gz")})->name, "mpv-x86_64-linux-2.tar.gz");
    EXPECT_FALSE(md::pick_mpv_asset({asset("MPV-x86_64-linux-1.tar.xz"), asset("mpv-x86_64-linux-1.TAR.XZ"),
                                     asset("mpv-i686-linux-1.tar.xz"), asset("mpv-x86_64-1.7z")}));
}

TEST(MpvStatus, NamesTheFeedAndTheSystemsOwnPlayer) {
    tw_test::TempDir dir{"tw-mpv-path"};
    tw_test::write_text(dir.path() / "plain/mpv", "not runnable");
    tw_test::write_text(dir.path() / "bin/mpv", "#!/bin/sh\n");
    fs::permissions(dir.path() / "bin/mpv", fs::perms::owner_all);
    fs::create_directories(dir.path() / "folder/mpv");
    const std::string list = "relative:" + (dir.path() / "plain").string() + ":" + (dir.path() / "folder").string() +
                             "::" + (dir.path() / "bin").string();
    EXPECT_EQ(md::system_mpv_path(list), dir.path() / "bin/mpv");
    EXPECT_EQ(md::system_mpv_path((dir.path() / "plain").string()), fs::path());
    EXPECT_EQ(md::system_mpv_path(""), fs::path());
    auto none = md::mpv_status_to_value(md::mpv_status({}, {}, ""));
    EXPECT_EQ(none.at("feedConfigured"), false);
    EXPECT_EQ(md::mpv_status_to_value(md::mpv_status({}, {}, "https://feed.test/x")).at("feedConfigured"), true);
    // Without a feed there is nothing to download from, and it says so before any flag is set.
    EXPECT_EQ(md::accept_download(dir.path(), "").error().message(), md::kNoFeed);
    EXPECT_FALSE(md::MPV_DOWNLOADING);
}

class MpvDownload : public testing::Test {
protected:
    void SetUp() override {
        md::MPV_DOWNLOADING = false;
        md::MPV_DOWNLOAD_CANCEL = false;
        recorded.mpv_url = kFeed;
    }

    // A feed of three assets, the third the one to take, and its archive.
    void publish(const std::vector<ArchiveEntry>& entries, std::string feed_extra = "") {
        const auto archive = dir.path() / "upload.tar.xz";
        tw_test::write_archive(archive, tw_test::ArchiveKind::tar_xz, entries);
        const auto bytes = tw_test::slurp(archive);
        server.serve("mpv.tar.xz", HttpTestServer::text(bytes));
        server.serve("feed.json", HttpTestServer::text(
                                      R"({"tag_name":"x","assets":[)"
                                      R"({"name":"mpv-x86_64-1.7z","size":1,"browser_download_url":"https://updates.test/no1"},)"
                                      R"({"name":"mpv-dev-x86_64-linux-1.tar.xz","size":1,"browser_download_url":"https://updates.test/no2"},)"
                                      R"({"name":"mpv-x86_64-linux-1.tar.xz","size":)" +
                                      std::to_string(bytes.size()) + feed_extra +
                                      R"(,"browser_download_url":"https://updates.test/mpv.tar.xz"}]})"));
    }
    void download() {
        ASSERT_TRUE(md::accept_download(data, kFeed));
        run(md::download_mpv_task(recorded.env(data)));
    }
    boost::json::value last() { return recorded.log.of(md::kMpvDownloadEvent).back(); }

    static constexpr const char* kFeed = "https://updates.test/feed.json";
    tw_test::HttpsTestServer server{{"updates.test"}};
    tw_test::ClientRoute route{{server.connect_to("updates.test")}, server.ca_file().string()};
    tw_test::TempDir dir{"tw-mpv-download"};
    fs::path data = dir.path() / "data";
    tw_test::RecordedEnv recorded;
};

TEST_F(MpvDownload, PlacesThePlayerFromASubFolderAndReportsIt) {
    publish({{Type::dir, "mpv-pack", ""},
             {Type::file, "mpv-pack\\doc\\readme.txt", "read me"},
             {Type::file, "mpv-pack/MPV", "not the player", 0755},
             {Type::file, "mpv-pack/bin/mpv", "#!/bin/sh\necho player\n", 0755}});
    download();
    const auto placed = md::data_mpv_exe_path(data);
    EXPECT_EQ(tw_test::slurp(placed), "#!/bin/sh\necho player\n");
    EXPECT_EQ(last(), (boost::json::value{{"state", "done"}, {"path", placed.string()}}));
    auto events = recorded.log.of(md::kMpvDownloadEvent);
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events[0].at("percent").as_double(), 0.0);
    EXPECT_EQ(events[0].at("receivedBytes").to_number<std::uint64_t>(), 0u);
    EXPECT_EQ(events[events.size() - 2].at("percent").as_double(), 100.0);
    EXPECT_FALSE(fs::exists(data / "tmp/mpv-player.tar"));
    EXPECT_FALSE(fs::exists(data / "tmp/mpv-player-extract"));
    EXPECT_EQ(std::distance(fs::directory_iterator(placed.parent_path()), fs::directory_iterator()), 1)
        << "only the player stays";
    auto status = md::mpv_status(placed, {});
    EXPECT_TRUE(status.available);
    EXPECT_FALSE(status.downloading);
    EXPECT_TRUE((fs::status(placed).permissions() & fs::perms::owner_exec) != fs::perms::none) << "runnable";
    auto shown = md::mpv_status_to_value(status).as_object();
    shown.erase("systemPath");
    EXPECT_EQ(shown, (boost::json::object{{"available", true}, {"path", placed.string()}, {"downloading", false},
                                          {"libmpvAvailable", false}, {"feedConfigured", false}}));
    // Present now: a second download is refused.
    EXPECT_EQ(md::accept_download(data, kFeed).error().message(), "mpv 已存在，无需下载");
    EXPECT_FALSE(md::MPV_DOWNLOADING);
}

TEST_F(MpvDownload, RefusedArchivesAndFeedsEndInAnErrorEvent) {
    struct Case {
        std::string what;
        std::vector<ArchiveEntry> entries;
        std::string message_prefix;
    } cases[] = {
        {"a link named like the player", {{Type::symlink, "mpv", "/usr/bin/mpv"}}, "解压失败: "},
        {"a climbing name", {{Type::file, "../mpv", "x", 0755}}, "解压失败: "},
        {"a name from the root", {{Type::file, "/mpv", "x", 0755}}, "解压失败: "},
        {"no player", {{Type::file, "readme.txt", "x"}}, "压缩包中未找到 mpv"},
        {"a player its owner may not run", {{Type::file, "mpv", "x", 0644}}, "压缩包中未找到 mpv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        publish(c.entries);
        download();
        EXPECT_EQ(last().at("state"), "error");
        EXPECT_TRUE(std::string(last().at("message").as_string()).starts_with(c.message_prefix)) << last();
        EXPECT_FALSE(fs::exists(md::data_mpv_exe_path(data)));
        EXPECT_FALSE(fs::exists(data / "tmp/mpv"));
        EXPECT_FALSE(fs::exists(data / "mpv"));
        EXPECT_FALSE(fs::exists(data / "tmp/mpv-player-extract"));
        EXPECT_FALSE(fs::exists(data / "tmp/mpv-player.tar")) << "a failed extraction leaves no archive";
        EXPECT_FALSE(md::MPV_DOWNLOADING);
    }
    server.serve("feed.json", HttpTestServer::text(R"({"assets":[{"name":"mpv-x86_64-linux-1.tar.xz"}]})"));
    download();
    EXPECT_EQ(last().at("message"), "解析 release 信息失败");
    server.serve("feed.json", HttpTestServer::text(R"({"assets":[]})"));
    download();
    EXPECT_EQ(last().at("message"), "最新 release 中未找到 mpv-x86_64 下载包");
    // A wrong digest in the feed.
    publish({{Type::file, "mpv", "x", 0755}}, R"(,"digest":"sha256:)" + std::string(64, 'a') + "\"");
    download();
    EXPECT_EQ(last().at("message"), "mpv 压缩包校验失败: sha256 不一致");
    // A feed beyond its 8 MiB cap.
    server.serve("feed.json", HttpTestServer::text(R"({"assets":[],"pad":")" + std::string(9 << 20, 'p') + "\"}"));
    download();
    EXPECT_EQ(last().at("message"), "解析 release 信息失败");
    // Only https addresses are contacted, and messages carry no credentials.
    recorded.mpv_url = "http://user:secret@updates.test/feed.json";
    download();
    EXPECT_EQ(std::string(last().at("message").as_string()).find("secret"), std::string::npos) << last();
    recorded.mpv_url = "http://updates.test/feed.json";
    download();
    EXPECT_TRUE(std::string(last().at("message").as_string()).starts_with("GET http://updates.test/feed.json"))
        << last();
}

TEST_F(MpvDownload, CancelWhileChunksArriveLeavesNoFile) {
    publish({{Type::file, "big.bin", noise(6 << 20)}, {Type::file, "mpv", "x", 0755}});
    auto env = recorded.env(data);
    auto inner = env.emit;
    env.emit = [inner](std::string_view name, boost::json::value v) {
        if (v.at("state") == "progress" && v.at("receivedBytes").to_number<std::uint64_t>() > 0)
            md::MPV_DOWNLOAD_CANCEL = true;
        inner(name, std::move(v));
    };
    ASSERT_TRUE(md::accept_download(data, kFeed));
    run(md::download_mpv_task(env));
    EXPECT_EQ(last(), (boost::json::value{{"state", "error"}, {"message", "已取消"}}));
    EXPECT_FALSE(fs::exists(data / "tmp/mpv-player.part"));
    EXPECT_FALSE(fs::exists(data / "tmp/mpv-player.tar"));
    EXPECT_FALSE(fs::exists(md::data_mpv_exe_path(data)));
    // The next run clears the earlier cancel.
    publish({{Type::file, "mpv", "x", 0755}});
    download();
    EXPECT_EQ(last().at("state"), "done");
}

TEST_F(MpvDownload, ThePlacedPlayerRuns) {
    // The system's player program itself, packed the way a release packs it.
    publish({{Type::file, "mpv-x86_64/mpv", tw_test::slurp("/usr/bin/mpv"), 0755}});
    download();
    ASSERT_EQ(last().at("state"), "done") << last();
    const auto placed = md::data_mpv_exe_path(data);
    ASSERT_TRUE(tw_test::make_test_clip(dir.path() / "clip.webm", {.encoder = {"--ovc=libvpx", "--of=webm"}}));
    tw_test::ChildProcess play({placed.string(), "--no-config", "--vo=null", "--ao=null", "--frames=5",
                                (dir.path() / "clip.webm").string()});
    EXPECT_EQ(play.wait(60000), 0) << "the downloaded player plays a clip";
}

TEST_F(MpvDownload, OneRunAtATime) {
    ASSERT_TRUE(md::accept_download(data, kFeed));
    EXPECT_EQ(md::accept_download(data, kFeed).error().message(), "mpv 正在下载中");
    EXPECT_TRUE(md::MPV_DOWNLOADING);
    EXPECT_TRUE(md::mpv_status({}, {}).downloading);
    EXPECT_FALSE(md::mpv_status({}, {}).available);
}

// The player commands through the page command table, against a loopback https feed whose
// answers can drip slowly, so runs are real: progress, the lock, cancel and the feed's errors.
class MpvCommands : public testing::Test {
protected:
    // The program's own lookup finds the build's player first; this host sees only the data folder's.
    struct DataFolderHost : tirvane_wallpaper_lib::AppHostServices {
        DataFolderHost(webview::AppHandle app, fs::path data) : AppHostServices(std::move(app)), data(std::move(data)) {}
        fs::path mpv_exe_path() const override {
            const auto p = md::data_mpv_exe_path(data);
            return fs::exists(p) ? p : fs::path();
        }
        fs::path data;
    };

    void SetUp() override {
        md::MPV_DOWNLOADING = false;
        md::MPV_DOWNLOAD_CANCEL = false;
        events = app.listen();
        app.start();
        app.state->host = std::make_shared<DataFolderHost>(app.app, data());
        std::lock_guard lock(*app.state->config_mutex);
        app.state->config->update.mpv_url = "https://updates.test/feed.json";
    }
    void TearDown() override {
        // No run outlives the fixture's server and folders.
        md::MPV_DOWNLOAD_CANCEL = true;
        EXPECT_TRUE(tw_test::eventually([] { return !md::MPV_DOWNLOADING; }, std::chrono::seconds(30)));
    }

    fs::path data() const { return app.dir.path(); }
    std::future<webview::TestEngine::BridgeAnswer> start_call(const std::string& command) {
        return app.engine->invoke("main", "http://skin.localhost", command, boost::json::object{});
    }
    // The answer's value, else "rejected: " and its text.
    boost::json::value call(const std::string& command) {
        auto f = start_call(command);
        if (f.wait_for(std::chrono::seconds(60)) == std::future_status::timeout) return "no answer";
        auto r = f.get();
        return r.ok ? r.value : boost::json::value("rejected: " + std::string(r.value.is_string() ? r.value.as_string() : ""));
    }
    // Every "mpv-download-event" payload published so far.
    const std::vector<boost::json::value>& published() {
        for (auto r = events->try_recv(); r.kind == tirvane_wallpaper_lib::HubReceived::Kind::Event; r = events->try_recv())
            if (r.event.name == md::kMpvDownloadEvent) seen.push_back(std::move(r.event.payload));
        return seen;
    }
    // The next done or error event, waited for.
    boost::json::value next_end() {
        boost::json::value end;
        EXPECT_TRUE(tw_test::eventually([&] {
            for (const auto& e = published(); looked < e.size();)
                if (const auto& v = e[looked++]; v.at("state") != "progress") {
                    end = v;
                    return true;
                }
            return false;
        }, std::chrono::seconds(60)));
        return end;
    }
    // A feed whose one Linux x86-64 asset is `entries` packed, sent as `asset` says.
    void publish(const std::vector<ArchiveEntry>& entries, HttpTestServer::Response asset = {}) {
        const auto archive = data() / "scratch.tar.xz";
        tw_test::write_archive(archive, tw_test::ArchiveKind::tar_xz, entries);
        asset.body = tw_test::slurp(archive);
        fs::remove(archive);
        server.serve("/feed.json", HttpTestServer::text(
                                       R"({"assets":[{"name":"mpv-x86_64-1.7z","size":1,"browser_download_url":"https://updates.test/no"},)"
                                       R"({"name":"mpv-x86_64-linux-1.tar.xz","size":)" +
                                       std::to_string(asset.body.size()) +
                                       R"(,"browser_download_url":"https://updates.test/mpv.tar.xz"}]})"));
        server.serve("/mpv.tar.xz", asset);
    }
    // Nothing of a run stays: no part file, archive, extraction folder or player.
    void expect_no_leftovers() {
        std::error_code ec;
        for (fs::directory_iterator it(data() / "tmp", ec), end; !ec && it != end; it.increment(ec))
            ADD_FAILURE() << "left behind: " << it->path();
        EXPECT_FALSE(fs::exists(md::data_mpv_exe_path(data())));
    }

    HttpTestServer server{HttpTestServer::Tls{{"updates.test"}}};
    tw_test::ClientRoute route{{server.connect_to("updates.test", 443)}, server.ca_file().string()};
    commands_test::CommandApp app;
    std::unique_ptr<tirvane_wallpaper_lib::HubReceiver> events;
    std::vector<boost::json::value> seen;
    std::size_t looked = 0;
};

TEST_F(MpvCommands, ADownloadPlacesTheRunnablePlayerWithProgressAndItsFolderOpens) {
    tw_test::OpenerStandIn opener;
    auto status = call("get_mpv_status");
    ASSERT_TRUE(status.is_object()) << status;
    EXPECT_EQ(status.at("available"), false);
    EXPECT_EQ(status.at("downloading"), false);
    EXPECT_EQ(status.at("feedConfigured"), true);
    // A cancel with nothing running answers, and does not stop the next run.
    EXPECT_EQ(call("cancel_download_mpv"), nullptr);

    auto asset = HttpTestServer::text("");
    asset.piece_size = 64 << 10;
    asset.piece_delay = std::chrono::milliseconds(100);
    publish({{Type::file, "mpv-pack/big.bin", noise(1 << 20)}, {Type::file, "mpv-pack/bin/mpv", "#!/bin/sh\necho player\n", 0755}},
            asset);
    EXPECT_EQ(call("download_mpv"), nullptr);
    const auto placed = md::data_mpv_exe_path(data());
    EXPECT_EQ(next_end(), (boost::json::value{{"state", "done"}, {"path", placed.string()}}));
    EXPECT_EQ(tw_test::slurp(placed), "#!/bin/sh\necho player\n");
    EXPECT_NE(fs::status(placed).permissions() & fs::perms::owner_exec, fs::perms::none) << "runnable";

    const auto& events = published();
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front().at("percent").as_double(), 0.0);
    const auto total = events.front().at("totalBytes").to_number<std::uint64_t>();
    EXPECT_GT(total, 1u << 20);
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const auto& e) {
        const auto got = e.at("state") == "progress" ? e.at("receivedBytes").template to_number<std::uint64_t>() : 0;
        return got > 0 && got < total;
    })) << "progress while the bytes arrive";
    EXPECT_EQ(events[events.size() - 2],
              (boost::json::value{{"state", "progress"}, {"percent", 100.0}, {"receivedBytes", total}, {"totalBytes", total}}));
    EXPECT_FALSE(fs::exists(data() / "tmp/mpv-player.tar"));
    EXPECT_FALSE(fs::exists(data() / "tmp/mpv-player.part"));

    status = call("get_mpv_status");
    EXPECT_EQ(status.at("available"), true);
    EXPECT_EQ(status.at("path"), boost::json::value(placed.string()));
    EXPECT_EQ(status.at("downloading"), false);
    EXPECT_EQ(call("download_mpv"), "rejected: mpv 已存在，无需下载");
    EXPECT_EQ(call("open_mpv_folder"), nullptr);
    EXPECT_EQ(opener.next_opened(), placed.parent_path().string());
}

TEST_F(MpvCommands, ASecondRunIsRefusedWhileOneRunsAndCancelEndsItLeavingNothing) {
    // Seconds of slow pieces: the run is still transferring when the page acts.
    auto slow = HttpTestServer::text("");
    slow.piece_size = 16 << 10;
    slow.piece_delay = std::chrono::milliseconds(40);
    publish({{Type::file, "big.bin", noise(4 << 20)}, {Type::file, "mpv", "x", 0755}}, slow);
    EXPECT_EQ(call("download_mpv"), nullptr);
    ASSERT_TRUE(tw_test::eventually([&] {
        const auto& e = published();
        return std::any_of(e.begin(), e.end(), [](const auto& v) {
            return v.at("state") == "progress" && v.at("receivedBytes").template to_number<std::uint64_t>() > 0;
        });
    }));
    EXPECT_TRUE(fs::exists(data() / "tmp/mpv-player.part")) << "the transfer is under way";
    EXPECT_EQ(call("get_mpv_status").at("downloading"), true);
    EXPECT_EQ(call("download_mpv"), "rejected: mpv 正在下载中");
    EXPECT_EQ(server.request_count("/feed.json"), 1u) << "the refused call sent nothing";

    EXPECT_EQ(call("cancel_download_mpv"), nullptr);
    EXPECT_EQ(next_end(), (boost::json::value{{"state", "error"}, {"message", "已取消"}}));
    EXPECT_FALSE(md::MPV_DOWNLOADING);
    EXPECT_EQ(call("get_mpv_status").at("downloading"), false);
    const auto& events = published();
    const auto& last_progress = events[events.size() - 2];
    EXPECT_LT(last_progress.at("receivedBytes").to_number<std::uint64_t>(),
              last_progress.at("totalBytes").to_number<std::uint64_t>())
        << "ended before the whole archive came";
    expect_no_leftovers();
    EXPECT_FALSE(fs::exists(md::data_mpv_exe_path(data()).parent_path())) << "no player folder for a cancelled run";

    // The next run starts afresh.
    publish({{Type::file, "mpv", "x", 0755}});
    EXPECT_EQ(call("download_mpv"), nullptr);
    EXPECT_EQ(next_end().at("state"), "done");
    EXPECT_EQ(server.request_count("/mpv.tar.xz"), 2u);
}

TEST_F(MpvCommands, AFeedWithoutThisPlatformsBuildSaysSoAndTheEmptyFolderOpens) {
    tw_test::OpenerStandIn opener;
    server.serve("/feed.json", HttpTestServer::text(
                                   R"({"assets":[{"name":"mpv-x86_64-20250101.7z","size":1,"browser_download_url":"https://updates.test/a"},)"
                                   R"({"name":"mpv-aarch64-linux-1.tar.xz","size":1,"browser_download_url":"https://updates.test/b"},)"
                                   R"({"name":"mpv-x86_64-linux-v3-1.tar.xz","size":1,"browser_download_url":"https://updates.test/c"},)"
                                   R"({"name":"mpv-dev-x86_64-linux-1.tar.xz","size":1,"browser_download_url":"https://updates.test/d"}]})"));
    EXPECT_EQ(call("download_mpv"), nullptr);
    EXPECT_EQ(next_end(), (boost::json::value{{"state", "error"}, {"message", "最新 release 中未找到 mpv-x86_64 下载包"}}));
    EXPECT_EQ(published().size(), 1u) << "only the error: nothing was transferred";
    EXPECT_EQ(server.requests().size(), 1u) << "no asset was asked for";
    EXPECT_FALSE(md::MPV_DOWNLOADING);
    expect_no_leftovers();

    const auto own = md::data_mpv_exe_path(data()).parent_path();
    EXPECT_EQ(call("open_mpv_folder"), nullptr);
    EXPECT_EQ(opener.next_opened(), own.string());
    EXPECT_TRUE(fs::is_directory(own)) << "made when missing";
}

}  // namespace
