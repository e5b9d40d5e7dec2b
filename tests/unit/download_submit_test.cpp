// Submitting a download: the side-car written first, the duplicate rule, refused ids and the
// file names derived from the URLs.
#include <chrono>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "core/download/submit.hpp"
#include "core/library/sidecar.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_runtime.hpp"

namespace {

namespace dl = wallpaper_core::download;
namespace fs = std::filesystem;
using tw_test::HttpTestServer;
using wallpaper_core::library::WallpaperMeta;
using namespace std::chrono_literals;

// Polls every 10 ms against the steady clock, which is unaffected by changes to the system time.
// The last call after the limit catches a condition that became true during the final sleep.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

// The cover value stands for what the page supplied. Tests use it to see whether submitting
// replaced it with the stored cover's name or left it alone.
WallpaperMeta meta(std::optional<std::string> id) {
    WallpaperMeta m;
    m.id = std::move(id);
    m.title = "Sea";
    m.author = "ann";
    m.cover = "from-page.jpg";
    return m;
}

class DownloadSubmitTest : public testing::Test {
protected:
    tw_test::TestRuntime rt;
    tw_test::TempDir dir{"tw-submit"};
    HttpTestServer server;
    tw_test::LogCapture logs;
    std::mutex mutex;
    std::vector<std::vector<dl::DownloadStatus>> events;  // guarded by mutex
    // Declared last and so destroyed first: the notifier writes to events under mutex, and both
    // must still exist for as long as the manager can call it.
    std::unique_ptr<dl::DownloadManager> manager;

