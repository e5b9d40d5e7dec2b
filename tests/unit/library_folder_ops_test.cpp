// Library membership, folder copies, carrying and deleting side-cars, and the layout file.
#include <iterator>
#include <set>

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/library/folder_ops.hpp"
#include "tests/support/temp_home.hpp"

namespace fs = std::filesystem;
namespace json = wallpaper_core::json;
using namespace wallpaper_core::library;
using tw_test::read_file;
using tw_test::write_file;

namespace {

// Lists what lies below root as slash-separated relative paths, directories included, in a set so
// that iteration order does not matter. A missing root gives the same empty set as an empty one,
// so a check that must tell them apart needs fs::exists. The iterator does not descend into
// directory links, and fs::relative resolves links, so a link would be listed under its target's
// path.
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> out;
    if (!fs::exists(root)) return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        out.insert(fs::relative(it->path(), root).generic_string());
    return out;
}

}  // namespace

// Each row pairs a folder list and a path with the expected match: the library folder and the
// number of path components below it. "/data/Lib/a/clip.mp4" has two below "/data/Lib", hence 2,
// and the folder itself gives 0. The path is judged after "." and ".." are worked out, so
// "/data/Lib/a/../../etc/passwd" counts as "/data/etc/passwd" and has no match. Matching goes by
// whole components, which keeps "/data/Library" out.
TEST(LibraryLocate, TableOfPaths) {
    const std::vector<fs::path> lib{"/data/Lib"};
    const std::vector<fs::path> nested{"/data/Lib", "/data/Lib/Inner"};
    // The same two folders in the other order. When both contain the path, the first in the list
    // wins, not the deepest: "/data/Lib/Inner/x" is 2 below Lib with nested, but 1 below Inner
    // with swapped.
    const std::vector<fs::path> swapped{"/data/Lib/Inner", "/data/Lib"};
    struct Case {
        const std::vector<fs::path>* folders;
        const char* path;
        std::optional<LibraryLocation> expected;
    };
    const Case cases[] = {
        {&lib, "/data/Lib/Sub/", LibraryLocation{"/data/Lib", 1}},
        {&lib, "/data/Lib", LibraryLocation{"/data/Lib", 0}},
        {&lib, "/data/Lib/", LibraryLocation{"/data/Lib", 0}},
        {&lib, "/data/Lib/a/clip.mp4", LibraryLocation{"/data/Lib", 2}},
        {&lib, "/data/Library/x", std::nullopt},
        {&lib, "/data/lib/Sub", std::nullopt},  // another folder on a case-sensitive file system
        {&lib, "/data/Lib/../etc", std::nullopt},
        {&lib, "/data/Lib/a/../../etc/passwd", std::nullopt},
        {&lib, "/data/Lib/./a//b", LibraryLocation{"/data/Lib", 2}},
        {&lib, "/data/./Lib/a", LibraryLocation{"/data/Lib", 1}},
        {&nested, "/data/Lib/Inner/x", LibraryLocation{"/data/Lib", 2}},
        {&swapped, "/data/Lib/Inner/x", LibraryLocation{"/data/Lib/Inner", 1}},
    };
    for (const Case& c : cases) EXPECT_EQ(locate_in_library(*c.folders, c.path), c.expected) << c.path;

    // An empty folder entry must match nothing. Taken as a plain prefix it would fit any path, and
    // even the empty path may not match it.
    const std::vector<fs::path> empty_entry{""};
    EXPECT_EQ(locate_in_library(empty_entry, "/data/Lib"), std::nullopt);
    EXPECT_EQ(locate_in_library(empty_entry, ""), std::nullopt);
    EXPECT_EQ(normalize_path_key("/data/Lib///"), "/data/Lib");
    // The root keeps its slash; stripping trailing slashes without this exception would leave an
    // empty key.
    EXPECT_EQ(normalize_path_key("/"), "/");
}

