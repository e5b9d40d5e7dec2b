// Start-up of the interface process: time from process start to "setup done" (headless, warm
// cache, empty library) and the process's resident memory then (the browser is not started in
// headless mode). Runs the real program on a private Xvfb with a fresh home folder per run.
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path build_root() {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path();
}

pid_t spawn(const std::vector<std::string>& argv, int out_fd = -1) {
    pid_t pid = fork();
    if (pid == 0) {
        if (out_fd >= 0) dup2(out_fd, 3);
        std::vector<char*> a;
        for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execvp(a[0], a.data());
        _exit(127);
    }
    return pid;
}

void end(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

struct Display {
    pid_t xvfb = -1, host = -1;
    std::string name;
    Display() {
        int p[2];
        if (pipe(p) != 0) return;
        xvfb = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"}, p[1]);
        close(p[1]);
        char buf[16] = {};
        ssize_t n = read(p[0], buf, sizeof buf - 1);
        close(p[0]);
        if (n <= 0) return;
        name = ":" + std::string(buf, static_cast<std::size_t>(n));
        name.erase(name.find_last_not_of("\n") + 1);
        host = spawn({(build_root() / "tools/desktop-host/desktop-host").string(), "--display", name});
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ~Display() {
        end(host);
        end(xvfb);
    }
};

void BM_StartupToSetupDone(benchmark::State& state) {
    Display display;
    if (display.name.empty()) {
        state.SkipWithError("no Xvfb");
        return;
    }
    long rss = 0;
    for (auto _ : state) {
        auto home = fs::temp_directory_path() / ("tw-bench-" + std::to_string(getpid()));
        fs::remove_all(home);
        fs::create_directories(home / "run");
        fs::permissions(home / "run", fs::perms::owner_all);
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_DATA_HOME", (home / "share").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
        setenv("DISPLAY", display.name.c_str(), 1);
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

}  // namespace

BENCHMARK_MAIN();
