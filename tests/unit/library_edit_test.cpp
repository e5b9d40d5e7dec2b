// New wallpapers and their covers, edits of stored meta, the placement rule of deletions and
// settings, and web wallpaper folders, on temporary libraries with a fake mpv program.
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "core/library/cover.hpp"
#include "core/library/scan.hpp"
#include "core/library/sidecar.hpp"
#include "core/library/wallpaper_edit.hpp"
#include "core/library/web_folder.hpp"
#include "tests/support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace wallpaper_core::library;
using tw_test::read_file;
using tw_test::write_file;

namespace {

// Lists files and folders alike as paths relative to root with forward slashes, so a nested file
// gives both "css" and "css/a.css". A missing root and an empty one both give an empty set. Links
// to folders are listed but not entered, which is the iterator's default.
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> out;
    if (!fs::exists(root)) return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        out.insert(fs::relative(it->path(), root).generic_string());
    return out;
}

// A stand-in for the mpv program: writes one "frame" into --vo-image-outdir, or fails.
fs::path fake_mpv(const fs::path& dir, bool works) {
    // The two variants have different names, so both can stand in one folder. The working script
    // strips the option's prefix from the matching argument to find the output folder; the failing
    // one exits with 3 and leaves no image.
    const fs::path p = dir / (works ? "mpv-ok" : "mpv-fails");
    std::ofstream(p) << "#!/bin/sh\n"
                     << (works ? "for a in \"$@\"; do case \"$a\" in --vo-image-outdir=*) "
                                 "printf 'JPEGFRAME' > \"${a#--vo-image-outdir=}/00000001.jpg\";; esac; done\nexit 0\n"
                               : "exit 3\n");
    // A file written through ofstream has no execute bit, and the script could not be started
    // without it.
    fs::permissions(p, fs::perms::owner_all);
    return p;
}

// Accepts the 8-4-4-4-12 form in lower-case hex; the version and variant digits are not looked at.
bool is_uuid(const std::string& s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // Compares in both directions: a dash in a wrong place fails, and so does another
        // character at position 8, 13, 18 or 23.
        if (dash != (s[i] == '-')) return false;
        if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
        if (std::isupper(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
}

// GoogleTest builds a new fixture for each test, so no files carry over between tests. dir is
// declared first because the other paths are derived from it.
struct Library : ::testing::Test {
    tw_test::TempDir dir{"tw-edit"};
    fs::path lib = dir / "lib";
    fs::path tmp = dir / "tmp";
    fs::path default_cover = dir / "default.webp";
    void SetUp() override {
        fs::create_directories(lib);
        fs::create_directories(tmp);
        write_file(default_cover, "WEBPDEFAULT");
    }
    // Leaves the cover source, meta and setting at their defaults, for a test to fill in what it
    // is about.
    NewWallpaper request(const fs::path& source) {
        NewWallpaper r;
        r.library = lib;
        r.media_source = source;
        return r;
    }
};

}  // namespace

// The upper-case extensions are deliberate: the stored names must end in .mp4 and .png. Note the
// two naming schemes as well: a supplied cover is named after the id alone, while the side-cars
// carry the full media file name.
TEST_F(Library, CreateCopiesTheMediaUnderANewIdWithItsSidecars) {
    write_file(tmp / "clip.MP4", "VIDEO");
    write_file(tmp / "poster.PNG", "PNG");
    auto r = request(tmp / "clip.MP4");
    r.cover_source = tmp / "poster.PNG";
    r.meta.id = "page-id";
    r.meta.description = "from the page";
    r.meta.author = "someone";
    r.setting.fit = FitMode::Center;
    auto made = create_wallpaper_files(r);
    ASSERT_TRUE(made) << made.error().message();
    // The id differs on each run, so it is taken from the created file and the expected paths are
    // built from it.
    const std::string id = made->media.stem().string();
    ASSERT_TRUE(is_uuid(id)) << id;
    EXPECT_EQ(made->media, lib / (id + ".mp4"));
    EXPECT_TRUE(made->has_cover);
    EXPECT_EQ(read_file(made->media), "VIDEO");
    EXPECT_TRUE(fs::exists(tmp / "clip.MP4")) << "the source stays";
    EXPECT_EQ(read_file(lib / ".metadata" / (id + ".cover.png")), "PNG");
    auto meta = read_meta_sidecar(lib / ".metadata" / (id + ".mp4.meta.json"));
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->id, id) << "the page's id is replaced";
    EXPECT_EQ(meta->title, id) << "an empty title becomes the id";
    EXPECT_EQ(meta->cover, id + ".cover.png");
    EXPECT_EQ(meta->description, "from the page");
    EXPECT_EQ(meta->author, "someone");
    EXPECT_EQ(meta->type, WallpaperType::Video);
    // Two empty optionals compare equal, so the equality below proves something only once
    // create_time is known to be set.
    ASSERT_TRUE(meta->create_time);
    EXPECT_EQ(meta->create_time, meta->update_time);
    auto setting = read_setting_sidecar(lib / ".metadata" / (id + ".mp4.setting.json"));
    ASSERT_TRUE(setting);
    EXPECT_EQ(setting->fit, FitMode::Center);
}

