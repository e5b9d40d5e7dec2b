// The HTTP layer against loopback servers: streaming downloads, redirects and their guard,
// time-outs, short bodies, cancel, status rules, size caps and the async adapter.
#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "app/update/update_source.hpp"
#include "core/http/asio.hpp"
#include "core/http/fetch.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/temp_home.hpp"

namespace http = wallpaper_core::http;
namespace au = tirvane_wallpaper_lib::app_update;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using tw_test::HttpTestServer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

template <class T, class Start>
http::HttpResult<T> wait_for(Start start) {
    std::promise<http::HttpResult<T>> done;
    auto f = done.get_future();
    start([&done](http::HttpResult<T> r) { done.set_value(std::move(r)); });
    return f.get();
}

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

class HttpClientTest : public testing::Test {
protected:
    // A client whose requests for updates.test and mirror.test reach `server`.
    http::Client client(std::chrono::milliseconds read_timeout = 30s) {
        http::ClientOptions o;
        o.user_agent = std::string(http::kDownloadUserAgent);
        o.read_timeout = read_timeout;
        auto c = http::Client::create(o);
        EXPECT_TRUE(c);
        http::ClientTestHooks::connect_to(*c, {server.connect_to("updates.test"), server.connect_to("mirror.test")});
        return *c;
    }

    http::HttpResult<http::DownloadResult> download(const http::Client& c, http::Request req, fs::path target,
                                                    http::DownloadEvents events = {}) {
        http::DownloadOptions o;
        o.target = std::move(target);
        return wait_for<http::DownloadResult>(
            [&](auto done) { http::download_to_file(c, std::move(req), o, std::move(events), std::move(done)); });
    }

    http::HttpResult<http::BodyResult> read(const http::Client& c, http::Request req, std::uint64_t cap = 1 << 20) {
        return wait_for<http::BodyResult>(
            [&](auto done) { http::read_body(c, std::move(req), cap, std::move(done)); });
    }

    static http::Request get(std::string url) {
        http::Request r;
        r.url = std::move(url);
        return r;
    }

    HttpTestServer server;
    tw_test::TempDir dir{"tw-http"};
};

TEST_F(HttpClientTest, DownloadStreamsIntoThePartFileThenRenames) {
    HttpTestServer::Response slow = HttpTestServer::text(pattern(64 * 1024));
    slow.piece_size = 4096;
    slow.piece_delay = 25ms;
    server.serve("/media/clip.mp4", slow);
    fs::path target = dir / "clip.mp4";
    fs::path part = dir / "clip.part";

    std::atomic<int> opened{0}, reports{0};
    std::atomic<bool> part_seen_alone{true};
    std::atomic<std::uint64_t> last_received{0};
    http::DownloadEvents events;
    events.on_open = [&](const http::ResponseHead& head) {
        EXPECT_EQ(head.content_length, std::optional<std::uint64_t>(64 * 1024));
        opened++;
    };
    events.on_progress = [&](const http::DownloadProgress& p) {
        if (!fs::exists(part) || fs::exists(target)) part_seen_alone = false;
        EXPECT_EQ(opened.load(), 1);
        last_received = p.received;
        reports++;
    };
    auto c = client();
    auto r = download(c, get("http://updates.test/media/clip.mp4"), target, events);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->received, 64u * 1024);
    EXPECT_EQ(tw_test::read_file(target), pattern(64 * 1024));
    EXPECT_FALSE(fs::exists(part));
    EXPECT_TRUE(part_seen_alone);
    // 16 pieces over ~400 ms: the first is reported at once, then at most one per 200 ms.
    EXPECT_GE(reports.load(), 1);
    EXPECT_LE(reports.load(), 4);
    EXPECT_GT(last_received.load(), 0u);
    ASSERT_EQ(server.requests().size(), 1u);
    auto req = server.requests()[0];
    EXPECT_EQ(req.headers["user-agent"], "TirvaneWallpaper/4");
    EXPECT_EQ(req.headers["host"], "updates.test");
    EXPECT_FALSE(req.headers.contains("accept-encoding"));  // bytes arrive as sent
}

