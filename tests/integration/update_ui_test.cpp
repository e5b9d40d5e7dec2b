// The interface update against a loopback update server, with zip packages written at test
// time: apply into the version cache and the switch, refused packages that leave nothing
// behind, the cache pruning, and the one lock that keeps a switch out of a running apply.
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/startup/logger.hpp"
#include "app/startup/runtime.hpp"
#include "app/update/ui_update.hpp"
#include "core/async/block_on.hpp"
#include "tests/support/app_process.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/update_fixture.hpp"
#include "tests/support/webview_harness.hpp"

namespace {

namespace fs = std::filesystem;
namespace uu = tirvane_wallpaper_lib::ui_update;
using tw_test::ArchiveEntry;
using tw_test::HttpTestServer;
using Type = ArchiveEntry::Type;

// Runs a task on the app runtime's io context and blocks the test thread until its result is
// there, so a test can treat a coroutine like a plain call. SwitchesDuringAnApplyAreRefusedAtOnce
// needs two calls at the same time and uses co_spawn for the first one.
template <class T>
T run(wallpaper_core::async::Task<T> task) {
    return wallpaper_core::async::block_on(tirvane_wallpaper_lib::app_runtime().io, std::move(task));
}

// Writes the archive to `scratch` and reads it back as the body to serve. The file stays on disk,
// which lets the digest test hash exactly the bytes it offers.
std::string zip_bytes(const fs::path& scratch, const std::vector<ArchiveEntry>& entries) {
    tw_test::write_archive(scratch, tw_test::ArchiveKind::zip, entries);
    return tw_test::slurp(scratch);
}

// Every file below `root`, relative, sorted.
std::vector<std::string> tree(const fs::path& root) {
    // A missing root gives an empty list, the same as a folder without files, so tests that care
    // about the folder itself ask fs::exists. Directories are left out of the list, and the sort
    // is needed because directory iteration has no fixed order.
    std::vector<std::string> out;
    if (!fs::exists(root)) return out;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (!e.is_directory()) out.push_back(fs::relative(e.path(), root).generic_string());
    std::sort(out.begin(), out.end());
    return out;
}

class UiUpdate : public testing::Test {
protected:
    void SetUp() override {
        tw_test::write_text(data / "configs/update.json", R"({"appUrl":"http://updates.test/app/"})");
    }
    // Publishes a manifest and its package. The manifest's `pkg.zip` is relative and resolves
    // beside the manifest, giving /app/ui/pkg.zip. The version is pasted into the JSON as it
    // stands, so an escape such as \n inside it is decoded by the JSON parser and not here.
    void offer(const std::string& version, const std::vector<ArchiveEntry>& entries,
               HttpTestServer::Response package = {}) {
        server.serve("/app/ui/stable.json",
                     HttpTestServer::text(R"({"version":")" + version + R"(","url":"pkg.zip","notes":"new"})"));
        // An empty body means that the caller gave no response of its own and the zip is built
        // from `entries`. The slow package test passes a ready response and leaves `entries`
        // empty.
        if (package.body.empty()) package = HttpTestServer::text(zip_bytes(dir.path() / "scratch.zip", entries));
        server.serve("/app/ui/pkg.zip", package);
    }
    base::Result<std::string> apply() { return run(uu::apply_from_url(recorded.env(data), std::nullopt)); }
    // Besides the entry page this has an explicit directory entry and a file named with a
    // backslash, which must still come out as css/app.css.
    static std::vector<ArchiveEntry> page(const std::string& title) {
        return {{Type::file, "index.html", "<html><title>" + title + "</title></html>"},
                {Type::dir, "css/", ""},
                {Type::file, "css\\app.css", "body{}"}};
    }

    // Declaration order matters here: `route` is initialised from `server`, and `data` from `dir`.
    // As `data` lies one level below the temporary folder, a file that climbs out of it still
    // lands where a test can look for it.
    HttpTestServer server;
    tw_test::ClientRoute route{{server.connect_to("updates.test")}};
    tw_test::TempDir dir{"tw-ui-update"};
    fs::path data = dir.path() / "data";
    tw_test::RecordedEnv recorded;
};

TEST_F(UiUpdate, AppliedPackageBecomesTheCachedAndInstalledInterface) {
    offer("1.2.0", page("v120"));
    auto applied = apply();
    ASSERT_TRUE(applied) << applied.error().message();
    EXPECT_EQ(*applied, "1.2.0");
    // ui.json is not in the package; the apply adds it as the record that
    // read_installed_ui_manifest reads back below. The cached copy must hold the same set of
    // files, so that a later switch has everything it needs.
    EXPECT_EQ(tree(data / "ui"), (std::vector<std::string>{"css/app.css", "index.html", "ui.json"}));
    EXPECT_EQ(tree(data / "ui-versions/1.2.0"), tree(data / "ui"));
    EXPECT_FALSE(fs::exists(data / "ui.staging"));
    EXPECT_FALSE(fs::exists(data / "tmp/ui-update.zip"));
    auto installed = uu::read_installed_ui_manifest(data);
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->version, "1.2.0");
    EXPECT_EQ(installed->notes, "new");
    EXPECT_EQ(installed->source_url, "http://updates.test/app/ui/stable.json");
    // The time differs on each run, so just its length is checked: 19 characters, as in
    // "2026-01-01 00:00:00".
    EXPECT_EQ(installed->applied_at.size(), 19u);
    EXPECT_EQ(recorded.ui_active, std::vector<bool>{true});
    auto states = recorded.log.states(uu::kUiUpdateEvent);
    // The number of progress reports is not fixed. What counts is that one comes first and that
    // the last event is the applied one with its version.
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states.front(), "progress");
    EXPECT_EQ(recorded.log.of(uu::kUiUpdateEvent).back(), (boost::json::value{{"state", "applied"}, {"version", "1.2.0"}}));

