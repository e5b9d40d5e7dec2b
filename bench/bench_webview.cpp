// The webview layer against headless Chromium: a page calling a trivial command in a loop, the
// program's own cheap commands (through its command table) called the same way, and the page
// fetching 100 MB from a scheme handler, and a real 100 MB file through the app's media handler,
// next to the same bytes from a plain loopback HTTP server in the same browser. The same scheme answers are also measured with every body
// forced over the DevTools pipe and with every body forced through the loopback relay, which is
// how the relay's threshold for small bodies is chosen.
#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <future>
#include <vector>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/json/serialize.hpp>

#include "app/commands/command_table.hpp"
#include "app/schemes/media_scheme.hpp"
#include "app/startup/state.hpp"
#include "platform/webview/cdp_pipe.hpp"
#include "platform/webview/webview.hpp"
#include "platform/win/process.hpp"

namespace {

constexpr std::size_t body_size = 100u << 20;

// Serves `body_size` bytes of 'x' for any request, with CORS open and connections kept, as a plain
// HTTP server would. "Range: bytes=N-" gets the rest from N, at most CAP bytes when the address
// ends in "?cap=CAP" (the same pieces as the media handler's).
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
            for (;;) {
                int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                std::lock_guard lock(mutex_);
                connections_.push_back(c);
                workers_.emplace_back([this, c] { serve(c); });
            }
        });
    }
    ~Loopback() {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
        {
            std::lock_guard lock(mutex_);
            for (int c : connections_) shutdown(c, SHUT_RDWR);
        }
        for (auto& w : workers_) w.join();
        for (int c : connections_) close(c);
    }
    int port() const { return port_; }

