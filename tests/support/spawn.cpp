/*
 * Starts child processes by fork and exec, and remembers each one's process group so that none
 * outlives the test run. The parent prepares everything that allocates before the fork; the child
 * then makes only system calls and reports a failed chdir or exec through a pipe, which the parent
 * turns into an exception. A successful start goes into a fixed table of atomics, shared by normal
 * release, the exit hook and the fatal-signal handlers.
 */
#include "tests/support/spawn.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

extern char** environ;

namespace tw_test {

namespace {

// Fixed-size, so the fatal-signal handler can walk it without allocating or locking.
constexpr int kMaxGroups = 256;
// 0 marks a free slot. Slots change only by atomic operations, so threads and signal handlers need
// no lock.
std::atomic<pid_t> groups[kMaxGroups];
std::atomic<pid_t> owner{0};  // the process whose groups these are
std::once_flag hooks_once;

// The exchange empties a slot before its kill, so a second run, say from the exit hook after
// another path, does not signal the same group twice. The negative pid addresses the whole group.
void end_all_groups() {
    if (owner.load() != ::getpid()) return;
    for (auto& g : groups) {
        pid_t pgid = g.exchange(0);
        if (pgid > 0) ::kill(-pgid, SIGKILL);
    }
}

// Restoring the default action and raising again lets the process still die of the original
// signal, so its parent sees the true wait status.
void on_fatal_signal(int sig) {
    end_all_groups();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

std::terminate_handler previous_terminate = nullptr;

// A forked copy of the test process (a death test, a stand-in) owns only what it starts itself.
void forget_in_fork() {
    owner = ::getpid();
    for (auto& g : groups) g.store(0);
}

void install_hooks() {
    owner = ::getpid();
    ::pthread_atfork(nullptr, nullptr, forget_in_fork);
    std::atexit(end_all_groups);
    previous_terminate = std::set_terminate([] {
        end_all_groups();
        if (previous_terminate) previous_terminate();
        std::abort();
    });
    for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction sa {};
        sa.sa_handler = on_fatal_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESETHAND;
        struct sigaction old {};
        // A handler someone else installed (gtest, a test) stays theirs.
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_DFL) continue;
        ::sigaction(sig, &sa, nullptr);
    }
}

// Claims the first free slot. With all 256 taken the group goes unrecorded, and the exit hooks
// will not reach it.
void remember(pid_t pgid) {
    for (auto& g : groups) {
        pid_t empty = 0;
        if (g.compare_exchange_strong(empty, pgid)) return;
    }
}

// PATH lookup before the fork: the child may only make async-signal-safe calls.
std::string resolve(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        // An empty PATH entry means the current folder, so "/bin::/usr/bin" also tries "./name"
        // between the two.
        std::string candidate = (end > start ? dirs.substr(start, end - start) : std::string(".")) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

}  // namespace

pid_t spawn_process(const std::vector<std::string>& args, const SpawnOptions& options) {
    if (args.empty()) throw std::runtime_error("nothing to start");
    std::call_once(hooks_once, install_hooks);
    const std::string exe = resolve(args[0]);
    if (exe.empty()) throw std::runtime_error("cannot start " + args[0] + ": not found on PATH");
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string out = options.output.empty() ? std::string("/dev/null") : options.output.string();
    const bool redirect = options.quiet || !options.output.empty();
    const std::string cwd = options.cwd.string();
    // Only a child of the main thread can die with the process: the death signal follows the
    // thread that forked, and a test's helper thread may end long before its children should.
    const bool main_thread = ::syscall(SYS_gettid) == ::getpid();
    const pid_t parent = ::getpid();

    int report[2];
    // Close-on-exec makes the pipe tell success from failure: a working exec closes the write end
    // and the parent reads 0 bytes, while a failure sends the errno first.
    if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(report[0]);
        ::close(report[1]);
        throw std::runtime_error(fmt::format("cannot start {}: {}", args[0], std::strerror(errno)));
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        if (main_thread) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // If the parent died before prctl took effect, no death signal would ever come; a
            // changed parent pid reveals that case.
            if (::getppid() != parent) ::_exit(127);
        }
        // The signal mask survives exec, so signals blocked in the calling thread would otherwise
        // stay blocked in the new program, SIGTERM included.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        int in = ::open("/dev/null", O_RDONLY);
        if (in >= 0 && in != 0) {
            ::dup2(in, 0);
            ::close(in);
        }
        if (redirect) {
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
                // A descriptor of 1 or 2 is itself the target and must stay open.
                if (fd > 2) ::close(fd);
            }
        }
        for (int fd : options.keep_fds) {
            int flags = ::fcntl(fd, F_GETFD);
            // The flag is cleared in the child only, so the parent's copy stays close-on-exec for
            // other children.
            if (flags >= 0) ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
        }
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
            int e = errno;
            (void)!::write(report[1], &e, sizeof e);
            ::_exit(127);
        }
        ::execve(exe.c_str(), argv.data(), environ);
        int e = errno;
        (void)!::write(report[1], &e, sizeof e);
        ::_exit(127);
    }
    ::setpgid(pid, pid);  // also here, so the group exists before anyone signals it
    ::close(report[1]);
    int child_errno = 0;
    ssize_t n;
    while ((n = ::read(report[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n == sizeof child_errno) {
        // The failed child is reaped here and was never registered, so the caller has nothing to
        // clean up.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        throw std::runtime_error(fmt::format("cannot start {}: {}", args[0], std::strerror(child_errno)));
    }
    remember(pid);
    return pid;
}

// Zero and negative values must be turned away: kill(-0) would hit the caller's own group. The
// slot is freed first, so the exit hooks no longer hold the number. The leader is not reaped here;
// that stays with the caller.
void end_group(pid_t pid) {
    if (pid <= 0) return;
    for (auto& g : groups) {
        pid_t mine = pid;
        if (g.compare_exchange_strong(mine, 0)) break;
    }
    ::kill(-pid, SIGKILL);
}

}  // namespace tw_test