TEST_F(HttpClientTest, DownloadReplacesAnOldFileAndTruncatesAnOldPart) {
    server.serve("/x.bin", HttpTestServer::text("new"));
    tw_test::write_file(dir / "x.bin", "old contents");
    tw_test::write_file(dir / "x.part", "stale part from an earlier run");
    auto c = client();
    auto r = download(c, get("http://updates.test/x.bin"), dir / "x.bin");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(tw_test::read_file(dir / "x.bin"), "new");
    EXPECT_FALSE(fs::exists(dir / "x.part"));
}

TEST_F(HttpClientTest, RedirectToAPrivateAddressIsRefusedBeforeItIsContacted) {
    server.serve("/start", HttpTestServer::redirect(server.url("/secret")));
    server.serve("/secret", HttpTestServer::text("internal"));
    auto c = client();
    auto r = read(c, au::update_request("http://updates.test/start", au::UpdateFetch::manifest));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, http::ErrorKind::request);
    EXPECT_NE(r.error().message.find("不允许的更新源地址: 127.0.0.1"), std::string::npos) << r.error().message;
    EXPECT_EQ(server.request_count("/secret"), 0u);
}

TEST_F(HttpClientTest, RedirectSpellingsOfLoopbackAreRefusedToo) {
    for (const char* location : {"http://0x7f.1/secret", "http://2130706433/secret", "http://%6c%6fcalhost/secret",
                                 "http://localhost./secret", "http://[::ffff:127.0.0.1]/secret", "ftp://mirror.test/x"}) {
        SCOPED_TRACE(location);
        server.serve("/start", HttpTestServer::redirect(location));
        auto c = client();
        auto r = read(c, au::update_request("http://updates.test/start", au::UpdateFetch::manifest));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, http::ErrorKind::request);
    }
    EXPECT_EQ(server.request_count("/secret"), 0u);
}

TEST_F(HttpClientTest, AllowedRedirectsAreFollowedRelativeAndAbsolute) {
    server.serve("/a", HttpTestServer::redirect("/b", 301));
    server.serve("/b", HttpTestServer::redirect("http://mirror.test/c", 307));
    server.serve("/c", HttpTestServer::text("arrived"));
    auto c = client();
    auto r = read(c, au::update_request("http://updates.test/a", au::UpdateFetch::binary));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body, "arrived");
    EXPECT_EQ(r->head.url, "http://mirror.test/c");
    EXPECT_EQ(server.requests().back().headers["host"], "mirror.test");
}

TEST_F(HttpClientTest, AtMostTenRedirectsInARow) {
    server.serve("/hop", [](const HttpTestServer::Received& req) {
        int n = std::stoi(req.target.substr(req.target.find("n=") + 2));
        return n > 0 ? HttpTestServer::redirect(fmt::format("/hop?n={}", n - 1)) : HttpTestServer::text("end");
    });
    auto c = client();
    auto ten = read(c, get("http://updates.test/hop?n=10"));
    ASSERT_TRUE(ten) << ten.error().message;
    EXPECT_EQ(ten->body, "end");
    auto eleven = read(c, get("http://updates.test/hop?n=11"));
    ASSERT_FALSE(eleven);
    EXPECT_EQ(eleven.error().kind, http::ErrorKind::request);
    EXPECT_NE(eleven.error().message.find("too many redirects"), std::string::npos) << eleven.error().message;
    EXPECT_EQ(server.request_count("/hop"), 11u + 11u);
}

TEST_F(HttpClientTest, ShortBodyIsAnErrorAndIsNotRenamed) {
    HttpTestServer::Response r = HttpTestServer::text(pattern(600));
    r.announced_length = 1000;
    server.serve("/setup.exe", r);
    auto c = client();
    auto d = download(c, get("http://updates.test/setup.exe"), dir / "setup.exe");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind, http::ErrorKind::body);
    EXPECT_FALSE(fs::exists(dir / "setup.exe"));
    EXPECT_EQ(tw_test::read_file(dir / "setup.part"), pattern(600));  // left as far as it got

    HttpTestServer::Response chunked = HttpTestServer::text(pattern(600));
    chunked.framing = HttpTestServer::Response::Framing::chunked;
    chunked.announced_length.reset();
    server.serve("/feed", chunked);
    auto ok = read(c, get("http://updates.test/feed"));
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_FALSE(ok->head.content_length);
    EXPECT_EQ(ok->body, pattern(600));
}