    // Nothing newer on offer now; the check says so.
    auto again = run(uu::check_ui_update(data, "http://updates.test/app/ui/stable.json"));
    // Two levels: the check itself must succeed, and the value inside it must be empty because the
    // offered version is already installed.
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
}

TEST_F(UiUpdate, RefusedPackagesLeaveNothingBehind) {
    // Each case holds one package and the exact text of its refusal. In the first two a valid
    // index.html comes before the bad entry, so a good start must not save the package. The last
    // one has its page in a subfolder, which does not count as the entry page.
    struct Case {
        std::string what;
        std::vector<ArchiveEntry> entries;
        std::string error;
    } cases[] = {
        {"parent part", {{Type::file, "index.html", "x"}, {Type::file, "../x", "escaped"}}, "更新包包含非法路径: ../x"},
        {"absolute name", {{Type::file, "index.html", "x"}, {Type::file, "C:/x", "escaped"}}, "更新包包含非法路径: C:/x"},
        {"symlink entry", {{Type::symlink, "link", "/etc"}, {Type::file, "index.html", "x"}}, "更新包包含链接或特殊文件: link"},
        {"no entry page", {{Type::file, "site/index.html", "x"}}, "更新包缺少入口文件 index.html"},
    };
    // The cases share one data folder, so something left by an earlier case would also fail the
    // later ones.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        offer("2.0.0", c.entries);
        auto r = apply();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
        EXPECT_FALSE(fs::exists(data / "ui"));
        EXPECT_FALSE(fs::exists(data / "ui-versions"));
        // These are the places where an escaped entry could land: `../x` taken from ui.staging is
        // data/x, and taken from the data folder it is the x beside it. `C:/x` read as a relative
        // name would make a folder called `C:`.
        EXPECT_FALSE(fs::exists(data / "x"));
        EXPECT_FALSE(fs::exists(dir.path() / "x"));
        EXPECT_FALSE(fs::exists(data / "C:"));
        // symlink_status does not follow links, so even a dangling link under this name would
        // count as something left behind.
        EXPECT_FALSE(fs::exists(fs::symlink_status(data / "ui.staging"))) << "the staging folder goes too";
        EXPECT_FALSE(fs::exists(data / "tmp/ui-update.zip"));
        // A refused package must not report the interface as active either. The list is never
        // cleared, so this covers the earlier cases too.
        EXPECT_TRUE(recorded.ui_active.empty());
    }
    // A leading slash only roots the name inside the package.
    offer("2.0.1", {{Type::file, "/index.html", "<html></html>"}});
    ASSERT_TRUE(apply());
    EXPECT_TRUE(fs::is_regular_file(data / "ui/index.html"));
}

