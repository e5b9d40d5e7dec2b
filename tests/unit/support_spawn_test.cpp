// The tests' own process starter: what a child starts goes with it, also when the test dies.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/spawn.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/xvfb.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// True while the pid has a /proc entry whose state is not Z (zombie). With no such entry the
// string stays empty, no ')' is found and the answer is false.
bool alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The command name stands in parentheses and may hold spaces or ')' itself, so the last ')' is
    // the one to count from: in "42 (sh) S 1" the state letter is two characters after it.
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Aliveness is tested before the clock, so a process that is already gone passes even when the
    // limit is used up.
    while (alive(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A shell that starts a sleeper in the background and writes its pid to `file`.
std::vector<std::string> shell_with_sleeper(const fs::path& file) {
    // The final wait keeps the shell alive as the sleeper's parent until something ends it.
    return {"sh", "-c", "sleep 300 & echo $! > " + file.string() + "; wait"};
}

// The redirect creates the file before the pid is in it, so a missing or empty file is retried
// until the 10 s are over; -1 then tells the caller that no pid came.
pid_t read_pid(const fs::path& file) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
        std::ifstream in(file);
        pid_t pid = 0;
        if (in >> pid && pid > 0) return pid;
        std::this_thread::sleep_for(20ms);
    }
    return -1;
}

TEST(TestSpawn, AChildsOwnChildrenEndWithIt) {
    tw_test::TempDir dir;
    const auto file = dir.path() / "pid";
    pid_t sleeper = -1;
    {
        tw_test::ChildProcess shell(shell_with_sleeper(file));
        sleeper = read_pid(file);
        ASSERT_GT(sleeper, 0);
        EXPECT_EQ(::getpgid(sleeper), shell.pid()) << "the child leads a group of its own";
    }
    EXPECT_TRUE(gone_within(sleeper, 10s)) << "the grandchild outlived its ChildProcess";
}

// The test process dies without unwinding (abort, a crash, ctest's kill): its children go too.
TEST(TestSpawn, ChildrenDieWithATestProcessThatAborts) {
    tw_test::TempDir dir;
    const auto file = dir.path() / "pid";
    const pid_t test_process = ::fork();
    ASSERT_GE(test_process, 0);
    if (test_process == 0) {
        // An exception must not carry the forked copy back into the test runner; the exit code 3
        // makes WIFSIGNALED false in the parent.
        try {
            tw_test::spawn_process({"sleep", "300"});
            pid_t p = tw_test::spawn_process(shell_with_sleeper(file));
            (void)p;
        } catch (...) {
            ::_exit(3);
        }
        // Without this wait the abort could come before the grandchild exists.
        read_pid(file);
        std::abort();
    }
    const pid_t sleeper = read_pid(file);
    int status = 0;
    ASSERT_EQ(::waitpid(test_process, &status, 0), test_process);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the stand-in test process aborted";
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(gone_within(sleeper, 10s)) << "a grandchild of an aborted test process outlived it";
}

TEST(TestSpawn, AProgramThatCannotStartIsAClearError) {
    try {
        tw_test::spawn_process({"no-such-program-anywhere"});
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("no-such-program-anywhere"), std::string::npos) << e.what();
    }
    tw_test::SpawnOptions in_missing_folder{.cwd = "/no/such/folder"};
    EXPECT_THROW(tw_test::spawn_process({"true"}, in_missing_folder), std::runtime_error);
}

}  // namespace