TEST(LibraryCopy, CopiesEverythingAndKeepsDirectoryLinksAsLinks) {
    tw_test::TempDir dir;
    const fs::path src = dir / "src";
    write_file(src / "a.mp4", "A");
    write_file(src / ".hidden", "H");
    write_file(src / ".metadata/a.mp4.meta.json", "{}");
    write_file(src / "sub/deep/b.txt", "B");
    fs::create_directory_symlink("..", src / "sub/loop");  // would recurse for ever if followed
    // The target already exists and holds a file of the same name, so the copy has to merge into
    // it and overwrite.
    write_file(dir / "dst/a.mp4", "old");

    ASSERT_TRUE(copy_dir_recursive(src, dir / "dst"));
    EXPECT_EQ(read_file(dir / "dst/a.mp4"), "A");
    EXPECT_EQ(read_file(dir / "dst/.hidden"), "H");
    EXPECT_EQ(read_file(dir / "dst/.metadata/a.mp4.meta.json"), "{}");
    EXPECT_EQ(read_file(dir / "dst/sub/deep/b.txt"), "B");
    EXPECT_TRUE(fs::is_symlink(dir / "dst/sub/loop"));
    // The link text is copied unchanged. Being relative, the copied link points at dst, not back
    // into src.
    EXPECT_EQ(fs::read_symlink(dir / "dst/sub/loop"), fs::path(".."));
}

TEST(LibraryCopy, RefusesATargetInsideTheSource) {
    tw_test::TempDir dir;
    write_file(dir / "src/a.mp4", "A");
    // The source itself, a folder below it, and one spelled with "./", which a comparison of the
    // raw text against "src/inner" would treat as different.
    for (const fs::path& target : {dir / "src", dir / "src/inner", dir / "src/./inner/more"}) {
        auto r = copy_dir_recursive(dir / "src", target);
        ASSERT_FALSE(r) << target;
        EXPECT_TRUE(r.error().message().starts_with("cannot copy ")) << r.error().message();
    }
    // The refusal comes before anything is created: no "inner" directory is left in the source.
    EXPECT_EQ(tree(dir / "src"), std::set<std::string>{"a.mp4"});
    EXPECT_TRUE(copy_dir_recursive(dir / "src", dir / "src-copy"));  // a sibling with the name as prefix
}

TEST(LibraryCopy, AFailedFileCopyNamesTheFile) {
    tw_test::TempDir dir;
    fs::create_directories(dir / "src");
    // A named pipe is neither a regular file, a directory nor a link, so copying it as a file
    // fails. Unlike a file without read permission, it does so even when the tests run as root.
    ASSERT_EQ(::mkfifo((dir / "src/pipe").c_str(), 0600), 0);
    auto r = copy_dir_recursive(dir / "src", dir / "dst");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "copy " + (dir / "src/pipe").string());
    // The message carries just the context with the source path; the underlying error stays
    // reachable through cause().
    ASSERT_NE(r.error().cause(), nullptr);
}

TEST(LibraryMove, CarriesSideCarsCoversAndThumbnail) {
    tw_test::TempDir dir;
    const fs::path s = dir / "from", t = dir / "to";
    // Each file holds its own name as content, so a later read shows which side a file came from.
    // The list covers side-cars named after the full file name, those named after the stem,
    // covers, and a thumbnail's leftover ".part".
    for (const char* n : {"clip.mp4.meta.json", "clip.mp4.setting.json", "clip.meta.json", "clip.cover.jpg",
                          "clip.cover.thumb.jpg", "clip.cover.thumb.thumb.jpg.part", "other.mp4.meta.json"})
        write_file(s / ".metadata" / n, n);
    // This name exists on both sides but belongs to another wallpaper, so neither copy may be
    // touched. The cover written next belongs to the moved one and is replaced.
    write_file(t / ".metadata/other.mp4.meta.json", "theirs");
    write_file(t / ".metadata/clip.cover.jpg", "replaced");

    move_wallpaper_files(s, t, "clip.mp4");
    EXPECT_EQ(tree(s / ".metadata"), std::set<std::string>{"other.mp4.meta.json"});
    EXPECT_EQ(tree(t / ".metadata"),
              (std::set<std::string>{"clip.mp4.meta.json", "clip.mp4.setting.json", "clip.meta.json",
                                     "clip.cover.jpg", "clip.cover.thumb.jpg", "clip.cover.thumb.thumb.jpg.part",
                                     "other.mp4.meta.json"}));
    EXPECT_EQ(read_file(t / ".metadata/clip.cover.jpg"), "clip.cover.jpg");
    EXPECT_EQ(read_file(t / ".metadata/other.mp4.meta.json"), "theirs");

    move_wallpaper_files(dir / "nothing", t, "clip.mp4");  // no .metadata: nothing happens
    EXPECT_FALSE(fs::exists(dir / "nothing"));
}