TEST_F(UiUpdate, APackageWhoseDigestDiffersIsNotApplied) {
    const auto bytes = zip_bytes(dir.path() / "scratch.zip", page("digest"));
    // Hashes the scratch file that zip_bytes has just written, which has the same bytes as the
    // body served below.
    const auto right = *tirvane_wallpaper_lib::update::sha256_file(dir.path() / "scratch.zip");
    // The wrong digest has the right length, 64 hex digits, so it is refused for its value and not
    // its form. It goes first because a successful apply would leave ui-versions/4.0.0 in place
    // and the check for its absence would then fail.
    for (const auto& [digest, applies] : {std::pair{std::string(64, 'f'), false}, std::pair{right, true}}) {
        server.serve("/app/ui/stable.json",
                     HttpTestServer::text(R"({"version":"4.0.0","url":"pkg.zip","sha256":")" + digest + "\"}"));
        server.serve("/app/ui/pkg.zip", HttpTestServer::text(bytes));
        auto r = apply();
        EXPECT_EQ(r.has_value(), applies) << (r ? *r : r.error().message());
        EXPECT_EQ(fs::exists(data / "ui-versions/4.0.0"), applies);
        EXPECT_FALSE(fs::exists(data / "tmp/ui-update.zip"));
    }
}

TEST_F(UiUpdate, PruningKeepsTheNewestFiveAndTheInstalledOne) {
    // Eight versions, 1.0.0 to 1.0.7, are cached, three more than the newest five.
    for (int i = 0; i <= 7; ++i) {
        const auto v = "1.0." + std::to_string(i);
        tw_test::write_text(data / "ui-versions" / v / "index.html", v);
        tw_test::write_text(data / "ui-versions" / v / "ui.json", R"({"version":")" + v + R"("})");
    }
    tw_test::write_text(data / "ui-versions/notes.txt", "a file stays");
    auto env = recorded.env(data);
    // 1.0.1 is chosen because it is outside the newest five and can survive just by being the
    // installed one.
    ASSERT_TRUE(uu::switch_ui_version(env, "1.0.1"));
    uu::prune_ui_versions(data);
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(data / "ui-versions")) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    // The newest five are 1.0.3 to 1.0.7 and 1.0.1 is installed, so 1.0.0 and 1.0.2 go. The loose
    // file is no version folder and is left alone.
    EXPECT_EQ(left, (std::vector<std::string>{"1.0.1", "1.0.3", "1.0.4", "1.0.5", "1.0.6", "1.0.7", "notes.txt"}));
    auto listed = uu::ui_update_versions(data).as_array();
    // Six version folders are listed, without notes.txt, and the newest comes first.
    ASSERT_EQ(listed.size(), 6u);
    EXPECT_EQ(listed.front().at("version"), "1.0.7");
}

// 0.9.0 sorts below the five cached versions, so a pruning that went by age alone would remove the
// package just applied. It has to count as the installed one by then, which leaves six folders:
// the newest five and 0.9.0.
TEST_F(UiUpdate, AVersionOlderThanTheFiveCachedOnesIsAppliedAndKept) {
    for (int i = 1; i <= 5; ++i) {
        const auto v = "1.0." + std::to_string(i);
        tw_test::write_text(data / "ui-versions" / v / "index.html", v);
        tw_test::write_text(data / "ui-versions" / v / "ui.json", R"({"version":")" + v + R"("})");
    }
    ASSERT_TRUE(uu::switch_ui_version(recorded.env(data), "1.0.5"));
    offer("0.9.0", page("v090"));
    auto applied = apply();
    ASSERT_TRUE(applied) << applied.error().message();
    EXPECT_EQ(*applied, "0.9.0");
    EXPECT_EQ(tw_test::slurp(data / "ui/index.html"), "<html><title>v090</title></html>");
    EXPECT_EQ(uu::read_installed_ui_manifest(data)->version, "0.9.0");
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(data / "ui-versions")) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"0.9.0", "1.0.1", "1.0.2", "1.0.3", "1.0.4", "1.0.5"}));
}

