// Side-car names, loading a media file as a wallpaper, and saving side-cars.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <fstream>
#include <set>
#include <span>
#include <thread>

#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/library/scan.hpp"
#include "core/library/sidecar.hpp"
#include "tests/support/local_zone.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace wallpaper_core::library;
using tw_test::read_file;
using tw_test::write_file;

namespace {

// With no program to run, grabbing a video's frame cannot succeed, and the results do not depend
// on what is installed.
const fs::path kNoMpv = "/nonexistent/mpv";

// Every entry below `root` with its content and modification time, to show that nothing changed.
std::map<std::string, std::pair<std::string, std::int64_t>> snapshot(const fs::path& root) {
    // Folders are recorded too. Their modification time moves when an entry is added or removed,
    // so even a temporary file that is gone again by the second snapshot can show up.
    std::map<std::string, std::pair<std::string, std::int64_t>> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        // `lstat` stamps a symbolic link itself, not what it points to. The zeroed struct gives a
        // time of 0 if the call fails.
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        // Whole nanoseconds, so a rewrite with the same content within one second still differs.
        // The `LL` factor keeps the product in 64 bits.
        const std::int64_t mtime = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
        out[fs::relative(it->path(), root).string()] = {it->is_regular_file() ? read_file(it->path()) : "", mtime};
    }
    return out;
}

// Comparing the full set of names also reveals leftovers such as temporary files, which a check
// for the expected files would miss.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
}

// Loads files from a library in a temporary folder, with a default cover outside that library. The
// cover's bytes are a mere marker, so tests can tell by content that it was copied unchanged.
class LibraryLoad : public ::testing::Test {
protected:
    void SetUp() override { write_file(default_cover, "RIFF-default-cover"); }
    Wallpaper load(const fs::path& p) { return load_wallpaper(p, kNoMpv, default_cover); }
    // Declared first because `lib` and `default_cover` are built from it.
    tw_test::TempDir dir;
    fs::path lib = dir / "Lib";
    fs::path default_cover = dir / "assets/default_cover.webp";
};

}  // namespace

// The long form, with the media's extension, is the default; the stem form is taken when that file
// is there. The two kinds are decided apart: clip.meta.json moves the meta path and leaves the
// settings path alone.
TEST(LibrarySidecarNames, StemFormOnlyWhenItExists) {
    tw_test::TempDir dir;
    EXPECT_EQ(meta_sidecar_path(dir / "clip.mp4"), dir / ".metadata/clip.mp4.meta.json");
    EXPECT_EQ(setting_sidecar_path(dir / "clip.mp4"), dir / ".metadata/clip.mp4.setting.json");
    write_file(dir / ".metadata/clip.meta.json", "{}");
    EXPECT_EQ(meta_sidecar_path(dir / "clip.mp4"), dir / ".metadata/clip.meta.json");
    EXPECT_EQ(setting_sidecar_path(dir / "clip.mp4"), dir / ".metadata/clip.mp4.setting.json");
    // A bare file name has no parent folder, so the path starts from the current one.
    EXPECT_EQ(meta_sidecar_path("clip.mp4"), fs::path("./.metadata/clip.mp4.meta.json"));
}

TEST_F(LibraryLoad, AnImageBecomesItsOwnCoverAndASecondLoadWritesNothing) {
    write_file(lib / "holiday.PNG", "\x89PNG-bytes");
    const Wallpaper w = load(lib / "holiday.PNG");
    // The bytes are copied as they are, without decoding: the cover is called .jpg and still holds
    // what the PNG held.
    EXPECT_EQ(read_file(lib / ".metadata/holiday.cover.jpg"), "\x89PNG-bytes");
    EXPECT_EQ(w.cover_path, lib / ".metadata/holiday.cover.jpg");
    EXPECT_EQ(w.dir, lib);
    EXPECT_EQ(w.file_name, "holiday.PNG");
    EXPECT_EQ(w.file_path, lib / "holiday.PNG");
    EXPECT_EQ(w.file_url, std::nullopt);
    EXPECT_EQ(w.cover_url, std::nullopt);

    // Reads the file back from disk, since the returned record and the written one differ on
    // purpose in the creation time.
    auto written = read_meta_sidecar(lib / ".metadata/holiday.PNG.meta.json");
    ASSERT_TRUE(written);
    EXPECT_EQ(written->title, "holiday");
    EXPECT_EQ(written->id, "holiday");
    EXPECT_EQ(written->type, WallpaperType::Img);
    EXPECT_EQ(written->cover, "holiday.cover.jpg");
    EXPECT_EQ(written->create_time, std::nullopt);  // returned, never written
    EXPECT_TRUE(w.meta.create_time.has_value());

    const auto before = snapshot(dir.path());
    // The first load left a cover and a side-car that names it, so this one has nothing to make.
    // The snapshot includes modification times, so rewriting identical content would fail as well.
    const Wallpaper again = load(lib / "holiday.PNG");
    EXPECT_EQ(snapshot(dir.path()), before);
    EXPECT_EQ(again.cover_path, w.cover_path);
    EXPECT_EQ(again.meta.id, "holiday");
}

