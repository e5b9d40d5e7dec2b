#include "platform/win/process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <thread>

#include "tests/support/temp_home.hpp"

using namespace std::chrono_literals;

namespace {

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(Process, ArgumentsReachTheProgramVerbatimWithoutAShell) {
    tw_test::TempDir dir;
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
    EXPECT_EQ(p.error().message(), "No such file or directory (os error 2)");
}

TEST(Process, StdioIsNullAndNoDescriptorOfOursLeaks) {
    tw_test::TempDir dir;
    auto out = dir / "fds.txt";
    int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec
    ASSERT_GE(leaked, 3);
    auto p = win::Process::spawn("/bin/sh", {"-c", "ls -l /proc/$$/fd > \"$0\"", out.string()});
    ASSERT_TRUE(p);
    p->wait();
    ::close(leaked);
    std::string listing = tw_test::read_file(out);
    EXPECT_NE(listing.find(" 0 -> /dev/null"), std::string::npos) << listing;
    EXPECT_NE(listing.find(" 2 -> /dev/null"), std::string::npos) << listing;
    EXPECT_EQ(listing.find(" " + std::to_string(leaked) + " -> "), std::string::npos) << listing;
}

TEST(Process, WaitWithTimeOutThenTerminate) {
    auto p = win::Process::spawn("/bin/sleep", {"30"});
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->exit_collected());
    EXPECT_FALSE(p->wait_for(100ms));
    EXPECT_TRUE(p->terminate());
    EXPECT_TRUE(p->wait_for(1s));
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
    EXPECT_FALSE(gone(pid)) << "dropping the handle must not stop the child";
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(gone(pid)) << "the ended child must not stay a zombie";
}

TEST(Process, ChildHasASessionOfItsOwn) {
    auto p = win::Process::spawn("/bin/sleep", {"5"});
    ASSERT_TRUE(p);
    EXPECT_EQ(::getsid(static_cast<pid_t>(p->pid())), static_cast<pid_t>(p->pid()));
    p->terminate();
    p->wait();
}

}  // namespace