TEST(LibraryMove, StemSideCarsStayWithAnotherMediaFileOfThatStem) {
    tw_test::TempDir dir;
    const fs::path s = dir / "from", t = dir / "to";
    write_file(s / "clip.webm", "the other one stays");
    write_file(s / "clip.txt", "not media");
    for (const char* n : {"clip.mp4.meta.json", "clip.meta.json", "clip.setting.json", "clip.cover.jpg"})
        write_file(s / ".metadata" / n, n);
    move_wallpaper_files(s, t, "clip.mp4");
    EXPECT_EQ(tree(s / ".metadata"), (std::set<std::string>{"clip.meta.json", "clip.setting.json", "clip.cover.jpg"}));
    EXPECT_EQ(tree(t / ".metadata"), std::set<std::string>{"clip.mp4.meta.json"});

    // The last media file of the stem takes them along.
    fs::rename(s / "clip.webm", t / "clip.webm");
    // The media file has been renamed before this call, which carries the side-cars. At this point
    // the source holds no media file with the stem "clip".
    move_wallpaper_files(s, t, "clip.webm");
    EXPECT_EQ(tree(t / ".metadata"), (std::set<std::string>{"clip.mp4.meta.json", "clip.meta.json",
                                                             "clip.setting.json", "clip.cover.jpg"}));
}

