/*
 * Runs the built program as a child process with each help word under several locales and checks
 * its exit status and output. run_program puts the command together, collects what the child
 * prints to standard output and returns it with the exit code. HelpWords supplies the word; the
 * Chinese text is compared whole, the others by line count and opening lines.
 */
#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "app/startup/cli.hpp"
#include "tests/support/temp_home.hpp"

namespace {
struct ProgramRun {
    int status;
    std::string out;
};
// The program run with `args` in the locale `lang` (no configured language).
ProgramRun run_program(const std::string& args, const std::string& lang) {
    // LC_ALL and LC_MESSAGES outrank LANG, so one inherited from the tester's shell would decide
    // the language in place of `lang`.
    std::string cmd = "env -u LC_ALL -u LC_MESSAGES LANG=" + lang + " " +
                      (tw_test::build_dir() / "app/tirvane-wallpaper").string() + " " + args;
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    int st = pclose(p);
    // pclose answers a wait status: on Linux an exit with 2 arrives as 512, and WEXITSTATUS makes
    // it 2 again.
    return {WEXITSTATUS(st), out};
}
}  // namespace

class HelpWords : public ::testing::TestWithParam<const char*> {};

TEST_P(HelpWords, PrintFifteenLinesAndExitZero) {
    tw_test::TempHome home;
    ProgramRun r = run_program(GetParam(), "zh_CN.UTF-8");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, tirvane_wallpaper_lib::kHelpText);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 15);
    EXPECT_TRUE(r.out.starts_with("TirvaneWallpaper 命令行\n\n启动:\n"));
    // The person's language otherwise; English where the help has no text of its own.
    for (auto [lang, start] : {std::pair{"en_GB.UTF-8", "TirvaneWallpaper command line\n\nStart:\n"},
                               {"fr_FR.UTF-8", "Ligne de commande de TirvaneWallpaper\n\nDémarrage :\n"},
                               {"nl_NL.UTF-8", "TirvaneWallpaper command line\n\nStart:\n"}}) {
        ProgramRun other = run_program(GetParam(), lang);
        EXPECT_EQ(other.status, 0);
        EXPECT_EQ(std::count(other.out.begin(), other.out.end(), '\n'), 15);
        EXPECT_TRUE(other.out.starts_with(start)) << lang << "\n" << other.out;
    }
}

INSTANTIATE_TEST_SUITE_P(All, HelpWords, ::testing::Values("-h", "help", "--help"));
