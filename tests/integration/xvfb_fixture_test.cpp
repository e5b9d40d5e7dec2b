/*
 * Runs a virtual X server inside a block, checks DISPLAY and a non-empty screenshot, then uses
 * signal 0 to see that leaving the block ended the process.
 */
#include "tests/support/xvfb.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/temp_home.hpp"

TEST(XvfbFixture, StartsOnItsOwnDisplayAndTakesScreenshots) {
    tw_test::TempDir dir;
    pid_t pid;
    {
        tw_test::Xvfb x(640, 480);
        pid = x.pid();
        EXPECT_EQ(std::string(getenv("DISPLAY")), x.display());
        ASSERT_TRUE(x.screenshot((dir / "root.png").string()));
        EXPECT_GT(std::filesystem::file_size(dir / "root.png"), 0u);
    }
    EXPECT_NE(kill(pid, 0), 0) << "the server must be gone";
}