TEST_F(Library, CreateKeepsTitlesAndOnlyPlainCoverNames) {
    write_file(tmp / "bare", "X");
    struct Case {
        std::string title;
        std::optional<std::string> cover;
        std::optional<std::string> stored_cover;
        bool has_cover;
    } cases[] = {
        {"  ", std::nullopt, std::nullopt, false},
        {"Mine", "given.jpg", "given.jpg", true},
        {"t", "../../secret", std::nullopt, false},
        {"t", "a/b.jpg", std::nullopt, false},
        {"t", "C:x.jpg", std::nullopt, false},
        {"t", "..", std::nullopt, false},
    };
    // The requests share one source and one library and still all succeed, because the file name
    // comes from a fresh id and not from the source.
    for (const auto& c : cases) {
        auto r = request(tmp / "bare");
        r.meta.title = c.title;
        r.meta.cover = c.cover;
        r.cover_source = tmp / "missing.png";  // a missing cover source is passed over
        auto made = create_wallpaper_files(r);
        ASSERT_TRUE(made) << made.error().message();
        EXPECT_EQ(made->media.extension(), "") << "no extension: the bare id";
        auto meta = load_wallpaper_meta(made->media);
        // A title of two spaces is kept as given; it is the empty title that creation replaces
        // with the id.
        EXPECT_EQ(meta.title, c.title);
        // A cover name with a slash, a drive prefix or ".." is dropped to null without failing the
        // creation.
        EXPECT_EQ(meta.cover, c.stored_cover) << c.cover.value_or("null");
        // has_cover follows the stored name and not a file on disk: no given.jpg is ever written
        // here, yet its case expects true.
        EXPECT_EQ(made->has_cover, c.has_cover);
        EXPECT_EQ(meta.type, WallpaperType::NotSupported);
    }
}

TEST_F(Library, CreateRefusalsInOrder) {
    const fs::path missing = tmp / "gone.mp4";
    EXPECT_EQ(create_wallpaper_files(request(missing)).error().message(), "media file not found: " + missing.string());
    fs::create_directories(tmp / "folder.mp4");
    // A folder gets past the existence check and fails at the copy, hence a different message from
    // the missing file above.
    EXPECT_EQ(create_wallpaper_files(request(tmp / "folder.mp4")).error().message(),
              "copy media " + (tmp / "folder.mp4").string());
    write_file(tmp / "clip.mp4", "V");
    write_file(dir / "file", "not a folder");
    auto r = request(tmp / "clip.mp4");
    // A regular file in the middle of the path makes the library folder impossible to create.
    // Unlike a permission bit, this also stops a test run as root.
    r.library = dir / "file/lib";
    auto blocked = create_wallpaper_files(r);
    ASSERT_FALSE(blocked);
    EXPECT_NE(blocked.error().message().find("(os error"), std::string::npos) << blocked.error().message();
    // A refused request may leave the .metadata folder behind. The blocked request names another
    // library, so it adds nothing to this one.
    EXPECT_EQ(tree(lib), std::set<std::string>{".metadata"}) << "no media file comes from a refusal";
}

