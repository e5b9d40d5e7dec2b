// File kinds, the library walk and the listing order.
#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/library/scan.hpp"
#include "tests/support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace wallpaper_core::library;
using tw_test::write_file;

namespace {

// Gives paths relative to `root` with forward slashes, so a whole listing can be compared whatever
// order the walk took. A set folds duplicates, so a repeated entry has to be caught by checking
// the vector's size as well.
std::set<std::string> relative_names(const std::vector<fs::path>& paths, const fs::path& root) {
    std::set<std::string> out;
    for (const fs::path& p : paths) out.insert(fs::relative(p, root).generic_string());
    return out;
}

// No program and no default cover: loading never leaves the test's folder or starts anything.
const fs::path kNoMpv = "/nonexistent/mpv";
const fs::path kNoCover = "/nonexistent/default_cover.webp";

}  // namespace

// The extension runs from the last dot and is lower-cased before the kind is looked up. Nothing is
// created under "/l", so both answers have to come from the name.
TEST(LibraryKinds, ExtensionTable) {
    struct Case {
        const char* name;
        const char* ext;
        WallpaperType type;
    };
    // `clip.Mp4.part` counts as `.part`, so a half-finished copy is no video. A name whose sole
    // dot comes first, like `.mp4`, has no extension at all.
    const Case cases[] = {
        {"Clip.MP4", ".mp4", WallpaperType::Video},
        {"clip.Mp4.part", ".part", WallpaperType::NotSupported},
        {"archive.tar.mp4", ".mp4", WallpaperType::Video},
        {".mp4", "", WallpaperType::NotSupported},
        {"..", "", WallpaperType::NotSupported},
        {"noext", "", WallpaperType::NotSupported},
        {"photo.JFIF", ".jfif", WallpaperType::Img},
        {"pic.avif", ".avif", WallpaperType::Img},
        {"anim.GIF", ".gif", WallpaperType::AnimatedImg},
        {"a.webp", ".webp", WallpaperType::AnimatedImg},
        {"page.HTM", ".htm", WallpaperType::Web},
        {"tool.exe", ".exe", WallpaperType::Exe},
        {"mine.group", ".group", WallpaperType::Playlist},
        {"old.blv", ".blv", WallpaperType::Video},
        {"ÉTÉ.ÀVI", ".àvi", WallpaperType::NotSupported},  // full Unicode lower-casing
        {"x.MKV", ".mkv", WallpaperType::Video},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lowercase_extension(fs::path("/l") / c.name), c.ext) << c.name;
        EXPECT_EQ(wallpaper_type_from_path(fs::path("/l") / c.name), c.type) << c.name;
    }
    // A capital sigma at the end of a word lowers to ς and elsewhere to σ, so mapping letter by
    // letter would give ".σασ" and fail here.
    EXPECT_EQ(lowercase_extension("/l/ΣΟΦΊΑ.ΣΑΣ"), ".σας");
}

// Being playable takes both a fitting kind and a regular file: the program fails on its kind, the
// folder and the missing file on the second point. An empty file passes, so the content is not
// judged.
TEST(LibraryKinds, PlayableFilesAndCreationTime) {
    tw_test::TempDir dir;
    write_file(dir / "a.mp4", "");
    write_file(dir / "tool.exe", "");
    fs::create_directories(dir / "folder.mp4");
    EXPECT_TRUE(is_playable_file(dir / "a.mp4"));
    EXPECT_FALSE(is_playable_file(dir / "tool.exe"));
    EXPECT_FALSE(is_playable_file(dir / "folder.mp4"));
    EXPECT_FALSE(is_playable_file(dir / "missing.mp4"));

    EXPECT_EQ(file_time_unix_secs(dir / "missing.mp4"), 0u);
    // The fine clock: a file's stamp can run up to a tick ahead of time()'s coarse second.
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    // `now` was read after the file was written, so the birth time cannot lie past it. The 60
    // seconds leave room for a slow machine, and adding them to `created` keeps the unsigned
    // values from wrapping below zero.
    const std::uint64_t created = file_time_unix_secs(dir / "a.mp4");
    if (created != 0) {  // file systems without a birth time give 0
        EXPECT_LE(created, now);
        EXPECT_GE(created + 60, now);
    }
}

