// Links inside a library: the scan reads through them but never writes outside the library,
// a loop is walked once, and a delete never reaches outside.
#include <algorithm>
#include <map>

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/library/folder_ops.hpp"
#include "core/library/scan.hpp"
#include "core/library/sidecar.hpp"
#include "core/library/tmp_files.hpp"
#include "core/library/wallpaper_edit.hpp"
#include "tests/support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace wallpaper_core::library;
using tw_test::read_file;
using tw_test::write_file;

namespace {

// No player exists at this path, so a scan given it gets no video frame: an image serves as its
// own cover and a video falls back to the default cover.
const fs::path kNoMpv = "/nonexistent/mpv";

// GoogleTest builds a new fixture for each test, so no links or side-cars carry over. The library,
// the staging folder and the outside folder are siblings under one temporary directory. SetUp
// creates just the library and the default cover, so a test that needs `tmp` or `outside` has to
// create it.
class LibraryLinks : public ::testing::Test {
protected:
    // Stays first: the paths below are initialised from it in declaration order, and `folders` in
    // turn copies `lib`.
    tw_test::TempDir dir;
    fs::path lib = dir / "Lib";
    fs::path tmp = dir / "tmp";
    fs::path outside = dir / "Outside";
    fs::path default_cover = dir / "default_cover.webp";
    std::vector<fs::path> folders{lib};
    void SetUp() override {
        fs::create_directories(lib);
        // These bytes differ from the "png" written into the test images, so a cover's content
        // tells which source it was copied from.
        write_file(default_cover, "webp");
    }
    // Sets the path alone. The delete and edit tests therefore show what those calls work out from
    // the path and the disk, not from fields a scan filled in.
    static Wallpaper at(const fs::path& p) {
        Wallpaper w;
        w.file_path = p;
        return w;
    }
    // What lies outside, for checking that a refused write left it alone.
    std::map<std::string, std::string> outside_files() const {
        // Maps each relative path to its content, with "/" standing for a folder. A file "outside"
        // at site/victim.mp4 gives {"site": "/", "site/victim.mp4": "outside"}, so comparing two
        // maps catches a new empty folder as well as a changed, added or removed file.
        std::map<std::string, std::string> out;
        // A folder that does not exist counts as empty; the directory iterator would throw on it.
        if (!fs::exists(outside)) return out;
        for (auto it = fs::recursive_directory_iterator(outside); it != fs::recursive_directory_iterator(); ++it)
            out[it->path().lexically_relative(outside).generic_string()] = it->is_regular_file() ? read_file(*it) : "/";
        return out;
    }
};

// The tail of the refusal message. Tests put the expected link's path in front, which pins down
// which part of a longer path was refused.
const std::string kRefused = ": a link is not followed";

}  // namespace

TEST_F(LibraryLinks, ScanReadsThroughALinkButWritesNothingOutside) {
    write_file(outside / "pic.png", "png");
    write_file(lib / "own.png", "png");
    fs::create_directory_symlink(outside, lib / "linked");

    const auto list = scan_library(folders, kNoMpv, default_cover);
    // One entry is own.png, the other is pic.png found through the link: reading through a link is
    // allowed, and the next check shows that this leaves no trace beside the picture.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_FALSE(fs::exists(outside / ".metadata"));  // no side-car, no cover out there
    EXPECT_TRUE(fs::exists(lib / ".metadata/own.cover.jpg"));

    // A .metadata inside the library that is a link out of it is not written either.
    fs::create_directories(lib / "sub");
    write_file(lib / "sub/clip.png", "png");
    // Here the picture is an ordinary library file and just its side-car folder leads out.
    // Checking the media path alone would let this through; the place being written to has to be
    // checked too. Since the link stands in for .metadata, stray files would land directly in
    // `outside`.
    fs::create_directory_symlink(outside, lib / "sub/.metadata");
    (void)scan_library(folders, kNoMpv, default_cover);
    EXPECT_FALSE(fs::exists(outside / "clip.cover.jpg"));
    EXPECT_FALSE(fs::exists(outside / "clip.png.meta.json"));
}

