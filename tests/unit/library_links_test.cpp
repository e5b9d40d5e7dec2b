// Links inside a library: the scan reads through them but never writes outside the library,
// a loop is walked once, and a delete never reaches outside.
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/library/folder_ops.hpp"
#include "core/library/scan.hpp"
#include "core/library/sidecar.hpp"
#include "tests/support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace wallpaper_core::library;
using tw_test::read_file;
using tw_test::write_file;

namespace {

const fs::path kNoMpv = "/nonexistent/mpv";

class LibraryLinks : public ::testing::Test {
protected:
    tw_test::TempDir dir;
    fs::path lib = dir / "Lib";
    fs::path outside = dir / "Outside";
    fs::path default_cover = dir / "default_cover.webp";
    std::vector<fs::path> folders{lib};
    void SetUp() override {
        fs::create_directories(lib);
        write_file(default_cover, "webp");
    }
    static Wallpaper at(const fs::path& p) {
        Wallpaper w;
        w.file_path = p;
        return w;
    }
};

}  // namespace

TEST_F(LibraryLinks, ScanReadsThroughALinkButWritesNothingOutside) {
    write_file(outside / "pic.png", "png");
    write_file(lib / "own.png", "png");
    fs::create_directory_symlink(outside, lib / "linked");

    const auto list = scan_library(folders, kNoMpv, default_cover);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_FALSE(fs::exists(outside / ".metadata"));  // no side-car, no cover out there
    EXPECT_TRUE(fs::exists(lib / ".metadata/own.cover.jpg"));

    // A .metadata inside the library that is a link out of it is not written either.
    fs::create_directories(lib / "sub");
    write_file(lib / "sub/clip.png", "png");
    fs::create_directory_symlink(outside, lib / "sub/.metadata");
    (void)scan_library(folders, kNoMpv, default_cover);
    EXPECT_FALSE(fs::exists(outside / "clip.cover.jpg"));
    EXPECT_FALSE(fs::exists(outside / "clip.png.meta.json"));
}

TEST_F(LibraryLinks, ALinkLoopIsWalkedOnce) {
    write_file(lib / "a/one.png", "png");
    for (int i = 0; i < 60; ++i) fs::create_directory_symlink(lib, lib / "a" / ("back" + std::to_string(i)));
    std::vector<fs::path> out;
    walk_library_dir(lib, out, 0);
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(scan_library(folders, kNoMpv, default_cover).size(), 1u);
}

TEST_F(LibraryLinks, ACoverMustBeARegularFileInsideTheLibrary) {
    write_file(lib / "pic.png", "png");
    write_file(outside / "secret", "secret");
    fs::create_directories(lib / ".metadata");
    fs::create_symlink(outside / "secret", lib / ".metadata/evil.jpg");
    fs::create_directory(lib / ".metadata/dir.jpg");
    for (const char* cover : {"evil.jpg", "dir.jpg"}) {
        write_file(lib / ".metadata/pic.png.meta.json", fmt::format(R"({{"cover":"{}","title":"t"}})", cover));
        FolderFacts facts;
        const LibraryBounds bounds = LibraryBounds::of(folders);
        const Wallpaper w = load_wallpaper(lib / "pic.png", kNoMpv, default_cover, facts, &bounds);
        ASSERT_TRUE(w.cover_path) << cover;
        EXPECT_EQ(*w.cover_path, lib / ".metadata/pic.cover.jpg") << cover;  // a fresh cover instead
    }
    EXPECT_EQ(read_file(outside / "secret"), "secret");
}

TEST_F(LibraryLinks, DeleteNeverReachesThroughALinkOutOfTheLibrary) {
    write_file(outside / "proj/project.json", R"({"file":"scene.mp4"})");
    write_file(outside / "proj/scene.mp4", "v");
    write_file(outside / "loose.mp4", "v");
    write_file(outside / ".metadata/own.mp4.meta.json", "{}");
    fs::create_directory_symlink(outside, lib / "linked");

    for (const fs::path& p : {lib / "linked/proj/scene.mp4", lib / "linked/loose.mp4"}) {
        auto r = delete_wallpaper_files(at(p), folders);
        ASSERT_FALSE(r) << p;
        EXPECT_EQ(r.error().message(), "wallpaper is outside the library: " + p.string());
    }
    EXPECT_TRUE(fs::exists(outside / "proj/project.json"));
    EXPECT_TRUE(fs::exists(outside / "loose.mp4"));

    // Side-cars behind a .metadata link that leaves the library stay where they are.
    write_file(lib / "own.mp4", "v");
    fs::create_directory_symlink(outside / ".metadata", lib / ".metadata");
    ASSERT_TRUE(delete_wallpaper_files(at(lib / "own.mp4"), folders));
    EXPECT_FALSE(fs::exists(lib / "own.mp4"));
    EXPECT_TRUE(fs::exists(outside / ".metadata/own.mp4.meta.json"));
}

TEST_F(LibraryLinks, ASpecialProjectFileDoesNotHangTheScan) {
    write_file(lib / "fifo/clip.png", "png");
    ASSERT_EQ(::mkfifo((lib / "fifo/project.json").c_str(), 0600), 0);
    write_file(lib / "zero/clip.png", "png");
    fs::create_symlink("/dev/zero", lib / "zero/project.json");
    EXPECT_EQ(scan_library(folders, kNoMpv, default_cover).size(), 2u);
}
