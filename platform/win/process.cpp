/*
 * Starts child processes, feeds them an exact set of descriptors and collects their exit status.
 * `Process::spawn` first has `resolve_fds` copy the wanted descriptors to high numbers, then
 * starts the program through posix_spawn, or through fork when the child must die with its parent.
 * A `Process` owns one pid and keeps the status once it is collected, since a pid can be waited
 * for only once. Dropping a handle does not kill the child: a running one passes to the `Reaper`
 * thread. `run_to_end` combines these steps with a pipe and a deadline.
 */
#include "platform/win/process.hpp"

#include <algorithm>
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
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace win {

namespace {

// A normal exit gives its code and a signal its negated number, so exit(3) is 3 and a death by
// SIGKILL is -9.
int decode_status(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw); }

// Collects children whose handles were dropped while they still ran. It waits for those
// pids only, so it never takes another part's child.
class Reaper {
public:
    static Reaper& instance() {
        static Reaper* r = new Reaper;  // never destroyed: its thread may outlive main()
        return *r;
    }
    // The first pid starts the one thread, which then runs for the rest of the process. The pid
    // must be an uncollected child that nobody else will wait for.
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
                // ECHILD means the child was collected elsewhere; without this test its pid would
                // stay in the list for ever.
                return r == p || (r < 0 && errno == ECHILD);
            });
            // Nothing signals a child's end here, so the list is checked every 250 ms while it is
            // not empty. The wait gives up the mutex, and a new pid ends it early.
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
    // A failed call also gives -1, so an old kernel and a missing header constant look the same to
    // `wait_for`.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

}  // namespace

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

namespace {

// Our descriptors, each close-on-exec, that the child's table is built from.
class ParentFds {
public:
    ParentFds() = default;
    // A copy would close the same descriptors a second time, perhaps after their numbers had been
    // given out again.
    ParentFds(const ParentFds&) = delete;
    ParentFds& operator=(const ParentFds&) = delete;
    ~ParentFds() {
        for (auto& [_, fd] : by_target) ::close(fd);
    }
    // Child descriptor -> ours. Ours all lie at `floor` or above, so no dup2 onto a child
    // number can overwrite a source still to be copied.
    std::map<int, int> by_target;
};

// Our own copy of `fd` at `floor` or above.
base::Result<int> copy_above(int fd, int floor) {
    // Takes the lowest free number not below `floor`. Close-on-exec keeps the copy out of other
    // children started meanwhile, and the later `dup2` clears the flag on the child's number.
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, floor);
    if (copy < 0) return base::failf("descriptor {}: {}", fd, os_error_text(errno));
    return copy;
}

base::Result<int> open_above(const std::filesystem::path& path, int flags, mode_t mode, int floor) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return base::failf("cannot open {}: {}", path.string(), os_error_text(errno));
    // The open may land on a low number the child needs, so the file is moved up and the first
    // descriptor closed, whether or not the copy worked.
    auto copy = copy_above(fd, floor);
    ::close(fd);
    return copy;
}