TEST_F(LibraryLoad, AWebPageGetsTheDefaultCover) {
    write_file(lib / "index.html", "<html>");
    const Wallpaper w = load(lib / "index.html");
    // The name is made of the page's stem, `.cover.default` and the extension of the default
    // cover.
    EXPECT_EQ(w.cover_path, lib / ".metadata/index.cover.default.webp");
    EXPECT_EQ(read_file(lib / ".metadata/index.cover.default.webp"), "RIFF-default-cover");
    EXPECT_EQ(w.meta.cover, "index.cover.default.webp");
    EXPECT_EQ(w.meta.type, WallpaperType::Web);

    write_file(lib / "other.html", "<html>");  // no default cover: no cover at all, nothing written
    const Wallpaper bare = load_wallpaper(lib / "other.html", kNoMpv, dir / "missing.webp");
    EXPECT_EQ(bare.cover_path, std::nullopt);
    EXPECT_FALSE(fs::exists(lib / ".metadata/other.html.meta.json"));
}

TEST_F(LibraryLoad, AVideoWhoseGrabFailsGetsTheDefaultCover) {
    write_file(lib / "clip.mp4", "not a video");
    const Wallpaper w = load(lib / "clip.mp4");
    EXPECT_EQ(w.cover_path, lib / ".metadata/clip.cover.default.webp");
    // The exact set shows that the failed grab leaves no partial picture behind.
    EXPECT_EQ(names_in(lib / ".metadata"), (std::set<std::string>{"clip.cover.default.webp", "clip.mp4.meta.json"}));
}

// A side-car that cannot be read is kept as ".bad" before a fresh one replaces it: its title,
// description and cover are never lost without a copy.
TEST_F(LibraryLoad, AnUnreadableSideCarIsSetAsideBeforeAFreshOneIsWritten) {
    // A text cut off in mid-string, bytes that are not JSON, and an empty file. The empty one
    // counts as unreadable too and gets its own, equally empty, copy.
    const std::string cases[] = {R"({"title":"My beach","description":"long da)", "\xff\xfe garbage", ""};
    for (const std::string& broken : cases) {
        const fs::path media = lib / "clip.mp4";
        write_file(media, "not a video");
        // Clears the last round's `.bad` copy and cover, so the checks below can be met by this
        // round's load alone.
        fs::remove_all(lib / ".metadata");
        write_file(lib / ".metadata/clip.mp4.meta.json", broken);
        const Wallpaper w = load(media);
        EXPECT_EQ(w.cover_path, lib / ".metadata/clip.cover.default.webp");
        EXPECT_EQ(read_file(lib / ".metadata/clip.mp4.meta.json.bad"), broken) << "the unreadable one is kept";
        EXPECT_TRUE(read_meta_sidecar(lib / ".metadata/clip.mp4.meta.json")) << "a fresh one is written";
    }
    // A readable side-car is replaced with no copy.
    WallpaperMeta edited;
    edited.title = "edited";
    // Without this the copy from the loop would still be there, and the check that none is made
    // would fail.
    fs::remove(lib / ".metadata/clip.mp4.meta.json.bad");
    ASSERT_TRUE(save_wallpaper_meta(lib / "clip.mp4", edited));
    EXPECT_FALSE(fs::exists(lib / ".metadata/clip.mp4.meta.json.bad"));
    // The settings side-car likewise.
    write_file(lib / ".metadata/clip.mp4.setting.json", "{\"volume\":");
    // Called directly, without the save function, so keeping the copy must be part of
    // `write_json_pretty` itself.
    ASSERT_TRUE(write_json_pretty(setting_sidecar_path(lib / "clip.mp4"), WallpaperSetting{}));
    EXPECT_EQ(read_file(lib / ".metadata/clip.mp4.setting.json.bad"), "{\"volume\":");
}

