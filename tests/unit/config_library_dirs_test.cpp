/*
 * Checks how configured library folders become the list in use: empty texts drop out, the others
 * keep their order and spelling, and a list with nothing left gives way to the default below
 * Videos. Asking for the default also creates it where possible. A configured folder that does not
 * exist is returned without being created.
 */
#include "core/config/library_dirs.hpp"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace wallpaper_core;

TEST(ConfigLibraryDirs, ConfiguredFoldersWithoutEmptyTextsElseTheDefault) {
    tw_test::TempHome home;
    const fs::path fallback = home.home() / "Videos" / "Murawell";
    struct Case {
        std::vector<std::string> configured;
        std::vector<fs::path> expected;
    };
    // Only a text of length zero is dropped: " /untrimmed " keeps its spaces, and a list of two
    // empty texts counts as no configuration.
    const Case cases[] = {
        {{"", "E:\\Walls"}, {"E:\\Walls"}},
        {{"/srv/b", "", "/srv/a"}, {"/srv/b", "/srv/a"}},
        {{" /untrimmed "}, {" /untrimmed "}},
        {{"/does/not/exist"}, {"/does/not/exist"}},
        {{"", ""}, {fallback}},
        {{}, {fallback}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(library_directories(c.configured), c.expected) << ::testing::PrintToString(c.configured);
    }
    EXPECT_FALSE(fs::exists("/does/not/exist"));
}

TEST(ConfigLibraryDirs, DefaultFolderIsMadeInTheVideosFolder) {
    tw_test::TempHome home;
    fs::path expected = home.home() / "Videos" / "Murawell";
    EXPECT_EQ(default_library_directory(), expected);
    EXPECT_TRUE(fs::is_directory(expected)) << "created on the first call";

    // A Videos folder that cannot hold it: the path is still the answer.
    ::setenv("XDG_VIDEOS_DIR", (home.home() / "blocked").c_str(), 1);
    // With a regular file at blocked, no folder can be created beneath it, yet the call must still
    // return the path.
    tw_test::write_file(home.home() / "blocked", "a file");
    EXPECT_EQ(default_library_directory(), home.home() / "blocked" / "Murawell");
}
