// The program's icon where the desktop entries it writes look for it.
#include <filesystem>

#include <gtest/gtest.h>

#include "app/schemes/builtin_assets.hpp"
#include "app/startup/setup.hpp"
#include "platform/win/registry.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;

TEST(ProgramIcon, IsInstalledInTheHicolorThemeAndRepairedWhenChanged) {
    tw_test::TempHome home;
    const fs::path icon = home.data_home() / "icons/hicolor/128x128/apps" / (std::string(win::kDesktopIconName) + ".png");
    const std::string png(tirvane_wallpaper_lib::builtin_file("/icons/128x128.png"));
    ASSERT_FALSE(png.empty());
    tirvane_wallpaper_lib::install_program_icon();
    EXPECT_EQ(tw_test::read_file(icon), png);
    // The second install finds a file already there with other content, so a check for mere
    // existence would leave "damaged" in place. The comparison is with the built-in bytes, so the
    // icon must match exactly.
    tw_test::write_file(icon, "damaged");
    tirvane_wallpaper_lib::install_program_icon();
    EXPECT_EQ(tw_test::read_file(icon), png);
}

}  // namespace