base::Status resolve_fds(const std::map<int, ChildFd>& wanted, ParentFds& out) {
    std::map<int, ChildFd> all = wanted;
    // Standard descriptors that were not asked for become /dev/null. Left closed, the child's next
    // open could take number 1 and receive its ordinary output.
    for (int std_fd : {0, 1, 2}) all.try_emplace(std_fd, ChildFd::null_device());
    // One past the highest child number: asking only for 5 gives targets 0, 1, 2 and 5, and a
    // floor of 6.
    int floor = all.rbegin()->first + 1;
    if (all.begin()->first < 0) return base::failf("descriptor {}: no such child descriptor", all.begin()->first);
    for (auto& [target, source] : all) {
        base::Result<int> fd = -1;
        switch (source.from) {
            case ChildFd::From::null_device:
                fd = open_above("/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0, floor);
                break;
            case ChildFd::From::ours: fd = copy_above(source.fd, floor); break;
            case ChildFd::From::file: fd = open_above(source.path, source.flags, source.mode, floor); break;
            case ChildFd::From::child: continue;  // once the others are open
        }
        if (!fd) return base::fail(fd.error());
        out.by_target.emplace(target, *fd);
    }
    // A second pass, because an entry such as 2 pointing at child descriptor 1 copies what 1 was
    // resolved to, and 1 must therefore be open already.
    for (auto& [target, source] : all) {
        if (source.from != ChildFd::From::child) continue;
        auto same = out.by_target.find(source.fd);
        // A reference to another reference, or to itself, is refused. Otherwise a chain would work
        // or fail depending on the order of the numbers.
        if (same == out.by_target.end() || all.at(source.fd).from == ChildFd::From::child)
            return base::failf("descriptor {}: child descriptor {} is not given", target, source.fd);
        auto fd = copy_above(same->second, floor);
        if (!fd) return base::fail(fd.error());
        out.by_target.emplace(target, *fd);
    }
    return {};
}

// posix_spawn cannot ask for a parent-death signal: fork, then in the child only calls that are
// safe after a fork in a program with threads, and the exec's failure back through a pipe.
base::Result<pid_t> spawn_dying_with_parent(const std::string& prog, std::vector<char*>& argv,
                                            const SpawnOptions& options, const ParentFds& fds, int floor) {
    // The child writes an errno here if it fails before the program runs. A successful exec closes
    // the pipe, and the parent reads end of file.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return base::fail(os_error_text(errno));
    // Above the child's descriptors, so that none of theirs lands on it.
    if (report[1] < floor) {
        const int high = ::fcntl(report[1], F_DUPFD_CLOEXEC, floor);
        ::close(report[1]);
        if (high < 0) {
            ::close(report[0]);
            return base::fail(os_error_text(errno));
        }
        report[1] = high;
    }
    // Everything that allocates is built before the fork: another thread may hold the heap lock at
    // that moment, and in the child nobody would release it.
    std::vector<std::pair<int, int>> moves(fds.by_target.begin(), fds.by_target.end());
    std::vector<char*> envp_copy;
    char** env = environ;
    std::vector<std::string> env_copies;
    if (options.environment) {
        env_copies = *options.environment;
        for (auto& e : env_copies) envp_copy.push_back(e.data());
        envp_copy.push_back(nullptr);
        env = envp_copy.data();
    }
    const char* dir = options.working_directory.empty() ? nullptr : options.working_directory.c_str();
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int err = errno;
        ::close(report[0]);
        ::close(report[1]);
        return base::fail(os_error_text(err));
    }
    if (pid == 0) {
        // Reports the errno and leaves by `_exit`, so that exit handlers and buffers copied from
        // the parent do not run or flush twice.
        const auto give_up = [&](int err) {
            (void)!::write(report[1], &err, sizeof err);
            ::_exit(127);
        };
        // The kernel ties this signal to the thread that forked, not the whole process, so that
        // thread has to live as long as the child is meant to.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) give_up(errno);
        // If the parent ended before the line above, no signal will come; a changed parent pid
        // shows it.
        if (::getppid() != parent) ::_exit(127);  // the parent already went
        if (options.new_session) ::setsid();
        for (auto [target, fd] : moves)
            if (::dup2(fd, target) < 0) give_up(errno);
        // Closes inherited descriptors below the floor that the child was not given: with targets
        // 0, 1, 2 and 5 these are 3 and 4.
        for (int fd = 3; fd < floor; ++fd) {
            bool kept = false;
            for (auto [target, _] : moves) kept = kept || target == fd;
            if (!kept) ::close(fd);
        }
        // Everything above is closed at the exec, the report pipe too once the exec succeeds.
        ::syscall(SYS_close_range, static_cast<unsigned>(floor), ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
        if (dir && ::chdir(dir) != 0) give_up(errno);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        // An exec resets handlers but leaves ignored signals ignored, so each is set to its
        // default. SIGKILL and SIGSTOP refuse, which does not matter.
        for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(prog.c_str(), argv.data(), env);
        give_up(errno);
    }
    ::close(report[1]);
    // Our write end is closed by now; while it was open, the read could never reach end of file.
    int err = 0;
    ssize_t got;
    do got = ::read(report[0], &err, sizeof err);
    while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof err)) {
        int raw = 0;
        // A child that reported an error is already exiting, so this wait is short and leaves no
        // zombie.
        while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
        return base::fail(os_error_text(err));
    }
    return pid;
}

}  // namespace