TEST_F(LibraryLoad, TheStemFormSideCarIsReadAndWritten) {
    write_file(lib / "clip.mp4", "");
    // The cover it names does not exist, which forces the load to make one and write the side-car.
    // That shows which of the two files is written: the stem form gets the new cover, and the long
    // form keeps its text.
    write_file(lib / ".metadata/clip.meta.json", R"({"title":"Shared","cover":"gone.jpg"})");
    write_file(lib / ".metadata/clip.mp4.meta.json", R"({"title":"Ignored"})");
    const Wallpaper w = load(lib / "clip.mp4");
    EXPECT_EQ(w.meta.title, "Shared");
    EXPECT_EQ(read_meta_sidecar(lib / ".metadata/clip.meta.json")->cover, "clip.cover.default.webp");
    EXPECT_EQ(read_file(lib / ".metadata/clip.mp4.meta.json"), R"({"title":"Ignored"})");
}

// The older layout kept side-cars right beside the media. They are moved when the folder has no
// `.metadata` yet, and that move creates it, so a folder migrates once.
TEST_F(LibraryLoad, MigratesTheOlderLayoutOnce) {
    write_file(lib / "clip.mp4", "");
    write_file(lib / "clip.mp4.meta.json", R"({"title":"Old","cover":"c.jpg"})");
    write_file(lib / "clip.mp4.setting.json", R"({"fit":2})");
    // Must exist before the load, whose log line it is to catch.
    tw_test::LogCapture logs;
    const Wallpaper w = load(lib / "clip.mp4");
    EXPECT_TRUE(logs.contains("migrated v3.0 sidecars for clip.mp4"));
    EXPECT_EQ(logs.records().at(0).target, "wallpaper_core::library");
    EXPECT_FALSE(fs::exists(lib / "clip.mp4.meta.json"));
    EXPECT_FALSE(fs::exists(lib / "clip.mp4.setting.json"));
    EXPECT_EQ(w.meta.title, "Old");
    EXPECT_EQ(w.setting.fit, FitMode::Stretch);

    // With .metadata present, old side-cars beside a file stay where they are.
    write_file(lib / "b.mp4", "");
    write_file(lib / "b.mp4.meta.json", R"({"title":"Beside"})");
    const Wallpaper b = load(lib / "b.mp4");
    // The title falls back to the stem, so the side-car beside the file was not read. The
    // unchanged log count below shows that no second migration ran.
    EXPECT_EQ(b.meta.title, "b");
    EXPECT_TRUE(fs::exists(lib / "b.mp4.meta.json"));
    EXPECT_EQ(logs.records().size(), 1u);
}

TEST_F(LibraryLoad, ImportsAProjectFolder) {
    write_file(lib / "proj/project.json",
               R"({"file":"scene.mp4","title":"Sea","preview":"preview.jpg","workshopid":123})");
    write_file(lib / "proj/scene.mp4", "");
    write_file(lib / "proj/preview.jpg", "jpg");
    const Wallpaper w = load(lib / "proj/scene.mp4");
    EXPECT_EQ(w.meta.title, "Sea");
    // The numeric `workshopid` is not taken as an id, so the project folder's name serves. In the
    // next test a string, "987", is taken.
    EXPECT_EQ(w.meta.id, "proj");
    EXPECT_EQ(w.meta.cover, "preview.jpg");
    EXPECT_EQ(w.cover_path, lib / "proj/preview.jpg");
    EXPECT_EQ(w.dir, lib);
    // The preview already serves as the cover, so no cover is made and loading saves no side-car.
    EXPECT_FALSE(fs::exists(lib / "proj/.metadata/scene.mp4.meta.json"));
}