TEST_F(HttpClientTest, CancelStopsTheTransferAndRemovesThePartFile) {
    HttpTestServer::Response slow = HttpTestServer::text(pattern(100 * 1024));
    slow.piece_size = 1024;
    slow.piece_delay = 50ms;
    server.serve("/pkg.zip", slow);
    auto c = client();
    http::Request req = get("http://updates.test/pkg.zip");
    http::CancelToken token = req.cancel;
    std::atomic<int> pieces_after_cancel{0};
    http::DownloadEvents events;
    events.on_progress = [&](const http::DownloadProgress&) {
        if (token.cancelled()) pieces_after_cancel++;
        else std::thread([token] { token.cancel(); }).detach();
    };
    auto start = Clock::now();
    auto r = download(c, req, dir / "pkg.zip", events);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, http::ErrorKind::cancelled);
    EXPECT_LT(Clock::now() - start, 3s);  // 100 pieces would take 5 s
    EXPECT_EQ(pieces_after_cancel.load(), 0);
    EXPECT_FALSE(fs::exists(dir / "pkg.part"));
    EXPECT_FALSE(fs::exists(dir / "pkg.zip"));
}

TEST_F(HttpClientTest, CancelEndsATransferThatWaitsForData) {
    HttpTestServer::Response stall = HttpTestServer::text(pattern(100));
    stall.stall_after = 10;
    stall.stall_for = 60s;
    server.serve("/stall", stall);
    auto c = client();
    http::Request req = get("http://updates.test/stall");
    http::CancelToken token = req.cancel;
    http::DownloadEvents events;
    events.on_progress = [token](const http::DownloadProgress&) {
        std::thread([token] {
            std::this_thread::sleep_for(200ms);
            token.cancel();
        }).detach();
    };
    auto start = Clock::now();
    auto r = download(c, req, dir / "stall.bin", events);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, http::ErrorKind::cancelled);
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_FALSE(fs::exists(dir / "stall.part"));
}

TEST_F(HttpClientTest, OneTokenCancelsEveryTransferItServes) {
    HttpTestServer::Response stall = HttpTestServer::text(pattern(100));
    stall.stall_after = 0;
    stall.stall_for = 60s;
    server.serve("/a", stall);
    server.serve("/b", stall);
    auto c = client();
    http::CancelToken token;
    std::promise<http::HttpResult<http::BodyResult>> a, b;
    for (auto [path, done] : {std::pair{"/a", &a}, std::pair{"/b", &b}}) {
        http::Request req = get(std::string("http://updates.test") + path);
        req.cancel = token;
        http::read_body(c, req, 1000, [done](http::HttpResult<http::BodyResult> r) { done->set_value(std::move(r)); });
    }
    while (server.requests().size() < 2) std::this_thread::sleep_for(10ms);
    token.cancel();
    auto fa = a.get_future(), fb = b.get_future();
    ASSERT_EQ(fa.wait_for(3s), std::future_status::ready);
    ASSERT_EQ(fb.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(fa.get().error().kind, http::ErrorKind::cancelled);
    EXPECT_EQ(fb.get().error().kind, http::ErrorKind::cancelled);
}

TEST_F(HttpClientTest, CancelBeforeTheRequestSendsNothingAndTouchesNoFile) {
    server.serve("/x.bin", HttpTestServer::text("data"));
    tw_test::write_file(dir / "x.part", "from before");
    auto c = client();
    http::Request req = get("http://updates.test/x.bin");
    req.cancel.cancel();
    auto r = download(c, req, dir / "x.bin");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, http::ErrorKind::cancelled);
    EXPECT_EQ(server.requests().size(), 0u);
    EXPECT_EQ(tw_test::read_file(dir / "x.part"), "from before");
}

TEST_F(HttpClientTest, ServerStallingThirtySecondsEndsWithTheReadTimeOut) {
    HttpTestServer::Response stall = HttpTestServer::text(pattern(4096));
    stall.stall_after = 1000;
    stall.stall_for = 120s;
    server.serve("/setup.exe", stall);
    auto c = au::update_http_client();
    ASSERT_TRUE(c);
    http::ClientTestHooks::connect_to(*c, {server.connect_to("updates.test")});
    auto start = Clock::now();
    auto r = download(*c, au::update_request("http://updates.test/setup.exe", au::UpdateFetch::binary),
                      dir / "setup.exe");
    auto took = Clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, http::ErrorKind::body);
    EXPECT_TRUE(r.error().timed_out);
    EXPECT_NE(r.error().message.find("timed out"), std::string::npos) << r.error().message;
    EXPECT_GE(took, 29s);
    EXPECT_LT(took, 35s);
    EXPECT_EQ(tw_test::read_file(dir / "setup.part").size(), 1000u);
}