TEST_F(LibraryLinks, ALinkLoopIsWalkedOnce) {
    write_file(lib / "a/one.png", "png");
    // Each of the 60 links leads back to the library root, which holds `a` and so all the links
    // again. A walk that did not recognise a folder it had already entered would face 60 ways down
    // after one round and 3600 after two.
    for (int i = 0; i < 60; ++i) fs::create_directory_symlink(lib, lib / "a" / ("back" + std::to_string(i)));
    std::vector<fs::path> out;
    walk_library_dir(lib, out, 0);
    // one.png is reachable under many spellings, such as a/back0/a/one.png, but must be listed
    // once, or the library would show duplicates.
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(scan_library(folders, kNoMpv, default_cover).size(), 1u);
}

TEST_F(LibraryLinks, ACoverMustBeARegularFileInsideTheLibrary) {
    write_file(lib / "pic.png", "png");
    write_file(outside / "secret", "secret");
    fs::create_directories(lib / ".metadata");
    fs::create_symlink(outside / "secret", lib / ".metadata/evil.jpg");
    fs::create_directory(lib / ".metadata/dir.jpg");
    // Two ways for a recorded cover to be unusable: a link whose target lies outside, and a folder
    // with an image's name. Both exist on disk, so a plain existence test would accept them.
    for (const char* cover : {"evil.jpg", "dir.jpg"}) {
        // Doubled braces are fmt's escape for literal ones, giving
        // {"cover":"evil.jpg","title":"t"}. Writing the side-car on each turn makes the bad name
        // the recorded one again after the first turn has settled on pic.cover.jpg.
        write_file(lib / ".metadata/pic.png.meta.json", fmt::format(R"({{"cover":"{}","title":"t"}})", cover));
        FolderFacts facts;
        const LibraryBounds bounds = LibraryBounds::of(folders);
        const Wallpaper w = load_wallpaper(lib / "pic.png", kNoMpv, default_cover, facts, &bounds);
        ASSERT_TRUE(w.cover_path) << cover;
        EXPECT_EQ(*w.cover_path, lib / ".metadata/pic.cover.jpg") << cover;  // a fresh cover instead
    }
    EXPECT_EQ(read_file(outside / "secret"), "secret");
}

TEST_F(LibraryLinks, ANewCoverReplacesALinkAtItsNameAndNeverWritesThroughIt) {
    struct Made {
        const char* media;
        const char* content;
        const char* cover;  // in .metadata
        const char* bytes;  // the image's own, or the default cover's when no frame can be had
    };
    // One row for each source of a cover: the image's own bytes, and the default cover for a video
    // without a usable player. They end up under different names, so the link has to be planted at
    // a different name for each.
    const Made made[] = {{"pic.png", "png", "pic.cover.jpg", "png"},
                         {"clip.mp4", "v", "clip.cover.default.webp", "webp"}};
    write_file(outside / "victim", "outside");
    const auto before = outside_files();
    fs::create_directories(lib / ".metadata");
    for (const Made& m : made) {
        write_file(lib / m.media, m.content);
        // The link occupies exactly the name the scan will pick. Opening that name for writing
        // would follow it and overwrite the victim, so the scan has to put a new file in the
        // link's place.
        fs::create_symlink(outside / "victim", lib / ".metadata" / m.cover);
    }

    const auto list = scan_library(folders, kNoMpv, default_cover);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(outside_files(), before);
    for (const Made& m : made) {
        SCOPED_TRACE(m.media);
        const fs::path cover = lib / ".metadata" / m.cover;
        EXPECT_FALSE(fs::is_symlink(cover));
        EXPECT_EQ(read_file(cover), m.bytes);
        // Looked up by path, so the test does not depend on the order in which the scan lists
        // files.
        const auto w = std::find_if(list.begin(), list.end(), [&](const Wallpaper& x) {
            return x.file_path == lib / m.media;
        });
        ASSERT_NE(w, list.end());
        EXPECT_EQ(w->cover_path, cover);
    }
}