    void SetUp() override {
        dl::DownloadManagerOptions o;
        o.notifier = [this](std::vector<dl::DownloadStatus> l) {
            std::lock_guard lock(mutex);
            events.push_back(std::move(l));
        };
        o.executor = rt.executor();
        o.linger = 50ms;
        manager = std::make_unique<dl::DownloadManager>(std::move(o));
    }
    std::size_t event_count() {
        std::lock_guard lock(mutex);
        return events.size();
    }
    // True once the id is no longer in the manager's list. This covers success and failure alike,
    // and also an id that was never submitted, so callers submit first and check the files
    // afterwards.
    bool ended(const std::string& id) {
        auto s = dl::download_item_status(*manager->items(), id);
        return !s;
    }
    // The folder is not created by the fixture, which lets the refusal test prove that nothing was
    // made there.
    fs::path lib() const { return dir / "lib"; }
};

TEST_F(DownloadSubmitTest, WritesTheSideCarWithTheMediaAndCover) {
    // The length of 12 is needed because the text starts with NUL bytes, at which a plain C string
    // would end. The literal is split after \x18 because the f that follows is a hex digit and
    // would be read as part of the escape.
    auto video = HttpTestServer::text(std::string("\0\0\0\x18" "ftypmp42", 12) + "video");
    video.piece_size = 4;
    video.piece_delay = 300ms;  // long enough to look for a side-car while it runs
    server.serve("/v/Clip.MP4", video);
    server.serve("/c/p.PNG", HttpTestServer::text("\x89PNG\r\n\x1a\n" "png"));
    // Taken before the submit, so it is a lower bound for the creation time checked below.
    auto before = wallpaper_core::json::DateTime::now();
    ASSERT_TRUE(dl::submit_download(*manager, lib(), server.url("/v/Clip.MP4?sig=1"), server.url("/c/p.PNG"),
                                    meta("w1")));
    // The side-car keeps the media extension in its name, lower-cased from .MP4: w1 gives w1.mp4
    // and then w1.mp4.meta.json.
    const fs::path sidecar = lib() / ".metadata/w1.mp4.meta.json";
    // The .part file shows that the transfer has begun, so the absence of the side-car is checked
    // during the download and not before it.
    ASSERT_TRUE(eventually([&] { return fs::exists(lib() / "w1.part"); }));
    EXPECT_FALSE(fs::exists(sidecar)) << "nothing goes in before the files have arrived";
    // Leaving the list is not enough here: the test also waits until at least three notifications
    // have arrived.
    ASSERT_TRUE(eventually([&] { return ended("w1") && event_count() >= 3; }));
    auto side = wallpaper_core::library::read_meta_sidecar(sidecar);
    ASSERT_TRUE(side);
    EXPECT_EQ(side->id, "w1");
    EXPECT_EQ(side->title, "Sea");
    EXPECT_EQ(side->author, "ann");
    // The page's "from-page.jpg" has given way to the name of the cover file that was stored.
    EXPECT_EQ(side->cover, "w1.cover.png");
    ASSERT_TRUE(side->create_time);
    // On the first write both times are the same instant.
    EXPECT_EQ(side->create_time, side->update_time);
    EXPECT_GE(*side->create_time, before);
    // The line break and two spaces before the key show that the side-car is written indented,
    // unlike the compact history file.
    EXPECT_NE(tw_test::read_file(sidecar).find("\n  \"id\""), std::string::npos);
    EXPECT_EQ(tw_test::read_file(lib() / "w1.mp4"), std::string("\0\0\0\x18" "ftypmp42", 12) + "video");
    EXPECT_EQ(tw_test::read_file(lib() / ".metadata/w1.cover.png"), "\x89PNG\r\n\x1a\n" "png");
    // The library's own path function must give the same path, or the library would not find what
    // the downloader wrote.
    EXPECT_EQ(wallpaper_core::library::meta_sidecar_path(lib() / "w1.mp4"), sidecar);
}

TEST_F(DownloadSubmitTest, DuplicateWhileInProgressChangesNothing) {
    auto slow = HttpTestServer::text(std::string("\0\0\0\x18" "ftypmp42", 12) + std::string(1000, 'x'));
    slow.piece_size = 100;
    slow.piece_delay = 60ms;
    slow.head_delay = 1500ms;  // nothing is published before the head: any event would be the duplicate's
    server.serve("/m.mp4", slow);
    ASSERT_TRUE(dl::submit_download(*manager, lib(), server.url("/m.mp4"), std::nullopt, meta("d")));
    // Counted after the first submit, so a difference later can come only from what happens after
    // this point.
    auto events_before = event_count();
    // A duplicate is answered as a success: the caller sees no error, and only the log tells that
    // it was ignored.
    ASSERT_TRUE(dl::submit_download(*manager, lib(), server.url("/m.mp4"), std::nullopt, meta("d")));
    EXPECT_TRUE(logs.contains("download d already in progress, ignore duplicate submit"));
    EXPECT_EQ(event_count(), events_before);
    EXPECT_FALSE(fs::exists(lib() / ".metadata/d.mp4.meta.json"));
    ASSERT_TRUE(eventually([&] { return ended("d"); }));
    // One request for two submits proves that the second one did not start a transfer of its own.
    EXPECT_EQ(server.request_count("/m.mp4"), 1u);
    auto side = wallpaper_core::library::read_meta_sidecar(lib() / ".metadata/d.mp4.meta.json");
    ASSERT_TRUE(side);
    EXPECT_EQ(side->cover, "from-page.jpg") << "without a cover URL the page's value stays";
}

TEST_F(DownloadSubmitTest, AFailedDownloadLeavesTheLibraryAsItWas) {
    // The person's wallpaper of the same name keeps its title; a 404 for a new one leaves no side-car.
    tw_test::write_file(lib() / "kept.mp4", "mine");
    tw_test::write_file(lib() / ".metadata/kept.mp4.meta.json", R"({"id":"kept","title":"Mine"})");
    server.serve("/m.mp4", HttpTestServer::text(std::string("\0\0\0\x18" "ftypmp42", 12)));
    // The submit itself succeeds although kept.mp4 exists. The failure comes later, in the
    // download, so the test waits for the end before it looks at the files.
    ASSERT_TRUE(dl::submit_download(*manager, lib(), server.url("/m.mp4"), std::nullopt, meta("kept")));
    ASSERT_TRUE(dl::submit_download(*manager, lib(), server.url("/gone.mp4"), std::nullopt, meta("gone")));
    ASSERT_TRUE(eventually([&] { return ended("kept") && ended("gone"); }));
    EXPECT_EQ(tw_test::read_file(lib() / "kept.mp4"), "mine");
    EXPECT_EQ(tw_test::read_file(lib() / ".metadata/kept.mp4.meta.json"), R"({"id":"kept","title":"Mine"})");
    EXPECT_FALSE(fs::exists(lib() / ".metadata/gone.mp4.meta.json"));
    EXPECT_FALSE(fs::exists(lib() / "gone.mp4"));
    // No request for /m.mp4 was made, so the existing file stopped the download before any data
    // was fetched.
    EXPECT_EQ(server.request_count("/m.mp4"), 0u);
}

TEST_F(DownloadSubmitTest, RefusedIdsWriteNothing) {
    // A missing id and an empty one get the same message. The other messages quote the id and give
    // the reason, so their wording is part of what is checked.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, "meta.id is required"},
        {"", "meta.id is required"},
        {"a/b", "meta.id \"a/b\" cannot name a file: it holds one of / \\ : < > \" | ? *"},
        {"..", "meta.id \"..\" cannot name a file: it is a folder name"},
    };
    for (const auto& [id, text] : cases) {
        SCOPED_TRACE(id.value_or("(null)"));
        auto r = dl::submit_download(*manager, lib(), server.url("/m.mp4"), std::nullopt, meta(id));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), text);
    }
    const std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> urls = {
        {"file:///etc/passwd", std::nullopt, "wallpaperUrl is not an http or https address"},
        {"clip.mp4", std::nullopt, "wallpaperUrl is not an http or https address"},
        {"http://", std::nullopt, "wallpaperUrl is not an http or https address"},
        {server.url("/m.mp4"), "javascript:alert(1)", "coverUrl is not an http or https address"},
    };
    for (const auto& [media, cover, text] : urls) {
        SCOPED_TRACE(media);
        auto r = dl::submit_download(*manager, lib(), media, cover, meta("u"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), text);
    }
    // After all refusals there is no library folder, no notification, no list entry and no
    // request, so the checks come before any effect.
    EXPECT_FALSE(fs::exists(lib()));
    EXPECT_EQ(event_count(), 0u);
    EXPECT_TRUE(dl::list_downloads(*manager->items()).empty());
    EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(DownloadSubmitTest, TargetsFollowTheMendedExtensionRule) {
    // The fields media, cover and sidecar are relative to the library folder. An empty optional in
    // cover means that no cover file is planned.
    struct Case {
        std::string media_url;
        std::optional<std::string> cover_url;
        std::string media;
        std::optional<std::string> cover;
        std::string sidecar;
    };
    // The side-car follows the extension finally chosen, not the one in the URL: x.exe becomes
    // w.mp4 and so w.mp4.meta.json. An .svg cover falls back to .jpg, .WEBP is lower-cased, and an
    // empty cover URL counts as none.
    const std::vector<Case> cases = {
        {"https://h.test/clip.webm#t=3", std::nullopt, "w.webm", std::nullopt, ".metadata/w.webm.meta.json"},
        {"https://h.test/bin/x.exe", "https://h.test/c.svg", "w.mp4", ".metadata/w.cover.jpg",
         ".metadata/w.mp4.meta.json"},
        {"https://h.net", "", "w.mp4", std::nullopt, ".metadata/w.mp4.meta.json"},
        {"https://h.test/a.gif?x=1", "https://h.test/c.WEBP#f", "w.gif", ".metadata/w.cover.webp",
         ".metadata/w.gif.meta.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.media_url);
        auto t = dl::download_targets(lib(), "w", c.media_url, c.cover_url);
        EXPECT_EQ(t.media, lib() / c.media);
        EXPECT_EQ(t.sidecar, lib() / c.sidecar);
        if (c.cover) EXPECT_EQ(t.cover, lib() / *c.cover);
        else EXPECT_EQ(t.cover, std::nullopt);
    }
}

}  // namespace
