// The download engine against a loopback HTTP server: status sequences, the publication
// throttle, the gate of two, cancels, failures before any file, redirects, read time-outs,
// free space, and the linger before an entry leaves the table.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "core/download/download.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_runtime.hpp"

namespace {

namespace dl = wallpaper_core::download;
namespace fs = std::filesystem;
using tw_test::HttpTestServer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

HttpTestServer::Response pieces(std::size_t size, std::size_t piece, std::chrono::milliseconds delay) {
    auto r = HttpTestServer::text(pattern(size));
    r.piece_size = piece;
    r.piece_delay = delay;
    return r;
}

// Every list the notifier was given, in order.
class Events {
public:
    dl::DownloadNotifier notifier() {
        return [this](std::vector<dl::DownloadStatus> list) {
            std::lock_guard lock(mutex_);
            lists_.push_back(std::move(list));
            cv_.notify_all();
        };
    }
    std::vector<std::vector<dl::DownloadStatus>> lists() const {
        std::lock_guard lock(mutex_);
        return lists_;
    }
    // One-item lists about `id`.
    std::vector<dl::DownloadStatus> of(const std::string& id) const {
        std::vector<dl::DownloadStatus> out;
        for (auto& l : lists())
            if (l.size() == 1 && l[0].id == id) out.push_back(l[0]);
        return out;
    }
    template <class Pred>
    bool wait(Pred pred, std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return pred(lists_); });
    }
    // The download's end, then its last event after the linger: two ended one-item lists.
    bool wait_gone(const std::string& id, std::chrono::milliseconds limit = 20s) {
        return wait([&](const auto& lists) {
            int ended = 0;
            for (auto& l : lists)
                if (l.size() == 1 && l[0].id == id && !l[0].is_downloading) ++ended;
            return ended >= 2;
        }, limit);
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::vector<dl::DownloadStatus>> lists_;
};

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

class DownloadEngineTest : public testing::Test {
protected:
    tw_test::TestRuntime rt;
    tw_test::TempDir dir{"tw-download"};
    HttpTestServer server;
    Events events;
    tw_test::LogCapture logs;
    std::unique_ptr<dl::DownloadManager> manager;

    void make(std::function<void(dl::DownloadManagerOptions&)> tweak = {}) {
        dl::DownloadManagerOptions o;
        o.history_path = dir / "configs/download-history.json";
        o.notifier = events.notifier();
        o.executor = rt.executor();
        o.linger = 100ms;
        if (tweak) tweak(o);
        manager = std::make_unique<dl::DownloadManager>(std::move(o));
    }

    void start(const std::string& id, const std::string& media_path, std::optional<std::string> cover_path = {}) {
        std::optional<std::string> cover_url;
        std::optional<fs::path> cover_target;
        if (cover_path) {
            cover_url = server.url(*cover_path);
            cover_target = lib() / ".metadata" / (id + ".cover.jpg");
        }
        manager->start_download(id, "Title " + id, server.url(media_path), cover_url, lib() / (id + ".mp4"),
                                cover_target);
    }

    fs::path lib() const { return dir / "lib"; }

    std::optional<dl::DownloadStatus> status(const std::string& id) {
        return dl::download_item_status(*manager->items(), id);
    }

    bool logged(const std::string& message) { return logs.contains(message); }
};

TEST_F(DownloadEngineTest, MediaAndCoverGiveTheStatusSequenceAndAHistoryEntry) {
    server.serve("/m.mp4", HttpTestServer::text(pattern(1000)));
    server.serve("/c.jpg", HttpTestServer::text(pattern(250)));
    make();
    start("w1", "/m.mp4", "/c.jpg");
    ASSERT_TRUE(events.wait_gone("w1"));

    auto lists = events.lists();
    ASSERT_GE(lists.size(), 5u);
    // The submit publishes the whole table: the new entry at 0 %.
    ASSERT_EQ(lists[0].size(), 1u);
    EXPECT_EQ(lists[0][0], (dl::DownloadStatus{"w1", "Title w1", 0.0, 0, 0, true, false, false}));
    auto seq = events.of("w1");
    ASSERT_EQ(seq.size(), 5u) << "start, media piece, cover piece, end, after the linger";
    EXPECT_EQ(seq[1], (dl::DownloadStatus{"w1", "Title w1", 100.0, 1000, 1000, true, false, false}));
    EXPECT_EQ(seq[2], (dl::DownloadStatus{"w1", "Title w1", 100.0, 1250, 1250, true, false, false}));
    const dl::DownloadStatus done{"w1", "Title w1", 100.0, 1250, 1250, false, true, false};
    EXPECT_EQ(seq[3], done);
    EXPECT_EQ(seq[4], done);
    EXPECT_FALSE(status("w1")) << "the entry leaves the table after the linger";

    EXPECT_EQ(tw_test::read_file(lib() / "w1.mp4"), pattern(1000));
    EXPECT_EQ(tw_test::read_file(lib() / ".metadata/w1.cover.jpg"), pattern(250));
    EXPECT_FALSE(fs::exists(lib() / "w1.part"));
    EXPECT_FALSE(fs::exists(lib() / ".metadata/w1.cover.part"));

    std::lock_guard lock(manager->history().mutex);
    ASSERT_EQ(manager->history().items.size(), 1u);
    const auto& h = manager->history().items[0];
    EXPECT_EQ(h.id, "w1");
    EXPECT_EQ(h.title, "Title w1");
    EXPECT_EQ(h.file_path, (lib() / "w1.mp4").string());
    EXPECT_EQ(h.cover_path, (lib() / ".metadata/w1.cover.jpg").string());
    EXPECT_EQ(h.total_bytes, 1250u);
    EXPECT_TRUE(fs::exists(dir / "configs/download-history.json"));
}

