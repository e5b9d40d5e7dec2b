// Under Xvfb with the desktop host: the desktop wallpaper set and put back, on screen.
#include <fstream>

#include <gtest/gtest.h>

#include "core/system/syswallpaper.hpp"
#include "tests/support/desktop_fixture.hpp"
#include "tests/support/temp_home.hpp"

using namespace wallpaper_core::system::syswallpaper;

namespace {

// A PNG of one colour, written as PPM and turned into PNG by ImageMagick.
std::filesystem::path solid_png(const std::filesystem::path& dir, const std::string& name, std::uint32_t rgb,
                                int w = 64, int h = 36) {
    auto ppm = dir / (name + ".ppm");
    {
        std::ofstream out(ppm, std::ios::binary);
        out << "P6\n" << w << " " << h << "\n255\n";
        for (int i = 0; i < w * h; ++i) out.put(char(rgb >> 16)).put(char((rgb >> 8) & 0xFF)).put(char(rgb & 0xFF));
    }
    auto png = dir / (name + ".png");
    tw_test::ChildProcess convert({"convert", ppm.string(), png.string()});
    EXPECT_EQ(convert.wait(30000), 0);
    return png;
}

}  // namespace

TEST(DesktopWallpaper, SetShowsTheImageAndRestorePutsThePreviousBack) {
    tw_test::DesktopFixture desk;
    tw_test::TempDir dir;
    auto green = solid_png(dir.path(), "green", 0x00A000);
    auto orange = solid_png(dir.path(), "orange", 0xFF8000, 64, 64);  // square

    auto first = set_wallpaper(green.string(), 1, 2);  // stretch
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->path, "") << "the host starts without images";
    auto shot = desk.capture_until(dir / "shot-green.png", [](auto& s) { return s.at(2880, 540) == 0x00A000; });
    EXPECT_EQ(shot.at(2880, 540), 0x00A000u);
    EXPECT_EQ(shot.at(960, 540), 0x0063B1u) << "screen 0 is untouched";

    auto second = set_wallpaper(orange.string(), 1, 3);  // fit: letterboxed on 16:9
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, (ImgRestore{first->monitorId, green.string(), 2}));
    shot = desk.capture_until(dir / "shot-orange.png",
                              [](auto& s) { return s.at(2880, 540) == 0xFF8000 && s.at(1920 + 200, 540) == 0x0063B1; });
    EXPECT_EQ(shot.at(2880, 540), 0xFF8000u);
    EXPECT_EQ(shot.at(1920 + 200, 540), 0x0063B1u) << "fit leaves the sides of a square image to the background";

    ASSERT_TRUE(restore_wallpaper(*second));
    shot = desk.capture_until(dir / "shot-restored.png",
                              [](auto& s) { return s.at(2880, 540) == 0x00A000 && s.at(1920 + 200, 540) == 0x00A000; });
    EXPECT_EQ(shot.at(2880, 540), 0x00A000u);
    EXPECT_EQ(shot.at(1920 + 200, 540), 0x00A000u) << "stretched again";
    auto com = desktop_wallpaper_com();
    ASSERT_TRUE(com);
    win::DESKTOP_WALLPAPER_POSITION pos{};
    ASSERT_EQ((*com)->GetPosition(&pos), win::S_OK);
    EXPECT_EQ(pos, win::DWPOS_STRETCH);
    EXPECT_EQ(get_monitor_wallpaper(**com, first->monitorId).value_or("?"), green.string());
    for (auto n : {"shot-green.png", "shot-orange.png", "shot-restored.png"})
        tw_test::keep_screenshot(dir / n, std::string("wallpaper-") + n);
}

TEST(DesktopWallpaper, MissingFileAndMissingHostAreErrors) {
    tw_test::TempDir dir;
    {
        tw_test::DesktopFixture desk;
        auto r = set_wallpaper((dir / "nope.png").string(), 0, 4);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "The system cannot find the file specified. (0x80070002)");
        ASSERT_TRUE(desk.command("quit"));
        ASSERT_TRUE(tw_test::wait_for([&] { return !desktop_wallpaper_com(); }));
        auto gone = set_wallpaper((dir / "nope.png").string(), 0, 4);
        ASSERT_FALSE(gone);
        EXPECT_EQ(gone.error().message(), "Class not registered (0x80040154)");
    }
}
