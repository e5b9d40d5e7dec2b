#pragma once
// The real program for the benchmarks that drive it: its path in the build, a private Xvfb with
// the desktop host, a fresh home folder per run, and its control pipe.
#include <fcntl.h>
#include <sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace bench {

namespace fs = std::filesystem;

// Round trips between threads of one machine swing 5-70 us with where the scheduler puts each
// thread on this shared VM, which swamps a ratio of two such paths. On one CPU both paths pay the
// same wake-ups, so the ratio measures the work. Call before any thread starts; children inherit.
inline void pin_to_one_cpu() {
    int cpu = ::sched_getcpu();
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    (void)::sched_setaffinity(0, sizeof set, &set);
}

inline fs::path build_root() {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path();
}

inline pid_t spawn(const std::vector<std::string>& argv, int out_fd = -1) {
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

inline void end(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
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
        host = spawn({(build_root() / "tools/desktop-host/desktop-host").string(), "--display", name, "--simulated"});
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ~Display() {
        end(host);
        end(xvfb);
    }
};

// An empty home folder of its own for one run, set in the environment with the display.
inline fs::path fresh_home(const std::string& prefix, const Display& display) {
    auto home = fs::temp_directory_path() / (prefix + std::to_string(getpid()));
    fs::remove_all(home);
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    setenv("DISPLAY", display.name.c_str(), 1);
    return home;
}

// Connects to the control pipe of the instance in `run_dir`; -1 when nobody listens yet.
inline int control_client(const fs::path& run_dir) {
    const auto path = run_dir / "tirvane-wallpaper4" / "tirvane-wallpaper4";
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    ::close(fd);
    return -1;
}

// Sends one request line and reads its reply line (events skipped); empty on failure.
inline std::string request(int fd, const std::string& line) {
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return {};
    std::string buf;
    char b[4096];
    for (;;) {
        if (auto nl = buf.find('\n'); nl != std::string::npos) {
            std::string reply = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            if (reply.find("\"event\"") == std::string::npos) return reply;
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return {};
        ssize_t n = ::recv(fd, b, sizeof b, 0);
        if (n <= 0) return {};
        buf.append(b, static_cast<std::size_t>(n));
    }
}

// A client of the control pipe once the program answers "app_info" on it (60 s at most); -1 if never.
inline int answering_control_client(const fs::path& run_dir) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        int fd = control_client(run_dir);
        if (fd >= 0 && request(fd, "{\"id\":0,\"method\":\"app_info\"}\n").find("result") != std::string::npos)
            return fd;
        if (fd >= 0) ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

// A plain echo of lines over a Unix socket, one thread, blocking I/O: the floor of a round trip.
inline void echo_lines(int listener) {
    int fd = ::accept(listener, nullptr, nullptr);
    std::string buf;
    char b[8192];
    for (;;) {
        ssize_t n = ::recv(fd, b, sizeof b, 0);
        if (n <= 0) break;
        buf.append(b, static_cast<std::size_t>(n));
        for (auto pos = buf.find('\n'); pos != std::string::npos; pos = buf.find('\n')) {
            (void)::send(fd, buf.data(), pos + 1, MSG_NOSIGNAL);
            buf.erase(0, pos + 1);
        }
    }
    ::close(fd);
}

}  // namespace bench
