// The download engine against a loopback HTTP server: status sequences, the publication
// throttle, the gate of two, cancels, failures before any file, redirects, read time-outs,
// free space, and the linger before an entry leaves the table.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "core/download/download.hpp"
#include "core/http/fetch.hpp"
#include "core/library/sidecar.hpp"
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

// n bytes that start like an MP4 file (an ftyp box), or like a JPEG.
std::string pattern(std::size_t n, std::string_view magic = std::string_view("\0\0\0\x14" "ftypisom", 12)) {
    // The filler depends on its position, so a lost, repeated or reordered piece shows when a test
    // compares the whole file. pattern(300) has the 12 magic bytes first and then, at index 12,
    // 'a' + 12 = 'm'. The default magic gets an explicit length because it holds NUL bytes, and
    // its literal is split because the 'f' would otherwise be read as part of the \x14 escape.
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = i < magic.size() ? magic[i] : static_cast<char>('a' + i % 26);
    return s;
}
// The magic goes through the strlen-style constructor of string_view here, which works because
// none of its four bytes is NUL.
std::string jpeg(std::size_t n) { return pattern(n, "\xff\xd8\xff\xe0"); }

// The body takes about size / piece * delay to send: pieces(3000, 100, 100ms) is 30 pieces over
// roughly 3 s. Tests choose these numbers to leave room for a cancel or a check in mid-transfer.
HttpTestServer::Response pieces(std::size_t size, std::size_t piece, std::chrono::milliseconds delay) {
    auto r = HttpTestServer::text(pattern(size));
    r.piece_size = piece;
    r.piece_delay = delay;
    return r;
}

// Every list the notifier was given, in order.
class Events {
public:
    // The returned function keeps a plain pointer to this object, so the Events must outlive the
    // manager that calls it. It can run on another thread than the test's, hence the lock around
    // the push.
    dl::DownloadNotifier notifier() {
        return [this](std::vector<dl::DownloadStatus> list) {
            std::lock_guard lock(mutex_);
            lists_.push_back(std::move(list));
            cv_.notify_all();
        };
    }
    // Returns a copy, so a test can walk the lists while the notifier goes on appending to the
    // original.
    std::vector<std::vector<dl::DownloadStatus>> lists() const {
        std::lock_guard lock(mutex_);
        return lists_;
    }
    // The statuses of `id` in the lists that hold it, in order.
    std::vector<dl::DownloadStatus> of(const std::string& id) const {
        // Takes no lock itself: lists() locks, and mutex_ is not recursive. The loop walks the
        // copy that lists() returned, which lives until the loop ends.
        std::vector<dl::DownloadStatus> out;
        for (auto& l : lists())
            for (auto& s : l)
                if (s.id == id) out.push_back(s);
        return out;
    }
    // The predicate runs with mutex_ held and gets the lists as its argument. It must not call
    // lists(), of() or wait_gone(), which would lock the same mutex again.
    template <class Pred>
    bool wait(Pred pred, std::chrono::milliseconds limit = 20s) {
        // wait_for tests the predicate before it sleeps, so events that came in before the call
        // count too. At the time limit it returns whatever the predicate says then.
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return pred(lists_); });
    }
    // The download's end, then the list after the linger that no longer holds it.
    bool wait_gone(const std::string& id, std::chrono::milliseconds limit = 20s) {
        // Scans from the first list on each wake-up, so it also works when the download ended long
        // before the call. An absence counts only after an end was seen: with the lists {x
        // running}, {x ended}, {} it returns true at the third, while lists from before the
        // submit, which lack x as well, are passed over. Ids must therefore not be reused within a
        // test that relies on it.
        return wait([&](const auto& lists) {
            bool ended = false;
            for (auto& l : lists) {
                auto it = std::find_if(l.begin(), l.end(), [&](const auto& s) { return s.id == id; });
                if (it != l.end() && !it->is_downloading) ended = true;
                if (ended && it == l.end()) return true;
            }
            return false;
        }, limit);
    }

private:
    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::vector<dl::DownloadStatus>> lists_;
};

// Asks the HTTP layer for the name instead of spelling it out, so the check follows the path the
// code under test would use.
fs::path http_part(const fs::path& target) { return wallpaper_core::http::part_path_for(target); }

// Polls for state that brings no event of its own, such as a file on disk, a server's request
// count or an entry in the manager's table. Conditions on published lists go through Events::wait
// instead.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last try after the deadline, so a condition that came true during the final sleep still
    // counts.
    return pred();
}

