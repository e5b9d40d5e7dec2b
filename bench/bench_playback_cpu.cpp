// CPU time and peak memory of the playback core against mpv's own while one generated 1080p
// video plays on each of two screens for 60 s (TW_BENCH_SECONDS to change it). Runs on a
// private Xvfb with the desktop host; needs the built desktop host and the mpv program.
#if __has_include("core/system/syswallpaper.hpp") && __has_include("core/mpv/engine.hpp")
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "core/api/system_events.hpp"
#include "core/api/wallpaper_api.hpp"
#include "core/async/block_on.hpp"
#include "core/manager/desktop_system.hpp"
#include "core/mpv/engine.hpp"
#include "platform/win/desktop_wallpaper.hpp"
#include "platform/win/process.hpp"
#include "platform/win/window.hpp"
#include "platform/win/window_x11.hpp"
#include "tests/support/xvfb.hpp"

namespace fs = std::filesystem;
using namespace wallpaper_core;
using namespace std::chrono_literals;

namespace {

// The engine under test is handed to the registry in main, so host_engines stays empty and only
// the mpv path carries a value.
struct Host : HostServices {
    fs::path mpv_exe_path() const override { return "/usr/bin/mpv"; }
    fs::path libmpv_path() const override { return {}; }
    fs::path default_cover_path() const override { return {}; }
    std::vector<player::EnginePtr> host_engines() const override { return {}; }
    std::vector<win::HWND> own_windows() const override { return {}; }
};

// utime + stime of a process in seconds, from /proc.
double cpu_seconds(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The command name stands in parentheses and may itself hold blanks or ')', so only the last
    // ')' surely ends it.
    auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long ut = 0, st = 0;
    // i carries the field's number in the stat line: the text after ") " starts at field 3, the
    // state, which makes 14 utime and 15 stime.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) ut = std::stoull(field);
        if (i == 15) st = std::stoull(field);
    }
    // Both counts are clock ticks: at 100 ticks a second, 250 + 50 gives 3.0 s.
    return double(ut + st) / double(sysconf(_SC_CLK_TCK));
}

// VmHWM in MiB.
double peak_mib(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    // stod skips the blanks after the label and stops at the unit, so "204800 kB" gives 200 MiB.
    while (std::getline(in, line))
        if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
    return -1;
}

