// A 200 MB wallpaper download through the download engine next to `curl -o` of the same file
// from the same loopback server in the same run: wall-clock throughput and CPU time of each.
// The goal is the engine within 1.2x of curl on both. The server runs in a forked process, so
// neither side's CPU time includes it. A round of the engine counts only once the notice of its
// own download says it completed and the file has the body's length and digest; the time is
// taken at that notice, the check is not part of it.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/download/download.hpp"

namespace {

namespace fs = std::filesystem;
namespace dl = wallpaper_core::download;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBodySize = 200u << 20;
int g_port = 0;
fs::path g_dir;
std::string g_body;  // made before the fork, so the server child shares it
std::uint64_t g_digest = 0;

std::uint64_t fnv1a(std::string_view bytes, std::uint64_t h = 1469598103934665603ull) {
    for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
    return h;
}

// An MP4 file's first box, then bytes that differ all along, so a mixed or shifted file shows.
std::string make_body() {
    std::string body(kBodySize, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i + 8 <= body.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(body.data() + i, &x, 8);
    }
    static constexpr char ftyp[] = {0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm'};
    std::memcpy(body.data(), ftyp, sizeof ftyp);
    return body;
}

std::optional<std::uint64_t> file_digest(const fs::path& p) {
    std::FILE* f = std::fopen(p.c_str(), "rb");
    if (!f) return std::nullopt;
    std::string buf(1 << 20, '\0');
    std::uint64_t h = 1469598103934665603ull;
    for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), f)) > 0;) h = fnv1a({buf.data(), n}, h);
    std::fclose(f);
    return h;
}

// The child's whole life: answer every request with the body.
[[noreturn]] void serve_forever(int fd) {
    constexpr std::size_t chunk = 1 << 20;
    for (;;) {
        int c = accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        char buf[4096];
        std::string req;
        while (req.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            req.append(buf, static_cast<std::size_t>(n));
        }
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: " +
                           std::to_string(kBodySize) + "\r\nConnection: close\r\n\r\n";
        bool ok = send(c, head.data(), head.size(), MSG_NOSIGNAL) > 0;
        for (std::size_t sent = 0; ok && sent < kBodySize;) {
            std::size_t k = std::min(kBodySize - sent, chunk);
            ok = send(c, g_body.data() + sent, k, MSG_NOSIGNAL) == static_cast<ssize_t>(k);
            sent += k;
        }
        close(c);
    }
}

double cpu_seconds(const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

std::string url() { return "http://127.0.0.1:" + std::to_string(g_port) + "/big.mp4"; }

void BM_DownloadManager(benchmark::State& state) {
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    std::mutex m;
    std::condition_variable cv;
    std::string waiting_for;                     // guarded by m
    std::optional<dl::DownloadStatus> finished;  // guarded by m: the end of `waiting_for`
    dl::DownloadManagerOptions o;
    o.executor = io.get_executor();
    o.linger = std::chrono::milliseconds(0);
    o.notifier = [&](std::vector<dl::DownloadStatus> list) {
        // Only the end of this round's own download counts: the last notices of the round
        // before may still come in.
        if (list.size() != 1 || list[0].is_downloading) return;
        std::lock_guard lock(m);
        if (list[0].id == waiting_for && !finished) {
            finished = list[0];
            cv.notify_all();
        }
    };
    dl::DownloadManager manager(std::move(o));
    double cpu = 0;
    int n = 0;
    for (auto _ : state) {
        const std::string id = "bench-" + std::to_string(n);
        const fs::path target = g_dir / ("engine-" + std::to_string(n) + ".mp4");
        {
            std::lock_guard lock(m);
            waiting_for = id;
            finished.reset();
        }
        rusage before{}, after{};
        getrusage(RUSAGE_SELF, &before);
        auto t0 = Clock::now();
        manager.start_download(id, "bench", url(), std::nullopt, target, std::nullopt);
        dl::DownloadStatus end;
        {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return finished.has_value(); });
            end = *finished;
        }
        const auto t1 = Clock::now();
        getrusage(RUSAGE_SELF, &after);
        ++n;
        std::error_code ec;
        const auto size = fs::file_size(target, ec);
        if (!end.is_download_completed) {
            state.SkipWithError(("download failed: " + end.reason.value_or("?")).c_str());
            break;
        }
        if (ec || size != kBodySize || file_digest(target) != g_digest) {
            state.SkipWithError("the downloaded file differs from the body");
            break;
        }
        fs::remove(target, ec);
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        cpu += cpu_seconds(after) - cpu_seconds(before);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodySize));
    state.counters["cpu_s"] = n ? cpu / n : 0.0;
    // Let the last entries leave the table before the runtime goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    work.reset();
    io.stop();
    runner.join();
}

void BM_CurlO(benchmark::State& state) {
    double cpu = 0;
    int n = 0;
    const std::string out = (g_dir / "curl.mp4").string();
    const std::string u = url();
    for (auto _ : state) {
        auto t0 = Clock::now();
        pid_t pid = fork();
        if (pid == 0) {
            execlp("curl", "curl", "-s", "-o", out.c_str(), u.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        rusage r{};
        wait4(pid, &status, 0, &r);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        cpu += cpu_seconds(r);
        ++n;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("curl failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodySize));
    state.counters["cpu_s"] = cpu / n;
}

BENCHMARK(BM_CurlO)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadManager)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) return 1;
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    g_port = ntohs(a.sin_port);
    g_body = make_body();
    g_digest = fnv1a(g_body);
    pid_t server = fork();  // before any thread exists
    if (server == 0) serve_forever(fd);
    close(fd);
    g_dir = fs::temp_directory_path() / ("tw-bench-download-" + std::to_string(getpid()));
    fs::create_directories(g_dir);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    std::error_code ec;
    fs::remove_all(g_dir, ec);
    return 0;
}
