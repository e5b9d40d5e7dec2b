// Playlist items and calendar plans follow a wallpaper (or folder) that moved or went: the
// rewrite rules, the side-cars on disk, the playlists playing now, and the calendar document.
#include <gtest/gtest.h>

#include "core/calendar/follow.hpp"
#include "core/calendar/state.hpp"
#include "core/library/references.hpp"
#include "core/library/sidecar.hpp"
#include "core/media_url.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/unit/api_fakes.hpp"

namespace {

namespace fs = std::filesystem;
namespace wc = wallpaper_core;
namespace lib = wallpaper_core::library;
namespace cal = wallpaper_core::calendar;
using lib::Fate;
using lib::PathChange;

TEST(FollowChange, FilesAndFoldersByPathKey) {
    // A change holds the old path, the new path or nothing when it is gone, and whether it
    // concerns a folder. That last flag decides whether paths below the old one are affected too.
    const PathChange file{"/lib/a/x.mp4", fs::path("/lib/b/x.mp4"), false};
    const PathChange folder{"/lib/a", fs::path("/lib/z/a"), true};
    const PathChange gone{"/lib/a", std::nullopt, true};
    struct Case {
        const PathChange* change;
        const char* path;
        Fate fate;
        const char* after;
    };
    // The rows around /lib/ab and /lib/abc.mp4 guard against plain text prefixes: both begin with
    // "/lib/a" but are not below that folder. For kept and gone, the path has to come back as it
    // went in.
    const Case cases[] = {
        {&file, "/lib/a/x.mp4", Fate::moved, "/lib/b/x.mp4"},
        {&file, "/lib//a/./x.mp4", Fate::moved, "/lib/b/x.mp4"},  // the same file written another way
        {&file, "/lib/a/X.mp4", Fate::kept, "/lib/a/X.mp4"},      // case counts
        {&file, "/lib/a/x.mp4.bak", Fate::kept, "/lib/a/x.mp4.bak"},
        {&file, "/lib/a/x.mp4/inner", Fate::kept, "/lib/a/x.mp4/inner"},  // a file has nothing below it
        {&folder, "/lib/a/sub/y.mp4", Fate::moved, "/lib/z/a/sub/y.mp4"},
        {&folder, "/lib/a", Fate::moved, "/lib/z/a"},
        {&folder, "/lib/ab/y.mp4", Fate::kept, "/lib/ab/y.mp4"},
        {&gone, "/lib/a/sub/y.mp4", Fate::gone, "/lib/a/sub/y.mp4"},
        {&gone, "/lib/abc.mp4", Fate::kept, "/lib/abc.mp4"},
    };
    for (const auto& c : cases) {
        // A fresh copy for each row, because follow_change rewrites the path in place when it
        // moved.
        fs::path p = c.path;
        EXPECT_EQ(lib::follow_change(*c.change, p), c.fate) << c.path;
        EXPECT_EQ(p, fs::path(c.after)) << c.path;
    }
}

// Builds an item whose folder, name and URL all agree with its path, so a test can tell a field
// that was left stale after a move from one that was never set.
lib::Wallpaper item(const fs::path& p) {
    lib::Wallpaper w = api_test::video(p.native());
    w.dir = p.parent_path();
    w.file_name = p.filename().native();
    w.file_url = wc::to_media_url(p);
    return w;
}

std::vector<fs::path> paths(const std::vector<lib::Wallpaper>& items) {
    std::vector<fs::path> out;
    // An item without a path becomes an empty path instead of being skipped, so the result keeps
    // the items' count and order.
    for (const auto& i : items) out.push_back(i.file_path.value_or(""));
    return out;
}

TEST(FollowItems, AMovedItemNamesItsNewPlaceWithItsCover) {
    std::vector<lib::Wallpaper> items{item("/lib/a/x.mp4"), item("/lib/a/y.mp4")};
    items[0].cover_path = "/lib/a/.metadata/x.cover.jpg";
    items[0].cover_url = wc::to_media_url(*items[0].cover_path);
    items[1].cover_path = "/lib/a/.metadata/y.cover.jpg";  // another file's cover stays
    // The second item is the current one while the first moves. That is why the result counts a
    // move yet does not report the current item as affected.
    std::uint32_t index = 1;
    const auto r = lib::follow_items(items, index, {"/lib/a/x.mp4", fs::path("/lib/b/x.mp4"), false});
    EXPECT_EQ(r.moved, 1u);
    EXPECT_EQ(r.gone, 0u);
    EXPECT_FALSE(r.current);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(paths(items), (std::vector<fs::path>{"/lib/b/x.mp4", "/lib/a/y.mp4"}));
    EXPECT_EQ(items[0].dir, fs::path("/lib/b"));
    EXPECT_EQ(items[0].file_url, wc::to_media_url("/lib/b/x.mp4"));
    // The old cover carried the video's stem in the .metadata folder beside it, so it is taken to
    // move along: /lib/a/.metadata/x.cover.jpg becomes /lib/b/.metadata/x.cover.jpg. Its URL has
    // to be rebuilt as well, or it would still lead to the old place.
    EXPECT_EQ(items[0].cover_path, fs::path("/lib/b/.metadata/x.cover.jpg"));
    EXPECT_EQ(items[0].cover_url, wc::to_media_url("/lib/b/.metadata/x.cover.jpg"));
    EXPECT_EQ(items[1].cover_path, fs::path("/lib/a/.metadata/y.cover.jpg"));
}

TEST(FollowItems, AProjectFolderMoveCarriesItsItemAndTheFolderAboveIt) {
    std::vector<lib::Wallpaper> items{item("/lib/p/index.html")};
    items[0].dir = "/lib";  // a project's wallpaper lists the folder above its project folder
    items[0].cover_path = "/lib/p/preview.jpg";
    std::uint32_t index = 0;
    const auto r = lib::follow_items(items, index, {"/lib/p", fs::path("/lib/t/p"), true});
    EXPECT_TRUE(r.current);
    EXPECT_EQ(items[0].file_path, fs::path("/lib/t/p/index.html"));
    // The listed folder /lib is not below the moved /lib/p, so swapping the path prefix would
    // leave it unchanged. It has to become the folder above the new place, /lib/t.
    EXPECT_EQ(items[0].dir, fs::path("/lib/t"));
    EXPECT_EQ(items[0].cover_path, fs::path("/lib/t/p/preview.jpg"));
}

TEST(FollowItems, GoneItemsLeaveAndTheIndexKeepsToWhatPlays) {
    struct Case {
        std::vector<const char*> gone;
        std::uint32_t index;
        std::vector<fs::path> left;
        std::uint32_t index_after;
        bool current;
    };
    // Removing a from index 2 shifts c down to 1, so the same item stays current. Removing the
    // current b at index 1 leaves the number alone, and c slides into it. Removing c at the end
    // leaves no item at index 2, so it wraps to 0.
    const Case cases[] = {
        {{"/l/a.mp4"}, 2, {"/l/b.mp4", "/l/c.mp4"}, 1, false},              // before the current one
        {{"/l/c.mp4"}, 0, {"/l/a.mp4", "/l/b.mp4"}, 0, false},              // after it
        {{"/l/b.mp4"}, 1, {"/l/a.mp4", "/l/c.mp4"}, 1, true},               // the current one: the next plays
        {{"/l/c.mp4"}, 2, {"/l/a.mp4", "/l/b.mp4"}, 0, true},               // the last one: back to the first
        {{"/l/c.mp4"}, 9, {"/l/a.mp4", "/l/b.mp4"}, 0, true},               // an index past the end plays the last
        {{"/l/a.mp4", "/l/b.mp4", "/l/c.mp4"}, 1, {}, 0, true},             // all of them
    };
    for (const auto& c : cases) {
        std::vector<lib::Wallpaper> items{item("/l/a.mp4"), item("/l/b.mp4"), item("/l/c.mp4")};
        std::uint32_t index = c.index;
        lib::ItemsFollowed r;
        // Applies the removals one by one, each starting from the index the last one left. With
        // all three gone from index 1: a goes and b is current at 0, b goes and c takes 0, then c
        // goes and the index rests at 0.
        for (const char* g : c.gone) {
            const auto one = lib::follow_items(items, index, {g, std::nullopt, false});
            r.gone += one.gone;
            // Kept once set: a later removal that misses the current item must not hide that an
            // earlier one hit it.
            r.current = r.current || one.current;
        }
        EXPECT_EQ(paths(items), c.left) << c.gone.front();
        EXPECT_EQ(index, c.index_after) << c.gone.front();
        EXPECT_EQ(r.current, c.current) << c.gone.front();
        EXPECT_EQ(r.gone, c.gone.size());
    }
    std::vector<lib::Wallpaper> untouched{item("/l/a.mp4")};
    std::uint32_t index = 0;
    // A change that matches no item must report nothing changed, which is how a caller can tell
    // that there is nothing to save or restart.
    EXPECT_FALSE(lib::follow_items(untouched, index, {"/l/z.mp4", std::nullopt, false}).changed());
    EXPECT_EQ(paths(untouched), std::vector<fs::path>{"/l/a.mp4"});
}

struct OnDisk : ::testing::Test {
    tw_test::TempDir dir{"tw-references"};
    // The member may share its name with the namespace alias: before `::` the language ignores
    // variables, so `lib::` still means the namespace, while a bare `lib` is this path.
    fs::path lib = dir.path() / "lib";

