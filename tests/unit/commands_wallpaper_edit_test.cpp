// The library editing commands through the dispatcher, over the playback core's doubles and a
// temporary library: uploads and imports, edits, deletions that stop the screens showing the
// file, settings that show a wallpaper again, and web wallpaper folders.
#include <future>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json/json.hpp"
#include "core/library/sidecar.hpp"
#include "core/library/wallpaper_edit.hpp"
#include "core/media_url.hpp"
#include "tests/unit/commands_fixture.hpp"

namespace {

using namespace commands_test;
namespace fs = std::filesystem;
namespace json = boost::json;
namespace lib = wallpaper_core::library;

// Runs the library editing commands and checks the files, the screens, the notifications and the
// answers they leave. Uploads and copies land in tmp, and the URL or name in their answer is what
// the importing command takes to move the content into lib. Edits, deletions and settings then
// work on files found there, and some tests show a wallpaper first to see what happens to the
// screens. This helper encodes upload content: three bytes make 24 bits and four letters, with an
// equals sign for each missing byte.
std::string base64(std::string_view bytes) {
    constexpr char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // The cast keeps a byte of 0x80 or more from being sign-extended into the upper bits where
        // char is signed. For the single byte M, 0x4D, v is 0x4D0000: the top six bits are 19, T,
        // the next six are 16, Q, and two equals signs follow, giving TQ==.
        std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<std::uint8_t>(bytes[i + 2]);
        out += a[v >> 18 & 63];
        out += a[v >> 12 & 63];
        out += i + 1 < bytes.size() ? a[v >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? a[v & 63] : '=';
    }
    return out;
}

// One temporary home for each test, with an empty library folder as the only configured one. The
// app has to be declared first, because both paths are built from its folder when the fixture is
// constructed.
struct Edit : ::testing::Test {
    CommandApp app;
    // The field shares its name with the namespace alias. A name before :: is looked up only among
    // namespaces and types, so lib::Wallpaper still means the alias inside the tests.
    fs::path lib = app.dir.path() / "lib";
    fs::path tmp = app.dir.path() / "tmp";
    // The folder is configured before start, while no command can be reading the configuration, so
    // this takes no lock.
    void SetUp() override {
        fs::create_directories(lib);
        app.state->config->wallpaper.directories = {lib.string()};
        app.start();
    }
    Json arg(const lib::Wallpaper& w) { return *wallpaper_core::json::to_value(w); }
    // Looks at the top level only: side-cars in .metadata and files in deeper folders are not
    // counted. The order of the result is unspecified.
    std::vector<fs::path> media_files() {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(lib))
            if (e.is_regular_file()) out.push_back(e.path());
        return out;
    }
    // An earlier show may have left the file, so a test removes it before the command it wants to
    // judge.
    bool snapshot_written() { return fs::exists(app.core.api->snapshot_path()); }
};

