/*
 * Runs real children such as /bin/sh and /bin/sleep through win::Process::spawn and
 * win::run_to_end, and judges them from outside: by exit status, by what they wrote to a file or
 * pipe, and by what the kernel says of their pid. A test passes a script or SpawnOptions to spawn,
 * closes its own copies of any descriptors it lent, waits, and then reads the result back. That
 * order matters for pipes, because a read ends only once no write end is left open. Calls that
 * fail are compared by the full error text.
 */
#include "platform/win/process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include "tests/support/temp_home.hpp"

using namespace std::chrono_literals;

namespace {

// Signal 0 delivers nothing and just checks the pid. A zombie still has its pid, so this turns
// true only after the child has been reaped; a refusal such as EPERM counts as still there.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Everything left in the read end of a pipe whose write ends are all closed.
std::string drain(int fd) {
    // The caller must close its own write end first, or the last read blocks instead of returning
    // 0. A read error ends the loop too and returns what came so far.
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// Owns both ends. They are close-on-exec, so a child gets one only when the descriptor map hands
// it over. If pipe2 fails, both stay -1 and nothing is closed.
struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) read = fds[0], write = fds[1];
    }
    ~Pipe() {
        close_write();
        if (read >= 0) ::close(read);
    }
    void close_write() {
        if (write >= 0) ::close(write);
        // Forgetting the number makes a second call harmless: the destructor calls this again, and
        // by then the number could belong to another open file.
        write = -1;
    }
};

TEST(Process, ArgumentsReachTheProgramVerbatimWithoutAShell) {
    tw_test::TempDir dir;
    // With sh -c, the first argument after the script is $0, here the output path, and the other
    // four are "$@". printf repeats its format for each of them, which gives "a b|$HOME|; rm -rf
    // /|--|".
    auto out = dir / "out.txt";
    // Shell syntax in an argument stays text: printf gets it as its format.
    auto p = win::Process::spawn("/usr/bin/env", {"sh", "-c", "printf '%s|' \"$@\" > \"$0\"", out.string(),
                                                   "a b", "$HOME", "; rm -rf /", "--"});
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_GT(p->pid(), 0u);
    auto status = p->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(tw_test::read_file(out), "a b|$HOME|; rm -rf /|--|");
}

TEST(Process, MissingProgramFailsWithTheSystemText) {
    auto p = win::Process::spawn("/nonexistent/mpv", {});
    ASSERT_FALSE(p);
    // The error arrives from spawn itself, not later as an exit status of the child.
    EXPECT_EQ(p.error().message(), "No such file or directory (os error 2)");
}

TEST(Process, StdioIsNullAndNoDescriptorOfOursLeaks) {
    tw_test::TempDir dir;
    auto out = dir / "fds.txt";
    int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec
    // Numbers 0 to 2 exist in the child anyway, so a lower number here would make the absence
    // check below meaningless.
    ASSERT_GE(leaked, 3);
    auto p = win::Process::spawn("/bin/sh", {"-c", "ls -l /proc/$$/fd > \"$0\"", out.string()});
    ASSERT_TRUE(p);
    p->wait();
    ::close(leaked);
    std::string listing = tw_test::read_file(out);
    EXPECT_NE(listing.find(" 0 -> /dev/null"), std::string::npos) << listing;
    EXPECT_NE(listing.find(" 2 -> /dev/null"), std::string::npos) << listing;
    // The surrounding space and arrow keep a number such as 3 from matching inside 13.
    EXPECT_EQ(listing.find(" " + std::to_string(leaked) + " -> "), std::string::npos) << listing;
}

TEST(Process, WaitWithTimeOutThenTerminate) {
    auto p = win::Process::spawn("/bin/sleep", {"30"});
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->exit_collected());
    // 100 ms is far short of the 30 s sleep, so false here means the limit ran out with the child
    // still running.
    EXPECT_FALSE(p->wait_for(100ms));
    EXPECT_TRUE(p->terminate());
    EXPECT_TRUE(p->wait_for(1s));
    // Death by a signal is reported as the negated signal number, which keeps it apart from
    // ordinary exit codes: SIGKILL is 9, so the status is -9.
    EXPECT_EQ(p->exit_status(), -SIGKILL);
    EXPECT_FALSE(p->terminate()) << "an exit already collected cannot be terminated";
    EXPECT_TRUE(gone(static_cast<pid_t>(p->pid())));
}