TEST_F(LibraryLoad, AProjectReplacesADefaultCoverAndAStemId) {
    write_file(lib / "proj/project.json", R"({"file":"scene.mp4","preview":"shot.png","workshopid":"987"})");
    write_file(lib / "proj/scene.mp4", "");
    write_file(lib / "proj/shot.png", "png");
    // The id equals the file's stem and the cover is a default one, so both count as filled in
    // automatically and give way to the project's values. The project has no title, so the one
    // from the side-car stays.
    write_file(lib / "proj/.metadata/scene.mp4.meta.json",
               R"({"id":"scene","title":"Mine","cover":"scene.cover.default.webp"})");
    write_file(lib / "proj/.metadata/scene.cover.default.webp", "webp");
    const Wallpaper w = load(lib / "proj/scene.mp4");
    EXPECT_EQ(w.meta.id, "987");
    EXPECT_EQ(w.meta.title, "Mine");
    EXPECT_EQ(w.cover_path, lib / "proj/shot.png");
}

// A cover or preview path that is absolute or climbs out with `..` must be ignored. The load then
// goes on as if no cover were named and makes the default one.
TEST_F(LibraryLoad, PathsFromFilesStayInsideTheFolder) {
    write_file(dir / "secret.jpg", "secret");
    struct Case {
        const char* name;
        std::string sidecar;  // empty: none
        std::string project;  // empty: none
    };
    // This file exists, so the two absolute cases can be refused for their path alone, not because
    // the picture is missing.
    const std::string abs = (dir / "secret.jpg").string();
    const Case cases[] = {
        {"abs", R"({"cover":")" + abs + R"("})", ""},
        {"up", R"({"cover":"../../secret.jpg"})", ""},
        {"updot", R"({"cover":"./../../secret.jpg"})", ""},
        {"preview-up", "", R"({"file":"m.mp4","preview":"../../secret.jpg"})"},
        {"preview-abs", "", R"({"file":"m.mp4","preview":")" + abs + R"("})"},
    };
    for (const Case& c : cases) {
        const fs::path folder = lib / c.name / "sub";
        write_file(folder / "m.mp4", "");
        if (!c.sidecar.empty()) write_file(folder / ".metadata/m.mp4.meta.json", c.sidecar);
        if (!c.project.empty()) write_file(folder / "project.json", c.project);
        const Wallpaper w = load(folder / "m.mp4");
        EXPECT_EQ(w.cover_path, folder / ".metadata/m.cover.default.webp") << c.name;
        // The refused path must also leave the record, so that later use of `meta.cover` does not
        // bring it back.
        EXPECT_EQ(w.meta.cover, "m.cover.default.webp") << c.name;
    }
    EXPECT_EQ(read_file(dir / "secret.jpg"), "secret");

    write_file(lib / "absfile/project.json", R"({"file":")" + abs + R"("})");
    EXPECT_EQ(project_json_media_file(lib / "absfile"), std::nullopt);
    write_file(lib / "subfile/project.json", R"({"file":" media/scene.mp4 "})");
    // Blanks are trimmed and a path into a sub-folder is accepted. No such media file was created,
    // so this function judges the text and leaves the existence check to its caller.
    EXPECT_EQ(project_json_media_file(lib / "subfile"), "media/scene.mp4");
    write_file(lib / "dotfile/project.json", R"({"file":"./scene.mp4"})");
    // Refused although it would stay inside the folder: a dot component is enough.
    EXPECT_EQ(project_json_media_file(lib / "dotfile"), std::nullopt);
    write_file(lib / "numfile/project.json", R"({"file":5})");
    EXPECT_EQ(project_json_media_file(lib / "numfile"), std::nullopt);
}

TEST_F(LibraryLoad, CreationTimeInTheLocalZoneIsReturnedNotWritten) {
    Wallpaper a, b;
    {
        // The zone is meant to cover both loads, since the offset is fixed when the record is
        // made. The checks after the block then work on finished values.
        tw_test::LocalZone zone("Asia/Shanghai");
        write_file(lib / "a.jpg", "img");
        write_file(lib / "b.jpg", "img");
        write_file(lib / ".metadata/b.jpg.meta.json", R"({"cover":"b.jpg","createTime":"2021-02-03T04:05:06Z"})");
        a = load(lib / "a.jpg");
        b = load(lib / "b.jpg");
    }

    ASSERT_TRUE(a.meta.create_time);
    // Shanghai is eight hours ahead: 8 * 3600 = 28800 seconds. The offset changes how the time is
    // shown, not the instant, which still equals the file's own stamp.
    EXPECT_EQ(a.meta.create_time->offset, 8 * 3600);
    EXPECT_EQ(static_cast<std::uint64_t>(a.meta.create_time->seconds), file_time_unix_secs(lib / "a.jpg"));
    EXPECT_EQ(read_meta_sidecar(lib / ".metadata/a.jpg.meta.json")->create_time, std::nullopt);
    ASSERT_TRUE(b.meta.create_time);
    // 2021-02-03T04:05:06Z in Unix seconds: a time given in the side-car wins over the file's own.
    EXPECT_EQ(b.meta.create_time->seconds, 1612325106);
    // The side-car names the image itself as its cover, and the name is found beside the media,
    // not in `.metadata`.
    EXPECT_EQ(b.cover_path, lib / "b.jpg");
}