TEST_F(Edit, UploadThenCreateThenListAndUpdate) {
    // The literal is split because the f of ftyp is a hex digit and would be read as part of the
    // \x18 escape. The length 12, four bytes and then eight, is given because the text starts with
    // NUL bytes, which would end it at once. This head makes the content count as a video when it
    // is imported.
    const std::string video = std::string("\0\0\0\x18" "ftypmp42", 12) + "VIDEO";
    auto up = app.call("upload_to_tmp", json::object{{"fileName", "my clip.mp4"}, {"content", base64(video)}});
    ASSERT_TRUE(up.ok) << up.value;
    // The space in the name became an underscore on disk, and the URL then encodes that underscore
    // as %5F and the dot as %2E.
    EXPECT_EQ(up.value, "http://media.localhost/tmp/my%5Fclip%2Emp4");
    EXPECT_EQ(tw_test::read_file(tmp / "my_clip.mp4"), video);

    lib::Wallpaper w;
    w.file_url = std::string(up.value.as_string());
    // The URL decides which file is imported. This path and the id below are values a page might
    // send, and neither survives into the new record.
    w.file_path = "/ignored/path.mp4";
    w.meta.id = "page";
    auto created = app.call("create_wallpaper_new", json::object{{"wallpaper", arg(w)}});
    ASSERT_TRUE(created.ok) << created.value;
    ASSERT_TRUE(created.value.is_object()) << "the answer is the new record: " << created.value;
    // The import alone notifies; the upload before it did not.
    EXPECT_EQ(app.notified, 1);
    EXPECT_FALSE(snapshot_written()) << "a new wallpaper changes nothing that plays";
    auto files = media_files();
    ASSERT_EQ(files.size(), 1u);
    // The new file is named after the id that was made for it, and the title falls back to the
    // same id because the page sent none.
    const std::string id = files[0].stem().string();
    EXPECT_EQ(files[0].extension(), ".mp4");
    // A set, because a directory is listed in no particular order.
    std::set<std::string> sidecars;
    for (const auto& e : fs::directory_iterator(lib / ".metadata")) sidecars.insert(e.path().filename().string());
    EXPECT_EQ(sidecars, (std::set<std::string>{id + ".mp4.meta.json", id + ".mp4.setting.json"}))
        << "no mpv program: no cover is made";

    auto listed = app.call("get_wallpapers");
    ASSERT_TRUE(listed.ok);
    ASSERT_EQ(listed.value.as_array().size(), 1u) << listed.value;
    const auto& item = listed.value.as_array()[0];
    EXPECT_EQ(item.at("meta").at("id"), Json(id));
    EXPECT_EQ(item.at("meta").at("title"), Json(id));
    EXPECT_EQ(item.at("meta").at("type"), 3);
    EXPECT_EQ(created.value, item) << "the answer names what the library lists";

    // Only the title is filled in. The id and the type are missing from this record, and the
    // checks below show that the side-car keeps its own.
    lib::Wallpaper edited;
    edited.meta.title = "Renamed";
    edited.file_url = "http://media.localhost/tmp/other.mp4";  // never read
    // The file to edit is found through oldFileUrl, taken from the listing as a page would do.
    auto updated = app.call("update_wallpaper_new",
                            json::object{{"wallpaper", arg(edited)}, {"oldFileUrl", item.at("fileUrl")}});
    ASSERT_TRUE(updated.ok) << updated.value;
    EXPECT_EQ(app.notified, 2);
    auto meta = lib::load_wallpaper_meta(files[0]);
    EXPECT_EQ(meta.title, "Renamed");
    EXPECT_EQ(meta.id, id);
    EXPECT_EQ(meta.type, lib::WallpaperType::Video);

    auto outside = app.call("update_wallpaper_new",
                            json::object{{"wallpaper", arg(edited)}, {"oldFileUrl", up.value}});
    EXPECT_EQ(outside.value, "未找到要更新的壁纸") << "an existing file outside the library";
    // A tmp URL with a dot-dot part maps to no path at all, so the answer is that the old path is
    // missing, not that the wallpaper was not found.
    auto escape = app.call("update_wallpaper_new", json::object{{"wallpaper", arg(edited)},
                                                               {"oldFileUrl", "http://media.localhost/tmp/a/../x"}});
    EXPECT_EQ(escape.value, "缺少旧壁纸路径");
}

TEST_F(Edit, CreateRefusalsInOrder) {
    // Writing x creates its parent, so folder.mp4 is a directory with the name of a video.
    tw_test::write_file(tmp / "folder.mp4/x", "");
    // The rows follow the order of the checks: a URL that maps to a path, a file that exists,
    // something that can be copied, a known extension, then content that fits the extension. An
    // absent url is a record with none, and some rows give a plain absolute path, which is
    // accepted like a URL.
    struct Case {
        std::optional<std::string> url;
        std::string text;
    } cases[] = {
        {std::nullopt, "缺少有效的媒体文件"},
        {"clip.mp4", "缺少有效的媒体文件"},
        {"http://media.localhost/tmp/..%2Fx.mp4", "缺少有效的媒体文件"},
        {"http://media.localhost/tmp/gone.mp4", "media file not found: " + (tmp / "gone.mp4").string()},
        {(tmp / "folder.mp4").string(), "copy media " + (tmp / "folder.mp4").string()},
        {"http://media.localhost/tmp/notes%2Etxt", "不支持的壁纸文件类型：notes.txt"},
        {"http://media.localhost/tmp/page%2Emp4", "文件内容不是视频：page.mp4"},
        {(tmp / "blank.png").string(), "文件内容不是图片：blank.png"},
    };
    // The table above holds only text, so it is enough that these files exist before the loop
    // runs.
    tw_test::write_file(tmp / "notes.txt", "shopping list");
    // The extension alone does not make a video: a web page saved as .mp4 is refused for its
    // content.
    tw_test::write_file(tmp / "page.mp4", "<!doctype html><title>Sign in</title>");
    tw_test::write_file(tmp / "blank.png", "");
    for (const auto& c : cases) {
        lib::Wallpaper w;
        w.file_url = c.url;
        auto r = app.call("create_wallpaper_new", json::object{{"wallpaper", arg(w)}});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.value, Json(c.text)) << c.url.value_or("null");
    }
    EXPECT_EQ(app.notified, 0);
    // A refused import must not leave a partial or renamed copy behind in the library.
    EXPECT_TRUE(media_files().empty());
}