TEST(Process, DroppedHandleLeavesTheChildRunningAndReapsItLater) {
    pid_t pid;
    {
        auto p = win::Process::spawn("/bin/sleep", {"0.3"});
        ASSERT_TRUE(p);
        pid = static_cast<pid_t>(p->pid());
    }
    // Must run within the child's 0.3 s of life; the sleep after it then leaves about 1.2 s for
    // the ended child to be reaped.
    EXPECT_FALSE(gone(pid)) << "dropping the handle must not stop the child";
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(gone(pid)) << "the ended child must not stay a zombie";
}

TEST(Process, ChildHasASessionOfItsOwn) {
    auto p = win::Process::spawn("/bin/sleep", {"5"});
    ASSERT_TRUE(p);
    // A session's id is the pid of its leader, so equality means the child leads a new session
    // instead of sharing the test's.
    EXPECT_EQ(::getsid(static_cast<pid_t>(p->pid())), static_cast<pid_t>(p->pid()));
    p->terminate();
    p->wait();
}

TEST(Process, DescriptorMapGivesExactlyTheNamedDescriptors) {
    tw_test::TempDir dir;
    auto out = dir / "out.txt";
    Pipe extra;
    win::SpawnOptions options;
    options.fds[1] = win::ChildFd::file(out, O_WRONLY | O_CREAT | O_TRUNC);
    // Refers to the child's own descriptor 1, like 2>&1 in a shell, so the file is opened once and
    // not a second time with O_TRUNC.
    options.fds[2] = win::ChildFd::child(1);
    options.fds[3] = win::ChildFd::ours(extra.write);
    auto p = win::Process::spawn("/bin/sh", {"-c", "echo three >&3; echo out; echo err >&2; ls /proc/$$/fd"}, options);
    ASSERT_TRUE(p) << p.error().message();
    // Comes after spawn, which needs the descriptor open, and before drain, which would otherwise
    // wait forever on our own write end.
    extra.close_write();
    EXPECT_EQ(p->wait(), 0);
    EXPECT_EQ(drain(extra.read), "three\n");
    // stdout and stderr share one offset: neither overwrites the other.
    EXPECT_EQ(tw_test::read_file(out), "out\nerr\n0\n1\n2\n3\n");
}

TEST(Process, DescriptorsSwappedBetweenTheirOwnNumbersStayApart) {
    // Our 20 becomes the child's 21 and our 21 its 20: copying in order would lose one.
    Pipe first, second;
    // dup3 places the pipe ends at fixed numbers so that the two ranges, ours and the child's,
    // overlap exactly. The originals are closed next, leaving 20 and 21 as our sole write ends.
    ASSERT_EQ(::dup3(first.write, 20, O_CLOEXEC), 20);
    ASSERT_EQ(::dup3(second.write, 21, O_CLOEXEC), 21);
    first.close_write();
    second.close_write();
    win::SpawnOptions options;
    options.fds[21] = win::ChildFd::ours(20);
    options.fds[20] = win::ChildFd::ours(21);
    // Some sh, dash among them, accept just one digit after >&, hence bash for 20 and 21.
    auto p = win::Process::spawn("/bin/bash", {"-c", "echo to20 >&20; echo to21 >&21"}, options);
    ASSERT_TRUE(p) << p.error().message();
    ::close(20);
    ::close(21);
    EXPECT_EQ(p->wait(), 0);
    // The first pipe was our 20, which the map makes the child's 21, so it receives "to21".
    EXPECT_EQ(drain(first.read), "to21\n");
    EXPECT_EQ(drain(second.read), "to20\n");
}

TEST(Process, SignalMaskAndIgnoredSignalsAreNotInherited) {
    tw_test::TempDir dir;
    auto out = dir / "status.txt";
    sigset_t block, saved_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGTERM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &saved_mask), 0);
    struct sigaction ignore{}, saved_pipe{}, saved_usr2{};
    // An ignored signal stays ignored across exec, unlike one with a handler, and so does the
    // blocked mask; without a reset in spawn the child would start with both.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &saved_pipe);
    ::sigaction(SIGUSR2, &ignore, &saved_usr2);

    win::SpawnOptions options;
    options.fds[1] = win::ChildFd::file(out, O_WRONLY | O_CREAT | O_TRUNC);
    auto p = win::Process::spawn("/bin/cat", {"/proc/self/status"}, options);

    ::sigaction(SIGUSR2, &saved_usr2, nullptr);
    ::sigaction(SIGPIPE, &saved_pipe, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
    // Checked after the mask and handlers are restored, because a failed ASSERT leaves the test at
    // once and would pass the altered state on to later tests.
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->wait(), 0);
    auto status = tw_test::read_file(out);
    // Signal n is bit n-1 of these masks. SIGUSR1 (10) and SIGTERM (15) still blocked would read
    // 4200, and the ignored 32 and 33 set bits 31 and 32, which is 180000000.
    EXPECT_NE(status.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status;
    // glibc's posix_spawn leaves only its own two thread signals (32 and 33) ignored; a program
    // on glibc takes them back when it needs them.
    EXPECT_NE(status.find("SigIgn:\t0000000180000000\n"), std::string::npos) << status;
}