// Each test gets a fresh tree that mixes entries the walk must list with near misses it must skip.
// Adding a file here changes the expected set and the counts of 10 in the tests below.
class LibraryWalk : public ::testing::Test {
protected:
    void SetUp() override {
        // Generated-looking covers such as `a.cover.jpg` and `a.cover.thumb.jpg` must be skipped
        // although they are images, while videos with `.cover.` in their name stay wallpapers. The
        // hidden folders are skipped too, but a plain `metadata` folder is walked.
        for (const char* f : {"Clip.MP4", "clip.Mp4.part", "holiday.cover.mp4", "a.cover.jpg", "a.cover.default.webp",
                              "a.cover.thumb.jpg", "band.cover.live.webm", "tool.exe", "notes.txt",
                              "page.html", ".git/inside.mp4", ".metadata/side.mp4", ".cache/c.mp4",
                              "metadata/m.mp4", "a/b/c/level3.mp4", "a/b/c/d/level4.mp4", "proj/scene.mp4",
                              "proj/other.mp4", "proj/sub/x.mp4", "exeproj/game.exe", "absproj/inner.mp4",
                              "dotproj/inner.mp4", "missingproj/inner.mp4"})
            write_file(root / f, "x");
        // The `\t` reaches the JSON parser as an escape, so the value has real blanks at both ends
        // and must be trimmed before it names scene.mp4. With a valid project, other.mp4 and
        // sub/x.mp4 drop out of the listing.
        write_file(root / "proj/project.json",
                   R"({"file":"  scene.mp4\t","title":"Sea","preview":"preview.jpg","workshopid":123})");
        // A project makes an .exe count, while the loose tool.exe is left out.
        write_file(root / "exeproj/project.json", R"({"file":"game.exe"})");
        // The target exists, so it is the absolute path that makes the project void. The folder is
        // then walked like an ordinary one and gives inner.mp4; the same goes for the `../` path
        // in dotproj.
        write_file(root / "absproj/project.json", R"({"file":")" + (root / "Clip.MP4").string() + R"("})");
        write_file(root / "dotproj/project.json", R"({"file":"../Clip.MP4"})");
        // This name is well formed but its file is absent. Such a project still governs its
        // folder, so inner.mp4 is not listed in its place.
        write_file(root / "missingproj/project.json", R"({"file":"gone.mp4"})");
        // Named like a video, but a FIFO: reading it would block.
        ::mkfifo((root / "stuck.mp4").c_str(), 0600);
    }
    // Must stay above `root`, whose initialiser uses it: members are initialised in the order they
    // are declared.
    tw_test::TempDir dir;
    fs::path root = dir / "Lib";
};

TEST_F(LibraryWalk, ListsWhatCountsAsWallpapers) {
    std::vector<fs::path> found;
    // The last argument is the level of the starting folder. From 0, `a/b/c` is level 3 and its
    // file is listed; `a/b/c/d` would be level 4 and is not entered.
    walk_library_dir(root, found, 0);
    EXPECT_EQ(relative_names(found, root),
              (std::set<std::string>{"Clip.MP4", "holiday.cover.mp4", "band.cover.live.webm", "page.html",
                                     "metadata/m.mp4", "a/b/c/level3.mp4", "proj/scene.mp4", "exeproj/game.exe",
                                     "absproj/inner.mp4", "dotproj/inner.mp4"}));
    // The set above would hide a file listed twice; the plain count shows there is none.
    EXPECT_EQ(found.size(), 10u);
}

TEST_F(LibraryWalk, ALibraryFolderWithAProjectListsOnlyItsFile) {
    std::vector<fs::path> found;
    // The project rule holds for the starting folder too, not just for folders met on the way
    // down.
    walk_library_dir(root / "proj", found, 0);
    EXPECT_EQ(found, std::vector<fs::path>{root / "proj/scene.mp4"});
    found.clear();
    walk_library_dir(root / "a", found, 3);  // level 3: its files, not its sub-folders
    EXPECT_TRUE(found.empty());
    walk_library_dir(root / "a/b/c", found, 3);
    EXPECT_EQ(found, std::vector<fs::path>{root / "a/b/c/level3.mp4"});
}

