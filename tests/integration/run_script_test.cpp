// `make run` for words that need no display: the help prints at once, with no Xvfb started.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_home.hpp"

TEST(RunScript, HelpNeedsNoDisplay) {
    // The help reads in the person's language: Chinese here, with no configured language.
    tw_test::TempHome home;
    const std::string command = "env -u DISPLAY -u LC_ALL -u LC_MESSAGES LANG=zh_CN.UTF-8 timeout 60 bash '" +
                                (tw_test::source_dir() / "scripts/run.sh").string() + "' '" +
                                tw_test::build_dir().string() + "' --help 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    const int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("TirvaneWallpaper 命令行"), std::string::npos) << out;
    EXPECT_EQ(out.find("Xvfb"), std::string::npos) << out;
    EXPECT_EQ(out.find("error"), std::string::npos) << out;
}