base::Result<Process> Process::spawn(const std::filesystem::path& program,
                                               const std::vector<std::string>& args, SpawnOptions options) {
    std::string prog = program.string();
    if (prog.empty()) return base::fail(os_error_text(ENOENT));
    std::vector<char*> argv;
    argv.push_back(prog.data());
    // The exec interface wants writable `char*`, so the pointers go into local copies, which must
    // stay unchanged until the child has started.
    std::vector<std::string> copies = args;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_copies;
    std::vector<char*> envp;
    if (options.environment) {
        env_copies = *options.environment;
        for (auto& e : env_copies) envp.push_back(e.data());
        envp.push_back(nullptr);
    }

    // posix_spawn reports a bad working directory with the same errno as a missing program.
    if (!options.working_directory.empty()) {
        std::error_code ec;
        if (!std::filesystem::is_directory(options.working_directory, ec))
            return base::failf("working directory {}: {}", options.working_directory.string(),
                               os_error_text(ec ? ec.value() : ENOTDIR));
    }

    ParentFds parent_fds;
    if (auto st = resolve_fds(options.fds, parent_fds); !st) return base::fail(st.error());

    // The same floor that `resolve_fds` used, as its result holds every target.
    int floor = parent_fds.by_target.rbegin()->first + 1;
    if (options.die_with_parent) {
        auto pid = spawn_dying_with_parent(prog, argv, options, parent_fds, floor);
        if (!pid) return base::fail(pid.error());
        return Process(*pid);
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The sources all lie above the targets, so no copy overwrites a later source.
    for (auto& [target, fd] : parent_fds.by_target) posix_spawn_file_actions_adddup2(&fa, fd, target);
    // Sockets and pipes of ours must not leak into a player that outlives us: a peer that
    // keeps a copy of a client end never sees it close.
    for (int fd = 3; fd < floor; ++fd)
        if (!parent_fds.by_target.contains(fd)) posix_spawn_file_actions_addclose(&fa, fd);
    // File actions run in the order added. This must follow the copies, because it also closes
    // their sources.
    posix_spawn_file_actions_addclosefrom_np(&fa, floor);
    if (!options.working_directory.empty())
        posix_spawn_file_actions_addchdir_np(&fa, options.working_directory.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.new_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, flags);
    // The calling thread's mask and the signals we ignore (SIGPIPE for sockets) would
    // otherwise pass on to the child.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);

    pid_t pid = -1;
    char** env = options.environment ? envp.data() : environ;
    // Only a bare name is looked up in PATH; one with a slash is used as a path.
    bool search = options.search_path && prog.find('/') == std::string::npos;
    int rc = search ? ::posix_spawnp(&pid, prog.c_str(), &fa, &attr, argv.data(), env)
                    : ::posix_spawn(&pid, prog.c_str(), &fa, &attr, argv.data(), env);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns the error number itself and does not promise to set errno.
    if (rc != 0) return base::fail(os_error_text(rc));
    return Process(pid);
}

base::Result<Completed> run_to_end(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   SpawnOptions options, std::optional<std::chrono::milliseconds> limit) {
    auto deadline = limit ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point::max();
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return base::failf("pipe: {}", os_error_text(errno));
    // Replaces whatever the caller chose for standard output; the other descriptors stay as given.
    // Our copy of the write end must be closed after the spawn, or the read loop would never see
    // the end.
    options.fds[1] = ChildFd::ours(out[1]);
    auto child = Process::spawn(program, args, std::move(options));
    ::close(out[1]);
    if (!child) {
        ::close(out[0]);
        return base::fail(child.error());
    }
    // The time left as a poll timeout. No limit is -1, which waits without end; a passed deadline
    // is clamped to 0, since a negative number would also mean no limit.
    auto left = [&] {
        if (!limit) return -1;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::clamp<std::int64_t>(ms.count(), 0, 1 << 30));
    };
    Completed done;
    char buf[4096];
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        int ready = ::poll(&p, 1, left());
        if (ready < 0 && errno == EINTR) continue;
        // Zero is the deadline, and a poll failure is handled the same way. Output read so far is
        // kept.
        if (ready <= 0) {
            done.timed_out = true;
            break;
        }
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // End of file comes when the last write end closes, so a grandchild that inherited it
        // keeps the loop going after the child has ended.
        if (n <= 0) break;
        done.output.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // The output can end (closed early) before the child does.
    if (!done.timed_out && limit && !child->wait_for(std::chrono::milliseconds(left()))) done.timed_out = true;
    // The wait after the kill collects the child, so it does not become a zombie. A child killed
    // this way reports -9.
    if (done.timed_out) child->terminate();
    done.status = child->wait().value_or(-SIGKILL);
    return done;
}

Process::~Process() { release(); }

// A pid of -1 marks the handle as empty, so the moved-from object has nothing to hand to the
// reaper.
Process::Process(Process&& other) noexcept : pid_(std::exchange(other.pid_, -1)), status_(other.status_) {}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        // The child held so far is let go first, or its pid would be lost and never collected.
        release();
        pid_ = std::exchange(other.pid_, -1);
        status_ = other.status_;
    }
    return *this;
}

void Process::release() {
    if (pid_ > 0 && !status_) {
        // One last check without blocking; only a child that is still running goes to the reaper.
        if (!exit_collected()) Reaper::instance().adopt(pid_);
    }
    pid_ = -1;
}

void Process::collect(int raw_status) { status_ = decode_status(raw_status); }

// Checks for the end without blocking and stores the status. True means nothing is left to wait
// for, which includes an empty handle. After the first success waitpid is not called again, as the
// pid may by then belong to another process.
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
    // An ended child is collected and not signalled. While it is uncollected its pid cannot be
    // reused, so the kill reaches the right process.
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
            // Without a descriptor to poll, the exit is looked for every 5 ms at most, and sooner
            // when less time is left.
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
        }
        // Checked before the deadline, so a child that ends in the last moment still counts, and a
        // timeout of zero still gets one more check.
        if (exit_collected()) break;
        if (std::chrono::steady_clock::now() >= deadline) break;
    }
    if (fd >= 0) ::close(fd);
    return status_.has_value();
}

std::optional<int> Process::wait() {
    // An empty handle returns here at once, without a status unless one was already stored.
    if (exit_collected()) return status_;
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &st, 0);
    } while (r < 0 && errno == EINTR);
    // If the wait fails for another reason the real status is unknown, and -9 is stored so that
    // later calls do not wait again.
    if (r == pid_) collect(st);
    else status_ = -SIGKILL;
    return status_;
}

}  // namespace win