// The async runtime for the length of the run; ends its threads on every way out.
struct BenchRuntime {
    boost::asio::io_context io;
    // Keeps io.run() from returning while nothing is queued; without it both threads could end
    // before the first coroutine is posted.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    boost::asio::thread_pool blocking{2};
    std::vector<std::thread> threads;
    BenchRuntime() {
        // Two threads run the same io_context, so separate coroutines can run at the same time,
        // and shared state needs its lock.
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~BenchRuntime() {
        // stop() makes run() return even with handlers still queued. The threads must be joined
        // before the members go: destroying a joinable std::thread terminates the program.
        work.reset();
        io.stop();
        for (auto& t : threads) t.join();
        blocking.join();
    }
    // The executors refer to io and blocking, so the returned Runtime must not be used after this
    // object is gone.
    async::Runtime runtime() { return {io.get_executor(), blocking.get_executor()}; }
};

// Ends a child by its pid on every way out of main.
struct EndOnExit {
    win::Process& process;
    ~EndOnExit() {
        if (process.terminate()) process.wait();
    }
};

bool wait_until(auto pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(50ms);
    }
    // One last look, for a condition that came true during the final sleep.
    return pred();
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int seconds = std::getenv("TW_BENCH_SECONDS") ? std::atoi(std::getenv("TW_BENCH_SECONDS")) : 60;
    // Two levels up from the running program: build/bench/program gives build.
    const fs::path build = fs::canonical("/proc/self/exe").parent_path().parent_path();
    const fs::path host_program = build / "tools/desktop-host/desktop-host";
    if (!fs::exists(host_program) || !fs::exists("/usr/bin/mpv") || !fs::exists("/usr/bin/Xvfb")) {
        std::puts("bench_playback_cpu: skipped (needs the desktop host, mpv and Xvfb)");
        return 0;
    }
    // mkdtemp writes the chosen name into this array, so it cannot be a string literal.
    char tmpl[] = "/tmp/tw-bench-playback-XXXXXX";
    const fs::path root = ::mkdtemp(tmpl);
    // The folders and variables are set up before the runtime's threads start, because setenv is
    // not safe beside threads reading the environment.
    fs::create_directories(root / "home");
    fs::create_directories(root / "run");
    ::chmod((root / "run").c_str(), 0700);
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "home/.local/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "home/.config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);

    // A display number of the server's own choosing (-displayfd): a stale lock of an earlier run
    // or another server cannot stop this one.
    std::optional<tw_test::Xvfb> xvfb;
    try {
        // Wide enough for the two 1920x1080 monitors set side by side below: 2 x 1920 = 3840.
        xvfb.emplace(3840, 1080);
    } catch (const std::exception& e) {
        return std::fprintf(stderr, "Xvfb: %s\n", e.what()), 1;
    }
    const std::string display = xvfb->display();
    auto desktop_host = win::Process::spawn(
        host_program, {"--display", display, "--monitors", "1920x1080+0+0,1920x1080+1920+0", "--no-tray", "--simulated"});
    if (!desktop_host) return std::fprintf(stderr, "desktop host: %s\n", desktop_host.error().message().c_str()), 1;
    // Declared after desktop_host, so it is destroyed first and its reference is still good on
    // every return below.
    EndOnExit end_host{*desktop_host};
    auto ws = win::open_x11_window_system(display);
    if (!ws) return std::fputs("no X connection\n", stderr), 1;
    win::ScopedWindowSystem use(ws);
    // The desktop host is a separate process, so its Progman window appears some time after the
    // spawn.
    wait_until([] { return win::FindWindowW("Progman", nullptr) != nullptr; }, 15s);

    std::puts("making the 1080p video (played in a loop)");
    const fs::path video = root / "clip1080.mp4";
    // 5 s at 30 frames a second is 150 frames; g=30 puts at most 30 frames between key frames.
    auto enc = win::Process::spawn("/usr/bin/mpv", {"--no-config", "--really-quiet",
                                                    "av://lavfi:testsrc=duration=5:size=1920x1080:rate=30",
                                                    "--ovcopts=g=30,preset=ultrafast", "--o=" + video.string()});
    // The order matters: enc is tested before it is used, and the exit status is read only once
    // the wait succeeded.
    if (!enc || !enc->wait_for(300s) || enc->exit_status() != 0) return std::fputs("could not make the video\n", stderr), 1;

    // Declared before the engine and the core, so its threads and executors outlive both.
    BenchRuntime runtime;
    async::Runtime rt = runtime.runtime();

    auto host = std::make_shared<Host>();
    auto engine = std::make_shared<mpv::MpvEngine>(root / "data", host, rt);
    auto core = api::WallpaperApi::create(root / "data", host, player::EngineRegistry({engine}),
                                          manager::system_desktop(), rt);
    async::block_on(rt.io, core->sync_screens());
    api::spawn_supervisor(core);
    library::Wallpaper w;
    w.file_path = video;
    w.meta.type = library::WallpaperType::Video;
    w.setting.video_player = library::VideoPlayer::MPV_Player;
    w.setting.embed_desktop = true;  // the path the program takes: each player behind the desktop icons
    auto shown = async::block_on(rt.io, core->show_on_screens(w, {}));
    if (!shown) {
        std::fprintf(stderr, "show: %s\n", shown.error().message().c_str());
        // Shut down here too, while the runtime's threads can still run the coroutine.
        async::block_on(rt.io, api::shutdown_api(core, false));
        return 1;
    }

    std::vector<pid_t> mpv_pids;
    for (std::uint32_t s = 0; s < 2; ++s) {
        // The core and the index are parameters, not captures: a coroutine keeps its parameters in
        // its own frame, while captures stay in the lambda object.
        auto p = async::block_on(rt.io, [](api::WallpaperApi& a, std::uint32_t i) -> async::Task<std::uint32_t> {
            // The guard lives until the coroutine ends, so the manager's lock is held over the
            // walk and the pid query.
            auto g = co_await a.lock_manager();
            for (auto& slot : a.manager().slots)
                if (slot.screen_index == i)
                    if (auto mp = std::dynamic_pointer_cast<mpv::MpvPlayer>(manager::live_player(slot.player)))
                        co_return co_await mp->current_mpv_pid();
            // 0 stands for a screen without a live mpv player.
            co_return 0;
        }(*core, s));
        mpv_pids.push_back(static_cast<pid_t>(p));
    }
    std::this_thread::sleep_for(3s);  // past the start-up of both players

    // The counters run from each process's start, so these first readings are subtracted later to
    // leave start-up out.
    const double self0 = cpu_seconds(::getpid());
    std::vector<double> mpv0;
    for (auto p : mpv_pids) mpv0.push_back(cpu_seconds(p));
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // The measured time is the divisor, since sleep_for may sleep longer than asked.
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double self = cpu_seconds(::getpid()) - self0;
    double mpv_cpu = 0, mpv_peak = 0;
    for (std::size_t i = 0; i < mpv_pids.size(); ++i) {
        mpv_cpu += cpu_seconds(mpv_pids[i]) - mpv0[i];
        // Unlike the CPU time, the peak covers the process's whole life, start-up included, and
        // pages shared by both players count twice in the sum.
        mpv_peak += peak_mib(mpv_pids[i]);
    }
    std::printf("playback over %.1f s, two 1080p screens\n", wall);
    std::printf("  core (this process): cpu %.3f s = %.3f%% of a core, peak rss %.1f MiB\n", self,
                100.0 * self / wall, peak_mib(::getpid()));
    std::printf("  mpv (two processes): cpu %.3f s = %.1f%% of a core, peak rss %.1f MiB together\n", mpv_cpu,
                100.0 * mpv_cpu / wall, mpv_peak);
    // The two percentages have different bases: 0.3 s here and 29.7 s in mpv over 60 s is 1% of
    // the whole but 0.5% of a core, and the goal is judged by the latter.
    std::printf("  core share of the whole: %.3f%%; goal under 1%% of a core: %s\n",
                100.0 * self / (self + mpv_cpu), 100.0 * self / wall < 1.0 ? "met" : "MISSED");

    // The order matters: the shutdown coroutine needs the runtime's threads, and the folder with
    // the playing video goes last.
    async::block_on(rt.io, api::shutdown_api(core, false));
    core.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}

#else
#include <cstdio>
// The desktop layer or the mpv engine is not in the tree yet.
int main() {
    // Returns 0 as the other skip does, so a build without these parts does not count as a
    // failure.
    std::puts("bench_playback_cpu: skipped (built without the desktop layer or the mpv engine)");
    return 0;
}
#endif
