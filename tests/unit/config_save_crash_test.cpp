// A writer killed with SIGKILL in the middle of its saves leaves every section file complete:
// the old version or the new one, never an empty or half-written file.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "core/config/config.hpp"
#include "core/config/data_dir.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/xvfb.hpp"

namespace fs = std::filesystem;
using namespace wallpaper_core;

// The rounds share one folder, so from the second on the writer starts among files left by a
// killed one.
TEST(ConfigSaveCrash, KilledWriterNeverLeavesAPartialSectionFile) {
    tw_test::TempHome home;
    tw_test::TempDir dir;
    const fs::path program = tw_test::build_dir() / "tests/programs/config_save_loop";
    ASSERT_TRUE(fs::exists(program));
    // A fixed seed repeats the same sequence of delays on each run with the same library.
    std::mt19937 random(20240501);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        tw_test::ChildProcess writer({program.string(), dir.path().string()});
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Waits for update alone, although four files are read after the kill. From the second
        // round on it already exists, so the kill comes 1 to 60 ms after the start.
        while (!fs::exists(config_file_path(dir.path(), "update")) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_TRUE(writer.running()) << "the writer saves until it is killed";
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<>(1, 60)(random)));
        ::kill(writer.pid(), SIGKILL);
        // The negative signal number shows that the kill ended the writer, and waiting ensures
        // that it no longer writes while the files are read.
        ASSERT_EQ(writer.wait(10000), -SIGKILL);

        auto general = deserialize_config_general(tw_test::read_file(config_file_path(dir.path(), "general")));
        auto appearance = deserialize_config_appearance(tw_test::read_file(config_file_path(dir.path(), "appearance")));
        auto wallpaper = deserialize_config_wallpaper(tw_test::read_file(config_file_path(dir.path(), "wallpaper")));
        auto update = deserialize_config_update(tw_test::read_file(config_file_path(dir.path(), "update")));
        ASSERT_TRUE(general) << general.error().message();
        ASSERT_TRUE(appearance) << appearance.error().message();
        ASSERT_TRUE(wallpaper) << wallpaper.error().message();
        ASSERT_TRUE(update) << update.error().message();
        const auto& dirs = wallpaper->directories;
        // The two accepted sizes are the two versions being saved; anything between would be a
        // mixture. It also keeps back() below from running on an empty list.
        ASSERT_TRUE(dirs.size() == 1 || dirs.size() == 2000) << dirs.size();
        // The last entry ends in its own index: "/0" for one folder, "/1999" for 2000.
        EXPECT_TRUE(dirs.back().ends_with("/" + std::to_string(dirs.size() - 1))) << dirs.back();
        // Checked apart from the folder count, since the kill may fall between two files and leave
        // them at different versions.
        EXPECT_TRUE(update->ui_url.size() == 1 || update->ui_url.size() == 5000);
    }
}