// The order of the members matters. They are destroyed in reverse, so the manager goes first,
// while the runtime it runs on, the folder it writes to, the server and the Events its notifier
// points to still exist. GoogleTest builds a new fixture for each test, so no table, history or
// log carries over.
class DownloadEngineTest : public testing::Test {
protected:
    tw_test::TestRuntime rt;
    tw_test::TempDir dir{"tw-download"};
    HttpTestServer server;
    Events events;
    tw_test::LogCapture logs;
    std::unique_ptr<dl::DownloadManager> manager;

    // Must run before start() or status(), which dereference the manager. Tests serve their paths
    // and prepare files around it as they need.
    void make(std::function<void(dl::DownloadManagerOptions&)> tweak = {}) {
        dl::DownloadManagerOptions o;
        o.history_path = dir / "configs/download-history.json";
        o.notifier = events.notifier();
        o.executor = rt.executor();
        // Short, so that wait_gone() returns soon after an end. Tests that look at a finished
        // entry in the table set a longer one through tweak.
        o.linger = 100ms;
        // Runs after the defaults are in place, so a test can override any of them, the linger
        // included.
        if (tweak) tweak(o);
        manager = std::make_unique<dl::DownloadManager>(std::move(o));
    }

    // Derives the paths from the id: start("w1", "/m.mp4", "/c.jpg") writes lib/w1.mp4 and
    // lib/.metadata/w1.cover.jpg under the title "Title w1". Without a cover path both the cover's
    // URL and its target stay empty.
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

    // Only names the folder and does not create it; a test further down checks that a failed
    // download leaves it absent.
    fs::path lib() const { return dir / "lib"; }

    // Empty once the entry has left the table, which is how tests see that the linger is over.
    std::optional<dl::DownloadStatus> status(const std::string& id) {
        return dl::download_item_status(*manager->items(), id);
    }

    bool logged(const std::string& message) { return logs.contains(message); }
};

// A page that redraws from each event alone keeps a download that ended, or failed, while
// another one goes on.
TEST_F(DownloadEngineTest, EveryEventHoldsTheWholeTable) {
    server.serve("/a.mp4", HttpTestServer::text(pattern(300)));
    server.serve("/b.mp4", HttpTestServer::text(pattern(700)));
    // The long linger keeps "a" and "bad" in the table after they end, so they must still appear
    // in the events that "b" causes.
    make([](dl::DownloadManagerOptions& o) { o.linger = 20s; });
    start("a", "/a.mp4");
    start("bad", "/missing.mp4");
    ASSERT_TRUE(eventually([&] {
        auto a = status("a"), bad = status("bad");
        return a && a->is_download_completed && bad && !bad->is_downloading;
    }));
    const auto before = events.lists().size();
    start("b", "/b.mp4");
    ASSERT_TRUE(eventually([&] { auto b = status("b"); return b && b->is_download_completed; }));
    // Waits for the event as well, since the table can show the end of b before the notifier has
    // been given it. The size check also makes lists.back() valid.
    ASSERT_TRUE(events.wait([&](const auto& lists) {
        if (lists.size() <= before) return false;
        for (const auto& s : lists.back())
            if (s.id == "b") return s.is_download_completed;
        return false;
    }));
    auto lists = events.lists();
    ASSERT_GT(lists.size(), before + 1) << "the submit and at least the end of b";
    for (std::size_t i = before; i < lists.size(); ++i) {
        std::vector<std::string> ids;
        for (auto& s : lists[i]) ids.push_back(s.id);
        // The expected order is the table's byte order of ids, where "b" comes before "bad" as its
        // prefix. The indexes 0 and 2 below rely on it.
        EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "bad"})) << "event " << i;
        EXPECT_TRUE(lists[i][0].is_download_completed) << "event " << i;
        EXPECT_TRUE(lists[i][2].is_canceled && lists[i][2].reason_code == "http-status") << "event " << i;
    }
}