TEST_F(DownloadEngineTest, PiecesEveryHundredMillisecondsPublishTheFirstAndThenEveryThird) {
    // Each reading of the clock is 100 ms after the one before: one reading when the file is
    // opened, one per piece.
    auto ticks = std::make_shared<std::atomic<int>>(0);
    const auto base = Clock::now();
    server.serve("/m.mp4", pieces(1000, 100, 30ms));
    make([&](dl::DownloadManagerOptions& o) {
        o.clock = [ticks, base] { return base + 100ms * ticks->fetch_add(1); };
    });
    start("t", "/m.mp4");
    ASSERT_TRUE(events.wait_gone("t"));
    std::vector<std::uint64_t> published;
    for (auto& s : events.of("t"))
        if (s.is_downloading && s.received_bytes > 0) published.push_back(s.received_bytes);
    EXPECT_EQ(published, (std::vector<std::uint64_t>{100, 400, 700, 1000}));
}

TEST_F(DownloadEngineTest, ChunkedBodyWithoutLengthKeepsPercentAtZeroUntilCompletion) {
    auto r = pieces(600, 200, 250ms);
    r.framing = HttpTestServer::Response::Framing::chunked;
    server.serve("/m.mp4", r);
    make();
    start("c", "/m.mp4");
    ASSERT_TRUE(events.wait_gone("c"));
    auto seq = events.of("c");
    ASSERT_GE(seq.size(), 4u);
    for (auto& s : seq) {
        EXPECT_EQ(s.total_bytes, 0u);
        if (s.is_downloading) {
            EXPECT_EQ(s.percent, 0.0);
        }
    }
    EXPECT_GT(seq[1].received_bytes, 0u);
    EXPECT_EQ(seq[seq.size() - 2], (dl::DownloadStatus{"c", "Title c", 100.0, 0, 600, false, true, false}));
    EXPECT_EQ(tw_test::read_file(lib() / "c.mp4"), pattern(600));
}

TEST_F(DownloadEngineTest, TwoTransfersAtOnceAndACancelWhileWaitingSendsNothing) {
    // Three seconds each, so a loaded machine cannot let a transfer end before the checks.
    for (auto p : {"/a.mp4", "/b.mp4", "/c.mp4"}) server.serve(p, pieces(3000, 100, 100ms));
    make();
    start("a", "/a.mp4");
    start("b", "/b.mp4");
    start("c", "/c.mp4");
    ASSERT_TRUE(eventually([&] { return server.request_count("/a.mp4") + server.request_count("/b.mp4") == 2; }));
    std::this_thread::sleep_for(100ms);  // room for a wrong third transfer to show up
    EXPECT_EQ(server.request_count("/c.mp4"), 0u);
    EXPECT_EQ(status("c"), (dl::DownloadStatus{"c", "Title c", 0.0, 0, 0, true, false, false}));
    auto a = status("a");
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->is_downloading);

    dl::cancel_download(manager->items(), "c");
    EXPECT_EQ(status("c"), (dl::DownloadStatus{"c", "Title c", 0.0, 0, 0, false, false, true}));
    for (auto id : {"a", "b", "c"}) ASSERT_TRUE(events.wait_gone(id));
    EXPECT_EQ(server.request_count("/c.mp4"), 0u);
    EXPECT_TRUE(logged("download c failed: canceled"));
    EXPECT_TRUE(fs::exists(lib() / "a.mp4"));
    EXPECT_TRUE(fs::exists(lib() / "b.mp4"));
    EXPECT_FALSE(fs::exists(lib() / "c.mp4"));
}