// The rows walk through the sources of a cover: the image itself, a grabbed frame, the default
// when the grab fails, and no cover when the default is missing too. The bytes differ by source,
// so reading the cover back shows which one was used.
TEST_F(Library, CoverThreadOutcomes) {
    struct Case {
        const char* name;
        std::optional<bool> mpv_works;  // nothing: no grab for an image
        bool with_default;
        std::optional<std::string> cover_suffix;
        std::string cover_bytes;
    } cases[] = {
        {"pic.png", std::nullopt, true, ".cover.jpg", "IMAGE"},
        {"clip.mp4", true, true, ".cover.jpg", "JPEGFRAME"},
        {"clip.webm", false, true, ".cover.default.webp", "WEBPDEFAULT"},
        {"clip.mkv", false, false, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        write_file(tmp / c.name, "IMAGE");
        auto made = create_wallpaper_files(request(tmp / c.name));
        ASSERT_TRUE(made);
        ASSERT_FALSE(made->has_cover);
        // For the image row this is the failing program, so its expected "IMAGE" bytes cannot have
        // come from a grab.
        const fs::path mpv = fake_mpv(dir.path(), c.mpv_works.value_or(false));
        // none.webp is never created and plays the part of a missing default cover.
        make_new_wallpaper_cover(made->media, lib, mpv, c.with_default ? default_cover : dir / "none.webp");
        const std::string file = made->media.filename().string();
        auto meta = load_wallpaper_meta(made->media);
        if (!c.cover_suffix) {
            EXPECT_EQ(meta.cover, std::nullopt) << c.name;
            continue;
        }
        // These covers append to the whole media name, giving <id>.mp4.cover.jpg, where a cover
        // supplied at creation is <id>.cover.png.
        EXPECT_EQ(meta.cover, file + *c.cover_suffix) << c.name;
        EXPECT_EQ(read_file(lib / ".metadata" / (file + *c.cover_suffix)), c.cover_bytes) << c.name;
        // Creation stored the id as the title, so an empty title here would mean the side-car was
        // rewritten from blank values.
        EXPECT_FALSE(meta.title.empty()) << "the rest of the meta stays";
    }
}

TEST_F(Library, CoverThreadNeverOverwritesAnEditMadeMeanwhile) {
    write_file(tmp / "clip.mp4", "V");
    auto made = create_wallpaper_files(request(tmp / "clip.mp4"));
    ASSERT_TRUE(made);
    const fs::path mpv = fake_mpv(dir.path(), true);
    std::thread cover;
    {
        // An edit holds the side-car's lock: the cover waits for it, then reads what it saved.
        auto guard = lock_meta_sidecar(made->media);
        // Started while the lock is held, so the cover cannot be saved between the load and the
        // save below, where the edit would overwrite it.
        cover = std::thread([&] { make_new_wallpaper_cover(made->media, lib, mpv, default_cover); });
        auto meta = load_wallpaper_meta(made->media);
        meta.title = "edited";
        ASSERT_TRUE(save_wallpaper_meta(made->media, meta));
        std::this_thread::yield();
    }
    // The join has to stay outside the block above: the cover thread needs the lock that guard
    // releases at its end, and joining inside would wait forever.
    cover.join();
    auto meta = load_wallpaper_meta(made->media);
    EXPECT_EQ(meta.title, "edited");
    EXPECT_EQ(meta.cover, made->media.filename().string() + ".cover.jpg");

    // A wallpaper deleted before its cover was made gets no side-car back.
    ASSERT_TRUE(fs::remove(made->media));
    fs::remove(meta_sidecar_path(made->media));
    make_new_wallpaper_cover(made->media, lib, mpv, default_cover);
    EXPECT_FALSE(fs::exists(meta_sidecar_path(made->media)));
}

TEST_F(Library, ALibraryScanMakingACoverKeepsAnEditSavedMeanwhile) {
    write_file(lib / "clip.mp4", "V");
    WallpaperMeta stored;
    stored.title = "before";
    ASSERT_TRUE(save_wallpaper_meta(lib / "clip.mp4", stored));
    // This mpv tells when it runs (the scan has read the side-car) and waits for "go".
    const fs::path started = dir / "started", go = dir / "go", mpv = dir / "mpv-waits";
    // The script creates "started", then polls for "go" every 0.05 s for at most 600 rounds, about
    // 30 seconds, before it writes the frame. The limit keeps the process from lingering when the
    // test fails early, and it outlasts the 20 seconds the test waits for the start.
    std::ofstream(mpv) << "#!/bin/sh\n: > '" << started.string() << "'\nn=0\n"
                       << "while [ ! -e '" << go.string() << "' ] && [ $n -lt 600 ]; do sleep 0.05; n=$((n+1)); done\n"
                       << "for a in \"$@\"; do case \"$a\" in --vo-image-outdir=*) "
                          "printf 'JPEGFRAME' > \"${a#--vo-image-outdir=}/00000001.jpg\";; esac; done\n";
    fs::permissions(mpv, fs::perms::owner_all);
    std::thread scan([&] { scan_library(std::vector<fs::path>{lib}, mpv, default_cover); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(started) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_TRUE(fs::exists(started));
    {
        auto guard = lock_meta_sidecar(lib / "clip.mp4");
        // stored has no cover, so the name found at the end can only have been added to the edited
        // side-car by the grab.
        stored.title = "edited";
        ASSERT_TRUE(save_wallpaper_meta(lib / "clip.mp4", stored));
    }
    write_file(go, "");
    scan.join();
    // The grab runs behind the listing, on the cover worker.
    const auto grabbed = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The side-car is final only once the worker is idle. Waiting also keeps the temporary folder
    // in place while the grab writes to it.
    while (!cover_grabs_idle() && std::chrono::steady_clock::now() < grabbed)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(cover_grabs_idle());
    auto meta = load_wallpaper_meta(lib / "clip.mp4");
    EXPECT_EQ(meta.title, "edited") << "the edit saved during the grab stays";
    // A cover grabbed for a scan is named after the media's stem, clip.cover.jpg, and not after
    // the full file name as for a new wallpaper.
    EXPECT_EQ(meta.cover, "clip.cover.jpg");
}

TEST_F(Library, UpdateKeepsStoredFieldsAndAddsACover) {
    write_file(lib / "clip.mp4", "V");
    WallpaperMeta stored;
    stored.id = "clip-id";
    stored.title = "old";
    stored.author = "A";
    stored.author_id = "A1";
    stored.type = WallpaperType::Video;
    stored.cover = "clip.cover.jpg";
    // A fixed time well in the past lets the later check ask for a strictly greater update time,
    // even though that check compares whole seconds.
    stored.create_time = wallpaper_core::json::DateTime::local(1'600'000'000);
    stored.update_time = stored.create_time;
    ASSERT_TRUE(save_wallpaper_meta(lib / "clip.mp4", stored));
    write_file(lib / ".metadata/clip.cover.jpg", "OLD");
    write_file(tmp / "new.PNG", "NEW");
    write_file(tmp / "newer.webp", "NEWER");

    const std::vector<fs::path> folders{lib};
    // Two edits in a row: the first stores clip-id.cover.png, the second clip-id.cover.webp. The
    // names come from the stored id, not the file's stem, and the extension is lower-cased.
    for (const char* source : {"new.PNG", "newer.webp"}) {
        // Scanned again in each round, so the second edit starts from what the first one saved.
        auto items = scan_library(folders, "", default_cover);
        WallpaperEdit edit;
        // The extra "./" spells the path differently from the scanned one; the wallpaper must be
        // found all the same.
        edit.old_path = lib / "./clip.mp4";
        edit.title = "";
        edit.description = "d";
        edit.play_index = 2;
        edit.cover_source = tmp / source;
        auto r = update_wallpaper_files(items, edit);
        ASSERT_TRUE(r) << r.error().message();
    }
    auto meta = load_wallpaper_meta(lib / "clip.mp4");
    // An update differs from a creation here: creation would put the id in place of an empty
    // title.
    EXPECT_EQ(meta.title, "") << "an empty title is stored empty";
    EXPECT_EQ(meta.description, "d");
    EXPECT_EQ(meta.play_index, 2u);
    EXPECT_EQ(meta.author, "A");
    EXPECT_EQ(meta.author_id, "A1");
    EXPECT_EQ(meta.type, WallpaperType::Video);
    EXPECT_EQ(meta.create_time, stored.create_time);
    ASSERT_TRUE(meta.update_time);
    EXPECT_GT(meta.update_time->seconds, stored.update_time->seconds);
    EXPECT_EQ(meta.cover, "clip-id.cover.webp") << "the last cover is named";
    EXPECT_EQ(read_file(lib / ".metadata/clip-id.cover.png"), "NEW");
    EXPECT_EQ(read_file(lib / ".metadata/clip.cover.jpg"), "OLD") << "earlier covers stay";

    // A missing cover source leaves the cover; a file outside the library is not found.
    WallpaperEdit keep;
    keep.old_path = lib / "clip.mp4";
    keep.cover_source = tmp / "gone.png";
    ASSERT_TRUE(update_wallpaper_files(scan_library(folders, "", default_cover), keep));
    EXPECT_EQ(load_wallpaper_meta(lib / "clip.mp4").cover, "clip-id.cover.webp");
    WallpaperEdit outside;
    // This file exists on disk but is not among the scanned items, and that is what decides.
    outside.old_path = tmp / "new.PNG";
    EXPECT_EQ(update_wallpaper_files(scan_library(folders, "", default_cover), outside).error().message(),
              "未找到要更新的壁纸");
}

TEST_F(Library, EditsOnlyInsideTheLibraryOrTmp) {
    write_file(lib / "a/clip.mp4", "V");
    write_file(tmp / "up.mp4", "V");
    write_file(dir / "outside/x.mp4", "V");
    // The link sits inside the library while its target lies outside, so comparing path prefixes
    // as text would accept lib/escape/x.mp4. The ".." case likewise starts with lib but resolves
    // to dir/outside/x.mp4. The two roots are refused as well; only what lies below them can be
    // edited.
    fs::create_directory_symlink(dir / "outside", lib / "escape");
    const std::vector<fs::path> folders{lib};
    struct Case {
        fs::path path;
        bool ok;
    } cases[] = {
        {lib / "a/clip.mp4", true},   {tmp / "up.mp4", true},           {lib, false},
        {tmp, false},                 {dir / "outside/x.mp4", false},   {"/etc/hostname", false},
        {lib / "escape/x.mp4", false}, {lib / "a/../../outside/x.mp4", false},
    };
    for (const auto& c : cases) {
        auto r = check_editable(folders, tmp, c.path);
        EXPECT_EQ(r.has_value(), c.ok) << c.path;
        if (!r) {
            EXPECT_EQ(r.error().message(), "壁纸不在壁纸库目录内");
        }
    }
    // Deletion applies the same rule as check_editable, and the files are checked afterwards
    // because a refusal must leave them untouched. The machine needs an /etc/hostname for this.
    EXPECT_FALSE(delete_editable_wallpaper(folders, tmp, "/etc/hostname"));
    EXPECT_TRUE(fs::exists("/etc/hostname"));
    EXPECT_FALSE(delete_editable_wallpaper(folders, tmp, lib / "escape/x.mp4"));
    EXPECT_TRUE(fs::exists(dir / "outside/x.mp4"));
}

// A project.json that names the deleted file normally takes its whole folder along, as with proj.
// The library root has such a file for top.mp4 too, and there only the media and its own side-cars
// may go.
TEST_F(Library, DeleteTakesSidecarsAndNeverARootWithAProjectFile) {
    write_file(lib / "top.mp4", "V");
    write_file(lib / "other.mp4", "V");
    write_file(lib / "project.json", R"({"file":"top.mp4"})");
    write_file(lib / ".metadata/top.mp4.meta.json", "{}");
    write_file(lib / ".metadata/top.mp4.setting.json", "{}");
    // Covers exist under both naming schemes, by stem and by full file name, plus a thumbnail; all
    // go with top.mp4, while the cover of other.mp4 must stay.
    write_file(lib / ".metadata/top.cover.jpg", "C");
    write_file(lib / ".metadata/top.mp4.cover.jpg", "C");
    write_file(lib / ".metadata/top.mp4.cover.thumb.jpg", "T");
    write_file(lib / ".metadata/other.mp4.cover.jpg", "C");
    write_file(lib / "proj/index.html", "<p>");
    write_file(lib / "proj/project.json", R"({"file":"index.html"})");
    write_file(tmp / "up.mp4", "V");
    write_file(tmp / ".metadata/up.mp4.setting.json", "{}");
    const std::vector<fs::path> folders{lib};
    ASSERT_TRUE(delete_editable_wallpaper(folders, tmp, lib / "top.mp4"));
    ASSERT_TRUE(delete_editable_wallpaper(folders, tmp, lib / "proj/index.html"));
    ASSERT_TRUE(delete_editable_wallpaper(folders, tmp, tmp / "up.mp4"));
    EXPECT_EQ(tree(lib), (std::set<std::string>{".metadata", ".metadata/other.mp4.cover.jpg", "other.mp4", "project.json"}));
    // The .metadata folder stays even when its last side-car is gone.
    EXPECT_EQ(tree(tmp), (std::set<std::string>{".metadata"}));
}

// At the top level Index.HTML beats A.html although "A" sorts first, so the index name is matched
// without regard to case. Depth outweighs a nested index: z.htm wins over a/index.html. At equal
// depth, bytes decide: "B" is 0x42 and "a" is 0x61, so B/x.htm comes before a/y.html. An extension
// of .html5 does not count as a page.
TEST(WebFolderEntry, ChoosesIndexThenDepthThenBytes) {
    struct Case {
        std::vector<std::string> files;
        std::optional<std::string> entry;
    } cases[] = {
        {{"about.html", "index.html", "demo/index.html"}, "index.html"},
        {{"a/y.html", "B/x.htm"}, "B/x.htm"},
        {{"A.html", "Index.HTML"}, "Index.HTML"},
        {{"z.htm", "a/index.html"}, "z.htm"},
        {{"deep/er/a.html", "deep/b.HTM", "readme.txt"}, "deep/b.HTM"},
        {{"style.css", "x.html5"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        tw_test::TempDir dir("tw-web-entry");
        std::uint64_t bytes = 0;
        for (const auto& f : c.files) {
            // Each file holds its own relative path, so the expected size is the sum of the path
            // lengths: style.css and x.html5 give 9 + 7 = 16 bytes.
            write_file(dir / f, f);
            bytes += f.size();
        }
        auto stat = web_folder_stat(dir.path().string());
        ASSERT_TRUE(stat) << stat.error().message();
        EXPECT_EQ(stat->entry_rel, c.entry) << testing::PrintToString(c.files);
        EXPECT_EQ(stat->file_count, c.files.size());
        EXPECT_EQ(stat->total_size, bytes);
    }
    EXPECT_EQ(web_folder_stat("/no/such/folder").error().message(), "folder not found: /no/such/folder");
    EXPECT_EQ(web_folder_stat("/etc/hostname").error().message(), "folder not found: /etc/hostname");
    // A folder without a page must still carry the entryRel key, with null as its value.
    EXPECT_EQ(wallpaper_core::json::to_value(WebFolderStat{3, 1, std::nullopt}).value(),
              boost::json::parse(R"({"totalSize":3,"fileCount":1,"entryRel":null})"));
}

TEST(WebFolderTree, FolderLinksAreNotEntered) {
    tw_test::TempDir dir("tw-web-links");
    write_file(dir / "site/index.html", "<p>");
    write_file(dir / "site/css/a.css", "a");
    write_file(dir / "big/huge.bin", "0123456789");
    fs::create_directory_symlink(dir / "big", dir / "site/linked");
    // This link points back at a folder above it, so a walk that followed folder links would go
    // round in a circle.
    fs::create_directory_symlink(dir / "site", dir / "site/css/loop");
    fs::create_symlink(dir / "big/huge.bin", dir / "site/file-link.bin");
    auto stat = web_folder_stat((dir / "site").string());
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->entry_rel, "index.html");
    // The five are index.html, css/a.css, file-link.bin and the two folder links, linked and
    // css/loop.
    EXPECT_EQ(stat->file_count, 5u) << "links count as entries, their folders are not walked";
    ASSERT_TRUE(copy_web_folder_tree(dir / "site", dir / "copy"));
    // The copy drops both folder links, though the count above includes them, and turns the file
    // link into a regular file with the target's bytes.
    EXPECT_EQ(tree(dir / "copy"), (std::set<std::string>{"css", "css/a.css", "file-link.bin", "index.html"}));
    EXPECT_FALSE(fs::is_symlink(dir / "copy/file-link.bin"));
    EXPECT_EQ(read_file(dir / "copy/file-link.bin"), "0123456789");
}

TEST(WebFolderTree, StagingCopiesIntoTmpButNeverTmpIntoItself) {
    tw_test::TempDir dir("tw-web-stage");
    write_file(dir / "site/index.html", "<p>");
    // Neither data nor tmp exists yet; staging has to create them.
    const fs::path tmp = dir / "data/tmp";
    auto name = copy_web_folder_to_tmp(tmp, (dir / "site").string());
    ASSERT_TRUE(name) << name.error().message();
    EXPECT_TRUE(name->starts_with("web-"));
    // "web-" and a 36-character id make 40.
    EXPECT_EQ(name->size(), 40u);
    EXPECT_EQ(read_file(tmp / *name / "index.html"), "<p>");
    EXPECT_EQ(copy_web_folder_to_tmp(tmp, (dir / "site/index.html").string()).error().message(),
              "folder not found: " + (dir / "site/index.html").string());
    // data contains tmp, so the copy would be written inside the very folder being read. The text
    // after the prefix is left open.
    auto itself = copy_web_folder_to_tmp(tmp, (dir / "data").string());
    ASSERT_FALSE(itself);
    EXPECT_TRUE(itself.error().message().starts_with("copy folder failed: ")) << itself.error().message();
}

TEST_F(Library, WebWallpaperFromAStagedFolder) {
    write_file(tmp / "web-1/index.html", "<p>");
    write_file(tmp / "web-1/js/app.js", "js");
    // The staged folder brings its own project.json with another entry and a title; it must be
    // replaced, not merged.
    write_file(tmp / "web-1/project.json", R"({"file":"other.html","title":"x"})");
    write_file(tmp / "other.bin", "kept");
    auto media = create_web_wallpaper_folder(lib, tmp, "web-1/index.html", " My page ", std::nullopt);
    ASSERT_TRUE(media) << media.error().message();
    const fs::path folder = media->parent_path();
    const std::string id = folder.filename().string();
    EXPECT_TRUE(is_uuid(id)) << id;
    EXPECT_EQ(folder.parent_path(), lib);
    EXPECT_EQ(read_file(folder / "project.json"), R"({"file":"index.html"})");
    // {"file":"index.html"} is exactly 21 bytes, so no line end or spacing may be added.
    EXPECT_EQ(fs::file_size(folder / "project.json"), 21u);
    EXPECT_EQ(read_file(folder / "js/app.js"), "js");
    auto meta = read_meta_sidecar(folder / ".metadata/index.html.meta.json");
    ASSERT_TRUE(meta);
    // For a web wallpaper the id is the folder's name, since the page keeps its own file name.
    EXPECT_EQ(meta->id, id);
    EXPECT_EQ(meta->title, "My page");
    EXPECT_EQ(meta->description, "");
    EXPECT_EQ(meta->type, WallpaperType::Web);
    ASSERT_TRUE(meta->create_time);
    EXPECT_EQ(meta->create_time->offset, 0) << "UTC";
    EXPECT_EQ(meta->create_time, meta->update_time);
    // No setting was passed in, so the web default is written out.
    EXPECT_EQ(read_setting_sidecar(folder / ".metadata/index.html.setting.json"), default_web_setting());
    EXPECT_FALSE(fs::exists(tmp / "web-1")) << "the staged folder goes";
    EXPECT_EQ(read_file(tmp / "other.bin"), "kept");

    // The library lists the folder as one web wallpaper.
    auto items = scan_library(std::vector<fs::path>{lib}, "", "");
    // One item means that files such as js/app.js are not listed beside the page.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].file_path, *media);

    write_file(tmp / "web-2/site/page.HTM", "<p>");
    write_file(tmp / "web-2/top.txt", "t");
    WallpaperSetting given;
    given.fit = FitMode::Tile;
    // The backslash counts as a separator, so this entry is web-2/site/page.HTM. A blank title
    // falls back to the page's stem, "page".
    auto deeper = create_web_wallpaper_folder(lib, tmp, "web-2\\site/page.HTM", "   ", given);
    ASSERT_TRUE(deeper) << deeper.error().message();
    EXPECT_EQ(load_wallpaper_meta(*deeper).title, "page");
    EXPECT_EQ(read_setting_sidecar(setting_sidecar_path(*deeper)), given);
    EXPECT_FALSE(fs::exists(tmp / "web-2/site"));
    EXPECT_TRUE(fs::exists(tmp / "web-2/top.txt")) << "only the entry's own folder is taken";
}

TEST_F(Library, WebWallpaperRefusals) {
    write_file(tmp / "loose.html", "<p>");
    write_file(tmp / "web-3/page.txt", "t");
    struct Case {
        const char* entry;
        const char* text;
    } cases[] = {
        {"loose.html", "invalid entry path"},  // tmp itself is never the folder
        {"../x.html", "invalid entry path"},
        {"", "invalid entry path"},
        {"web-3//page.txt", "invalid entry path"},
        {"web-3/page.txt", "入口文件不是网页"},
        {"web-3/none.html", "入口网页不存在"},
        {"web-3", "invalid entry path"},
        {"web-3/sub/none.htm", "入口网页不存在"},
    };
    // The form of the path is judged before the file: web-3//page.txt is an invalid path, while
    // web-3/page.txt gets as far as the check of its type. A bare web-3 is invalid too, as it
    // names no file inside a folder.
    for (const auto& c : cases) {
        auto r = create_web_wallpaper_folder(lib, tmp, c.entry, "t", std::nullopt);
        ASSERT_FALSE(r) << c.entry;
        EXPECT_EQ(r.error().message(), c.text) << c.entry;
    }
    EXPECT_EQ(read_file(tmp / "loose.html"), "<p>");
    // Unlike a refused media copy, a refusal here does not leave even a .metadata folder in the
    // library.
    EXPECT_EQ(tree(lib), std::set<std::string>{});
}
