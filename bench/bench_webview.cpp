// The webview layer against headless Chromium: a page calling a trivial command in a loop, and
// the page fetching 100 MB from a scheme handler next to the same bytes from a plain loopback
// HTTP server in the same browser. The same scheme answers are also measured with every body
// forced over the DevTools pipe and with every body forced through the loopback relay, which is
// how the relay's threshold for small bodies is chosen.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <boost/json/serialize.hpp>

#include "platform/webview/webview.hpp"

namespace {

constexpr std::size_t body_size = 100u << 20;

// Serves `body_size` bytes of 'x' for any request, one connection at a time, with CORS open.
class Loopback {
public:
    Loopback() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 8);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            std::string chunk(1 << 20, 'x');
            while (!stop_) {
                int c = accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                char buf[4096];
                std::string req;
                while (req.find("\r\n\r\n") == std::string::npos) {
                    ssize_t n = recv(c, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    req.append(buf, static_cast<std::size_t>(n));
                }
                std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                   std::to_string(body_size) +
                                   "\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
                bool ok = send(c, head.data(), head.size(), MSG_NOSIGNAL) > 0;
                for (std::size_t left = body_size; ok && left > 0;) {
                    std::size_t k = std::min(left, chunk.size());
                    ok = send(c, chunk.data(), k, MSG_NOSIGNAL) == static_cast<ssize_t>(k);
                    left -= k;
                }
                close(c);
            }
        });
    }
    ~Loopback() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    int port() const { return port_; }

private:
    int fd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A body of 'x' read piece by piece.
class Repeat : public webview::BodySource {
public:
    explicit Repeat(std::uint64_t n) : left_(n), size_(n) {}
    std::uint64_t size() const override { return size_; }
    std::size_t read(char* buf, std::size_t n) override {
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
        std::memset(buf, 'x', n);
        left_ -= n;
        return n;
    }

private:
    std::uint64_t left_, size_;
};

struct Fixture {
    std::filesystem::path profile;
    std::optional<webview::App> app;
    webview::AppHandle handle;
    webview::Window page;
    std::thread loop;
    Loopback loopback;