TEST_F(DownloadEngineTest, CancelMidTransferDeletesThePartFileAndRecordsNoHistory) {
    server.serve("/m.mp4", pieces(3000, 100, 100ms));
    make();
    start("x", "/m.mp4");
    ASSERT_TRUE(events.wait([](const auto& lists) {
        return lists.size() >= 2 && lists.back().size() == 1 && lists.back()[0].received_bytes > 0;
    }));
    EXPECT_TRUE(fs::exists(lib() / "x.part"));
    dl::cancel_download(manager->items(), "x");
    ASSERT_TRUE(events.wait_gone("x"));
    EXPECT_TRUE(logged("download x failed: canceled"));
    EXPECT_FALSE(fs::exists(lib() / "x.part"));
    EXPECT_FALSE(fs::exists(lib() / "x.mp4"));
    auto seq = events.of("x");
    EXPECT_TRUE(seq.back().is_canceled);
    EXPECT_FALSE(seq.back().is_download_completed);
    EXPECT_FALSE(status("x"));
    std::lock_guard lock(manager->history().mutex);
    EXPECT_TRUE(manager->history().items.empty());
}

TEST_F(DownloadEngineTest, NotFoundFailsBeforeAnyFileAndKeepsTheQueryOutOfTheLog) {
    make();
    manager->start_download("n", "N", server.url("/missing.mp4?sig=SECRET"), std::nullopt, lib() / "n.mp4",
                            std::nullopt);
    ASSERT_TRUE(events.wait_gone("n"));
    EXPECT_FALSE(fs::exists(lib())) << "not even the folder is made";
    EXPECT_TRUE(logged(fmt::format("download n failed: HTTP status 404 Not Found for url ({})",
                                   server.url("/missing.mp4"))));
    for (auto& m : logs.messages()) EXPECT_EQ(m.find("SECRET"), std::string::npos) << m;
    auto seq = events.of("n");
    EXPECT_EQ(seq.back(), (dl::DownloadStatus{"n", "N", 0.0, 0, 0, false, false, true}));
}

TEST_F(DownloadEngineTest, RedirectToASecondPathIsFollowed) {
    server.serve("/go", HttpTestServer::redirect("/real/file.mp4"));
    server.serve("/real/file.mp4", HttpTestServer::text(pattern(300)));
    make();
    start("r", "/go");
    ASSERT_TRUE(events.wait_gone("r"));
    EXPECT_EQ(tw_test::read_file(lib() / "r.mp4"), pattern(300));
    EXPECT_TRUE(events.of("r").back().is_download_completed);
}

TEST_F(DownloadEngineTest, StalledServerFailsAfterTheReadTimeoutWhileASlowSteadyOneFinishes) {
    auto stalled = HttpTestServer::text(pattern(1000));
    stalled.piece_size = 100;
    stalled.stall_after = 200;
    stalled.stall_for = 60s;
    server.serve("/stall.mp4", stalled);
    server.serve("/slow.mp4", pieces(1000, 100, 150ms));  // 1.5 s in all, never 400 ms quiet
    make([](dl::DownloadManagerOptions& o) { o.client.read_timeout = 400ms; });
    start("stall", "/stall.mp4");
    start("slow", "/slow.mp4");
    ASSERT_TRUE(events.wait_gone("stall"));
    ASSERT_TRUE(events.wait_gone("slow"));
    EXPECT_TRUE(events.of("stall").back().is_canceled);
    EXPECT_FALSE(fs::exists(lib() / "stall.part"));
    bool timeout_logged = false;
    for (auto& m : logs.messages())
        if (m.starts_with("download stall failed: ") && m.find("timed out") != std::string::npos) timeout_logged = true;
    EXPECT_TRUE(timeout_logged);
    EXPECT_TRUE(events.of("slow").back().is_download_completed);
    EXPECT_EQ(tw_test::read_file(lib() / "slow.mp4"), pattern(1000));
}

TEST_F(DownloadEngineTest, LargerThanTheFreeSpaceFailsWithoutAPartFile) {
    server.serve("/big.mp4", HttpTestServer::text(pattern(1000)));
    make([](dl::DownloadManagerOptions& o) {
        o.free_space = [](const fs::path&) -> base::Result<std::uint64_t> { return 999; };
    });
    start("big", "/big.mp4");
    ASSERT_TRUE(events.wait_gone("big"));
    EXPECT_TRUE(logged("download big failed: not enough free space for big.mp4: 1000 bytes needed, 999 bytes available"));
    EXPECT_FALSE(fs::exists(lib() / "big.part"));
    EXPECT_FALSE(fs::exists(lib() / "big.mp4"));
}