TEST_F(DownloadEngineTest, MediaAndCoverGiveTheStatusSequenceAndAHistoryEntry) {
    server.serve("/m.mp4", HttpTestServer::text(pattern(1000)));
    server.serve("/c.jpg", HttpTestServer::text(jpeg(250)));
    make();
    start("w1", "/m.mp4", "/c.jpg");
    ASSERT_TRUE(events.wait_gone("w1"));

    auto lists = events.lists();
    ASSERT_GE(lists.size(), 5u);
    // The submit publishes the whole table: the new entry at 0 %.
    ASSERT_EQ(lists[0].size(), 1u);
    EXPECT_EQ(lists[0][0], (dl::DownloadStatus{"w1", "Title w1", 0.0, 0, 0, true, false, false}));
    auto seq = events.of("w1");
    // The total grows as files are opened: 1000 of 1000 after the media, then 1250 of 1250 once
    // the 250-byte cover is in. Both read as 100 % while the download still counts as running; the
    // completed flag comes in an event of its own.
    ASSERT_EQ(seq.size(), 4u) << "start, media piece, cover piece, end";
    EXPECT_EQ(seq[1], (dl::DownloadStatus{"w1", "Title w1", 100.0, 1000, 1000, true, false, false}));
    EXPECT_EQ(seq[2], (dl::DownloadStatus{"w1", "Title w1", 100.0, 1250, 1250, true, false, false}));
    const dl::DownloadStatus done{"w1", "Title w1", 100.0, 1250, 1250, false, true, false};
    EXPECT_EQ(seq[3], done);
    EXPECT_TRUE(events.lists().back().empty()) << "after the linger the list no longer holds it";
    EXPECT_FALSE(status("w1")) << "the entry leaves the table after the linger";

    EXPECT_EQ(tw_test::read_file(lib() / "w1.mp4"), pattern(1000));
    EXPECT_EQ(tw_test::read_file(lib() / ".metadata/w1.cover.jpg"), jpeg(250));
    // The part file takes the target's name with the last extension replaced, so w1.cover.jpg
    // gives w1.cover.part and the two part files do not collide with each other.
    EXPECT_FALSE(fs::exists(lib() / "w1.part"));
    EXPECT_FALSE(fs::exists(lib() / ".metadata/w1.cover.part"));

    // The history has its own mutex, which readers must hold. This guard is released when the test
    // body ends, before the fixture destroys the manager.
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
    // The real 30 ms gap keeps the pieces apart on the wire, so that they arrive as ten reads and
    // not merged into fewer, which would change the number of clock readings.
    server.serve("/m.mp4", pieces(1000, 100, 30ms));
    make([&](dl::DownloadManagerOptions& o) {
        // Captured by value because the manager keeps this clock and is destroyed after the test
        // body's locals. The counter is atomic since the readings need not come from the test's
        // thread.
        o.clock = [ticks, base] { return base + 100ms * ticks->fetch_add(1); };
    });
    start("t", "/m.mp4");
    ASSERT_TRUE(events.wait_gone("t"));
    std::vector<std::uint64_t> published;
    // Leaves out the submit, which has no bytes yet, and the end, which is no longer downloading.
    for (auto& s : events.of("t"))
        if (s.is_downloading && s.received_bytes > 0) published.push_back(s.received_bytes);
    // Piece n is read at n * 100 ms. The first is published at 100 ms; those at 200 and 300 ms
    // come too soon after it, and the one at 400 ms is 300 ms later and goes out. The same step
    // gives 700 and 1000.
    EXPECT_EQ(published, (std::vector<std::uint64_t>{100, 400, 700, 1000}));
}

TEST_F(DownloadEngineTest, ChunkedBodyWithoutLengthKeepsPercentAtZeroUntilCompletion) {
    auto r = pieces(600, 200, 250ms);
    // A chunked answer carries no Content-Length, so the total is unknown and there is nothing to
    // compute a percentage from.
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
    // Completion sets 100 % by itself, while the total stays 0 and only the received count tells
    // the size.
    EXPECT_EQ(seq.back(), (dl::DownloadStatus{"c", "Title c", 100.0, 0, 600, false, true, false}));
    EXPECT_EQ(tw_test::read_file(lib() / "c.mp4"), pattern(600));
}