private:
    void serve(int c) {
        const std::string chunk(1 << 20, 'x');
        std::string in;
        char buf[4096];
        for (;;) {
            std::size_t end;
            while ((end = in.find("\r\n\r\n")) == std::string::npos) {
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) return;
                in.append(buf, static_cast<std::size_t>(n));
            }
            const std::string head = in.substr(0, end);
            in.erase(0, end + 4);
            std::uint64_t first = 0, last = body_size - 1;
            bool ranged = false;
            if (auto at = head.find("\r\nRange: bytes="); at != std::string::npos) {
                first = std::stoull(head.substr(at + 15));
                ranged = first < body_size;
            }
            if (auto at = head.find("?cap="); ranged && at != std::string::npos && at < head.find("\r\n"))
                last = std::min<std::uint64_t>(last, first + std::stoull(head.substr(at + 5)) - 1);
            if (!ranged) first = 0;
            std::string out = ranged ? fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes {}-{}/{}\r\n",
                                                   first, last, body_size)
                                     : std::string("HTTP/1.1 200 OK\r\n");
            out += fmt::format("Content-Type: application/octet-stream\r\nContent-Length: {}\r\n"
                               "Access-Control-Allow-Origin: *\r\nAccess-Control-Expose-Headers: Content-Range\r\n"
                               "Cache-Control: no-store\r\n\r\n",
                               last - first + 1);
            bool ok = send(c, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
            for (std::uint64_t left = last - first + 1; ok && left > 0;) {
                std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
                ok = send(c, chunk.data(), k, MSG_NOSIGNAL) == static_cast<ssize_t>(k);
                left -= k;
            }
            if (!ok) return;
        }
    }

    int fd_ = -1, port_ = 0;
    std::thread thread_;
    std::mutex mutex_;  // guards the lists below
    std::vector<int> connections_;
    std::vector<std::thread> workers_;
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
    // A page of the media scheme itself, which serves a real file of `body_size` bytes (the
    // fixture made with `media` alone).
    webview::Window media_page;
    std::thread loop;
    Loopback loopback;

    explicit Fixture(std::uint64_t relay_min_body = webview::ChromiumOptions{}.relay_min_body, std::string name = "",
                     bool media = false) {
        profile = std::filesystem::temp_directory_path() / ("tw-bench-webview-" + name + std::to_string(getpid()));
        const auto data = profile / "data";
        std::filesystem::create_directories(data / "tmp");
        if (media) {
            std::ofstream page_file(data / "tmp" / "index.html");
            page_file << "<!doctype html><link rel=\"icon\" href=\"data:,\"><title>media</title>";
            std::ofstream movie(data / "tmp" / "movie.mp4", std::ios::binary);
            const std::string chunk(1 << 20, 'x');
            for (std::size_t left = body_size; left > 0; left -= std::min(left, chunk.size()))
                movie.write(chunk.data(), static_cast<std::streamsize>(std::min(left, chunk.size())));
        }
        webview::Builder b;
        b.register_uri_scheme("media", tirvane_wallpaper_lib::media_scheme_handler({[data] { return data; }, {}}));
        b.register_uri_scheme("bench", [](const webview::AppHandle&, const webview::Request& r, webview::Responder out) {
            if (r.url.ends_with("/index.html"))
                return out.respond({200, {{"Content-Type", "text/html"}}, "<!doctype html><link rel=\"icon\" href=\"data:,\"><title>bench</title>", nullptr});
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
        // The program's own pages: a skin page, whose window may call the program's commands.
        b.register_uri_scheme("skin", [](const webview::AppHandle&, const webview::Request&, webview::Responder out) {
            out.respond({200, {{"Content-Type", "text/html"}}, "<!doctype html><title>skin</title>", nullptr});
        });
        // A trivial command of its own beside the program's table, routed as the program routes it.
        b.invoke_handler(
            [](const webview::AppHandle& app, webview::Invoke& call) {
                if (call.command != "ping") return tirvane_wallpaper_lib::commands::command_dispatcher(app, call);
                call.reply.resolve(nullptr);
                return true;
            },
            [](std::string_view command) { return tirvane_wallpaper_lib::commands::runs_off_loop(command); });
        webview::ChromiumOptions o;
        o.profile_root = profile;
        o.headless = true;
        o.relay_min_body = relay_min_body;
        // The loopback comparison is a local-network request from the page; let it through.
        o.extra_args = "--disable-features=LocalNetworkAccessChecks,BlockInsecurePrivateNetworkRequests";
        b.chromium(o);
        webview::Context c;
        c.identifier = "bench.webview";
        c.capabilities = {{"local", {"*"}, {"bench", "skin", "media"}, {}, {}, webview::core_default_permissions()}};
        app.emplace(std::move(*b.build(c)));
        handle = app->handle();
        // What get_config reads: the default configuration.
        auto state = std::make_shared<tirvane_wallpaper_lib::AppState>();
        state->config_mutex = std::make_shared<std::mutex>();
        state->config = std::make_shared<wallpaper_core::Config>();
        handle.manage(state);
        loop = std::thread([this] { app->run(); });
        page = open("main", "http://bench.localhost/index.html");
        if (media) media_page = open("media", "http://media.localhost/tmp/index.html");
    }
    // A window whose page has its bridge.
    webview::Window open(const std::string& label, const std::string& url) {
        auto w = *handle.build_window(webview::WindowBuilder(label, url));
        for (int i = 0; i < 600; ++i) {
            auto r = w.evaluate("typeof window.__TW__").get();
            if (r && *r == "object" && w.url().value_or("").ends_with("index.html")) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return w;
    }
    // A window of the program's own page that may call the commands the hub's pages call
    // (get_version, get_config), made on first use.
    webview::Window& skin_page() {
        if (!skin) skin = open("hub-detail-bench", "http://skin.localhost/index.html");
        return *skin;
    }
    std::optional<webview::Window> skin;
    ~Fixture() {
        handle.exit(0);
        loop.join();
        app.reset();
        std::error_code ec;
        std::filesystem::remove_all(profile, ec);
    }
    // Milliseconds the page reports for `script`. `settle` first leaves the browser idle: just
    // after a 100 MB fetch it is busy for a while, and an intercepted request made then waits for
    // it (the cost of whatever ran before, not of the path measured).
    double timed(const std::string& script, const webview::Window* on = nullptr,
                 std::chrono::milliseconds settle = std::chrono::milliseconds(0)) {
        std::this_thread::sleep_for(settle);
        auto r = (on ? *on : page).evaluate(script).get();
        if (!r) std::fprintf(stderr, "script failed: %s\n", r.error().message().c_str());
        else if (!r->is_number()) std::fprintf(stderr, "script gave %s\n", boost::json::serialize(*r).c_str());
        if (!r || !r->is_number()) return -1;
        return r->to_number<double>();
    }
};

// The floor of a page call: a Chromium of its own driven by hand over its DevTools pipe, where
// the page calls a binding and a do-nothing handler answers with an evaluation in its context.
class BareBinding {
public:
    BareBinding() {
        profile_ = std::filesystem::temp_directory_path() / ("tw-bench-bare-" + std::to_string(getpid()));
        std::vector<std::string> args = {"--remote-debugging-pipe", "--headless=new", "--disable-gpu", "--no-first-run",
                                         "--user-data-dir=" + profile_.string(), "about:blank"};
        if (geteuid() == 0) args.push_back("--no-sandbox");
        int to[2], from[2];
        if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) return;
        win::SpawnOptions o;
        o.fds = {{0, win::ChildFd::null_device()}, {1, win::ChildFd::null_device()}, {2, win::ChildFd::null_device()},
                 {3, win::ChildFd::ours(to[0])}, {4, win::ChildFd::ours(from[1])}};
        auto p = win::Process::spawn("/usr/bin/chromium", args, std::move(o));
        ::close(to[0]);
        ::close(from[1]);
        if (!p) return;
        process_ = std::move(*p);
        pipe_ = std::make_unique<webview::CdpPipe>(to[1], from[0], [this](const std::string& m, const boost::json::object& e,
                                                                          const std::string& sid) {
            if (m != "Runtime.bindingCalled") return;
            pipe_->send("Runtime.evaluate",
                        {{"expression", "window.__done(" + std::string(e.at("payload").as_string()) + ")"},
                         {"contextId", e.at("executionContextId")}},
                        sid);
        }, [] {});
        auto target = call("Target.createTarget", {{"url", "about:blank"}});
        if (!target) return;
        auto attached = call("Target.attachToTarget", {{"targetId", target->at("targetId")}, {"flatten", true}});
        if (!attached) return;
        session_ = std::string(attached->at("sessionId").as_string());
        call("Runtime.enable", {}, session_);
        ok_ = call("Runtime.addBinding", {{"name", "bare"}}, session_).has_value();
    }
    ~BareBinding() {
        pipe_.reset();
        process_.terminate();
        process_.wait_for(std::chrono::seconds(5));
        std::error_code ec;
        std::filesystem::remove_all(profile_, ec);
    }
    // Milliseconds for `calls` awaited binding calls, as the page measures them.
    double timed(int calls) {
        if (!ok_) return -1;
        auto r = call("Runtime.evaluate",
                      {{"expression", "(async () => { const w = new Map(); window.__done = (i) => { w.get(i)(); w.delete(i); };"
                                      " const t = performance.now(); for (let i = 0; i < " +
                                          std::to_string(calls) +
                                          "; i++) await new Promise((r) => { w.set(i, r); bare(String(i)); });"
                                          " return performance.now() - t; })()"},
                       {"awaitPromise", true},
                       {"returnByValue", true}},
                      session_);
        if (!r) return -1;
        return r->at("result").as_object().at("value").to_number<double>();
    }

private:
    std::optional<boost::json::object> call(std::string_view method, boost::json::object params, std::string sid = {}) {
        std::promise<std::optional<boost::json::object>> done;
        pipe_->send(method, std::move(params), sid, [&done](webview::Result<boost::json::object> r) {
            done.set_value(r ? std::optional(std::move(*r)) : std::nullopt);
        });
        auto f = done.get_future();
        if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return std::nullopt;
        return f.get();
    }

    std::filesystem::path profile_;
    win::Process process_;
    std::unique_ptr<webview::CdpPipe> pipe_;
    std::string session_;
    bool ok_ = false;
};

struct Spread {
    double min, median, max;
};
Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

// A page reading `url` the way a video element does: from byte 0 with no end, then from where
// each answer ended, until the size the answers name; milliseconds, as the page measures them.
std::string ranged_read(const std::string& url) {
    return R"((async () => { const t = performance.now(); let at = 0, total = 0;
        while (true) { const r = await fetch(')" + url + R"(', {headers: {Range: 'bytes=' + at + '-'}});
          if (r.status !== 206) throw 'status ' + r.status;
          const n = (await r.arrayBuffer()).byteLength; total += n; at += n;
          const size = +r.headers.get('Content-Range').split('/')[1]; if (at >= size || n === 0) break; }
        if (total !== )" + std::to_string(body_size) + R"() throw 'short body ' + total; return performance.now() - t; })())";
}