    void playlist(const fs::path& file, std::vector<lib::Wallpaper> items, std::uint32_t index = 0) {
        // The playlist file itself stays empty; its title, items and index are kept in the
        // side-car saved below.
        tw_test::write_file(file, "");
        lib::WallpaperMeta meta;
        meta.title = file.stem().native() + " mix";
        meta.type = lib::WallpaperType::Playlist;
        meta.play_index = index;
        meta.wallpapers = std::move(items);
        // In a helper, ASSERT leaves just the helper and marks the test as failed; the test body
        // carries on after the call.
        ASSERT_TRUE(lib::save_wallpaper_meta(file, meta));
    }
    // Reads the side-car from disk again, so the checks see what was saved and not what is still
    // in memory.
    lib::WallpaperMeta meta_of(const fs::path& file) { return lib::load_wallpaper_meta(file); }
};

TEST_F(OnDisk, PlaylistSideCarsFollowAndAnEmptiedOneStays) {
    const fs::path a = lib / "a.mp4", b = lib / "sub" / "b.mp4";
    tw_test::write_file(a, "A");
    tw_test::write_file(b, "B");
    // Index 1 makes b the current item here, which matters below when b goes.
    playlist(lib / "both.playlist", {item(a), item(b)}, 1);
    playlist(lib / "sub" / "deep" / "only-b.playlist", {item(b)});
    playlist(lib / "other.playlist", {item(a)});
    // The raw bytes are compared later, so even rewriting the side-car with the same meaning would
    // be noticed.
    const std::string other_before = tw_test::read_file(lib::meta_sidecar_path(lib / "other.playlist"));

    // No file is put at this path: following a change rewrites references and does not ask whether
    // the new place exists.
    const fs::path moved = lib / "t" / "b.mp4";
    auto r = lib::follow_in_playlists(std::vector<fs::path>{lib}, {b, moved, false});
    // Two of the three playlists name b, one of them two folders down, so the search covers
    // sub-folders and reports just the playlists it changed.
    ASSERT_EQ(r.size(), 2u);
    for (const auto& p : r) EXPECT_EQ(p.items.moved, 1u) << p.file;
    EXPECT_EQ(paths(meta_of(lib / "both.playlist").wallpapers), (std::vector<fs::path>{a, moved}));
    EXPECT_EQ(meta_of(lib / "both.playlist").play_index, 1u);
    EXPECT_EQ(paths(meta_of(lib / "sub" / "deep" / "only-b.playlist").wallpapers), std::vector<fs::path>{moved});
    EXPECT_EQ(tw_test::read_file(lib::meta_sidecar_path(lib / "other.playlist")), other_before) << "untouched";

    // Starts from the new path because the side-cars now hold that one; naming b again would match
    // nothing.
    r = lib::follow_in_playlists(std::vector<fs::path>{lib}, {moved, std::nullopt, false});
    ASSERT_EQ(r.size(), 2u);
    for (const auto& p : r) {
        EXPECT_EQ(p.items.gone, 1u);
        EXPECT_EQ(p.empty, p.file.filename() == "only-b.playlist") << p.file;
        if (p.empty) {
            EXPECT_EQ(p.title, "only-b mix");
        }
    }
    EXPECT_TRUE(fs::exists(lib / "sub" / "deep" / "only-b.playlist")) << "an emptied playlist stays";
    const auto emptied = meta_of(lib / "sub" / "deep" / "only-b.playlist");
    EXPECT_TRUE(emptied.wallpapers.empty());
    EXPECT_EQ(emptied.type, lib::WallpaperType::Playlist);
    EXPECT_EQ(paths(meta_of(lib / "both.playlist").wallpapers), std::vector<fs::path>{a});
    // The current item b was last in the list, so its removal wraps the index from 1 to 0, and the
    // new index is saved together with the shorter list.
    EXPECT_EQ(meta_of(lib / "both.playlist").play_index, 0u);
}

TEST_F(OnDisk, APlaylistReachedThroughALinkOutOfTheLibraryIsNotWritten) {
    const fs::path outside = dir.path() / "outside";
    playlist(outside / "x.playlist", {item(lib / "a.mp4")});
    // The library has to exist before a link can be put inside it; the playlist helper has written
    // just to the outside folder.
    fs::create_directories(lib);
    fs::create_directory_symlink(outside, lib / "linked");
    const std::string before = tw_test::read_file(lib::meta_sidecar_path(outside / "x.playlist"));
    // The playlist does name the lost file, so it would be changed if it lay inside. The empty
    // result shows that it is not reported as followed either.
    EXPECT_TRUE(lib::follow_in_playlists(std::vector<fs::path>{lib}, {lib / "a.mp4", std::nullopt, false}).empty());
    EXPECT_EQ(tw_test::read_file(lib::meta_sidecar_path(outside / "x.playlist")), before);
}

TEST(FollowCalendar, PlansNameTheNewPlaceOrLoseTheWallpaper) {
    cal::CalendarDoc doc;
    cal::DayPlan day;
    day.date = "2025-03-07";
    // This reference fills in folder and name as well as the path, while the ones below hold a
    // path alone; following a change has to cope with both.
    day.plan.all_day = cal::WallpaperRef{"/lib/a/x.mp4", fs::path("/lib/a"), std::string("x.mp4")};
    doc.days.push_back(day);
    cal::YearlyRule yearly;
    yearly.id = "y1";
    yearly.name = "Birthday";
    yearly.plan.segments.push_back(cal::TimeSegment{"08:00", "12:00", {"/lib/a/x.mp4", {}, {}}});
    yearly.plan.segments.push_back(cal::TimeSegment{"12:00", "18:00", {"/lib/other.mp4", {}, {}}});
    doc.yearly.push_back(yearly);
    cal::WeeklyRule weekly;
    weekly.id = "w1";  // no name: known by its id
    weekly.plan.all_day = cal::WallpaperRef{"/lib/other.mp4", {}, {}};
    doc.weekly.push_back(weekly);

    auto moved = cal::follow_in_calendar(doc, {"/lib/a", fs::path("/lib/b"), true});
    // A day is reported by its date and a rule by its name, days before yearly rules. The weekly
    // rule names another wallpaper and so is left out.
    EXPECT_EQ(moved.moved, (std::vector<std::string>{"2025-03-07", "Birthday"}));
    EXPECT_TRUE(moved.lost.empty());
    // The folder in the reference is the moved folder itself, so it changes to /lib/b together
    // with the path; the name does not depend on the place and stays.
    EXPECT_EQ(doc.days[0].plan.all_day, (cal::WallpaperRef{"/lib/b/x.mp4", fs::path("/lib/b"), std::string("x.mp4")}));
    EXPECT_EQ(doc.yearly[0].plan.segments[0].wallpaper.file_path, fs::path("/lib/b/x.mp4"));

    auto lost = cal::follow_in_calendar(doc, {"/lib/other.mp4", std::nullopt, false});
    EXPECT_TRUE(lost.moved.empty());
    EXPECT_EQ(lost.lost, (std::vector<std::string>{"Birthday", "w1"}));
    // A segment that lost its wallpaper is dropped whole, since it would otherwise hold hours with
    // nothing to show. The neighbouring segment keeps the path it got from the move before.
    ASSERT_EQ(doc.yearly[0].plan.segments.size(), 1u);
    EXPECT_EQ(doc.yearly[0].plan.segments[0].wallpaper.file_path, fs::path("/lib/b/x.mp4"));
    // The all-day wallpaper is cleared, but the weekly rule stays in the document without one.
    EXPECT_FALSE(doc.weekly[0].plan.all_day);
    EXPECT_FALSE(cal::follow_in_calendar(doc, {"/lib/nothing.mp4", std::nullopt, false}).changed());
}

// ---- what plays

struct Playing : ::testing::Test {
    tw_test::TempDir dir{"tw-references-api"};
    // Works inside the temporary directory, so it is declared after it: members are destroyed in
    // reverse order, and the folder outlives the core.
    api_test::Core core{dir.path()};