TEST_F(UiUpdate, TheStartClearsWhatAnUnfinishedApplyLeft) {
    // With uiAuto off the start does no update, so whatever disappears below was removed by the
    // clean-up alone.
    tw_test::write_text(data / "configs/update.json", R"({"appUrl":"http://updates.test/app/","uiAuto":false})");
    tw_test::write_text(data / "ui.staging/index.html", "half");
    tw_test::write_text(data / "ui.staging/css/app.css", "half");
    tw_test::write_text(data / "tmp/ui-update.zip", "PK");
    // The clean-up may remove just the update's own package, not the whole tmp folder.
    tw_test::write_text(data / "tmp/other.txt", "not the update's");
    run(uu::startup_ui_update(recorded.env(data), nullptr));
    EXPECT_FALSE(fs::exists(data / "ui.staging"));
    EXPECT_FALSE(fs::exists(data / "tmp/ui-update.zip"));
    EXPECT_TRUE(fs::exists(data / "tmp/other.txt"));
    EXPECT_EQ(server.request_count("/app/ui/stable.json"), 0u) << "no automatic update asked for";
}

TEST_F(UiUpdate, AManifestVersionWithALineFeedWritesNoRecordOfItsOwn) {
    const fs::path file = dir.path() / "logs/log.txt";
    tirvane_wallpaper_lib::FileLogger logger(file);
    base::log::set_sink([&logger](base::log::Level l, std::string_view t, std::string_view m) { logger.log(l, t, m); });
    // The sink refers to the local logger. `unsink` is declared after the logger and so destroyed
    // before it, which detaches the sink in time even when an ASSERT leaves the test early.
    struct Unsink {
        ~Unsink() { base::log::set_sink(nullptr); }
    } unsink;
    // Applied under its odd name, and then refused at start for the colons of the forged time.
    offer("2.0.0\\n[INFO ] [x] forged", page("odd"));
    ASSERT_TRUE(apply());
    offer("3.0.0\\r\\n[2026-01-01 00:00:00.000] [INFO ] [x] forged", page("refused"));
    run(uu::startup_ui_update(recorded.env(data), nullptr));

    const std::string text = tw_test::slurp(file);
    EXPECT_NE(text.find("ui update applied: v2.0.0\\n[INFO ] [x] forged\n"), std::string::npos) << text;
    EXPECT_NE(text.find("startup ui update failed: 界面版本号不能用作目录名: 3.0.0\\r\\n[2026-01-01 00:00:00.000]"),
              std::string::npos)
        << text;
    // The shape of one record: time with milliseconds, level padded to five characters, tag,
    // message. In this regex syntax the dot does not match a carriage return, so a raw one inside
    // a line fails as well.
    const std::regex record(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[(TRACE|DEBUG|INFO |WARN |ERROR)\] \[[^\]]+\] .*)");
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(std::regex_match(line, record)) << "a line that is no record: " << line;
        // The forged text of the second manifest has the shape of a real record and would pass the
        // pattern above, so its made-up time is looked for separately.
        EXPECT_FALSE(line.starts_with("[2026-01-01 00:00:00.000]")) << line;
    }
}