TEST(Process, WorkingDirectoryEnvironmentAndPathLookup) {
    tw_test::TempDir dir;
    win::SpawnOptions options{.search_path = true, .working_directory = dir.path(),
                              .environment = std::vector<std::string>{"ONLY=this", "PATH=/usr/bin:/bin"}};
    auto r = win::run_to_end("sh", {"-c", "pwd; env | sort"}, options);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 0);
    // The given environment replaces ours entirely; PWD is added by sh itself. The exact match
    // relies on a sh that exports nothing more, whereas bash would add SHLVL, for example.
    EXPECT_EQ(r->output, dir.path().string() + "\nONLY=this\nPATH=/usr/bin:/bin\nPWD=" + dir.path().string() + "\n");

    auto unsearched = win::Process::spawn("sh", {"-c", "true"});
    ASSERT_FALSE(unsearched) << "a bare name is not looked up unless asked";
    EXPECT_EQ(unsearched.error().message(), "No such file or directory (os error 2)");
}

TEST(Process, BadDescriptorMapsAndFoldersFailClearly) {
    tw_test::TempDir dir;
    // Opened and closed at once to get a number that names nothing. Another open before the spawn
    // could take the same number and spoil the case.
    int closed = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(closed);
    struct Case {
        const char* name;
        win::SpawnOptions options;
        std::string error;
    };
    std::vector<Case> cases;
    cases.push_back({"unopenable file", {}, "cannot open " + (dir / "no/such/log").string() +
                                                ": No such file or directory (os error 2)"});
    cases.back().options.fds[1] = win::ChildFd::file(dir / "no/such/log", O_WRONLY | O_CREAT);
    cases.push_back({"closed descriptor of ours", {}, fmt::format("descriptor {}: Bad file descriptor (os error 9)", closed)});
    cases.back().options.fds[3] = win::ChildFd::ours(closed);
    cases.push_back({"copy of a descriptor not given", {}, "descriptor 2: child descriptor 7 is not given"});
    cases.back().options.fds[2] = win::ChildFd::child(7);
    cases.push_back({"negative child descriptor", {}, "descriptor -1: no such child descriptor"});
    // The map accepts a negative key, so the mistake surfaces as an error from spawn.
    cases.back().options.fds[-1] = win::ChildFd::null_device();
    cases.push_back({"missing working directory", {}, "working directory " + (dir / "gone").string() +
                                                          ": No such file or directory (os error 2)"});
    cases.back().options.working_directory = dir / "gone";
    for (auto& c : cases) {
        auto p = win::Process::spawn("/bin/true", {}, c.options);
        ASSERT_FALSE(p) << c.name;
        EXPECT_EQ(p.error().message(), c.error) << c.name;
    }
}

TEST(Process, RunToEndCollectsOutputAndStatus) {
    auto r = win::run_to_end("/bin/sh", {"-c", "printf 'a\\nb'; echo hidden >&2; exit 3"});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->output, "a\nb");
    EXPECT_EQ(r->status, 3);
    EXPECT_FALSE(r->timed_out);
}

TEST(Process, RunToEndKillsAChildPastItsLimit) {
    // One that keeps its output open, and one that closes it and goes on running.
    for (const char* script : {"echo started; exec sleep 30", "echo started; exec sleep 30 >&-"}) {
        auto started = std::chrono::steady_clock::now();
        auto r = win::run_to_end("/bin/sh", {"-c", script}, {}, 300ms);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_TRUE(r->timed_out) << script;
        EXPECT_EQ(r->status, -SIGKILL) << script;
        EXPECT_EQ(r->output, "started\n") << script;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << script;
    }
}

}  // namespace