TEST_F(LibraryWalk, ScanLoadsProjectsAsOneWallpaper) {
    // The second folder does not exist and must add nothing, without spoiling the results of the
    // first.
    const std::vector<fs::path> folders{root, dir / "missing"};
    const std::vector<Wallpaper> list = scan_library(folders, kNoMpv, kNoCover);
    ASSERT_EQ(list.size(), 10u);
    // Looked up by name, because the files are created almost together and their order is not the
    // point here.
    auto scene = std::find_if(list.begin(), list.end(), [&](const Wallpaper& w) { return w.file_name == "scene.mp4"; });
    ASSERT_NE(scene, list.end());
    EXPECT_EQ(scene->meta.title, "Sea");
    // The project's `workshopid` is a number, not a string, so the id comes from the folder's
    // name. `dir` is the folder above the project, while `file_path` still leads into it.
    EXPECT_EQ(scene->meta.id, "proj");
    EXPECT_EQ(scene->dir, root);
    EXPECT_EQ(scene->file_path, root / "proj/scene.mp4");
    EXPECT_EQ(scene->meta.type, WallpaperType::Video);

    EXPECT_TRUE(scan_library(std::vector<fs::path>{}, kNoMpv, kNoCover).empty());
    EXPECT_TRUE(scan_library(std::vector<fs::path>{dir / "none"}, kNoMpv, kNoCover).empty());
}

TEST(LibraryScan, NewestFirstAndEqualInstantsKeepTheWalkOrder) {
    tw_test::TempDir dir;
    const fs::path lib = dir / "Lib";
    // Doubled braces are fmt's escape for single ones. The side-cars name a cover that exists, so
    // loading has no need to make one.
    auto meta = [](const char* time) {
        return fmt::format(R"({{"title":"t","cover":"c.jpg","createTime":"{}"}})", time);
    };
    write_file(lib / ".metadata/c.jpg", "cover");
    write_file(lib / "old.mp4", "");
    write_file(lib / "same1.mp4", "");
    write_file(lib / "same2.mp4", "");
    write_file(lib / "new.mp4", "");
    write_file(lib / ".metadata/old.mp4.meta.json", meta("2020-01-01T00:00:00Z"));
    // 08:00 at +08:00 is the same instant as 00:00Z in same2's side-car. Comparing the texts, or
    // the clock times without their offsets, would put one before the other.
    write_file(lib / ".metadata/same1.mp4.meta.json", meta("2023-06-01T08:00:00+08:00"));
    write_file(lib / ".metadata/same2.mp4.meta.json", meta("2023-06-01T00:00:00Z"));
    write_file(lib / ".metadata/new.mp4.meta.json", meta("2024-01-01T00:00:00.500Z"));

    // The order in which a folder yields its entries is not fixed, so the expected order of the
    // tied pair is taken from a real walk instead of being written down.
    std::vector<fs::path> walk;
    walk_library_dir(lib, walk, 0);
    std::vector<std::string> same_in_walk;
    for (const fs::path& p : walk)
        if (p.filename().string().starts_with("same")) same_in_walk.push_back(p.filename().string());

    const std::vector<Wallpaper> list = scan_library(std::vector<fs::path>{lib}, kNoMpv, kNoCover);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].file_name, "new.mp4");
    EXPECT_EQ(list[1].file_name, same_in_walk[0]);
    EXPECT_EQ(list[2].file_name, same_in_walk[1]);
    EXPECT_EQ(list[3].file_name, "old.mp4");
    // The key is in milliseconds: 1704067200 seconds times 1000, plus the 500 of the fraction.
    EXPECT_EQ(wallpaper_sort_key(list[0]), 1704067200500);
}