TEST_F(Edit, DeleteStopsTheScreensShowingTheFileAndRefusesOutsidePaths) {
    tw_test::write_file(lib / "a.mp4", "V");
    tw_test::write_file(lib / ".metadata/a.mp4.meta.json", "{}");
    tw_test::write_file(lib / ".metadata/a.cover.jpg", "C");
    // The playlist starts with b.mp4, so screen 0 plays b while a.mp4 only waits in its list.
    // Screen 1 below plays a.mp4 itself, which gives the deletion both cases at once.
    auto list = api_test::playlist({api_test::video((lib / "b.mp4").string()), api_test::video((lib / "a.mp4").string())});
    list.running_info.screen_indexes = {0};
    ASSERT_TRUE(app.call("show_wallpaper", json::object{{"wallpaper", arg(list)}}).ok);
    auto alone = api_test::video((lib / "a.mp4").string());
    alone.running_info.screen_indexes = {1};
    ASSERT_TRUE(app.call("show_wallpaper", json::object{{"wallpaper", arg(alone)}}).ok);
    ASSERT_TRUE(app.core.player_on(0) && app.core.player_on(1));

    // A system file, the library folder itself and a file beside the library: being the folder is
    // not the same as lying inside it.
    for (const std::string& outside : {std::string("/etc/hostname"), lib.string(), (app.dir.path() / "x.mp4").string()}) {
        lib::Wallpaper w;
        w.file_path = outside;
        auto r = app.call("delete_wallpaper", json::object{{"wallpaper", arg(w)}});
        EXPECT_EQ(r.value, "壁纸不在壁纸库目录内") << outside;
    }
    EXPECT_TRUE(fs::exists("/etc/hostname"));
    EXPECT_TRUE(app.core.player_on(0) && app.core.player_on(1)) << "a refusal stops nothing";
    EXPECT_EQ(app.call("delete_wallpaper", json::object{{"wallpaper", arg(lib::Wallpaper{})}}).value, "缺少壁纸路径");

    // The two shows wrote a snapshot; without this removal the check below could not tell that the
    // deletion wrote one.
    fs::remove(app.core.api->snapshot_path());
    const int before = app.notified;
    lib::Wallpaper w;
    w.file_url = wallpaper_core::to_media_url(lib / "a.mp4");
    // If the path were followed instead, b.mp4 would be deleted and the checks on screen 0 would
    // fail.
    w.file_path = lib / "b.mp4";  // the URL wins
    auto r = app.call("delete_wallpaper", json::object{{"wallpaper", arg(w)}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_FALSE(app.core.player_on(1)) << "the screen showing it stops";
    ASSERT_TRUE(app.core.player_on(0)) << "the playlist plays on without it";
    EXPECT_EQ(app.core.player_on(0)->media.path, lib / "b.mp4");
    const auto items = app.core.slot(0).wallpaper->meta.wallpapers;
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].file_path, lib / "b.mp4");
    EXPECT_FALSE(fs::exists(lib / "a.mp4"));
    // The side-car carries the whole file name, a.mp4, while the cover carries only the stem. Both
    // have to be found and removed with the media file.
    EXPECT_FALSE(fs::exists(lib / ".metadata/a.mp4.meta.json"));
    EXPECT_FALSE(fs::exists(lib / ".metadata/a.cover.jpg"));
    EXPECT_TRUE(snapshot_written());
    EXPECT_EQ(app.notified, before + 1);
}