    // Runs the asynchronous call to its end, so the player and slot can be checked as soon as this
    // returns.
    void show(std::uint32_t screen, lib::Wallpaper w) {
        ASSERT_TRUE(core.rt.run(core.api->show_on_screens(std::move(w), {screen})));
    }
    wc::api::WallpaperApi::PlaylistsFollowed follow(PathChange change) {
        return core.rt.run(core.api->follow_playlists(std::move(change)));
    }
};

TEST_F(Playing, APlaylistPlaysOnWithItsCurrentItemFromItsNewPlace) {
    show(0, api_test::playlist({item("/l/a.mp4"), item("/l/b.mp4")}));
    show(1, api_test::video("/l/a.mp4"));  // played by itself: not a playlist's business
    auto player = core.player_on(0);
    ASSERT_TRUE(player);
    EXPECT_EQ(player->media.path, fs::path("/l/a.mp4"));

    auto r = follow({"/l/b.mp4", fs::path("/m/b.mp4"), false});  // not the one playing: nothing restarts
    EXPECT_EQ(r.screens, 1u);
    EXPECT_EQ(core.player_on(0)->media.path, fs::path("/l/a.mp4"));
    // The list in use has taken the new path although the player was left alone; the step at the
    // end of the test relies on it.
    EXPECT_EQ(paths(core.slot(0).wallpaper->meta.wallpapers), (std::vector<fs::path>{"/l/a.mp4", "/m/b.mp4"}));

    r = follow({"/l/a.mp4", fs::path("/m/a.mp4"), false});
    EXPECT_EQ(r.screens, 1u) << "the screen showing the file itself is left to the caller";
    EXPECT_TRUE(r.failed.empty());
    ASSERT_TRUE(core.player_on(0));
    // The current item moved, so its player has to be on the new path now and not just at the next
    // step.
    EXPECT_EQ(core.player_on(0)->media.path, fs::path("/m/a.mp4"));
    EXPECT_EQ(core.player_on(0)->media.url, wc::to_media_url("/m/a.mp4"));
    EXPECT_EQ(core.player_on(1)->media.path, fs::path("/l/a.mp4"));

    core.rt.run(core.api->step_playlist(0, 1));
    EXPECT_EQ(core.player_on(0)->media.path, fs::path("/m/b.mp4")) << "the next item plays the moved file";
}

TEST_F(Playing, AGoneItemGivesWayToTheNextAndAnEmptiedPlaylistStops) {
    show(0, api_test::playlist({item("/l/a.mp4"), item("/l/b.mp4")}));
    auto r = follow({"/l/a.mp4", std::nullopt, false});
    EXPECT_EQ(r.screens, 1u);
    ASSERT_TRUE(core.player_on(0));
    EXPECT_EQ(core.player_on(0)->media.path, fs::path("/l/b.mp4"));
    // The index stays 0 because b slid into the place of a. Raising it would point past the one
    // item left.
    EXPECT_EQ(core.slot(0).wallpaper->meta.play_index, 0u);

    // The folder is reported gone, not the file: b lies below /l, so the playlist loses its last
    // item.
    r = follow({"/l", std::nullopt, true});
    EXPECT_EQ(r.screens, 1u);
    EXPECT_FALSE(core.player_on(0));
    EXPECT_FALSE(core.slot(0).wallpaper) << "nothing is claimed for the screen";
}

TEST_F(Playing, AMovedItemThatCannotStartIsGivenUpAndNamed) {
    show(0, api_test::playlist({item("/l/a.mp4")}));
    {
        // The lock covers just the change to the shared fake desktop and ends with this block,
        // before the follow below runs against that desktop.
        std::lock_guard l(core.desktop_state->m);
        // Makes the new path one that cannot be started, while the item at the old path is already
        // playing.
        core.desktop_state->missing_files.insert("/m/a.mp4");
    }
    auto r = follow({"/l/a.mp4", fs::path("/m/a.mp4"), false});
    ASSERT_EQ(r.failed.size(), 1u);
    EXPECT_EQ(r.failed[0].screen, 0u);
    // The message has to contain the new path, so whoever reads it knows which file failed to
    // start.
    EXPECT_NE(r.failed[0].error.find("/m/a.mp4"), std::string::npos) << r.failed[0].error;
    EXPECT_FALSE(core.player_on(0));
    EXPECT_FALSE(core.slot(0).wallpaper);
}

// ---- the calendar's apply

TEST_F(Playing, ACalendarApplySavesTheRunningStateAndAnnouncesIt) {
    std::atomic<int> notified{0};
    core.api->set_listener([&](const auto&) { ++notified; });
    const fs::path clip = dir.path() / "clip.mp4";
    tw_test::write_file(clip, "not really a video");
    // The plan shows the clip on every day, so the result does not depend on the date the test
    // runs.
    const cal::CalendarDoc doc = api_test::every_day_showing(clip);
    auto state = std::make_shared<cal::CalendarState>(dir.path() / "calendar-state.json", core.api, doc);
    // The apply works from this snapshot of the document, so it is built before the first apply.
    cal::rebuild_calendar_snapshot(*state, doc, {}, {});

    core.rt.run(cal::apply_calendar_now(state, false));
    ASSERT_TRUE(core.player_on(0) && core.player_on(1));
    // Two screens were changed but there is one announcement: it belongs to the apply as a whole
    // and not to each screen.
    EXPECT_EQ(notified, 1);
    ASSERT_TRUE(fs::exists(core.api->snapshot_path()));
    // Finding the clip's path in the saved file shows that the state was written after the new
    // wallpaper was in place.
    EXPECT_NE(tw_test::read_file(core.api->snapshot_path()).find(clip.native()), std::string::npos);

    core.rt.run(cal::apply_calendar_now(state, false));  // the same target: nothing shown, nothing said
    EXPECT_EQ(notified, 1);

    // Removes the file saved by the first apply; otherwise its presence at the end would not show
    // whether the failed apply had written one.
    fs::remove(core.api->snapshot_path());
    {
        std::lock_guard l(core.desktop_state->m);
        core.desktop_state->missing_files.insert(clip.native());
    }
    // The target is still the same, and with `false` that was skipped above. Passing `true` makes
    // it try the show again, which now meets the missing file.
    core.rt.run(cal::apply_calendar_now(state, true));  // a show that fails announces nothing
    EXPECT_EQ(notified, 1);
    EXPECT_FALSE(fs::exists(core.api->snapshot_path()));
}

}  // namespace
