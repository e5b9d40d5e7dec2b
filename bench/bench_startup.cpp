// Start-up of the interface process: time from process start to "setup done" (headless, warm
// cache, empty library) and the process's resident memory then (the browser is not started in
// headless mode). Runs the real program on a private Xvfb with a fresh home folder per run.
// Then the start of the program with its main window to that window's first paint as the X
// server shows it, beside Chromium alone opening one plain page with the same flags and window.
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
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
#include "platform/win/process.hpp"
#include "tests/support/app_process.hpp"
#include "tests/support/desktop_fixture.hpp"
#include "tests/support/spawn.hpp"
#include "tests/support/temp_home.hpp"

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

// The main window (1024x680) opens centred on the first monitor above its taskbar, and the
// splash (360x240) above it until the main page ends it; its curtain is the window's colour.
constexpr int kMainX = 448, kMainY = 180, kMainW = 1024, kMainH = 680;
constexpr int kSplashX = 780, kSplashY = 400, kSplashW = 360, kSplashH = 240;
constexpr std::uint32_t kCurtain = 0x18181b;
constexpr std::uint32_t kPlainPage = 0x3a7bd5;
// Runs counted of each start; TW_BENCH_PAINT_RUNS asks for more where the machine is noisy.
const int kPaintRuns = [] {
    const char* n = std::getenv("TW_BENCH_PAINT_RUNS");
    return n && std::atoi(n) > 0 ? std::atoi(n) : 5;
}();

// Points of the main window's area every 32 pixels, the splash's place left out.
std::vector<std::pair<int, int>> window_points() {
    std::vector<std::pair<int, int>> out;
    for (int y = 16; y < kMainH; y += 32)
        for (int x = 16; x < kMainW; x += 32) {
            const int rx = kMainX + x, ry = kMainY + y;
            const bool splash = rx >= kSplashX - 8 && rx < kSplashX + kSplashW + 8 && ry >= kSplashY - 8 &&
                                ry < kSplashY + kSplashH + 8;
            if (!splash) out.emplace_back(x, y);
        }
    return out;
}

// The window's area as the X server has it, only the rows of its points read: the whole area
// each millisecond would load the machine whose start it measures. Empty when it cannot be read.
tw_test::Screenshot window_rows(const tw_test::RootGrabber& grabber) {
    tw_test::Screenshot s;
    s.width = kMainW;
    s.height = kMainH;
    s.pixels.assign(static_cast<std::size_t>(kMainW) * kMainH, 0);
    for (int y = 16; y < kMainH; y += 32) {
        auto row = grabber.grab(kMainX, kMainY + y, kMainW, 1);
        if (!row) return {};
        std::copy(row.pixels.begin(), row.pixels.end(), s.pixels.begin() + static_cast<std::ptrdiff_t>(y) * kMainW);
    }
    return s;
}