// A deleted wallpaper leaves the playlists and calendar plans that held it; an emptied playlist
// stays, and the event names what lost it.
TEST_F(Edit, DeleteTakesTheWallpaperOutOfPlaylistsAndTheCalendarAndSaysWhere) {
    tw_test::write_file(lib / "a.mp4", "A");
    tw_test::write_file(lib / "b.mp4", "B");
    // Writes an empty file to stand for the playlist and puts its list in the side-car. The file
    // is written first, which also creates the folder for the playlist in sub.
    auto with = [&](std::vector<lib::Wallpaper> items, const std::string& title, const fs::path& file) {
        tw_test::write_file(file, "");
        lib::WallpaperMeta meta;
        meta.title = title;
        meta.type = lib::WallpaperType::Playlist;
        meta.wallpapers = std::move(items);
        ASSERT_TRUE(lib::save_wallpaper_meta(file, meta));
    };
    with({api_test::video((lib / "a.mp4").string()), api_test::video((lib / "b.mp4").string())}, "Both", lib / "both.playlist");
    // This one lies a folder deeper, so the search for references has to go below the top level.
    with({api_test::video((lib / "a.mp4").string())}, "Only A", lib / "sub" / "only.playlist");
    namespace cal = wallpaper_core::calendar;
    cal::CalendarDoc doc;
    doc.enabled = true;
    cal::WeeklyRule rule;
    rule.id = "w1";
    rule.name = "Weekdays";
    // The plan names the deleted file for the whole day and the surviving one in a segment: the
    // first must go and the second must stay.
    rule.plan.all_day = cal::WallpaperRef{lib / "a.mp4", {}, {}};
    rule.plan.segments.push_back(cal::TimeSegment{"08:00", "09:00", {lib / "b.mp4", {}, {}}});
    doc.weekly.push_back(rule);
    auto calendar = app.calendar(doc);
    // Listening starts before the deletion, so that its event is waiting in the queue afterwards.
    auto events = app.listen();

    lib::Wallpaper w;
    w.file_path = lib / "a.mp4";
    ASSERT_TRUE(app.call("delete_wallpaper", json::object{{"wallpaper", arg(w)}}).ok);

    EXPECT_EQ(lib::load_wallpaper_meta(lib / "both.playlist").wallpapers.size(), 1u);
    EXPECT_TRUE(fs::exists(lib / "sub" / "only.playlist")) << "an emptied playlist stays";
    EXPECT_TRUE(lib::load_wallpaper_meta(lib / "sub" / "only.playlist").wallpapers.empty());
    const auto& kept = calendar->snapshot()->doc.weekly.at(0).plan;
    EXPECT_FALSE(kept.all_day);
    ASSERT_EQ(kept.segments.size(), 1u);
    // The change has to reach the calendar's file as well as the snapshot in memory, or the
    // deleted wallpaper would return when the file is next read.
    const std::string stored = tw_test::read_file(app.dir.path() / "configs" / "calendar.json");
    EXPECT_EQ(stored.find((lib / "a.mp4").string()), std::string::npos) << stored;
    EXPECT_NE(stored.find((lib / "b.mp4").string()), std::string::npos) << stored;

    // Taken without waiting: the event has been sent by the time the command answers.
    auto got = events->try_recv();
    ASSERT_EQ(got.kind, tw::HubReceived::Kind::Event);
    EXPECT_EQ(got.event.name, "wallpaper-references-changed");
    const auto& p = got.event.payload.as_object();
    EXPECT_EQ(p.at("filePath"), json::value((lib / "a.mp4").string()));
    // Null marks a deletion, as there is no path to replace the old one with.
    EXPECT_TRUE(p.at("newPath").is_null());
    std::map<std::string, bool> playlists;  // title -> empty
    for (const auto& x : p.at("playlists").as_array())
        playlists[std::string(x.at("title").as_string())] = x.at("empty").as_bool();
    EXPECT_EQ(playlists, (std::map<std::string, bool>{{"Both", false}, {"Only A", true}}));
    // The rule is reported by its name, not by its id w1.
    EXPECT_EQ(p.at("calendar").at("lost"), (json::array{"Weekdays"}));

    // A wallpaper nothing names sends no event.
    w.file_path = lib / "b.mp4";
    // With an empty calendar, the first playlist removed and the other one already emptied,
    // nothing refers to b.mp4 any more.
    calendar->publish(std::make_shared<const cal::CalendarSnapshot>());
    fs::remove(lib / "both.playlist");
    ASSERT_TRUE(app.call("delete_wallpaper", json::object{{"wallpaper", arg(w)}}).ok);
    // An empty queue also shows that the first deletion sent a single event.
    EXPECT_EQ(events->try_recv().kind, tw::HubReceived::Kind::Empty);
}