TEST_F(HttpClientTest, ReadTimeOutCoversTheWaitForTheHead) {
    HttpTestServer::Response late = HttpTestServer::text("late");
    late.head_delay = 30s;
    server.serve("/late", late);
    auto c = client(1s);
    auto start = Clock::now();
    auto r = read(c, get("http://updates.test/late"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, http::ErrorKind::request);
    EXPECT_TRUE(r.error().timed_out);
    EXPECT_LT(Clock::now() - start, 5s);
}

TEST_F(HttpClientTest, SlowStreamThatKeepsArrivingHasNoOverallLimit) {
    HttpTestServer::Response slow = HttpTestServer::text(pattern(8));
    slow.piece_size = 1;
    slow.piece_delay = 400ms;  // 2.8 s in all, each gap well inside the 1 s read time-out
    server.serve("/drip", slow);
    auto c = client(1s);
    auto r = read(c, get("http://updates.test/drip"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body, pattern(8));
}

TEST_F(HttpClientTest, StatusRules) {
    server.serve("/missing", HttpTestServer::text("nope", 404));
    server.serve("/moved", HttpTestServer::text("no location", 300));
    auto c = client();
    auto r404 = read(c, get("http://user:secret@updates.test/missing"));
    ASSERT_FALSE(r404);
    EXPECT_EQ(r404.error().kind, http::ErrorKind::status);
    EXPECT_EQ(r404.error().status, 404);
    EXPECT_EQ(r404.error().message, "HTTP status 404 Not Found for url (http://updates.test/missing)");

    auto lenient = read(c, get("http://updates.test/moved"));
    ASSERT_TRUE(lenient) << lenient.error().message;
    EXPECT_EQ(lenient->head.status, 300);
    http::Request strict = get("http://updates.test/moved");
    strict.status_rule = http::StatusRule::require_success;
    auto refused = read(c, strict);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, http::ErrorKind::status);
}

TEST_F(HttpClientTest, BodiesReadWholeHaveACap) {
    server.serve("/big", HttpTestServer::text(pattern(5000)));
    HttpTestServer::Response unannounced = HttpTestServer::text(pattern(5000));
    unannounced.framing = HttpTestServer::Response::Framing::close;
    server.serve("/big-unannounced", unannounced);
    auto c = client();
    for (const char* path : {"/big", "/big-unannounced"}) {
        SCOPED_TRACE(path);
        auto r = read(c, get(std::string("http://updates.test") + path), 4096);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, http::ErrorKind::body);
        EXPECT_NE(r.error().message.find("limit of 4096 bytes"), std::string::npos) << r.error().message;
    }
    auto fits = read(c, get("http://updates.test/big-unannounced"), 5000);
    ASSERT_TRUE(fits) << fits.error().message;
    EXPECT_EQ(fits->body.size(), 5000u);
}

TEST_F(HttpClientTest, ConnectionRefusedIsARequestError) {
    auto c = client();
    http::ClientTestHooks::connect_to(c, {"updates.test:80:127.0.0.1:1"});
    auto r = read(c, get("http://updates.test/x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, http::ErrorKind::request);
    EXPECT_FALSE(r.error().message.empty());
}

TEST_F(HttpClientTest, AwaitableDownloadLeavesTheRuntimeFree) {
    HttpTestServer::Response slow = HttpTestServer::text(pattern(10 * 1024));
    slow.piece_size = 1024;
    slow.piece_delay = 60ms;
    server.serve("/slow.bin", slow);
    auto c = client();
    asio::io_context io;  // one worker thread: a blocking call would stop the ticks
    int ticks = 0;
    std::optional<http::HttpResult<http::DownloadResult>> result;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            http::DownloadOptions o;
            o.target = dir / "slow.bin";
            result = co_await http::async_download(c, get("http://updates.test/slow.bin"), o, {}, asio::use_awaitable);
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer t(io);
            while (!result) {
                t.expires_after(20ms);
                co_await t.async_wait(asio::use_awaitable);
                ++ticks;
            }
        },
        asio::detached);
    io.run();
    ASSERT_TRUE(result);
    ASSERT_TRUE(*result) << (*result).error().message;
    EXPECT_EQ(tw_test::read_file(dir / "slow.bin").size(), 10u * 1024);
    EXPECT_GE(ticks, 10);  // ~540 ms of transfer
}

