// Start-up of the interface process: time from process start to "setup done" (headless, warm
// cache, empty library) and the process's resident memory then (the browser is not started in
// headless mode). Runs the real program on a private Xvfb with a fresh home folder per run.
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/headless_program.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace bench;

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

void BM_StartupToSetupDone(benchmark::State& state) {
    Display display;
    if (display.name.empty()) {
        state.SkipWithError("no Xvfb");
        return;
    }
    long rss = 0;
    for (auto _ : state) {
        auto home = fresh_home("tw-bench-", display);
        const auto log = home / "share/Murawell4/logs/log.txt";
        auto t0 = Clock::now();
        pid_t app = spawn({(build_root() / "app/tirvane-wallpaper").string(), "--headless"});
        bool done = false;
        while (!done && Clock::now() - t0 < std::chrono::seconds(30)) {
            std::ifstream in(log);
            std::stringstream ss;
            ss << in.rdbuf();
            done = ss.str().find("setup done") != std::string::npos;
            if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        auto t1 = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        rss = rss_kib(app);
        end(app);
        fs::remove_all(home);
        if (!done) state.SkipWithError("no \"setup done\" within 30 s");
    }
    state.counters["rss_MiB"] = static_cast<double>(rss) / 1024.0;
}
BENCHMARK(BM_StartupToSetupDone)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// "app.quit" over the control pipe to the exit of the headless program; also the part after the
// reply. Goal: under 50 ms.
void BM_QuitToExit(benchmark::State& state) {
    Display display;
    if (display.name.empty()) return state.SkipWithError("no Xvfb");
    std::vector<double> total_ms, after_reply_ms;
    for (auto _ : state) {
        auto home = fresh_home("tw-bench-quit-", display);
        pid_t app = spawn({(build_root() / "app/tirvane-wallpaper").string(), "--headless"});
        const int fd = answering_control_client(home / "run");
        if (fd < 0) {
            end(app);
            fs::remove_all(home);
            return state.SkipWithError("the control pipe never answered");
        }
        const auto t0 = Clock::now();
        const bool answered = !request(fd, "{\"id\":1,\"method\":\"app.quit\"}\n").empty();
        const auto t_reply = Clock::now();
        bool exited = false;
        while (!exited && Clock::now() - t0 < std::chrono::seconds(10)) {
            exited = waitpid(app, nullptr, WNOHANG) == app;
            if (!exited) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        const auto t1 = Clock::now();
        ::close(fd);
        if (!exited) end(app);
        fs::remove_all(home);
        if (!answered || !exited) return state.SkipWithError("no reply or no exit within 10 s");
        const double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
        state.SetIterationTime(ms / 1000.0);
        total_ms.push_back(ms);
        after_reply_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t_reply).count());
    }
    std::sort(total_ms.begin(), total_ms.end());
    std::sort(after_reply_ms.begin(), after_reply_ms.end());
    std::printf("quit to exit, headless: %.0f / %.0f / %.0f ms (min/median/max), after the reply %.0f ms median "
                "(goal: under 50 ms)\n",
                total_ms.front(), total_ms[total_ms.size() / 2], total_ms.back(), after_reply_ms[after_reply_ms.size() / 2]);
}
BENCHMARK(BM_QuitToExit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