TEST_F(LibraryLoad, AnUnreadableSideCarCountsAsMissing) {
    write_file(lib / "a.mp4", "");
    write_file(lib / ".metadata/a.mp4.meta.json", "{broken");
    // Well-formed JSON with a value that `fit` does not accept; the whole settings record then
    // falls back to its defaults.
    write_file(lib / ".metadata/a.mp4.setting.json", R"({"fit":9})");
    const Wallpaper w = load(lib / "a.mp4");
    EXPECT_EQ(w.meta.title, "a");
    EXPECT_EQ(w.setting, WallpaperSetting{});
    EXPECT_TRUE(read_meta_sidecar(lib / ".metadata/a.mp4.meta.json"));  // rewritten with the new cover
}

TEST(LibrarySave, WritesThroughATemporaryFile) {
    tw_test::TempDir dir;
    const fs::path media = dir / "clip.mp4";
    WallpaperMeta meta;
    meta.title = "Mine";
    ASSERT_TRUE(save_wallpaper_meta(media, meta));
    EXPECT_EQ(read_meta_sidecar(dir / ".metadata/clip.mp4.meta.json")->title, "Mine");
    WallpaperSetting setting;
    setting.fit = FitMode::Tile;
    ASSERT_TRUE(save_wallpaper_setting(media, setting));
    EXPECT_EQ(load_wallpaper_meta(media).title, "Mine");
    // Saving created `.metadata` by itself and left no temporary file next to the two side-cars.
    EXPECT_EQ(names_in(dir / ".metadata"), (std::set<std::string>{"clip.mp4.meta.json", "clip.mp4.setting.json"}));
}

TEST(LibrarySave, AFailedWriteKeepsTheOldSideCar) {
    tw_test::TempDir dir;
    const fs::path media = dir / "clip.mp4";
    WallpaperMeta meta;
    meta.title = "Keep me";
    ASSERT_TRUE(save_wallpaper_meta(media, meta));
    const std::string before = read_file(dir / ".metadata/clip.mp4.meta.json");

    // Files may not grow past 64 bytes: the long description cannot be written.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit tight = saved;
    // Lowers the soft limit and leaves the hard one, so the old value can be put back without
    // special rights. The 500 characters of the description alone exceed these 64 bytes.
    tight.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
    meta.description = std::string(500, 'd');
    // The result is kept and checked after the limit is restored: an assertion that fails earlier
    // would leave the whole test process unable to write larger files.
    auto r = save_wallpaper_meta(media, meta);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);

    ASSERT_FALSE(r);
    EXPECT_EQ(read_file(dir / ".metadata/clip.mp4.meta.json"), before);
    EXPECT_EQ(names_in(dir / ".metadata"), std::set<std::string>{"clip.mp4.meta.json"});
}

TEST(LibraryIds, StemOrNewUuid) {
    WallpaperMeta m;
    EXPECT_EQ(new_wallpaper_id(m, "/l/clip.mp4"), "clip");
    WallpaperMeta kept;
    kept.id = "given";
    EXPECT_EQ(new_wallpaper_id(kept, "/l/clip.mp4"), "given");
    WallpaperMeta a, b;
    // An empty id counts like a missing one, as in `b`. The path "/l/" has no file name and so no
    // stem, which leaves a new UUID as the last choice.
    a.id = "";
    const std::string ua = new_wallpaper_id(a, "/l/");
    const std::string ub = new_wallpaper_id(b, "/l/");
    EXPECT_EQ(ua.size(), 36u);
    // A UUID is 32 hex digits and 4 hyphens, 36 characters. Index 14 follows groups of 8 and 4 and
    // their hyphens, and holds the version digit.
    EXPECT_EQ(ua[14], '4');
    EXPECT_NE(ua, ub);
    // The new id is also stored in the record, so a later call returns the same one.
    EXPECT_EQ(a.id, ua);
}