TEST_F(UiUpdate, SwitchRefusesUncachedNamesAndTheCopySkipsLinks) {
    auto env = recorded.env(data);
    // An empty name, a parent reference, a nested path and a well-formed version that is not
    // cached all get the same answer, with the name appended.
    for (std::string v : {"", "..", "a/b", "9.9.9"})
        EXPECT_EQ(uu::switch_ui_version(env, v).error().message(), "本地缓存中不存在界面版本 " + v);
    tw_test::write_text(data / "ui-versions/1.0.0/index.html", "page");
    tw_test::write_text(dir.path() / "secret.txt", "secret");
    // The link sits inside the cached version but points outside the cache. Copying what it points
    // to would put secret.txt's content among the interface files, so the switch must leave the
    // entry out.
    fs::create_symlink(dir.path() / "secret.txt", data / "ui-versions/1.0.0/leak.txt");
    ASSERT_TRUE(uu::switch_ui_version(env, "1.0.0"));
    EXPECT_EQ(tree(data / "ui"), std::vector<std::string>{"index.html"});
    ASSERT_TRUE(uu::restore_builtin_ui(env));
    EXPECT_FALSE(fs::exists(data / "ui"));
    // The four refused switches above recorded nothing; just the real switch and the restore did.
    EXPECT_EQ(recorded.ui_active, (std::vector<bool>{true, false}));
}

TEST_F(UiUpdate, SwitchesDuringAnApplyAreRefusedAtOnce) {
    // A package that arrives slowly keeps the apply running.
    auto slow = HttpTestServer::text(zip_bytes(dir.path() / "scratch.zip", page("slow")));
    // Every 64 bytes cost about 40 ms, so a package of 640 bytes would take some 400 ms, enough
    // time for the calls below.
    slow.piece_size = 64;
    slow.piece_delay = std::chrono::milliseconds(40);
    offer("3.0.0", {}, slow);
    tw_test::write_text(data / "ui-versions/1.0.0/index.html", "page");
    auto env = recorded.env(data);
    // Started on the runtime and not through run(), because the test thread must stay free to make
    // the competing calls. The future hands over the result later.
    auto running = boost::asio::co_spawn(tirvane_wallpaper_lib::app_runtime().io,
                                         uu::apply_from_url(env, std::nullopt), boost::asio::use_future);
    // Once the package has been requested, the apply is past its manifest and surely under way.
    // Trying earlier could find it not yet started.
    ASSERT_TRUE(tw_test::eventually([&] { return server.request_count("/app/ui/pkg.zip") == 1; }));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(uu::select_ui_version(env, "1.0.0").error().message(), uu::kUiBusyText);
    EXPECT_EQ(uu::restore_builtin_ui(env).error().message(), uu::kUiBusyText);
    EXPECT_EQ(run(uu::apply_from_url(env, std::nullopt)).error().message(), uu::kUiBusyText);
    // The time limit tells a refusal from a call that queues behind the running apply and fails
    // later.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "refused without waiting";
    // The refused calls must not have disturbed the first apply, which still ends well.
    auto applied = running.get();
    ASSERT_TRUE(applied) << applied.error().message();
    EXPECT_TRUE(uu::select_ui_version(env, "1.0.0")) << "free again once the apply ends";
}

TEST(UiUpdateAddress, ManifestAddressRules) {
    tw_test::TempDir dir{"tw-ui-address"};
    // A blank uiUrl counts as not set, and slashes at the end of appUrl are dropped before
    // ui/<channel>.json is added. Channel names are case-sensitive: "Preview" falls back to
    // stable. A set uiUrl is trimmed and used even when the channel is off. With neither address
    // the missing address is reported, not the closed channel.
    struct Case {
        std::string config;
        std::string expected;  // or the error
    } cases[] = {
        {R"({"uiUrl":"  ","appUrl":"https://h/app//"})", "https://h/app/ui/stable.json"},
        {R"({"appUrl":"https://h","appChannel":"preview"})", "https://h/ui/preview.json"},
        {R"({"appUrl":"https://h","appChannel":"Preview"})", "https://h/ui/stable.json"},
        {R"({"uiUrl":" https://x/m.json ","appChannel":"off"})", "https://x/m.json"},
        {R"({"appUrl":"https://h","appChannel":"off"})", "更新通道已关闭"},
        {R"({"appChannel":"off"})", "未配置更新地址"},
    };
    for (const auto& c : cases) {
        // Each case overwrites the same settings file, so the address has to be resolved from the
        // file's present content on every call.
        tw_test::write_text(dir.path() / "configs/update.json", c.config);
        auto r = uu::resolve_ui_manifest_url(dir.path());
        EXPECT_EQ(r ? *r : r.error().message(), c.expected) << c.config;
    }
}

}  // namespace