    explicit Fixture(std::uint64_t relay_min_body = webview::ChromiumOptions{}.relay_min_body, std::string name = "") {
        profile = std::filesystem::temp_directory_path() / ("tw-bench-webview-" + name + std::to_string(getpid()));
        webview::Builder b;
        b.register_uri_scheme("bench", [](const webview::AppHandle&, const webview::Request& r, webview::Responder out) {
            if (r.url.ends_with("/index.html"))
                return out.respond({200, {{"Content-Type", "text/html"}}, "<!doctype html><title>bench</title>", nullptr});
            if (auto at = r.url.find("/small/"); at != std::string::npos) {
                auto n = std::stoull(r.url.substr(at + 7));
                return out.respond({200, {{"Content-Type", "application/octet-stream"}}, "", std::make_shared<Repeat>(n)});
            }
            // A range-capable answer, as a media handler gives it.
            std::uint64_t first = 0;
            if (auto range = webview::find_header(r.headers, "Range"); range && range->rfind("bytes=", 0) == 0)
                first = std::stoull(range->substr(6));
            out.respond({206,
                         {{"Content-Type", "application/octet-stream"},
                          {"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(body_size - 1) + "/" +
                                                std::to_string(body_size)}},
                         "",
                         std::make_shared<Repeat>(body_size - first)});
        });
        b.invoke_handler([](const webview::AppHandle&, webview::Invoke& call) {
            if (call.command != "ping") return false;
            call.reply.resolve(nullptr);
            return true;
        });
        webview::ChromiumOptions o;
        o.profile_root = profile;
        o.headless = true;
        o.relay_min_body = relay_min_body;
        // The loopback comparison is a local-network request from the page; let it through.
        o.extra_args = "--disable-features=LocalNetworkAccessChecks,BlockInsecurePrivateNetworkRequests";
        b.chromium(o);
        webview::Context c;
        c.identifier = "bench.webview";
        c.capabilities = {{"local", {"*"}, {"bench"}, {}, {}, webview::core_default_permissions()}};
        app.emplace(std::move(*b.build(c)));
        handle = app->handle();
        loop = std::thread([this] { app->run(); });
        page = *handle.build_window(webview::WindowBuilder("main", "http://bench.localhost/index.html"));
        for (int i = 0; i < 600; ++i) {
            auto r = page.evaluate("typeof window.__TW__").get();
            if (r && *r == "object" && page.url().value_or("").ends_with("index.html")) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~Fixture() {
        handle.exit(0);
        loop.join();
        app.reset();
        std::error_code ec;
        std::filesystem::remove_all(profile, ec);
    }
    // Milliseconds the page reports for `script`.
    double timed(const std::string& script) {
        auto r = page.evaluate(script).get();
        if (!r) std::fprintf(stderr, "script failed: %s\n", r.error().message().c_str());
        else if (!r->is_number()) std::fprintf(stderr, "script gave %s\n", boost::json::serialize(*r).c_str());
        if (!r || !r->is_number()) return -1;
        return r->to_number<double>();
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}
Fixture& pipe_fixture() {
    static Fixture f(std::numeric_limits<std::uint64_t>::max(), "pipe-");
    return f;
}
Fixture& relay_fixture() {
    static Fixture f(0, "relay-");
    return f;
}

void BM_PageCallRoundTrip(benchmark::State& state) {
    auto& f = fixture();
    constexpr int calls = 200;
    for (auto _ : state) {
        double ms = f.timed("(async () => { const t = performance.now(); for (let i = 0; i < " + std::to_string(calls) +
                            "; i++) await __TW__.invoke('ping', {}); return performance.now() - t; })()");
        if (ms < 0) return state.SkipWithError("the page call failed");
        state.SetIterationTime(ms / 1000.0 / calls);
    }
    state.SetLabel("one awaited call");
}
BENCHMARK(BM_PageCallRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(10);

// The page reads the body the way a media element does: byte ranges until the end.
void scheme_throughput(benchmark::State& state, Fixture& f) {
    for (auto _ : state) {
        double ms = f.timed(R"((async () => { const t = performance.now(); let at = 0, total = 0;
            while (true) { const r = await fetch('http://bench.localhost/body', {headers: {Range: 'bytes=' + at + '-'}});
              const n = (await r.arrayBuffer()).byteLength; total += n; at += n;
              const size = +r.headers.get('Content-Range').split('/')[1]; if (at >= size || n === 0) break; }
            if (total !== )" + std::to_string(body_size) + R"() throw 'short body ' + total; return performance.now() - t; })())");
        if (ms < 0) return state.SkipWithError("the fetch failed");
        state.SetIterationTime(ms / 1000.0);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body_size));
}
void BM_SchemeThroughput(benchmark::State& state) { scheme_throughput(state, fixture()); }
BENCHMARK(BM_SchemeThroughput)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
// Every body over the DevTools pipe, as before the relay.
void BM_SchemeThroughputPipe(benchmark::State& state) { scheme_throughput(state, pipe_fixture()); }
BENCHMARK(BM_SchemeThroughputPipe)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Small bodies, fetched one after another, over each path: the relay's threshold is where the
// relay starts to win.
void small_bodies(benchmark::State& state, Fixture& f) {
    constexpr int fetches = 50;
    auto n = std::to_string(state.range(0));
    for (auto _ : state) {
        double ms = f.timed("(async () => { const t = performance.now(); for (let i = 0; i < " + std::to_string(fetches) +
                            "; i++) { const r = await fetch('http://bench.localhost/small/" + n +
                            "?' + i); if ((await r.arrayBuffer()).byteLength !== " + n +
                            ") throw 'short'; } return performance.now() - t; })()");
        if (ms < 0) return state.SkipWithError("the fetch failed");
        state.SetIterationTime(ms / 1000.0 / fetches);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * state.range(0)));
}
void BM_SmallBodyPipe(benchmark::State& state) { small_bodies(state, pipe_fixture()); }
void BM_SmallBodyRelay(benchmark::State& state) { small_bodies(state, relay_fixture()); }
BENCHMARK(BM_SmallBodyPipe)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5)
    ->Arg(4 << 10)->Arg(64 << 10)->Arg(256 << 10)->Arg(1 << 20)->Arg(4 << 20);
BENCHMARK(BM_SmallBodyRelay)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5)
    ->Arg(4 << 10)->Arg(64 << 10)->Arg(256 << 10)->Arg(1 << 20)->Arg(4 << 20);

void BM_LoopbackServerThroughput(benchmark::State& state) {
    auto& f = fixture();
    auto url = "http://127.0.0.1:" + std::to_string(f.loopback.port()) + "/body";
    for (auto _ : state) {
        double ms = f.timed("(async () => { const t = performance.now(); const r = await fetch('" + url +
                            "'); const n = (await r.arrayBuffer()).byteLength; if (n !== " + std::to_string(body_size) +
                            ") throw 'short'; return performance.now() - t; })()");
        if (ms < 0) return state.SkipWithError("the fetch failed");
        state.SetIterationTime(ms / 1000.0);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body_size));
}
BENCHMARK(BM_LoopbackServerThroughput)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
