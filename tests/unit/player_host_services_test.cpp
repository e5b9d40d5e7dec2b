/*
 * Checks in which order the asset folders are searched for the players and the cover. The first
 * test adds files from the last candidate to the first, so each new file must win over the one
 * before it, which also shows that no earlier answer is remembered.
 */
#include "core/host_services.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace wallpaper_core;

namespace {

// dir must come before f, whose paths are built from it. The four folders do not exist until put
// writes something into them.
struct Folders {
    tw_test::TempDir dir;
    AssetFolders f{dir / "res", dir / "exe", dir / "dev", dir / "data"};
    void put(const fs::path& p) { tw_test::write_file(dir / p, "x"); }
};

TEST(HostAssets, FirstExistingCandidateInOrderLookedUpAnewEachCall) {
    Folders f;
    EXPECT_EQ(find_mpv_exe(f.f), fs::path()) << "none exists: empty path";
    // The data folder is searched last, and its path has no "assets" part, unlike the other three.
    f.put("data/players/mpv/mpv");
    EXPECT_EQ(find_mpv_exe(f.f), f.dir / "data/players/mpv/mpv");
    f.put("dev/assets/players/mpv/mpv");
    EXPECT_EQ(find_mpv_exe(f.f), f.dir / "dev/assets/players/mpv/mpv");
    f.put("exe/assets/players/mpv/mpv");
    EXPECT_EQ(find_mpv_exe(f.f), f.dir / "exe/assets/players/mpv/mpv");
    f.put("res/assets/players/mpv/mpv");
    EXPECT_EQ(find_mpv_exe(f.f), f.dir / "res/assets/players/mpv/mpv");

    f.put("data/players/libmpv/libmpv.so.2");
    EXPECT_EQ(find_libmpv(f.f), f.dir / "data/players/libmpv/libmpv.so.2");
    f.put("exe/assets/players/libmpv/libmpv.so.2");
    EXPECT_EQ(find_libmpv(f.f), f.dir / "exe/assets/players/libmpv/libmpv.so.2");
}

TEST(HostAssets, DefaultCoverIsNeverTakenFromTheDataFolder) {
    Folders f;
    f.put("data/assets/default_cover.webp");
    // The file exists in the data folder and still gives the empty path, the sign for not found.
    EXPECT_EQ(find_default_cover(f.f), fs::path());
    f.put("exe/assets/default_cover.webp");
    EXPECT_EQ(find_default_cover(f.f), f.dir / "exe/assets/default_cover.webp");
}

TEST(HostAssets, WithoutDevelopmentFolderItIsNotSearchedAndADanglingLinkIsNoFile) {
    Folders f;
    f.f.development_dir.reset();
    f.put("dev/assets/players/mpv/mpv");
    EXPECT_EQ(find_mpv_exe(f.f), fs::path());
    fs::create_directories(f.dir / "exe/assets/players/mpv");
    // The link is there but its target is not. Existence is judged through the link, so the
    // candidate is passed over.
    fs::create_symlink(f.dir / "missing", f.dir / "exe/assets/players/mpv/mpv");
    EXPECT_EQ(find_mpv_exe(f.f), fs::path());
}

TEST(HostAssets, TheBuildPlacesThePlayersAndCoverBesideTheExecutable) {
    fs::path assets = tw_test::build_dir() / "app" / "assets";
    EXPECT_TRUE(fs::is_symlink(assets / "players/mpv/mpv"));
    // is_regular_file follows links, so together with the line above this proves a link whose
    // target exists.
    EXPECT_TRUE(fs::is_regular_file(assets / "players/mpv/mpv"));
    EXPECT_TRUE(fs::is_regular_file(assets / "players/libmpv/libmpv.so.2"));
    EXPECT_GT(fs::file_size(assets / "default_cover.webp"), 100u);
    // Only the executable's folder is given, so the player found must be the one placed by the
    // build.
    AssetFolders f{std::nullopt, tw_test::build_dir() / "app", std::nullopt, {}};
    EXPECT_EQ(find_mpv_exe(f), assets / "players/mpv/mpv");
}

}  // namespace