// A page fetching `url` whole; milliseconds, as the page measures them.
std::string whole_read(const std::string& url) {
    return "(async () => { const t = performance.now(); const r = await fetch('" + url +
           "'); const n = (await r.arrayBuffer()).byteLength; if (n !== " + std::to_string(body_size) +
           ") throw 'short'; return performance.now() - t; })()";
}

// How long a measured fetch waits for the browser to be idle.
constexpr std::chrono::milliseconds quiet(300);

Fixture& fixture() {
    static Fixture f(webview::ChromiumOptions{}.relay_min_body, "", true);
    return f;
}
BareBinding& bare_binding() {
    static BareBinding b;
    return b;
}
Fixture& pipe_fixture() {
    static Fixture f(std::numeric_limits<std::uint64_t>::max(), "pipe-");
    return f;
}
Fixture& relay_fixture() {
    static Fixture f(0, "relay-");
    return f;
}

// A page script that awaits `calls` calls of `invoke` (a call expression) one after another and
// gives the milliseconds; a rejected call fails the script.
std::string call_loop(int calls, const std::string& invoke) {
    return "(async () => { const t = performance.now(); for (let i = 0; i < " + std::to_string(calls) + "; i++) await " +
           invoke + "; return performance.now() - t; })()";
}

// Interleaved with the bare binding round trip, so both see the same machine load.
void BM_PageCallRoundTrip(benchmark::State& state) {
    auto& f = fixture();
    auto& bare = bare_binding();
    constexpr int calls = 200;
    std::vector<double> page_us, bare_us;
    for (auto _ : state) {
        double ms = f.timed(call_loop(calls, "__TW__.invoke('ping', {})"));
        if (ms < 0) return state.SkipWithError("the page call failed");
        double floor_ms = bare.timed(calls);
        if (floor_ms < 0) return state.SkipWithError("the bare binding failed");
        state.SetIterationTime(ms / 1000.0 / calls);
        page_us.push_back(ms * 1000.0 / calls);
        bare_us.push_back(floor_ms * 1000.0 / calls);
    }
    const auto p = spread(page_us), b = spread(bare_us);
    state.counters["call_median_us"] = p.median;
    state.counters["bare_median_us"] = b.median;
    state.counters["ratio"] = p.median / b.median;
    std::printf("page call: %.0f / %.0f / %.0f us (min/median/max); bare binding round trip: %.0f / %.0f / %.0f us; "
                "ratio %.2fx (goal: under 1 ms and 1.5x)\n",
                p.min, p.median, p.max, b.min, b.median, b.max, p.median / b.median);
    state.SetLabel("one awaited call");
}
BENCHMARK(BM_PageCallRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(10);

// The program's own cheap commands through its command table, from its own page: get_version runs
// on the event loop, get_config as a task of the runtime; the trivial command from the same page is
// their floor on our side, the bare round trip the browser's. All interleaved.
void BM_PageCallProgramCommands(benchmark::State& state) {
    auto& f = fixture();
    auto& page = f.skin_page();
    auto& bare = bare_binding();
    constexpr int calls = 200;
    std::vector<double> ping_us, version_us, config_us, bare_us;
    for (auto _ : state) {
        double ping = f.timed(call_loop(calls, "__TW__.invoke('ping', {})"), &page);
        double version = f.timed(call_loop(calls, "__TW__.invoke('get_version', {})"), &page);
        double config = f.timed(call_loop(calls, "__TW__.invoke('get_config', {key: 'General'})"), &page);
        if (ping < 0 || version < 0 || config < 0) return state.SkipWithError("the page call failed");
        double floor_ms = bare.timed(calls);
        if (floor_ms < 0) return state.SkipWithError("the bare binding failed");
        state.SetIterationTime(version / 1000.0 / calls);
        ping_us.push_back(ping * 1000.0 / calls);
        version_us.push_back(version * 1000.0 / calls);
        config_us.push_back(config * 1000.0 / calls);
        bare_us.push_back(floor_ms * 1000.0 / calls);
    }
    const auto p = spread(ping_us), v = spread(version_us), c = spread(config_us), b = spread(bare_us);
    state.counters["version_median_us"] = v.median;
    state.counters["config_median_us"] = c.median;
    state.counters["bare_median_us"] = b.median;
    std::printf("program page, medians: ping %.0f us, get_version %.0f us (%.2fx), get_config %.0f us (%.2fx); "
                "bare binding round trip %.0f us (min/median/max: %.0f / %.0f / %.0f); ratios to bare (goal: under "
                "1 ms and 1.5x)\n",
                p.median, v.median, v.median / b.median, c.median, c.median / b.median, b.median, b.min, b.median,
                b.max);
    state.SetLabel("one awaited call");
}
BENCHMARK(BM_PageCallProgramCommands)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(10);

// The page reads the body the way a media element does: byte ranges until the end.
void scheme_throughput(benchmark::State& state, Fixture& f) {
    for (auto _ : state) {
        double ms = f.timed(ranged_read("http://bench.localhost/body"));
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
        double ms = f.timed(whole_read(url));
        if (ms < 0) return state.SkipWithError("the fetch failed");
        state.SetIterationTime(ms / 1000.0);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body_size));
}
BENCHMARK(BM_LoopbackServerThroughput)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The media path beside the browser's own loopback fetch of the same bytes, run after run.
void BM_SchemeAgainstLoopback(benchmark::State& state) {
    auto& f = fixture();
    auto url = "http://127.0.0.1:" + std::to_string(f.loopback.port()) + "/body";
    const std::string scheme = ranged_read("http://bench.localhost/body"), plain = whole_read(url);
    std::vector<double> ours, floor;
    for (auto _ : state) {
        // Each goes first every other run, each on an idle browser.
        double a, b;
        if (ours.size() % 2 == 0) a = f.timed(scheme, nullptr, quiet), b = f.timed(plain, nullptr, quiet);
        else b = f.timed(plain, nullptr, quiet), a = f.timed(scheme, nullptr, quiet);
        if (a < 0 || b < 0) return state.SkipWithError("the fetch failed");
        state.SetIterationTime(a / 1000.0);
        ours.push_back(a);
        floor.push_back(b);
    }
    const auto o = spread(ours), l = spread(floor);
    state.counters["ratio"] = o.median / l.median;
    std::printf("media scheme, 100 MB: %.0f / %.0f / %.0f ms; plain loopback HTTP in the same browser: %.0f / %.0f / "
                "%.0f ms; ratio %.2fx (goal: 1.0x)\n",
                o.min, o.median, o.max, l.min, l.median, l.max, o.median / l.median);
}
BENCHMARK(BM_SchemeAgainstLoopback)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);