TEST_F(Edit, SettingShowsAgainOnlyWhereTheFileItselfPlays) {
    tw_test::write_file(lib / "a.mp4", "V");
    auto direct = api_test::video((lib / "a.mp4").string());
    direct.running_info.screen_indexes = {0};
    ASSERT_TRUE(app.call("show_wallpaper", json::object{{"wallpaper", arg(direct)}}).ok);
    // The same file plays on both screens, directly on 0 and as a playlist's item on 1, so that
    // the two cases can be told apart.
    auto list = api_test::playlist({api_test::video((lib / "a.mp4").string())});
    list.running_info.screen_indexes = {1};
    ASSERT_TRUE(app.call("show_wallpaper", json::object{{"wallpaper", arg(list)}}).ok);

    lib::WallpaperSetting setting;
    setting.fit = lib::FitMode::Tile;
    setting.video_player = lib::VideoPlayer::MPV_Player;
    auto page = api_test::video((lib / "a.mp4").string());
    // A title that the shown record does not have: finding it in the slot proves that the page's
    // record was shown again.
    page.meta.title = "as the page holds it";
    fs::remove(app.core.api->snapshot_path());
    const int before = app.notified;
    auto r = app.call("set_wallpaper_setting", json::object{{"setting", *wallpaper_core::json::to_value(setting)},
                                                            {"wallpaper", arg(page)}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(lib::read_setting_sidecar(lib / ".metadata/a.mp4.setting.json"), setting);
    auto s0 = app.core.slot(0);
    ASSERT_TRUE(s0.wallpaper);
    EXPECT_EQ(s0.wallpaper->meta.title, "as the page holds it");
    EXPECT_EQ(s0.wallpaper->setting.fit, lib::FitMode::Tile);
    auto s1 = app.core.slot(1);
    ASSERT_TRUE(s1.wallpaper);
    EXPECT_EQ(s1.wallpaper->meta.title, "list") << "a playlist holding the file is not shown again";
    EXPECT_TRUE(snapshot_written());
    EXPECT_EQ(app.notified, before + 1);

    // A failed show again: the side-car is on disk, no snapshot, no notification.
    fs::remove(app.core.api->snapshot_path());
    // Reloading in the running player and launching a new one both fail, so showing again has no
    // way left to succeed.
    app.core.player_on(0)->load_error = "no load";
    app.core.mpv->launch_error = "no mpv";
    // Another value than the Tile stored before, so the side-car check below can only pass if this
    // call wrote it.
    setting.fit = lib::FitMode::Center;
    auto failed = app.call("set_wallpaper_setting", json::object{{"setting", *wallpaper_core::json::to_value(setting)},
                                                                 {"wallpaper", arg(page)}});
    EXPECT_FALSE(failed.ok);
    // Only the screen's prefix is compared, as the text after it may be either of the two errors.
    EXPECT_TRUE(std::string(failed.value.as_string()).starts_with("屏幕 0: ")) << failed.value;
    EXPECT_EQ(lib::read_setting_sidecar(lib / ".metadata/a.mp4.setting.json")->fit, lib::FitMode::Center);
    EXPECT_FALSE(snapshot_written());
    EXPECT_EQ(app.notified, before + 1);

    // Side-cars are written only in the library or tmp.
    lib::Wallpaper outside;
    // The folder does not exist, and the check below makes sure that a refusal does not create it
    // on the way to its side-car.
    outside.file_path = app.dir.path() / "elsewhere/x.mp4";
    auto refused = app.call("set_wallpaper_setting", json::object{{"setting", *wallpaper_core::json::to_value(setting)},
                                                                  {"wallpaper", arg(outside)}});
    EXPECT_EQ(refused.value, "壁纸不在壁纸库目录内");
    EXPECT_FALSE(fs::exists(app.dir.path() / "elsewhere"));
    tw_test::write_file(tmp / "up.mp4", "V");
    lib::Wallpaper upload;
    // An upload can be given settings while it still waits in tmp, before it is imported.
    upload.file_url = "http://media.localhost/tmp/up.mp4";
    ASSERT_TRUE(app.call("set_wallpaper_setting", json::object{{"setting", *wallpaper_core::json::to_value(setting)},
                                                               {"wallpaper", arg(upload)}})
                    .ok);
    EXPECT_TRUE(fs::exists(tmp / ".metadata/up.mp4.setting.json"));
}

TEST_F(Edit, SettingsAndEditsAreNeverWrittenThroughALinkedMetadata) {
    tw_test::write_file(lib / "a.mp4", "V");
    const fs::path outside = app.dir.path() / "outside";
    fs::create_directories(outside);
    // The side-car folder of the library is now a link that leads out of it. Side-cars written by
    // following the link would land in outside.
    fs::create_directory_symlink(outside, lib / ".metadata");
    const std::string refused = (lib / ".metadata").string() + ": a link is not followed";
    auto page = api_test::video((lib / "a.mp4").string());
    auto set = app.call("set_wallpaper_setting",
                        json::object{{"setting", *wallpaper_core::json::to_value(lib::WallpaperSetting{})},
                                     {"wallpaper", arg(page)}});
    EXPECT_FALSE(set.ok);
    EXPECT_EQ(set.value, Json(refused));
    lib::Wallpaper edited;
    edited.meta.title = "Renamed";
    auto updated = app.call("update_wallpaper_new", json::object{{"wallpaper", arg(edited)},
                                                                 {"oldFileUrl", wallpaper_core::to_media_url(lib / "a.mp4")}});
    EXPECT_FALSE(updated.ok);
    // Both commands give the same refusal, and it names the link and not the folder behind it.
    EXPECT_EQ(updated.value, Json(refused));
    // The refusal has to come before the first write, so not even a temporary file may appear
    // here.
    EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(Edit, WebFolderCommands) {
    const fs::path site = app.dir.path() / "site";
    tw_test::write_file(site / "index.html", "<p>hi</p>");
    tw_test::write_file(site / "a/b.htm", "x");
    auto stat = app.call("web_folder_stat", json::object{{"srcDir", site.string()}});
    ASSERT_TRUE(stat.ok) << stat.value;
    // The sizes add up from the two files above, 9 bytes and 1 byte, and the folder a is not
    // counted. Comparing the serialised text also fixes the order of the keys.
    EXPECT_EQ(json::serialize(stat.value), R"({"totalSize":10,"fileCount":2,"entryRel":"index.html"})");
    auto staged = app.call("copy_web_folder_to_tmp", json::object{{"srcDir", site.string()}});
    ASSERT_TRUE(staged.ok) << staged.value;
    // The answer is the name of the new folder in tmp, not a URL or a full path; the entry for the
    // next command is built from it.
    const std::string name(staged.value.as_string());
    EXPECT_TRUE(fs::exists(tmp / name / "a/b.htm"));

    // The entry is given relative to tmp and starts with the staged folder. A null setting is
    // accepted here.
    auto made = app.call("create_web_wallpaper_folder",
                         json::object{{"entry", name + "/index.html"}, {"title", "Site"}, {"setting", nullptr}});
    ASSERT_TRUE(made.ok) << made.value;
    EXPECT_EQ(app.notified, 1);
    // The staged copy is used up by the import.
    EXPECT_FALSE(fs::exists(tmp / name));
    auto listed = app.call("get_wallpapers");
    ASSERT_EQ(listed.value.as_array().size(), 1u) << listed.value;
    EXPECT_EQ(listed.value.as_array()[0].at("meta").at("title"), "Site");
    EXPECT_EQ(listed.value.as_array()[0].at("meta").at("type"), 4);

    // Without a folder in front, the folder to import would be tmp itself with every waiting
    // upload in it; the check after the refusal makes sure that tmp is still there.
    auto loose = app.call("create_web_wallpaper_folder", json::object{{"entry", "index.html"}, {"title", "t"}});
    EXPECT_EQ(loose.value, "invalid entry path");
    EXPECT_TRUE(fs::is_directory(tmp));
    auto missing = app.call("web_folder_stat", json::object{{"srcDir", "/no/such"}});
    EXPECT_EQ(missing.value, "folder not found: /no/such");
}

TEST_F(Edit, FiftyImportsAtOnceOfEqualNamesKeepEveryContent) {
    // 25 pairs of files named alike in different folders, copied to tmp and imported all at once.
    std::vector<fs::path> sources;
    for (int pair = 0; pair < 25; ++pair)
        for (const char* side : {"left", "right"}) {
            auto src = app.dir.path() / "picked" / side / fmt::format("clip{}.mp4", pair);
            // Each file says which side and pair it came from, such as left-0, so a swapped or
            // overwritten file shows in the contents although the names are equal.
            tw_test::write_file(src, std::string("\0\0\0\x18" "ftypmp42", 12) + fmt::format("{}-{}", side, pair));
            sources.push_back(src);
        }
    // Holding the futures lets all copies be requested before the first answer is awaited; asking
    // for each answer at once would run them one after the other.
    std::vector<std::future<webview::TestEngine::BridgeAnswer>> copies;
    for (const auto& src : sources)
        copies.push_back(app.engine->invoke("main", "http://skin.localhost", "copy_to_tmp",
                                            json::object{{"srcPath", src.string()}}));
    std::set<std::string> urls;
    for (auto& c : copies) {
        auto answer = c.get();
        ASSERT_TRUE(answer.ok) << answer.value;
        urls.insert(std::string(answer.value.as_string()));
    }
    // The set drops equal URLs, so two copies sharing a tmp name would make it smaller than 50.
    ASSERT_EQ(urls.size(), sources.size()) << "every copy has a tmp name of its own";
    // The imports are started together in the same way, so they compete for new ids and file names
    // in the library.
    std::vector<std::future<webview::TestEngine::BridgeAnswer>> imports;
    for (const auto& url : urls) {
        lib::Wallpaper w;
        w.file_url = url;
        imports.push_back(app.engine->invoke("main", "http://skin.localhost", "create_wallpaper_new",
                                             json::object{{"wallpaper", arg(w)}}));
    }
    for (auto& i : imports) {
        auto answer = i.get();
        ASSERT_TRUE(answer.ok) << answer.value;
    }
    std::set<std::string> contents;
    for (const auto& f : media_files()) contents.insert(tw_test::read_file(f));
    // The count of files finds lost or extra ones; the count of different contents below finds one
    // source stored twice in the place of another.
    EXPECT_EQ(media_files().size(), sources.size());
    EXPECT_EQ(contents.size(), sources.size()) << "no source was lost and none doubled";

    // Copies in one millisecond, the worst case of the time stamp, still get names of their own.
    std::vector<std::thread> threads;
    // The list has its full size before the threads start, so each thread writes to an element of
    // its own and needs no lock. The results are read only after every thread has been joined.
    std::vector<std::string> same_ms(sources.size());
    // Every call passes the same time stamp, 42, so only the copying itself can keep the names
    // apart. A failed copy gives an empty string, and several of those would collapse in the set
    // below.
    for (std::size_t i = 0; i < sources.size(); ++i)
        threads.emplace_back([&, i] { same_ms[i] = lib::copy_to_tmp(tmp, sources[i].string(), 42).value_or(""); });
    for (auto& t : threads) t.join();
    // The earlier copies may still lie in tmp, so only names beginning with the fixed stamp are
    // read.
    std::set<std::string> stamped;
    for (const auto& f : fs::directory_iterator(tmp))
        if (f.path().filename().string().starts_with("42-")) stamped.insert(tw_test::read_file(f.path()));
    EXPECT_EQ(stamped.size(), sources.size());
    // Names are checked as well as contents, as each caller must be told of its own file.
    EXPECT_EQ(std::set<std::string>(same_ms.begin(), same_ms.end()).size(), sources.size());
}

}  // namespace