namespace {

// Scans `folder` until the listing's side-car cache holds `sidecar`, which happens only once
// the file's stamps are a few seconds old; false after the deadline.
bool scan_until_cached(const fs::path& folder, const fs::path& sidecar) {
    // A steady clock, so setting the system time cannot stretch or cut the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        (void)scan_library(std::span<const fs::path>(&folder, 1), kNoMpv, {});
        if (sidecar_cached(sidecar)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

// Writes over the start of a file that exists. The new text must be as long as the old one, or the
// old tail would remain; the callers swap "first" for "again" and 1 for 3.
void overwrite_in_place(const fs::path& p, const std::string& text, bool keep_mtime) {
    struct stat before {};
    ASSERT_EQ(::stat(p.c_str(), &before), 0);
    {
        std::ofstream out(p, std::ios::binary | std::ios::in | std::ios::out);  // same inode, no truncation
        out << text;
    }
    if (keep_mtime) {
        // The stream is closed by now; a flush after this point would stamp the file anew. The
        // access and modification times go back to the nanosecond, but the inode's change time
        // cannot be set this way and still moves.
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    }
}

}  // namespace

// Each change to a cached side-car is seen by the very next scan: an in-place rewrite of the
// same size, one that puts the old modification time back, a replacement and a removal.
TEST(LibrarySidecarCache, AChangedSideCarIsNeverServedStale) {
    tw_test::TempDir dir;
    const fs::path lib = dir / "Lib";
    write_file(lib / "clip.jpg", "img");
    // With the cover in place and named in the side-car, scans have nothing to write, so the
    // side-cars can grow old enough to be cached.
    write_file(lib / ".metadata/clip.cover.jpg", "cover");
    const fs::path meta = lib / ".metadata/clip.jpg.meta.json";
    const fs::path setting = lib / ".metadata/clip.jpg.setting.json";
    write_file(meta, R"({"title": "first", "cover": "clip.cover.jpg"})");
    write_file(setting, R"({"fit": 1})");
    // Runs one full scan and hands back its single record; the empty default keeps `front()` from
    // being called on an empty list.
    auto scan_one = [&] {
        auto list = scan_library(std::span<const fs::path>(&lib, 1), kNoMpv, {});
        EXPECT_EQ(list.size(), 1u);
        return list.empty() ? Wallpaper{} : list.front();
    };

    // Each step below waits like this first. If the side-car were not cached, the scan would read
    // the file anyway and the test would prove nothing.
    ASSERT_TRUE(scan_until_cached(lib, meta));
    ASSERT_TRUE(sidecar_cached(setting));
    EXPECT_EQ(scan_one().meta.title, "first");
    overwrite_in_place(meta, R"({"title": "again", "cover": "clip.cover.jpg"})", false);
    EXPECT_EQ(scan_one().meta.title, "again");

    ASSERT_TRUE(scan_until_cached(lib, setting));
    EXPECT_EQ(scan_one().setting.fit, FitMode::Tile);
    // Size, inode and modification time all match the cached state here, so a cache that compared
    // just these would return the old `fit`.
    overwrite_in_place(setting, R"({"fit": 3})", /*keep_mtime=*/true);
    EXPECT_EQ(scan_one().setting.fit, FitMode::Fit);

    ASSERT_TRUE(scan_until_cached(lib, meta));
    write_file(lib / ".metadata/next.json", R"({"title": "third", "cover": "clip.cover.jpg"})");
    // The rename puts another file at the same path in one step, so the path alone cannot vouch
    // for a cached record.
    fs::rename(lib / ".metadata/next.json", meta);
    EXPECT_EQ(scan_one().meta.title, "third");

    ASSERT_TRUE(scan_until_cached(lib, meta));
    fs::remove(meta);
    // With the side-car gone the title comes from the file's stem again; "third" would mean the
    // cached record outlived its file.
    EXPECT_EQ(scan_one().meta.title, "clip");
}
