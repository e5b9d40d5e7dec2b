// Runs a command (the test run) as the reaper of everything it starts: a process whose parent
// ends is handed to this one instead of to init. When the command ends, whatever of its
// descendants still runs has outlived the run: each is named, killed, and the exit status says so.
//
//   run_reaped ctest -j 8 ...
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// What can be read of the file; "" when it cannot be. A /proc entry of a process that ends while
// it is read fails the read with ESRCH, which a stream reports by throwing.
std::string slurp(const fs::path& p) {
    std::string out;
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// The live processes whose parent is this one.
std::vector<pid_t> orphans() {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", fs::directory_options::skip_permission_denied, ec)) {
        const auto name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto stat = slurp(e.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
        if (ppid == ::getpid() && state != 'Z') out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return out;
}

std::string command_line(pid_t pid) {
    auto raw = slurp(fs::path("/proc") / std::to_string(pid) / "cmdline");
    for (char& c : raw)
        if (c == '\0') c = ' ';
    while (!raw.empty() && raw.back() == ' ') raw.pop_back();
    return raw.size() > 300 ? raw.substr(0, 300) + "…" : raw;
}

void reap_zombies() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: run_reaped COMMAND [ARG...]\n");
        return 2;
    }
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        std::fprintf(stderr, "run_reaped: cannot become a subreaper: %s\n", std::strerror(errno));
        return 2;
    }
    // Ctrl-C and a stop of CI reach the command; this process waits for it to end.
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGTERM, SIG_IGN);
    const pid_t child = ::fork();
    if (child < 0) return 2;
    if (child == 0) {
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        ::execvp(argv[1], argv + 1);
        std::fprintf(stderr, "run_reaped: cannot start %s: %s\n", argv[1], std::strerror(errno));
        ::_exit(127);
    }
    int status = 0;
    for (;;) {
        int st = 0;
        const pid_t done = ::waitpid(-1, &st, 0);
        if (done == child) {
            status = st;
            break;
        }
        if (done < 0 && errno != EINTR) break;  // orphans that end on their own are reaped here
    }
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

    // A process that is ending as the run ends gets a moment; what remains after it outlived the run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::vector<pid_t> left;
    while (!(left = orphans()).empty() && std::chrono::steady_clock::now() < deadline) {
        reap_zombies();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    int survivors = 0;
    // Killing one may orphan its own children, which then come here: go round until none is left.
    for (int round = 0; round < 20 && !(left = orphans()).empty(); ++round) {
        for (pid_t pid : left) {
            std::fprintf(stderr, "run_reaped: outlived the run, killed: pid %d: %s\n", pid, command_line(pid).c_str());
            ::kill(pid, SIGKILL);
            ++survivors;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        reap_zombies();
    }
    if (survivors > 0) {
        std::fprintf(stderr, "run_reaped: %d process(es) started by the run outlived it\n", survivors);
        if (code == 0) code = 1;
    }
    return code;
}