// A real file through the app's media handler, which answers at most 4 MiB at a time, read as a
// video element reads it; beside it the plain loopback server answering the same ranges in the
// same pieces, and its one whole answer.
void BM_MediaFileAgainstLoopback(benchmark::State& state) {
    auto& f = fixture();
    auto url = "http://127.0.0.1:" + std::to_string(f.loopback.port()) + "/body";
    const std::string file = ranged_read("http://media.localhost/tmp/movie.mp4");
    const std::string pieces = ranged_read(url + "?cap=" + std::to_string(tirvane_wallpaper_lib::kMediaRangeChunk));
    const std::string whole = whole_read(url);
    std::vector<double> ours, same, one;
    for (auto _ : state) {
        // The ranged reads take turns going first, each on an idle browser.
        double c = f.timed(whole, &f.media_page, quiet), a, b;
        if (ours.size() % 2 == 0) a = f.timed(file, &f.media_page, quiet), b = f.timed(pieces, &f.media_page, quiet);
        else b = f.timed(pieces, &f.media_page, quiet), a = f.timed(file, &f.media_page, quiet);
        if (a < 0 || b < 0 || c < 0) return state.SkipWithError("the fetch failed");
        state.SetIterationTime(a / 1000.0);
        ours.push_back(a);
        same.push_back(b);
        one.push_back(c);
    }
    const auto o = spread(ours), p = spread(same), w = spread(one);
    state.counters["ratio"] = o.median / p.median;
    std::printf("media file, 100 MB in 4 MiB ranges: %.0f / %.0f / %.0f ms; plain loopback HTTP, the same ranges: "
                "%.0f / %.0f / %.0f ms; ratio %.2fx (goal: 1.0x); one plain fetch: %.0f / %.0f / %.0f ms (%.2fx)\n",
                o.min, o.median, o.max, p.min, p.median, p.max, o.median / p.median, w.min, w.median, w.max,
                o.median / w.median);
}
BENCHMARK(BM_MediaFileAgainstLoopback)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace

BENCHMARK_MAIN();