TEST_F(LibraryLinks, DeleteNeverReachesThroughALinkOutOfTheLibrary) {
    write_file(outside / "proj/project.json", R"({"file":"scene.mp4"})");
    write_file(outside / "proj/scene.mp4", "v");
    write_file(outside / "loose.mp4", "v");
    write_file(outside / ".metadata/own.mp4.meta.json", "{}");
    fs::create_directory_symlink(outside, lib / "linked");

    // The first path lies in a project folder, where a delete could take the whole folder, and the
    // second is a single file. Both are spelled as if inside the library, so comparing path
    // prefixes would not be enough to refuse them.
    for (const fs::path& p : {lib / "linked/proj/scene.mp4", lib / "linked/loose.mp4"}) {
        auto r = delete_wallpaper_files(at(p), folders);
        ASSERT_FALSE(r) << p;
        // The message repeats the path as the caller gave it, through the link, not the resolved
        // place outside.
        EXPECT_EQ(r.error().message(), "wallpaper is outside the library: " + p.string());
    }
    EXPECT_TRUE(fs::exists(outside / "proj/project.json"));
    EXPECT_TRUE(fs::exists(outside / "loose.mp4"));

    // Side-cars behind a .metadata link that leaves the library stay where they are.
    write_file(lib / "own.mp4", "v");
    fs::create_directory_symlink(outside / ".metadata", lib / ".metadata");
    // The video itself is inside the library, so its delete succeeds although its side-car cannot
    // be reached. A linked .metadata limits what is removed without blocking the removal.
    ASSERT_TRUE(delete_wallpaper_files(at(lib / "own.mp4"), folders));
    EXPECT_FALSE(fs::exists(lib / "own.mp4"));
    EXPECT_TRUE(fs::exists(outside / ".metadata/own.mp4.meta.json"));
}

TEST_F(LibraryLinks, ASpecialProjectFileDoesNotHangTheScan) {
    write_file(lib / "fifo/clip.png", "png");
    // Opening a FIFO for reading blocks until something opens it for writing, and /dev/zero below
    // never reaches an end. Reading either as a project file would stall the scan, so a regression
    // shows up here as a hang, not as a failed expectation.
    ASSERT_EQ(::mkfifo((lib / "fifo/project.json").c_str(), 0600), 0);
    write_file(lib / "zero/clip.png", "png");
    fs::create_symlink("/dev/zero", lib / "zero/project.json");
    // The folders count as if they had no project file: the clip in each is still listed.
    EXPECT_EQ(scan_library(folders, kNoMpv, default_cover).size(), 2u);
}

TEST_F(LibraryLinks, UploadsAndCopiesIntoTmpNeverFollowAPlantedLink) {
    write_file(outside / "victim.mp4", "outside");
    write_file(outside / "site/victim.mp4", "outside");
    const auto before = outside_files();
    write_file(dir / "picked.mp4", "picked");
    fs::create_directories(tmp);
    fs::create_symlink(outside / "victim.mp4", tmp / "victim.mp4");
    // copy_to_tmp puts the number it is given before the file name, so 7 and picked.mp4 make
    // 7-picked.mp4. The link is planted at that result.
    fs::create_symlink(outside / "victim.mp4", tmp / "7-picked.mp4");
    fs::create_directory_symlink(outside / "site", tmp / "site");

    // A link named like the file is replaced by the file: the name in tmp is the program's.
    auto up = upload_to_tmp(tmp, "victim.mp4", "aGk=", UPLOAD_MAX_BYTES);
    ASSERT_TRUE(up) << up.error().message();
    EXPECT_FALSE(fs::is_symlink(tmp / "victim.mp4"));
    EXPECT_EQ(read_file(tmp / "victim.mp4"), "hi");
    auto copied = copy_to_tmp(tmp, (dir / "picked.mp4").string(), 7);
    ASSERT_TRUE(copied) << copied.error().message();
    EXPECT_EQ(read_file(tmp / "7-picked.mp4"), "picked");
    EXPECT_FALSE(fs::is_symlink(tmp / "7-picked.mp4"));

    // A linked sub-folder is refused with the link named.
    auto into = upload_to_tmp(tmp, "site/victim.mp4", "aGk=", UPLOAD_MAX_BYTES);
    ASSERT_FALSE(into);
    EXPECT_EQ(into.error().message(), (tmp / "site").string() + kRefused);
    // `site/new` does not exist, so this would have to create a folder first. The error still
    // names `site`, the link on the way, and the closing comparison would also notice an empty
    // `new` created outside.
    auto deeper = upload_to_tmp(tmp, "site/new/x.mp4", "aGk=", UPLOAD_MAX_BYTES);
    ASSERT_FALSE(deeper);
    EXPECT_EQ(deeper.error().message(), (tmp / "site").string() + kRefused);
    EXPECT_EQ(outside_files(), before);
}