// Reads the window's area until `painted` holds for it; milliseconds from `t0`, or -1 after `timeout`.
template <class Pred>
double until_painted(const tw_test::RootGrabber& grabber, Clock::time_point t0, Pred painted,
                     std::chrono::seconds timeout = std::chrono::seconds(60)) {
    while (Clock::now() - t0 < timeout) {
        auto shot = window_rows(grabber);
        const auto t = Clock::now();
        if (shot && painted(shot)) return std::chrono::duration<double, std::milli>(t - t0).count();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return -1;
}

// Chromium with the program's flags opening a page whose body is one colour in a window of the
// main window's size and place: from its start to the page's colour over 90 % of the window.
double chromium_alone_ms(const tw_test::RootGrabber& grabber, const fs::path& dir) {
    const auto page = dir / "plain.html";
    tw_test::write_text(page, "<!doctype html><html><body style=\"margin:0;background:#3a7bd5\"></body></html>");
    const auto profile = dir / "profile";
    // The program's profile preferences: the system title bar, no translation.
    tw_test::write_text(profile / "Default/Preferences",
                        R"({"browser":{"custom_chrome_frame":false},"translate":{"enabled":false}})");
    std::vector<std::string> args = {"--remote-debugging-pipe", "--user-data-dir=" + profile.string(), "--no-first-run",
                                     "--no-default-browser-check", "--disable-background-networking",
                                     "--disable-component-update", "--disable-sync", "--disable-gpu",
                                     "--password-store=basic", "--disable-popup-blocking",
                                     "--disable-backgrounding-occluded-windows", "--deny-permission-prompts"};
    if (geteuid() == 0) {
        args.push_back("--no-sandbox");
        args.push_back("--test-type");
    }
    args.push_back("--disable-features=Translate");
    args.push_back("--window-position=" + std::to_string(kMainX) + "," + std::to_string(kMainY));
    args.push_back("--window-size=" + std::to_string(kMainW) + "," + std::to_string(kMainH));
    args.push_back("--app=file://" + page.string());
    const auto points = window_points();
    const auto painted = [&](const tw_test::Screenshot& s) {
        std::size_t n = 0;
        for (auto [x, y] : points) n += s.at(x, y) == kPlainPage;
        return n * 10 >= points.size() * 9;
    };
    // Its DevTools pipe is open as the program's is, though nothing is sent on it.
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) != 0) return -1;
    if (pipe2(from, O_CLOEXEC) != 0) {
        ::close(to[0]);
        ::close(to[1]);
        return -1;
    }
    win::SpawnOptions o;
    o.fds = {{3, win::ChildFd::ours(to[0])}, {4, win::ChildFd::ours(from[1])}};
    const auto t0 = Clock::now();
    auto p = win::Process::spawn("/usr/bin/chromium", args, std::move(o));
    ::close(to[0]);
    ::close(from[1]);
    double ms = -1;
    if (p) {
        ms = until_painted(grabber, t0, painted);
        // A session of its own: what the browser started goes with its group.
        const pid_t pid = static_cast<pid_t>(p->pid());
        p->terminate();
        if (!p->wait_for(std::chrono::seconds(5))) ::kill(-pid, SIGKILL);
        p->wait();
        ::kill(-pid, SIGKILL);
    }
    ::close(to[1]);
    ::close(from[0]);
    return ms;
}

// The program with a fresh home: from its start to its main window's page on the X server,
// which is when over 90 % of the window's points are neither the desktop beneath nor the curtain.
double program_ms(const tw_test::RootGrabber& grabber) {
    tw_test::TempHome home;
    const auto before = window_rows(grabber);
    if (!before) return -1;
    const auto points = window_points();
    const auto painted = [&](const tw_test::Screenshot& s) {
        std::size_t n = 0;
        for (auto [x, y] : points) n += s.at(x, y) != kCurtain && s.at(x, y) != before.at(x, y);
        return n * 10 >= points.size() * 9;
    };
    const auto t0 = Clock::now();
    tw_test::ChildProcess app({tw_test::program().string()});
    const double ms = until_painted(grabber, t0, painted);
    app.stop(5000);
    if (const char* keep = std::getenv("TW_BENCH_LOG"); keep && *keep) {
        std::error_code ec;
        fs::copy_file(tw_test::program_data_dir(home) / "logs/log.txt", keep, fs::copy_options::overwrite_existing, ec);
    }
    return ms;
}

struct Spread {
    double min = -1, median = -1, max = -1;
};
Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

// Each run starts both from nothing, one after the other, so the two meet the same load; a first
// run of each warms the disk cache and is not counted.
void BM_StartToFirstPaint(benchmark::State& state) {
    std::optional<tw_test::DesktopFixture> desk;
    try {
        desk.emplace();
    } catch (const std::exception& e) {
        return state.SkipWithError(e.what());
    }
    tw_test::RootGrabber grabber(desk->display());
    std::vector<double> alone, program;
    bool failed = false;
    for (auto _ : state) {
        for (int run = 0; run <= kPaintRuns && !failed; ++run) {
            tw_test::TempDir dir{"tw-bench-paint"};
            const double a = chromium_alone_ms(grabber, dir.path());
            const double p = program_ms(grabber);
            failed = a < 0 || p < 0;
            if (run > 0 && !failed) {
                alone.push_back(a);
                program.push_back(p);
            }
        }
        if (failed) return state.SkipWithError("a window never painted within 60 s");
        state.SetIterationTime(spread(program).median / 1000.0);
    }
    const auto a = spread(alone), p = spread(program);
    std::printf("start with the main window to its page's first paint (pixels read from the X server), %d runs:\n",
                kPaintRuns);
    std::printf("  the program:                                          %6.0f / %6.0f / %6.0f ms (min/median/max)\n",
                p.min, p.median, p.max);
    std::printf("  Chromium alone, same flags and window, one plain page: %6.0f / %6.0f / %6.0f ms\n", a.min,
                a.median, a.max);
    std::printf("  ratio of medians: %.2fx (goal: <= 1.30x)\n", p.median / a.median);
}
BENCHMARK(BM_StartToFirstPaint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