TEST_F(HttpClientTest, AwaitableCancellationCancelsTheTransfer) {
    using namespace asio::experimental::awaitable_operators;
    HttpTestServer::Response stall = HttpTestServer::text(pattern(100));
    stall.stall_after = 10;
    stall.stall_for = 60s;
    server.serve("/stall.zip", stall);
    auto c = client();
    asio::io_context io;
    bool timer_won = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            http::DownloadOptions o;
            o.target = dir / "stall.zip";
            asio::steady_timer t(io, 500ms);
            auto which = co_await (http::async_download(c, get("http://updates.test/stall.zip"), o, {},
                                                        asio::use_awaitable) ||
                                   t.async_wait(asio::use_awaitable));
            timer_won = which.index() == 1;
        },
        asio::detached);
    auto start = Clock::now();
    io.run();
    EXPECT_TRUE(timer_won);
    EXPECT_LT(Clock::now() - start, 3s);
    // The cancel reaches the I/O thread just after the timer; the part file goes with it.
    for (int i = 0; i < 100 && fs::exists(dir / "stall.part"); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(fs::exists(dir / "stall.part"));
}

class HttpsClientTest : public HttpClientTest {
protected:
    http::Client tls_client() {
        http::Client c = client();
        http::ClientTestHooks::connect_to(
            c, {tls.connect_to("updates.test"), server.connect_to("updates.test"), tls.connect_to("mirror.test")});
        http::ClientTestHooks::ca_file(c, tls.ca_file().string());
        return c;
    }
    tw_test::HttpsTestServer tls{{"updates.test", "mirror.test"}};
};

TEST_F(HttpsClientTest, HttpsToHttpIsRefusedForBinariesOnly) {
    tls.serve("setup.exe", HttpTestServer::redirect("http://updates.test/setup.exe"));
    tls.serve("stable.json", HttpTestServer::redirect("http://updates.test/stable.json"));
    server.serve("/setup.exe", HttpTestServer::text("plain installer"));
    server.serve("/stable.json", HttpTestServer::text("{}"));
    auto c = tls_client();

    auto binary = download(c, au::update_request("https://updates.test/setup.exe", au::UpdateFetch::binary),
                           dir / "setup.exe");
    ASSERT_FALSE(binary);
    EXPECT_EQ(binary.error().kind, http::ErrorKind::request);
    EXPECT_NE(binary.error().message.find("from https to http"), std::string::npos) << binary.error().message;
    EXPECT_EQ(server.request_count("/setup.exe"), 0u);
    EXPECT_FALSE(fs::exists(dir / "setup.part"));

    auto manifest = read(c, au::update_request("https://updates.test/stable.json", au::UpdateFetch::manifest));
    ASSERT_TRUE(manifest) << manifest.error().message;
    EXPECT_EQ(manifest->body, "{}");
}

TEST_F(HttpsClientTest, HttpsRedirectWithinHttpsIsFollowed) {
    tls.serve("pkg.zip", HttpTestServer::redirect("https://mirror.test/real.zip"));
    tls.serve("real.zip", HttpTestServer::text("zip bytes"));
    auto c = tls_client();
    auto r = download(c, au::update_request("https://updates.test/pkg.zip", au::UpdateFetch::binary), dir / "pkg.zip");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(tw_test::read_file(dir / "pkg.zip"), "zip bytes");
}

TEST_F(HttpsClientTest, CertificatesAreVerified) {
    tls.serve("stable.json", HttpTestServer::text("{}"));
    auto c = client();  // no test CA: the self-signed certificate must be refused
    http::ClientTestHooks::connect_to(c, {tls.connect_to("updates.test")});
    auto r = read(c, get("https://updates.test/stable.json"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, http::ErrorKind::request);
}

}  // namespace