namespace {

// A library big enough to be read by several threads, its createTimes tied on purpose; gives
// its walk stably sorted newest first.
std::vector<fs::path> make_tied_library(const fs::path& lib) {
    // 12 times 60 gives 720 files on seven different seconds, so a little over a hundred share
    // each one and an unstable order would show.
    constexpr int kFolders = 12, kPerFolder = 60;
    std::map<std::string, int> second_of;  // file name → the createTime's seconds
    for (int f = 0; f < kFolders; ++f) {
        // Half the files in a sub-folder, which the walk may visit between its folder's files.
        for (int i = 0; i < kPerFolder; ++i) {
            // Joining an empty part leaves the file in its folder: for f = 1, i = 4 gives
            // f01/w01-004.mp4 and i = 5 gives f01/sub/w01-005.mp4.
            const fs::path folder = lib / fmt::format("f{:02}", f) / (i % 2 ? "sub" : "");
            const std::string name = fmt::format("w{:02}-{:03}.mp4", f, i);
            // Neighbours get different seconds and ties lie seven files apart: with f = 0, files 1
            // and 8 both get second 1. The name holds both numbers, so it is a unique key.
            second_of[name] = (f * kPerFolder + i) % 7;
            write_file(folder / name, "");
            write_file(folder / ".metadata" / fmt::format("cover-{:02}.jpg", f), "cover");
            write_file(folder / ".metadata" / (name + ".meta.json"),
                       fmt::format(R"({{"title":"{}","cover":"cover-{:02}.jpg","createTime":"2023-06-01T00:00:{:02}Z"}})",
                                   name, f, second_of[name]));
        }
    }
    std::vector<fs::path> walk;
    walk_library_dir(lib, walk, 0);
    EXPECT_EQ(walk.size(), second_of.size());
    // The strict `>` puts later seconds first and leaves ties in walk order; `>=` would not be a
    // valid ordering for the sort.
    std::stable_sort(walk.begin(), walk.end(), [&](const fs::path& a, const fs::path& b) {
        return second_of[a.filename().string()] > second_of[b.filename().string()];
    });
    return walk;
}

}  // namespace

// Every record must still be its own file's, with its own folder's cover, in the order of one
// walk and one stable sort.
TEST(LibraryScan, ALargeLibraryReadSideBySideKeepsEachRecordAndTheOrder) {
    tw_test::TempDir dir;
    const fs::path lib = dir / "Lib";
    // Comes from a walk of its own, so the comparison relies on both walks visiting the unchanged
    // tree in the same order.
    const std::vector<fs::path> expected = make_tied_library(lib);

    const std::vector<Wallpaper> list = scan_library(std::vector<fs::path>{lib}, kNoMpv, kNoCover);
    ASSERT_EQ(list.size(), expected.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(expected[i].string());
        ASSERT_EQ(list[i].file_path, expected[i]);
        const std::string name = expected[i].filename().string();
        EXPECT_EQ(list[i].meta.title, name);
        // "w07-012.mp4" gives "07". The cover's path is built from the file's own parent, so a
        // record from `sub` that took its cover from the folder above would fail.
        const std::string folder = name.substr(1, 2);
        EXPECT_EQ(list[i].cover_path, expected[i].parent_path() / ".metadata" / ("cover-" + folder + ".jpg"));
    }
}

// The scan that keeps the walk order: each text lies beside the record it was made of, and the
// places newest first give scan_library's order.
TEST(LibraryScan, TextsMadeWhileReadingStayBesideTheirRecords) {
    tw_test::TempDir dir;
    const fs::path lib = dir / "Lib";
    const std::vector<fs::path> expected = make_tied_library(lib);

    // The callback touches nothing but the record it is given, so it needs no lock even if calls
    // overlap.
    const ScannedLibrary scanned = scan_library_with(std::vector<fs::path>{lib}, kNoMpv, kNoCover, [](Wallpaper& w) {
        w.meta.description = "seen";  // what `finish` does to the record is kept
        return w.file_path->string();
    });
    ASSERT_EQ(scanned.records.size(), expected.size());
    ASSERT_EQ(scanned.texts.size(), expected.size());
    ASSERT_EQ(scanned.newest_first.size(), expected.size());
    // Equal sizes here mean no place occurs twice in `newest_first`.
    std::set<std::size_t> places(scanned.newest_first.begin(), scanned.newest_first.end());
    EXPECT_EQ(places.size(), expected.size()) << "each place once";
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].string());
        // `newest_first` holds indexes, not records: the same place must lead to the record and to
        // its text.
        const Wallpaper& w = scanned.records[scanned.newest_first[i]];
        ASSERT_EQ(w.file_path, expected[i]);
        EXPECT_EQ(scanned.texts[scanned.newest_first[i]], expected[i].string());
        EXPECT_EQ(w.meta.description, "seen");
    }
}