TEST_F(DownloadEngineTest, TwoTransfersAtOnceAndACancelWhileWaitingSendsNothing) {
    // Three seconds each, so a loaded machine cannot let a transfer end before the checks.
    for (auto p : {"/a.mp4", "/b.mp4", "/c.mp4"}) server.serve(p, pieces(3000, 100, 100ms));
    make();
    start("a", "/a.mp4");
    start("b", "/b.mp4");
    start("c", "/c.mp4");
    // A sum of 2 means that both slots of the gate are in use, so from here on "c" can only be
    // waiting.
    ASSERT_TRUE(eventually([&] { return server.request_count("/a.mp4") + server.request_count("/b.mp4") == 2; }));
    std::this_thread::sleep_for(100ms);  // room for a wrong third transfer to show up
    EXPECT_EQ(server.request_count("/c.mp4"), 0u);
    EXPECT_EQ(status("c"), (dl::DownloadStatus{"c", "Title c", 0.0, 0, 0, true, false, false}));
    auto a = status("a");
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->is_downloading);

    // The cancel shows in the table at once, on the caller's side, without waiting for a slot to
    // come free.
    dl::cancel_download(manager->items(), "c");
    EXPECT_EQ(status("c"), (dl::DownloadStatus{"c", "Title c", 0.0, 0, 0, false, false, true, "canceled", "canceled"}));
    for (auto id : {"a", "b", "c"}) ASSERT_TRUE(events.wait_gone(id));
    // Counted again after a and b are gone: a free slot must not make the canceled download send
    // its request after all.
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
    // The second condition skips the submit's list, which has no bytes. With about 3 s of body to
    // send, the cancel then lands in the middle of the transfer.
    ASSERT_TRUE(events.wait([](const auto& lists) {
        return lists.size() >= 2 && lists.back().size() == 1 && lists.back()[0].received_bytes > 0;
    }));
    // Proves that there was a part file, so its absence below means that it was deleted and not
    // that it was never made.
    EXPECT_TRUE(fs::exists(lib() / "x.part"));
    dl::cancel_download(manager->items(), "x");
    ASSERT_TRUE(events.wait_gone("x"));
    EXPECT_TRUE(logged("download x failed: canceled"));
    EXPECT_FALSE(fs::exists(lib() / "x.part"));
    EXPECT_FALSE(fs::exists(lib() / "x.mp4"));
    auto seq = events.of("x");
    EXPECT_TRUE(seq.back().is_canceled);
    EXPECT_FALSE(seq.back().is_download_completed);
    EXPECT_EQ(seq.back().reason_code, "canceled") << "a cancel reads as a cancel";
    EXPECT_EQ(seq.back().reason, "canceled");
    EXPECT_FALSE(status("x"));
    std::lock_guard lock(manager->history().mutex);
    EXPECT_TRUE(manager->history().items.empty());
}

TEST_F(DownloadEngineTest, NotFoundFailsBeforeAnyFileAndKeepsTheQueryOutOfTheLog) {
    make();
    manager->start_download("n", "N", server.url("/missing.mp4?sig=SECRET"), std::nullopt, lib() / "n.mp4",
                            std::nullopt);
    ASSERT_TRUE(events.wait_gone("n"));
    // The status is judged before anything is created on disk, so a 404 leaves no empty library
    // folder behind.
    EXPECT_FALSE(fs::exists(lib())) << "not even the folder is made";
    // The URL is logged with its path but without the query, and the reason in the final status
    // below has the same form.
    EXPECT_TRUE(logged(fmt::format("download n failed: HTTP status 404 Not Found for url ({})",
                                   server.url("/missing.mp4"))));
    // Looks through all captured messages, not just the failure line, since a request could be
    // logged elsewhere too.
    for (auto& m : logs.messages()) EXPECT_EQ(m.find("SECRET"), std::string::npos) << m;
    auto seq = events.of("n");
    EXPECT_EQ(seq.back(),
              (dl::DownloadStatus{"n", "N", 0.0, 0, 0, false, false, true,
                                  fmt::format("HTTP status 404 Not Found for url ({})", server.url("/missing.mp4")),
                                  "http-status"}));
}

TEST_F(DownloadEngineTest, RedirectToASecondPathIsFollowed) {
    server.serve("/go", HttpTestServer::redirect("/real/file.mp4"));
    server.serve("/real/file.mp4", HttpTestServer::text(pattern(300)));
    make();
    start("r", "/go");
    ASSERT_TRUE(events.wait_gone("r"));
    // The file is named by the target given at the submit, not by the path the redirect led to.
    EXPECT_EQ(tw_test::read_file(lib() / "r.mp4"), pattern(300));
    EXPECT_TRUE(events.of("r").back().is_download_completed);
}

TEST_F(DownloadEngineTest, StalledServerFailsAfterTheReadTimeoutWhileASlowSteadyOneFinishes) {
    auto stalled = HttpTestServer::text(pattern(1000));
    stalled.piece_size = 100;
    // Two pieces arrive, then silence. The 60 s pause is longer than the 20 s that wait_gone()
    // allows, so the test can pass only if the time-out ends the transfer.
    stalled.stall_after = 200;
    stalled.stall_for = 60s;
    server.serve("/stall.mp4", stalled);
    server.serve("/slow.mp4", pieces(1000, 100, 150ms));  // 1.5 s in all, never 400 ms quiet
    // The limit applies to a gap between reads and not to the whole transfer: the slow download
    // takes over three times as long and must still finish.
    make([](dl::DownloadManagerOptions& o) { o.client.read_timeout = 400ms; });
    start("stall", "/stall.mp4");
    start("slow", "/slow.mp4");
    ASSERT_TRUE(events.wait_gone("stall"));
    ASSERT_TRUE(events.wait_gone("slow"));
    EXPECT_TRUE(events.of("stall").back().is_canceled);
    EXPECT_EQ(events.of("stall").back().reason_code, "timeout");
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
    EXPECT_TRUE(logged("download big failed: not enough free space for big.mp4: 1000 bytes needed and 268435456 bytes "
                       "kept free, 999 bytes available"));
    EXPECT_EQ(events.of("big").back().reason_code, "no-space");
    EXPECT_FALSE(fs::exists(lib() / "big.part"));
    EXPECT_FALSE(fs::exists(lib() / "big.mp4"));
}

