// The JSON IPC round trip of `get_property time-pos` against a real mpv, through the client
// (lock, request id, line reader, JSON parse) and, as the floor, over a raw Unix socket written
// by hand in the same run. Counters: median and 99th percentile in microseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/mpv/ipc.hpp"
#include "platform/win/named_pipe.hpp"
#include "platform/win/process.hpp"

namespace fs = std::filesystem;
using namespace wallpaper_core;

namespace {

constexpr int requests_per_run = 2000;

// One mpv playing a test pattern without output, for the whole program.
struct MpvUnderTest {
    fs::path runtime_dir;
    std::string pipe = "\\\\.\\pipe\\mpv-bench";
    win::Process process;

    MpvUnderTest() {
        char tmpl[] = "/tmp/tw-bench-XXXXXX";
        runtime_dir = ::mkdtemp(tmpl);
        ::setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
        auto socket = win::pipe_socket_path(pipe);
        auto p = win::Process::spawn("/usr/bin/mpv", {"--no-config", "--vo=null", "--ao=null", "--loop-file=inf",
                                                      "--input-ipc-server=" + socket->string(),
                                                      "av://lavfi:testsrc=size=320x240:rate=30"});
        if (!p) throw std::runtime_error(p.error().message());
        process = std::move(*p);
    }
    ~MpvUnderTest() {
        process.terminate();
        process.wait_for(std::chrono::seconds(2));
        std::error_code ec;
        fs::remove_all(runtime_dir, ec);
    }
};

MpvUnderTest& mpv() {
    static MpvUnderTest m;
    return m;
}

void report(benchmark::State& state, std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
    state.SetItemsProcessed(static_cast<std::int64_t>(us.size()));
}

// The client's round trips, one run of `requests_per_run`; empty with `failed` set on an error.
struct ClientRunner {
    boost::asio::io_context io;
    std::optional<mpv::LockedMpvConnection> conn;
    std::string failed;
    ClientRunner() {
        boost::asio::co_spawn(io, [this]() -> async::Task<void> {
            auto c = co_await mpv::connect_mpv_pipe(mpv().pipe);
            if (c) conn.emplace(std::move(*c));
        }, boost::asio::detached);
        io.run();
        if (!conn) failed = "cannot connect to mpv";
    }
    // `between` runs after each request, outside its time (the raw round trips of the
    // comparison); false ends the run.
    std::vector<double> run(const std::function<bool()>& between = {}) {
        std::vector<double> us;
        if (!conn) return us;
        io.restart();
        bool done = false;
        boost::asio::co_spawn(io, [&]() -> async::Task<void> {
            for (int i = 0; i < requests_per_run; ++i) {
                auto t0 = std::chrono::steady_clock::now();
                auto r = co_await mpv::mpv_get_property(*conn, "time-pos");
                auto t1 = std::chrono::steady_clock::now();
                if (!r && failed.empty()) failed = r.error().message();
                us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
                if (between && !between()) break;
            }
            done = true;
        }, boost::asio::detached);
        // Not io.run(): the connection's time-out timer may stay set after the last request.
        while (!done) io.run_one();
        return us;
    }
};

void BM_IpcClientRoundTrip(benchmark::State& state) {
    ClientRunner client;
    std::vector<double> us;
    for (auto _ : state) {
        us = client.run();
        if (!client.failed.empty()) {
            state.SkipWithError(client.failed.c_str());
            return;
        }
    }
    report(state, us);
}

// One get_property over the bare socket, in microseconds; negative once mpv closed it. `pending`
// keeps what arrived past the answer's line for the next request.
double raw_round_trip(int fd, std::string& pending, std::uint64_t id) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::string req = R"({"command":["get_property","time-pos"],"request_id":)" + std::to_string(id) + "}\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    const std::string want = "\"request_id\":" + std::to_string(id);
    char buf[8192];
    for (;;) {
        std::size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            const std::size_t at = pending.find(want);
            const bool done = at < nl && (pending[at + want.size()] == ',' || pending[at + want.size()] == '}');
            pending.erase(0, nl + 1);
            if (done) return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        }
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return -1;
        pending.append(buf, static_cast<std::size_t>(n));
    }
}

void BM_RawSocketRoundTrip(benchmark::State& state) {
    auto socket = win::pipe_socket_path(mpv().pipe);
    int fd = -1;
    for (int i = 0; i < 100 && fd < 0; ++i) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket->c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            fd = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    if (fd < 0) {
        state.SkipWithError("cannot connect to mpv");
        return;
    }
    std::vector<double> us;
    std::string pending;
    std::uint64_t id = 0;
    for (auto _ : state) {
        us.clear();
        for (int i = 0; i < requests_per_run; ++i) {
            const double t = raw_round_trip(fd, pending, ++id);
            if (t < 0) {
                state.SkipWithError("mpv closed the socket");
                ::close(fd);
                return;
            }
            us.push_back(t);
        }
    }
    ::close(fd);
    report(state, us);
}

// The client beside the bare exchange, one request of each in turn on the client's own socket,
// so both see the same load and are answered by the same mpv thread: on a virtual machine, a
// wake-up across processors costs tens of microseconds or none, depending on where the threads
// of the two ends happen to run, and that can differ between two connections and change from
// run to run. The bare exchange blocks in recv as a plain client would; the socket is made
// non-blocking again for the client (outside the time).
void BM_IpcClientAgainstRawSocket(benchmark::State& state) {
    ClientRunner client;
    if (!client.failed.empty()) return state.SkipWithError("cannot connect to mpv");
    // time-pos exists once the first frame plays.
    for (int i = 0; i < 100 && (client.run(), !client.failed.empty()); ++i) {
        client.failed.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const int fd = client.conn->connection().socket().native_handle();
    const int flags = ::fcntl(fd, F_GETFL);
    std::vector<double> client_medians, raw_medians;
    std::string pending;
    std::uint64_t id = std::uint64_t{1} << 40;
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    for (auto _ : state) {
        std::vector<double> raw;
        bool raw_failed = false;
        auto one_raw = [&] {
            ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
            const double t = raw_round_trip(fd, pending, ++id);
            ::fcntl(fd, F_SETFL, flags);
            raw_failed = t < 0;
            if (!raw_failed) raw.push_back(t);
            return !raw_failed;
        };
        client_medians.push_back(median(client.run(one_raw)));
        if (!client.failed.empty()) return state.SkipWithError(client.failed.c_str());
        if (raw_failed) return state.SkipWithError("mpv closed the socket");
        raw_medians.push_back(median(raw));
    }
    std::sort(client_medians.begin(), client_medians.end());
    std::sort(raw_medians.begin(), raw_medians.end());
    const double c = client_medians[client_medians.size() / 2], r = raw_medians[raw_medians.size() / 2];
    state.counters["client_median_us"] = c;
    state.counters["raw_median_us"] = r;
    state.counters["ratio"] = c / r;
    std::printf("mpv get_property: client %.1f / %.1f / %.1f us, raw socket %.1f / %.1f / %.1f us (min/median/max of "
                "run medians); ratio %.2fx (goal: 1.2x)\n",
                client_medians.front(), c, client_medians.back(), raw_medians.front(), r, raw_medians.back(), c / r);
}

BENCHMARK(BM_IpcClientAgainstRawSocket)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RawSocketRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_IpcClientRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