TEST_F(DownloadEngineTest, EmptyBodyStillMakesTheFile) {
    server.serve("/empty.mp4", HttpTestServer::text(""));
    make();
    start("e", "/empty.mp4");
    ASSERT_TRUE(events.wait_gone("e"));
    EXPECT_TRUE(fs::exists(lib() / "e.mp4"));
    EXPECT_EQ(fs::file_size(lib() / "e.mp4"), 0u);
    EXPECT_TRUE(events.of("e").back().is_download_completed);
}

TEST_F(DownloadEngineTest, CoverFailureStillCompletesTheDownloadWithoutCover) {
    server.serve("/m.mp4", HttpTestServer::text(pattern(500)));
    make();
    start("nc", "/m.mp4", "/no-cover.jpg");
    ASSERT_TRUE(events.wait_gone("nc"));
    auto end = events.of("nc").back();
    EXPECT_TRUE(end.is_download_completed);
    EXPECT_FALSE(end.is_canceled);
    EXPECT_EQ(tw_test::read_file(lib() / "nc.mp4"), pattern(500));
    EXPECT_FALSE(fs::exists(lib() / ".metadata/nc.cover.part"));
    bool warned = false;
    for (auto& r : logs.records())
        if (r.level == base::log::Level::Warn && r.message.starts_with("download nc cover failed: ")) warned = true;
    EXPECT_TRUE(warned);
    std::lock_guard lock(manager->history().mutex);
    ASSERT_EQ(manager->history().items.size(), 1u);
    EXPECT_EQ(manager->history().items[0].cover_path, std::nullopt);
}

TEST_F(DownloadEngineTest, DuplicateWhileInProgressIsIgnoredAndCancelLeavesAFinishedEntryAlone) {
    auto slow = pieces(1000, 100, 50ms);
    slow.head_delay = 1500ms;  // nothing is published before the head: any event would be the duplicate's
    server.serve("/m.mp4", slow);
    make([](dl::DownloadManagerOptions& o) { o.linger = 2s; });
    start("d", "/m.mp4");
    auto before = events.lists().size();
    start("d", "/m.mp4");
    EXPECT_TRUE(logged("download d already in progress, ignore duplicate submit"));
    EXPECT_EQ(events.lists().size(), before) << "no event for an ignored submit";
    ASSERT_TRUE(events.wait([](const auto& lists) {
        return !lists.empty() && lists.back().size() == 1 && lists.back()[0].is_download_completed;
    }));
    auto count = events.lists().size();
    dl::cancel_download(manager->items(), "d");
    EXPECT_EQ(status("d"), (dl::DownloadStatus{"d", "Title d", 100.0, 1000, 1000, false, true, false}));
    EXPECT_EQ(events.lists().size(), count);
    EXPECT_EQ(server.request_count("/m.mp4"), 1u);
    ASSERT_TRUE(events.wait_gone("d"));
}

TEST_F(DownloadEngineTest, ResubmitAfterCancelWaitsForTheOldTaskAndCompletes) {
    server.serve("/m.mp4", pieces(2000, 100, 40ms));
    make();
    start("again", "/m.mp4");
    ASSERT_TRUE(eventually([&] { return fs::exists(lib() / "again.part"); }));
    dl::cancel_download(manager->items(), "again");
    start("again", "/m.mp4");  // replaces the canceled entry at once
    auto s = status("again");
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->is_downloading);
    ASSERT_TRUE(events.wait([](const auto& lists) {
        return !lists.empty() && lists.back().size() == 1 && lists.back()[0].is_download_completed;
    }));
    EXPECT_EQ(tw_test::read_file(lib() / "again.mp4"), pattern(2000));
    EXPECT_TRUE(eventually([&] { return !status("again"); }));
}

TEST_F(DownloadEngineTest, ListingIsInByteOrderOfIds) {
    make([](dl::DownloadManagerOptions& o) { o.linger = 1s; });
    for (auto id : {"a", "B", "ab"})
        manager->start_download(id, id, server.url("/none"), std::nullopt, lib() / (std::string(id) + ".mp4"),
                                std::nullopt);
    auto list = dl::list_downloads(*manager->items());
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].id, "B");
    EXPECT_EQ(list[1].id, "a");
    EXPECT_EQ(list[2].id, "ab");
    EXPECT_EQ(dl::download_status_to_json(list[0]),
              R"({"id":"B","desc":"B","percent":0.0,"totalBytes":0,"receivedBytes":0,"isDownloading":true,)"
              R"("isDownloadCompleted":false,"IsCanceled":false})");
    for (auto id : {"a", "B", "ab"}) ASSERT_TRUE(events.wait_gone(id));
    EXPECT_TRUE(dl::list_downloads(*manager->items()).empty());
    EXPECT_EQ(boost::json::serialize(dl::download_statuses_to_value({})), R"({"items":[]})");
}

}  // namespace