TEST_F(DownloadEngineTest, EndlessBodyStopsAtTheFreeSpaceReserve) {
    // No length, and the disk fills as the body arrives: the reserve stops it.
    auto endless = pieces(64 * 1024, 1024, 0ms);
    // Without a length there is nothing to compare with the free space up front, so only the
    // checks made during the transfer can stop this one.
    endless.framing = HttpTestServer::Response::Framing::chunked;
    server.serve("/endless.mp4", endless);
    make([this](dl::DownloadManagerOptions& o) {
        // The pretend disk has 20,000 bytes. At 9,000 written there are 11,000 left and the
        // transfer goes on; at 11,000 written there are 9,000, below the reserve, and it must
        // stop.
        o.free_space_reserve = 10'000;
        o.free_space_check_bytes = 1024;
        // Takes the part path by value, since the manager keeps the function beyond this scope.
        o.free_space = [part = lib() / "endless.part"](const fs::path&) -> base::Result<std::uint64_t> {
            std::error_code ec;
            const auto written = fs::file_size(part, ec);
            // A part file that does not exist yet sets ec and counts as nothing written. The cap
            // at 20,000 keeps the unsigned subtraction from wrapping round to a huge free space.
            return 20'000 - std::min<std::uint64_t>(ec ? 0 : written, 20'000);
        };
    });
    start("endless", "/endless.mp4");
    ASSERT_TRUE(events.wait_gone("endless"));
    auto end = events.of("endless").back();
    EXPECT_EQ(end.reason_code, "no-space");
    ASSERT_TRUE(end.reason);
    const std::string lead = "not enough free space for endless.mp4: stopped after ";
    ASSERT_TRUE(end.reason->starts_with(lead)) << *end.reason;
    // Stopped at the first check past the reserve: one piece (at most 16 KiB) after 10,000 bytes.
    const auto stopped = std::stoull(end.reason->substr(lead.size()));
    EXPECT_GT(stopped, 10'000u);
    EXPECT_LE(stopped, 10'000u + 16 * 1024);
    EXPECT_FALSE(fs::exists(lib() / "endless.part"));
    EXPECT_FALSE(fs::exists(lib() / "endless.mp4"));
}

TEST_F(DownloadEngineTest, SlowDripsFailAsTooSlowAndFreeTheirSlots) {
    // A byte every 50 ms never trips the read time-out, only the low-speed limit.
    for (auto p : {"/drip1.mp4", "/drip2.mp4"}) server.serve(p, pieces(1000, 1, 50ms));
    server.serve("/fast.mp4", HttpTestServer::text(pattern(500)));
    make([](dl::DownloadManagerOptions& o) {
        o.client.low_speed_bytes = 1000;
        o.client.low_speed_time = 1s;
    });
    // The drips go in first and fill both slots, so "fast" can start only when one of them has
    // failed and given its slot back.
    start("drip1", "/drip1.mp4");
    start("drip2", "/drip2.mp4");
    start("fast", "/fast.mp4");
    for (auto id : {"drip1", "drip2", "fast"}) ASSERT_TRUE(events.wait_gone(id)) << id;
    for (auto id : {"drip1", "drip2"}) {
        auto end = events.of(id).back();
        EXPECT_EQ(end.reason_code, "too-slow") << id;
        ASSERT_TRUE(end.reason);
        EXPECT_TRUE(end.reason->starts_with("transfer too slow: less than 1000 bytes per second for 1 seconds"))
            << *end.reason;
        EXPECT_FALSE(fs::exists(lib() / (std::string(id) + ".part")));
    }
    EXPECT_TRUE(events.of("fast").back().is_download_completed) << "its turn came once the drips failed";
    EXPECT_EQ(tw_test::read_file(lib() / "fast.mp4"), pattern(500));
}

// Each failure reads apart by its reason, and none leaves a file: no media, no part file, no
// side-car. The side-car goes in only with the files.
TEST_F(DownloadEngineTest, FailuresCarryTheirReasonAndLeaveNothing) {
    auto html = HttpTestServer::text("<!doctype html><html><body>Sign in to download</body></html>");
    auto html_typed = html;
    html_typed.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
    server.serve("/page.mp4", html_typed);
    // The same page without the header added above, so it has to be recognized by its content.
    server.serve("/untyped.mp4", html);
    server.serve("/empty.mp4", HttpTestServer::text(""));
    auto png = HttpTestServer::text(pattern(300, "\x89PNG\r\n\x1a\n"));
    server.serve("/image.mp4", png);
    // The URL is built while the server still holds its port; the server is then destroyed as the
    // lambda returns, so a connection to that port is refused.
    const std::string refused = [] {
        // A port that was just free: nothing listens there.
        HttpTestServer gone;
        return gone.url("/x.mp4");
    }();
    struct Case {
        std::string id;
        std::string url;
        std::string code;
        std::string reason_start;
    };
    const std::vector<Case> cases = {
        {"e404", server.url("/missing.mp4"), "http-status", "HTTP status 404 Not Found for url ("},
        {"html", server.url("/page.mp4"), "not-media", "the server answered text/html, not a video"},
        {"sniffed", server.url("/untyped.mp4"), "not-media",
         "the answer is not a video: its content is no known video format"},
        {"png", server.url("/image.mp4"), "not-media", "the answer is not a video"},
        {"empty", server.url("/empty.mp4"), "not-media", "the answer is empty"},
        {"refused", refused, "network", ""},
        {"disk", server.url("/m.mp4"), "disk", ""},
    };
    server.serve("/m.mp4", HttpTestServer::text(pattern(200)));
    // A plain file stands where the "disk" case needs a folder. Creating a folder below it fails
    // whatever the user's rights, so the case also works when the tests run as root.
    tw_test::write_file(dir / "not-a-folder", "x");
    make();
    // All cases are submitted before any is waited for, so they pass through the gate of two
    // together and a failure that kept its slot would hold up the rest.
    for (const auto& c : cases) {
        // The "disk" case gets a good answer from the server, so its failure can come only from
        // the target folder.
        const fs::path folder = c.id == "disk" ? dir / "not-a-folder/lib" : lib();
        wallpaper_core::library::WallpaperMeta meta;
        meta.id = c.id;
        manager->start_download(c.id, c.id, c.url, std::nullopt, folder / (c.id + ".mp4"), std::nullopt,
                                dl::DownloadSidecar{folder / ".metadata" / (c.id + ".mp4.meta.json"), meta});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        ASSERT_TRUE(events.wait_gone(c.id));
        auto end = events.of(c.id).back();
        EXPECT_TRUE(end.is_canceled);
        EXPECT_FALSE(end.is_download_completed);
        EXPECT_EQ(end.reason_code, c.code);
        ASSERT_TRUE(end.reason);
        EXPECT_TRUE(end.reason->starts_with(c.reason_start)) << *end.reason;
        EXPECT_FALSE(fs::exists(lib() / (c.id + ".mp4")));
        EXPECT_FALSE(fs::exists(lib() / (c.id + ".part")));
        EXPECT_FALSE(fs::exists(lib() / ".metadata" / (c.id + ".mp4.meta.json")));
    }
    auto refused_end = events.of("refused").back();
    EXPECT_NE(refused_end.reason->find("127.0.0.1"), std::string::npos) << *refused_end.reason;
    EXPECT_TRUE(logged(fmt::format("download refused failed: GET {}", refused)));
    std::lock_guard lock(manager->history().mutex);
    EXPECT_TRUE(manager->history().items.empty()) << "a failure never reaches the history";
}

TEST_F(DownloadEngineTest, AFileAlreadyInTheLibraryIsNeverReplaced) {
    server.serve("/m.mp4", HttpTestServer::text(pattern(400)));
    server.serve("/c.jpg", HttpTestServer::text(jpeg(100)));
    // These three files are in place before the submits: "mine" finds its media name taken,
    // "other" only its cover name.
    tw_test::write_file(lib() / "mine.mp4", "the person's own video");
    tw_test::write_file(lib() / ".metadata/mine.mp4.meta.json", R"({"id": "mine", "title": "My title"})");
    tw_test::write_file(lib() / ".metadata/other.cover.jpg", "someone's cover");
    make();
    auto with_sidecar = [&](const std::string& id) {
        wallpaper_core::library::WallpaperMeta meta;
        meta.id = id;
        meta.title = "From the site";
        return dl::DownloadSidecar{lib() / ".metadata" / (id + ".mp4.meta.json"), meta};
    };
    manager->start_download("mine", "mine", server.url("/m.mp4"), server.url("/c.jpg"), lib() / "mine.mp4",
                            lib() / ".metadata/mine.cover.jpg", with_sidecar("mine"));
    manager->start_download("other", "other", server.url("/m.mp4"), server.url("/c.jpg"), lib() / "other.mp4",
                            lib() / ".metadata/other.cover.jpg", with_sidecar("other"));
    ASSERT_TRUE(events.wait_gone("mine"));
    ASSERT_TRUE(events.wait_gone("other"));

    auto mine = events.of("mine").back();
    EXPECT_EQ(mine.reason_code, "exists");
    EXPECT_EQ(mine.reason, (lib() / "mine.mp4").string() + " is already in the library");
    EXPECT_EQ(tw_test::read_file(lib() / "mine.mp4"), "the person's own video");
    EXPECT_EQ(tw_test::read_file(lib() / ".metadata/mine.mp4.meta.json"), R"({"id": "mine", "title": "My title"})");
    EXPECT_FALSE(fs::exists(lib() / ".metadata/mine.cover.jpg"));
    // The one request belongs to "other"; "mine" sent none.
    EXPECT_EQ(server.request_count("/m.mp4"), 1u) << "refused before any request";

    // Only the cover's name is taken: the media comes in, that cover stays, none is fetched.
    EXPECT_TRUE(events.of("other").back().is_download_completed);
    EXPECT_EQ(tw_test::read_file(lib() / "other.mp4"), pattern(400));
    EXPECT_EQ(tw_test::read_file(lib() / ".metadata/other.cover.jpg"), "someone's cover");
    EXPECT_EQ(server.request_count("/c.jpg"), 0u);
    auto side = wallpaper_core::library::read_meta_sidecar(lib() / ".metadata/other.mp4.meta.json");
    ASSERT_TRUE(side);
    EXPECT_EQ(side->title, "From the site");
    EXPECT_EQ(side->cover, std::nullopt) << "the side-car names no cover it does not have";
    std::lock_guard lock(manager->history().mutex);
    // The single entry is the one for "other", again without a cover, as in its side-car.
    ASSERT_EQ(manager->history().items.size(), 1u);
    EXPECT_EQ(manager->history().items[0].cover_path, std::nullopt);
}

TEST_F(DownloadEngineTest, AFileThatAppearsDuringTheTransferIsNotReplaced) {
    server.serve("/m.mp4", pieces(2000, 100, 40ms));
    make();
    wallpaper_core::library::WallpaperMeta meta;
    meta.id = "late";
    manager->start_download("late", "late", server.url("/m.mp4"), std::nullopt, lib() / "late.mp4", std::nullopt,
                            dl::DownloadSidecar{lib() / ".metadata/late.mp4.meta.json", meta});
    // Once the part file exists, the check made before the request is already past. The file
    // written next can therefore be noticed only when the finished transfer is put in place, with
    // most of its 0.8 s still to run.
    ASSERT_TRUE(eventually([&] { return fs::exists(lib() / "late.part"); }));
    tw_test::write_file(lib() / "late.mp4", "copied in meanwhile");
    ASSERT_TRUE(events.wait_gone("late"));
    EXPECT_EQ(events.of("late").back().reason_code, "exists");
    EXPECT_EQ(tw_test::read_file(lib() / "late.mp4"), "copied in meanwhile");
    EXPECT_FALSE(fs::exists(lib() / "late.part"));
    EXPECT_FALSE(fs::exists(lib() / ".metadata/late.mp4.meta.json"));
}

// Back to back, two downloads of one target never share its part file: one lands whole, the
// other finds it there.
TEST_F(DownloadEngineTest, TwoDownloadsOfOneTargetNeverShareAPartFile) {
    // Ten pieces 2 ms apart keep a transfer going for some 20 ms, long enough for the second
    // submit to meet the first one at work.
    const std::string source = pattern(40'000);
    server.serve("/m.mp4", pieces(source.size(), 4000, 2ms));
    make([](dl::DownloadManagerOptions& o) { o.linger = 0ms; });
    // Which of the two wins depends on timing, so many rounds are run to meet different
    // interleavings.
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        // A new target for each round, because the file left by the round before would make both
        // downloads fail. The ids change too, since wait_gone() looks through the events of all
        // rounds.
        const fs::path target = lib() / fmt::format("t{}.mp4", round);
        const std::string a = fmt::format("a{}", round), b = fmt::format("b{}", round);
        manager->start_download(a, a, server.url("/m.mp4"), std::nullopt, target, std::nullopt);
        manager->start_download(b, b, server.url("/m.mp4"), std::nullopt, target, std::nullopt);
        ASSERT_TRUE(events.wait_gone(a));
        ASSERT_TRUE(events.wait_gone(b));
        auto end_a = events.of(a).back(), end_b = events.of(b).back();
        EXPECT_EQ(tw_test::read_file(target), source);
        // Unequal flags mean that exactly one of the two completed; the line below then picks the
        // other one for its reason.
        EXPECT_NE(end_a.is_download_completed, end_b.is_download_completed);
        EXPECT_EQ((end_a.is_download_completed ? end_b : end_a).reason_code, "exists");
        EXPECT_FALSE(fs::exists(http_part(target)));
    }
}

TEST_F(DownloadEngineTest, CoverFailureStillCompletesTheDownloadWithoutCover) {
    server.serve("/m.mp4", HttpTestServer::text(pattern(500)));
    make();
    // Nothing is served at the cover's path, so the cover fails with a 404 after the media has
    // succeeded.
    start("nc", "/m.mp4", "/no-cover.jpg");
    ASSERT_TRUE(events.wait_gone("nc"));
    auto end = events.of("nc").back();
    EXPECT_TRUE(end.is_download_completed);
    EXPECT_FALSE(end.is_canceled);
    EXPECT_EQ(tw_test::read_file(lib() / "nc.mp4"), pattern(500));
    EXPECT_FALSE(fs::exists(lib() / ".metadata/nc.cover.part"));
    // A lost cover is logged as a warning with wording of its own, and the download itself still
    // counts as completed.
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
    // Keeps the finished entry in the table long enough for the cancel below to find it. It also
    // holds back the event of its removal, which would change the count compared after the cancel.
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
    // The entry is already complete, so the cancel must change neither its flags nor its reason,
    // and must publish nothing.
    dl::cancel_download(manager->items(), "d");
    EXPECT_EQ(status("d"), (dl::DownloadStatus{"d", "Title d", 100.0, 1000, 1000, false, true, false}));
    EXPECT_EQ(events.lists().size(), count);
    // A single request confirms that the duplicate submit did not start a transfer of its own.
    EXPECT_EQ(server.request_count("/m.mp4"), 1u);
    ASSERT_TRUE(events.wait_gone("d"));
}

TEST_F(DownloadEngineTest, ResubmitAfterCancelWaitsForTheOldTaskAndCompletes) {
    server.serve("/m.mp4", pieces(2000, 100, 40ms));
    make();
    start("again", "/m.mp4");
    // Makes sure that the first task is truly at work and owns a part file, the same path that the
    // second one will need.
    ASSERT_TRUE(eventually([&] { return fs::exists(lib() / "again.part"); }));
    dl::cancel_download(manager->items(), "again");
    start("again", "/m.mp4");  // replaces the canceled entry at once
    auto s = status("again");
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->is_downloading);
    ASSERT_TRUE(events.wait([](const auto& lists) {
        return !lists.empty() && lists.back().size() == 1 && lists.back()[0].is_download_completed;
    }));
    // The whole content shows that the old task's clean-up neither removed nor mixed into the file
    // of the new one.
    EXPECT_EQ(tw_test::read_file(lib() / "again.mp4"), pattern(2000));
    // The finished entry leaves after the linger, and the canceled task must not have kept one
    // under this id.
    EXPECT_TRUE(eventually([&] { return !status("again"); }));
}

