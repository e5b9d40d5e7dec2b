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
ProgramRun run_program(const std::string& args) {
    std::string cmd = (tw_test::build_dir() / "app/tirvane-wallpaper").string() + " " + args;
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    int st = pclose(p);
    return {WEXITSTATUS(st), out};
}
}  // namespace

class HelpWords : public ::testing::TestWithParam<const char*> {};

TEST_P(HelpWords, PrintFifteenLinesAndExitZero) {
    tw_test::TempHome home;
    ProgramRun r = run_program(GetParam());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, tirvane_wallpaper_lib::kHelpText);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 15);
    EXPECT_TRUE(r.out.starts_with("TirvaneWallpaper 命令行\n\n启动:\n"));
}

INSTANTIATE_TEST_SUITE_P(All, HelpWords, ::testing::Values("-h", "help", "--help"));