TEST_F(LibraryLinks, AWebWallpaperIsNeverMadeFromAFolderReachedThroughALink) {
    write_file(outside / "index.html", "<p>outside");
    write_file(outside / "site/index.html", "<p>outside site");
    write_file(outside / "site/style.css", "p{}");
    const auto before = outside_files();
    fs::create_directories(tmp);
    fs::create_directory_symlink(outside, tmp / "web-linked");
    // The link is once the page's own folder and once a folder further up. Both must be refused
    // with the same link named, so looking at the last folder alone is not enough.
    for (const char* entry : {"web-linked/index.html", "web-linked/site/index.html"}) {
        SCOPED_TRACE(entry);
        auto r = create_web_wallpaper_folder(lib, tmp, entry, "t", std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), (tmp / "web-linked").string() + kRefused);
        EXPECT_TRUE(fs::is_empty(lib)) << "nothing copied into the library";
    }
    EXPECT_EQ(outside_files(), before) << "the staged folder's removal never reaches outside";
    // The link itself survives the refusal, which also means the second round above met the same
    // link as the first.
    EXPECT_TRUE(fs::is_symlink(tmp / "web-linked"));
}

TEST_F(LibraryLinks, SideCarsAndCoversAreNeverWrittenThroughALinkedMetadata) {
    write_file(lib / "sub/clip.mp4", "v");
    write_file(dir / "cover.png", "png");
    // Created empty so that the links below have a real folder to lead to and the last check can
    // expect nothing at all in it.
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, lib / "sub/.metadata");
    const fs::path media = lib / "sub/clip.mp4";
    const std::string refused = (lib / "sub/.metadata").string() + kRefused;

    auto setting = save_wallpaper_setting(media, WallpaperSetting{});
    ASSERT_FALSE(setting);
    EXPECT_EQ(setting.error().message(), refused);
    auto meta = save_wallpaper_meta(media, WallpaperMeta{});
    ASSERT_FALSE(meta);
    EXPECT_EQ(meta.error().message(), refused);

    // The edit finds its wallpaper through `old_path`, so the stored entry carries the same path.
    // With a new cover and a new title, both a cover and a side-car would have to be written.
    Wallpaper stored = at(media);
    WallpaperEdit edit;
    edit.old_path = media;
    edit.cover_source = dir / "cover.png";
    edit.title = "edited";
    auto updated = update_wallpaper_files(std::span<const Wallpaper>(&stored, 1), edit);
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().message(), refused);

    // A new wallpaper in a library whose own .metadata leads out.
    fs::create_directory_symlink(outside, lib / ".metadata");
    NewWallpaper request;
    request.library = lib;
    // The source sits in `sub`, but the new wallpaper belongs to the library root. The refusal
    // therefore names the root's .metadata and not the linked one beside the source.
    request.media_source = media;
    request.cover_source = dir / "cover.png";
    auto created = create_wallpaper_files(request);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(), (lib / ".metadata").string() + kRefused);
    EXPECT_TRUE(outside_files().empty()) << "no side-car, cover or temporary file out there";
}