TEST_F(DownloadEngineTest, ListingIsInByteOrderOfIds) {
    // The path is not served, so these downloads soon fail; the longer linger keeps all three in
    // the table while the list is checked.
    make([](dl::DownloadManagerOptions& o) { o.linger = 1s; });
    for (auto id : {"a", "B", "ab"})
        manager->start_download(id, id, server.url("/none"), std::nullopt, lib() / (std::string(id) + ".mp4"),
                                std::nullopt);
    auto list = dl::list_downloads(*manager->items());
    ASSERT_EQ(list.size(), 3u);
    // Bytes are compared, not letters: 'B' is 0x42 and 'a' is 0x61, so the capital comes first,
    // and "a" precedes "ab" as its prefix.
    EXPECT_EQ(list[0].id, "B");
    EXPECT_EQ(list[1].id, "a");
    EXPECT_EQ(list[2].id, "ab");
    // Compares the exact text, so the order and spelling of the keys are fixed, the capital in
    // IsCanceled included. An absent reason is written as null and not left out.
    EXPECT_EQ(dl::download_status_to_json(list[0]),
              R"({"id":"B","desc":"B","percent":0.0,"totalBytes":0,"receivedBytes":0,"isDownloading":true,)"
              R"("isDownloadCompleted":false,"IsCanceled":false,"reason":null,"reasonCode":null})");
    for (auto id : {"a", "B", "ab"}) ASSERT_TRUE(events.wait_gone(id));
    EXPECT_TRUE(dl::list_downloads(*manager->items()).empty());
    // An empty table still gives an object with an items array, so a reader can always go through
    // items.
    EXPECT_EQ(boost::json::serialize(dl::download_statuses_to_value({})), R"({"items":[]})");
}

}  // namespace