// A rename cannot cross file systems, so the side-cars have to arrive by copying and removing the
// source. The test needs two devices and is skipped where the temp directory and /dev/shm share
// one or either cannot be examined.
TEST(LibraryMove, SideCarsFollowAcrossDevices) {
    struct stat here {}, shm {};
    if (::stat(fs::temp_directory_path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 ||
        here.st_dev == shm.st_dev)
        GTEST_SKIP() << "no second device here";
    tw_test::TempDir dir;
    std::string other = "/dev/shm/tw-sidecars-XXXXXX";
    // mkdtemp writes the final name over the X's in place, so the string must be mutable and t may
    // be built from it only afterwards.
    ASSERT_NE(::mkdtemp(other.data()), nullptr);
    const fs::path t = other;
    for (const char* n : {"clip.mp4.setting.json", "clip.meta.json", "clip.cover.jpg", "clip.cover.thumb.jpg"})
        write_file(dir / "from" / ".metadata" / n, n);
    move_wallpaper_files(dir / "from", t, "clip.mp4");
    EXPECT_EQ(tree(dir / "from" / ".metadata"), std::set<std::string>{});
    EXPECT_EQ(tree(t / ".metadata"), (std::set<std::string>{"clip.mp4.setting.json", "clip.meta.json",
                                                             "clip.cover.jpg", "clip.cover.thumb.jpg"}));
    EXPECT_EQ(read_file(t / ".metadata/clip.meta.json"), "clip.meta.json");
    // t lies outside dir, so it is removed by hand. The checks above are EXPECTs, which let a
    // failing test still reach this line.
    fs::remove_all(t);
}

// Shared setup: a temp directory with one library folder in it. The members are initialised in
// declaration order and each uses the one before, so they must not be reordered. at() fills in
// just the path, which is all these deletions are given.
class LibraryDelete : public ::testing::Test {
protected:
    tw_test::TempDir dir;
    fs::path lib = dir / "Lib";
    std::vector<fs::path> folders{lib};
    static Wallpaper at(const fs::path& p) {
        Wallpaper w;
        w.file_path = p;
        return w;
    }
};

TEST_F(LibraryDelete, RemovesTheFileItsSideCarsAndAnEmptyFolder) {
    write_file(lib / "a/clip.mp4", "v");
    write_file(lib / "a/keep.mp4", "v");
    for (const char* n : {"clip.mp4.meta.json", "clip.mp4.setting.json", "clip.meta.json", "clip.cover.jpg",
                          "clip.cover.thumb.jpg"})
        write_file(lib / "a/.metadata" / n, "x");
    ASSERT_TRUE(delete_wallpaper_files(at(lib / "a/clip.mp4"), folders));
    // clip.meta.json stays although no media file of that stem is left, unlike in a move, where it
    // would be carried along. The full-name side-cars, the cover and its thumbnail are gone. The
    // folder stays because keep.mp4 is still in it.
    EXPECT_EQ(tree(lib / "a"), (std::set<std::string>{".metadata", ".metadata/clip.meta.json", "keep.mp4"}));

    write_file(lib / "b/only.mp4", "v");
    ASSERT_TRUE(delete_wallpaper_files(at(lib / "b/only.mp4"), folders));
    EXPECT_FALSE(fs::exists(lib / "b"));

    write_file(lib / "root.mp4", "v");  // the library folder is never removed, even when emptied
    ASSERT_TRUE(delete_wallpaper_files(at(lib / "root.mp4"), folders));
    EXPECT_TRUE(fs::is_directory(lib));

    // With lib listed first, locate_in_library places Inner/x.mp4 two levels below lib, so depth
    // alone would make Inner look like an ordinary subfolder. The emptied folder has to be
    // compared with the whole list.
    const std::vector<fs::path> nested{lib, lib / "Inner"};  // nor one that lies inside another
    write_file(lib / "Inner/x.mp4", "v");
    ASSERT_TRUE(delete_wallpaper_files(at(lib / "Inner/x.mp4"), nested));
    EXPECT_TRUE(fs::is_directory(lib / "Inner"));
}

// When project.json names the deleted file, its whole folder goes, here including other.mp4. When
// it names another file, just the requested file is removed. In the library folder itself the
// project file has no such effect, as deleting top.mp4 leaves second.mp4.
TEST_F(LibraryDelete, WipesOnlyAProjectFolderThatNamesTheFile) {
    write_file(lib / "proj/project.json", R"({"file":"scene.mp4"})");
    write_file(lib / "proj/scene.mp4", "v");
    write_file(lib / "proj/other.mp4", "v");
    write_file(lib / "other/project.json", R"({"file":"scene.mp4"})");
    write_file(lib / "other/scene.mp4", "v");
    write_file(lib / "other/clip.mp4", "v");
    write_file(lib / "project.json", R"({"file":"top.mp4"})");
    write_file(lib / "top.mp4", "v");
    write_file(lib / "second.mp4", "v");

    ASSERT_TRUE(delete_wallpaper_files(at(lib / "proj/scene.mp4"), folders));
    EXPECT_FALSE(fs::exists(lib / "proj"));

    ASSERT_TRUE(delete_wallpaper_files(at(lib / "other/clip.mp4"), folders));  // the project names another file
    EXPECT_EQ(tree(lib / "other"), (std::set<std::string>{"project.json", "scene.mp4"}));

    ASSERT_TRUE(delete_wallpaper_files(at(lib / "top.mp4"), folders));  // a library folder is never wiped
    EXPECT_TRUE(fs::exists(lib / "second.mp4"));
    EXPECT_FALSE(fs::exists(lib / "top.mp4"));
}

TEST_F(LibraryDelete, RefusesFilesOutsideTheLibrary) {
    write_file(dir / "outside/victim.txt", "keep");
    write_file(lib / "x.mp4", "v");
    // In turn: a path elsewhere, one that leaves the library through "..", the library folder
    // itself, a sibling sharing its name as prefix, and one differing in case. The last two do not
    // exist, yet get the same error, so the location is checked before the file. The library
    // folder is refused here although locate_in_library accepts it at depth 0.
    const fs::path refused[] = {dir / "outside/victim.txt", lib / "../outside/victim.txt", lib, dir / "Lib2/x.mp4",
                                dir / "lib/x.mp4"};
    for (const fs::path& p : refused) {
        auto r = delete_wallpaper_files(at(p), folders);
        ASSERT_FALSE(r) << p;
        // The message shows the path as given, with any ".." still in it.
        EXPECT_EQ(r.error().message(), "wallpaper is outside the library: " + p.string());
    }
    EXPECT_EQ(read_file(dir / "outside/victim.txt"), "keep");
    auto none = delete_wallpaper_files(Wallpaper{}, folders);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "wallpaper has no file path");
}

