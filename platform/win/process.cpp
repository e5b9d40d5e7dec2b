#include "platform/win/process.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace win {

namespace {

int decode_status(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw); }

// Collects children whose handles were dropped while they still ran. It waits for those
// pids only, so it never takes another part's child.
class Reaper {
public:
    static Reaper& instance() {
        static Reaper* r = new Reaper;  // never destroyed: its thread may outlive main()
        return *r;
    }
    void adopt(pid_t pid) {
        std::lock_guard lock(mutex_);
        pids_.push_back(pid);
        if (!started_) {
            started_ = true;
            std::thread([this] { run(); }).detach();
        }
        wake_.notify_one();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return !pids_.empty(); });
            std::erase_if(pids_, [](pid_t p) {
                int st = 0;
                pid_t r = ::waitpid(p, &st, WNOHANG);
                return r == p || (r < 0 && errno == ECHILD);
            });
            if (!pids_.empty()) wake_.wait_for(lock, std::chrono::milliseconds(250));
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<pid_t> pids_;
    bool started_ = false;
};

// A descriptor that becomes readable when the process ends; -1 where the kernel has none.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

}  // namespace

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

base::Result<Process> Process::spawn(const std::filesystem::path& program,
                                               const std::vector<std::string>& args, SpawnOptions options) {
    std::string prog = program.string();
    std::vector<char*> argv;
    argv.push_back(prog.data());
    std::vector<std::string> copies = args;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (options.null_stdio) {
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    // Sockets and pipes of ours must not leak into a player that outlives us: a peer that
    // keeps a copy of a client end never sees it close.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.new_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, flags);
    // Signals we ignore (SIGPIPE for sockets) would stay ignored in the child.
    sigset_t none, reset;
    sigemptyset(&none);
    sigemptyset(&reset);
    for (int s : {SIGPIPE, SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&reset, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &reset);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, prog.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return base::fail(os_error_text(rc));
    return Process(pid);
}

Process::~Process() { release(); }

Process::Process(Process&& other) noexcept : pid_(std::exchange(other.pid_, -1)), status_(other.status_) {}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        status_ = other.status_;
    }
    return *this;
}

void Process::release() {
    if (pid_ > 0 && !status_) {
        if (!exit_collected()) Reaper::instance().adopt(pid_);
    }
    pid_ = -1;
}

void Process::collect(int raw_status) { status_ = decode_status(raw_status); }

bool Process::exit_collected() {
    if (pid_ <= 0 || status_) return true;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        collect(st);
        return true;
    }
    if (r < 0 && errno == ECHILD) {  // reaped elsewhere (SIGCHLD ignored): gone all the same
        status_ = -SIGKILL;
        return true;
    }
    return false;
}

bool Process::terminate() {
    if (exit_collected()) return false;
    return ::kill(pid_, SIGKILL) == 0;
}

bool Process::wait_for(std::chrono::milliseconds timeout) {
    if (exit_collected()) return true;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int fd = open_pidfd(pid_);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (fd >= 0) {
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
        }
        if (exit_collected()) break;
        if (std::chrono::steady_clock::now() >= deadline) break;
    }
    if (fd >= 0) ::close(fd);
    return status_.has_value();
}

std::optional<int> Process::wait() {
    if (exit_collected()) return status_;
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &st, 0);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) collect(st);
    else status_ = -SIGKILL;
    return status_;
}

}  // namespace win