TEST(LibraryContexts, ShowOnlyTheContextLine) {
    auto removed = remove_context(std::make_error_code(std::errc::permission_denied), "/l/a");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message(), "remove /l/a");
    ASSERT_NE(removed.error().cause(), nullptr);
    auto moved = move_dir_context(std::make_error_code(std::errc::no_such_file_or_directory), "/l/a", "/l/b");
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message(), "移动目录 /l/a -> /l/b");
    // An error code of zero, like an ok Status, passes through as success, so callers can hand
    // over a result without testing it first.
    EXPECT_TRUE(remove_context(std::error_code{}, "/l/a"));
    EXPECT_TRUE(move_dir_context(base::Status{}, "/l/a", "/l/b"));
}

TEST(LibraryLayout, WritesCompactSortedSlots) {
    auto text = [](const FolderLayout& l) {
        json::TextWriter w(json::Layout::compact);
        // EXPECT rather than ASSERT, because ASSERT macros return without a value and this lambda
        // returns a string.
        EXPECT_TRUE(write_layout_slots(w, l));
        return w.take();
    };
    const std::string two = text(FolderLayout{{"b", {1, 0}}, {"a", {0, 0}}});
    EXPECT_EQ(two, R"({"a":{"c":0,"r":0},"b":{"c":1,"r":0}})");
    // Each entry takes 17 bytes, 4 for "a": and 13 for its slot; two of them, a comma and the
    // outer braces make 37.
    EXPECT_EQ(two.size(), 37u);
    EXPECT_EQ(text(FolderLayout{}), "{}");
    // Keys are sorted by bytes, so "é", whose UTF-8 form starts with 0xC3, comes after "z".
    // 4294967295 is the largest 32-bit unsigned value and must not come out as -1.
    EXPECT_EQ(text(FolderLayout{{"é", {2, 3}}, {"z", {4294967295u, 7}}, {"say \"hi\"", {1, 1}}}),
              R"({"say \"hi\"":{"c":1,"r":1},"z":{"c":4294967295,"r":7},"é":{"c":2,"r":3}})");
}

TEST(LibraryLayout, ReadsObjectsAndPairsAndRefusesBadSlots) {
    // A slot may be an object, with its fields in any order, or a pair holding c and then r: [3,4]
    // is c 3, r 4.
    auto ok = parse_layout(R"({"a":{"r":2,"c":1},"b":[3,4]})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, (FolderLayout{{"a", {1, 2}}, {"b", {3, 4}}}));
    struct Bad {
        const char* text;
        const char* starts;
    };
    // A field repeated within one slot is an error, whereas a repeated entry name is accepted and
    // the later slot wins.
    const Bad bad[] = {
        {R"({"a":{"c":0}})", "missing field `r`"},
        {R"({"a":{"c":0,"r":0,"c":1}})", "duplicate field `c`"},
        {R"({"a":5})", "invalid type: integer `5`, expected struct LayoutSlot"},
        {R"([1,2])", "invalid type: sequence, expected a map"},
    };
    for (const Bad& b : bad) {
        auto r = parse_layout(b.text);
        ASSERT_FALSE(r) << b.text;
        EXPECT_TRUE(r.error().message().starts_with(b.starts)) << r.error().message();
    }
}

// {"e0":[0,0],"e1":[1,2],...} with `n` entries.
std::string layout_text(std::size_t n) {
    std::string text = "{";
    // Entries fill rows of seven: e8 gets [1,1], since 8 % 7 and 8 / 7 are both 1. The names are
    // all different, so n is also the number of entries after parsing.
    for (std::size_t i = 0; i < n; ++i) text += fmt::format("{}\"e{}\":[{},{}]", i ? "," : "", i, i % 7, i / 7);
    return text + "}";
}

TEST(LibraryLayout, ALargeLayoutReadsInOrderAndOneBeyondTheCapIsRefused) {
    auto big = parse_layout(layout_text(150'000));
    ASSERT_TRUE(big) << big.error().message();
    ASSERT_EQ(big->size(), 150'000u);
    EXPECT_EQ(big->begin()->first, "e0");
    // This shows that reading keeps the order of the text; sorted by name, the last entry would be
    // "e99999".
    EXPECT_EQ(std::prev(big->end())->first, "e149999");
    ASSERT_TRUE(big->find("e149999"));
    // For 149999 this is column 3, row 21428.
    EXPECT_EQ(*big->find("e149999"), (LayoutSlot{149'999 % 7, 149'999 / 7}));

    // A key given twice keeps its first place and takes the later slot.
    auto twice = parse_layout(R"({"a":[1,1],"b":[2,2],"a":[3,3]})");
    ASSERT_TRUE(twice);
    EXPECT_EQ(*twice, (FolderLayout{{"a", {3, 3}}, {"b", {2, 2}}}));

    // The cap is inclusive: exactly kMaxLayoutEntries entries are read, one more is refused.
    auto at_cap = parse_layout(layout_text(kMaxLayoutEntries));
    ASSERT_TRUE(at_cap);
    EXPECT_EQ(at_cap->size(), kMaxLayoutEntries);
    auto over = parse_layout(layout_text(kMaxLayoutEntries + 1));
    ASSERT_FALSE(over);
    EXPECT_TRUE(over.error().message().starts_with("invalid length: more than 200000 entries, expected a map"))
        << over.error().message();

    // Writing refuses the same and leaves nothing.
    tw_test::TempDir dir;
    FolderLayout too_many = std::move(*at_cap);
    // The new name is not of the "e<number>" form, so it adds an entry instead of replacing one
    // and brings the count to 200001.
    too_many.insert_or_assign("one more", LayoutSlot{});
    auto written = write_layout_file(dir.path(), too_many);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "布局条目过多: 200001（上限 200000）");
    EXPECT_FALSE(fs::exists(dir / ".metadata/layout.json"));

    // A file beyond the cap reads as no layout.
    write_file(dir / ".metadata/layout.json", layout_text(kMaxLayoutEntries + 1));
    EXPECT_TRUE(read_layout_file(dir.path()).empty());
}

TEST(LibraryLayout, FileRoundTripAndBadFileReadsEmpty) {
    tw_test::TempDir dir;
    // A missing file and an unreadable layout both come back as an empty layout, so a caller
    // cannot tell them apart from the result.
    EXPECT_TRUE(read_layout_file(dir.path()).empty());
    ASSERT_TRUE(write_layout_file(dir.path(), FolderLayout{{"x.mp4", {1, 2}}}));
    EXPECT_EQ(layout_json_path(dir.path()), dir / ".metadata/layout.json");
    EXPECT_EQ(read_file(dir / ".metadata/layout.json"), R"({"x.mp4":{"c":1,"r":2}})");
    EXPECT_EQ(read_layout_file(dir.path()), (FolderLayout{{"x.mp4", {1, 2}}}));
    // Writing creates .metadata when needed and leaves no temporary file beside the layout.
    EXPECT_EQ(tree(dir / ".metadata"), std::set<std::string>{"layout.json"});
    // One slot without "r" discards the whole file; no partial layout is returned.
    write_file(dir / ".metadata/layout.json", R"({"x.mp4":{"c":1}})");
    EXPECT_TRUE(read_layout_file(dir.path()).empty());
    EXPECT_EQ(metadata_entry_path(dir.path(), std::nullopt), std::nullopt);
    EXPECT_EQ(metadata_entry_path(dir.path(), fs::path("a.json")), dir / ".metadata/a.json");
}
