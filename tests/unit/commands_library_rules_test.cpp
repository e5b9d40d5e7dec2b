// The library rules the folder commands share: placement and depth, where a path really is,
// the folder-name rules, reply paths, and which screens stop before a folder or file changes.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/commands/library_rules.hpp"
#include "app/startup/state.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/unit/api_fakes.hpp"

namespace {

namespace fs = std::filesystem;
namespace tc = tirvane_wallpaper_lib::commands;

// A new fixture object is built for each test, so the folder tree starts fresh every time. The
// members depend on their order: lib and lib2 are built from dir, and roots from both.
struct Placement : ::testing::Test {
    tw_test::TempDir dir{"tw-rules"};
    fs::path lib = dir / "Lib";
    fs::path lib2 = dir / "Lib2";
    std::vector<fs::path> roots{lib, lib2};
    void SetUp() override {
        fs::create_directories(lib / "a" / "b" / "c" / "d");
        fs::create_directories(lib2 / "x");
        fs::create_directories(dir / "outside");
        // This link sits inside a root by its text but leads outside both roots. The next one goes
        // the other way: a path below lib2 that really is lib.
        fs::create_directory_symlink(dir / "outside", lib / "out");
        fs::create_directory_symlink(lib, lib2 / "back");
    }
};

TEST_F(Placement, TableOfPaths) {
    // The rows are built by joining text rather than with the path operator, so doubled slashes,
    // trailing slashes and dot parts reach the function exactly as written.
    const std::string L = lib.native();
    struct Case {
        std::string path;
        // Depth counts the names below the root, and empty names between slashes add nothing:
        // "//a///b/" holds a and b, so it is 2.
        std::optional<std::size_t> depth;  // nothing: no placement
        fs::path root;
    } cases[] = {
        {L, 0, lib},
        {L + "/", 0, lib},
        {L + "//", 0, lib},
        {L + "/a", 1, lib},
        {L + "/a/b", 2, lib},
        {L + "//a///b/", 2, lib},
        {L + "/a/b/c", 3, lib},
        {L + "/a/b/c/d", 4, lib},
        {L + "/.", std::nullopt, {}},
        {L + "/..", std::nullopt, {}},
        {L + "/a/./b", std::nullopt, {}},
        {L + "/a/../b", std::nullopt, {}},
        {L + std::string("/\0a", 3), std::nullopt, {}},
        {(dir / "LIB").native(), std::nullopt, {}},  // another folder on a case-sensitive system
        {(dir / "LIB" / "a").native(), std::nullopt, {}},
        {(dir / "Library" / "a").native(), std::nullopt, {}},
        {lib2.native() + "/x", 1, lib2},  // Lib2 is not inside Lib although it starts with its text
        {lib2.native(), 0, lib2},
        {L + "/out/secret", 2, lib},  // by its text; where it really is is checked apart
    };
    for (const auto& c : cases) {
        const auto at = tc::place_in_library(roots, c.path);
        // The assertion ends the test on a mismatch, so once a placement exists below, c.depth is
        // known to hold a value to compare with.
        ASSERT_EQ(at.has_value(), c.depth.has_value()) << c.path;
        if (!at) continue;
        EXPECT_EQ(at->level, *c.depth) << c.path;
        EXPECT_EQ(at->folder, c.root) << c.path;
    }
}

TEST_F(Placement, ResolvedPathsAreCheckedAgainstTheRealRoots) {
    const auto bounds = tc::library_bounds(roots);
    EXPECT_TRUE(tc::resolves_inside(bounds, lib / "a" / "b"));
    EXPECT_TRUE(tc::resolves_inside(bounds, lib / "new" / "not-yet"));  // a missing tail counts as written
    EXPECT_FALSE(tc::resolves_inside(bounds, lib / "out"));             // a link that leads out
    // Nothing named secret is created in outside. The link has to be followed before the missing
    // tail is added, otherwise this path would count as inside lib.
    EXPECT_FALSE(tc::resolves_inside(bounds, lib / "out" / "secret"));
    EXPECT_FALSE(tc::resolves_inside(bounds, dir / "outside"));

    // The check covers more than equality: it holds for a root under another spelling, through a
    // link, and for a folder above the roots. It is false for an ordinary folder below one.
    EXPECT_TRUE(tc::resolves_to_root(bounds, lib));
    EXPECT_TRUE(tc::resolves_to_root(bounds, lib.native() + "/"));
    EXPECT_TRUE(tc::resolves_to_root(bounds, lib2 / "back"));  // a link to a root is the root
    EXPECT_TRUE(tc::resolves_to_root(bounds, dir.path()));            // holds both roots
    EXPECT_FALSE(tc::resolves_to_root(bounds, lib / "a"));

    // A root that does not exist yet still bounds the paths below it.
    const fs::path later = dir / "later";
    const auto with_missing = tc::library_bounds(std::vector<fs::path>{later});
    EXPECT_TRUE(tc::resolves_inside(with_missing, later / "a"));
    EXPECT_FALSE(tc::resolves_inside(with_missing, dir / "other"));

    // The path comes first and the folder second here, the reverse of lies_under. Following back
    // turns the first path into lib/a, which is within lib.
    EXPECT_TRUE(tc::resolves_within(lib2 / "back" / "a", lib));
    EXPECT_FALSE(tc::resolves_within(lib / "b", lib / "a"));
}

TEST(FolderNames, TableOfRules) {
    const std::string empty = "文件夹名称不能为空";
    const std::string separator = "文件夹名称不能包含路径分隔符";
    const std::string dot = "文件夹名称不能以 . 开头";
    const std::string reserved = "文件夹名称为 Windows 保留名";
    // The rows also fix the order of the rules. Trimming comes first, so " .. " becomes ".." and
    // gets the empty-name refusal, not the leading-dot one. Reserved names match in any letter
    // case and with an extension, as "Con.txt" shows, while COM0 and LPT10 fall outside the
    // reserved numbers.
    struct Case {
        std::string name;
        // Refusals are compared word for word, so changing a message in the rules means changing
        // it here too.
        std::string expected;  // the created name, or the refusal
        bool ok;
    } cases[] = {
        {"  photos \t", "photos", true},
        {"\u3000photos\u00a0", "photos", true},
        {"", empty, false},
        {"   ", empty, false},
        {".", empty, false},
        {" .. ", empty, false},
        {"a/b", separator, false},
        {"a\\b", separator, false},
        {"x:y", separator, false},
        {"a..b", separator, false},
        {".hidden", dot, false},
        {"con", reserved, false},
        {"Con.txt", reserved, false},
        {"com1", reserved, false},
        {"LPT9.backup", reserved, false},
        {"nul", reserved, false},
        {"COM0", "COM0", true},
        {"LPT10", "LPT10", true},
        {"CONSOLE", "CONSOLE", true},
        {"aux1", "aux1", true},
        {"photos.", "photos.", true},  // a trailing dot names exactly this folder here
        {"photos .", "photos .", true},
        {std::string("a\0b", 3), "Invalid argument (os error 22)", false},
        {"雪山", "雪山", true},
    };
    for (const auto& c : cases) {
        const auto r = tc::check_folder_name(c.name);
        ASSERT_EQ(r.has_value(), c.ok) << c.name;
        // One column serves both outcomes: an accepted name is compared after trimming, a refused
        // one by its error message.
        EXPECT_EQ(r ? *r : r.error().message(), c.expected) << c.name;
    }
}

TEST(LibraryPaths, ReplyJoinAndSamePath) {
    EXPECT_EQ(tc::join_path_text("/lib", "a"), "/lib/a");
    // A slash is added only when the base does not already end in one.
    EXPECT_EQ(tc::join_path_text("/lib/", "a"), "/lib/a");
    EXPECT_EQ(tc::join_path_text("/lib\\", "a"), "/lib\\/a");  // "\" is a name character here

    // Trailing and repeated slashes make no difference, but letter case does, and so does the
    // leading slash that makes a path absolute.
    EXPECT_TRUE(tc::same_path("/lib/a", "/lib/a/"));
    EXPECT_TRUE(tc::same_path("/lib//a", "/lib/a"));
    EXPECT_FALSE(tc::same_path("/lib/a", "/lib/A"));
    EXPECT_FALSE(tc::same_path("/lib/a", "/lib/a/b"));
    EXPECT_FALSE(tc::same_path("/lib/a", "lib/a"));

    // Here the folder comes first. Whole names are compared, so "/lib/AB" is not under "/lib/A"
    // although its text starts the same way, and a folder does not lie under itself.
    EXPECT_TRUE(tc::lies_under("/lib/A", "/lib/A/x.mp4"));
    EXPECT_TRUE(tc::lies_under("/lib/A/", "/lib//A/b/c.mp4"));
    EXPECT_FALSE(tc::lies_under("/lib/A", "/lib/AB/x.mp4"));
    EXPECT_FALSE(tc::lies_under("/lib/A", "/lib/a/x.mp4"));
    EXPECT_FALSE(tc::lies_under("/lib/A", "/lib/A"));
}

// dir must be declared before core, which takes its configs path from it.
struct Stopping : ::testing::Test {
    tw_test::TempDir dir{"tw-rules-stop"};
    api_test::Core core{dir / "configs", 4};
    tirvane_wallpaper_lib::AppState state;
    std::atomic<int> notified{0};
    void SetUp() override {
        // The functions under test receive state, while show() and playing() go through core.
        // Sharing one api makes both sides see the same screens.
        state.api = core.api;
        core.api->set_listener([this](const auto&) { ++notified; });
    }
    void show(std::uint32_t screen, wallpaper_core::library::Wallpaper w) {
        // A failed assertion here returns from show() only; the calling test carries on with its
        // next line.
        ASSERT_TRUE(core.rt.run(core.api->show_on_screens(std::move(w), {screen})));
    }
    bool playing(std::uint32_t screen) { return core.player_on(screen) != nullptr; }
};

TEST_F(Stopping, AFolderStopsOnlyTheScreensPlayingBelowIt) {
    const std::string L = (dir / "Lib").native();
    show(0, api_test::video(L + "/A/b/c.mp4"));
    show(1, api_test::video(L + "/A/x.mp4"));
    show(2, api_test::video(L + "/AB/x.mp4"));
    show(3, api_test::playlist({api_test::video(L + "/A/y.mp4")}));  // judged by its own path only
    // The folder is passed with a trailing slash on purpose. Screens 0 and 1 play files below A at
    // different depths, screen 2 plays from AB, and screen 3 shows a playlist that merely holds a
    // file from A, so two stop.
    const auto stopped = core.rt.run(tc::stop_wallpapers_in_folder(state, L + "/A/")).size();
    EXPECT_EQ(stopped, 2u);
    EXPECT_FALSE(playing(0));
    EXPECT_FALSE(playing(1));
    EXPECT_TRUE(playing(2));
    EXPECT_TRUE(playing(3));
    // The counter is never reset, so this also shows that the four show() calls announced nothing.
    EXPECT_EQ(notified, 0);  // the command saves and announces, not the rule
}

TEST_F(Stopping, AFolderReachedThroughALinkStopsWhatPlaysInItsTarget) {
    fs::create_directories(dir / "Lib" / "real");
    fs::create_directory_symlink(dir / "Lib" / "real", dir / "Lib" / "alias");
    // The wallpaper is named through real and the folder through alias, so comparing the texts
    // alone would find no match; the link has to be resolved.
    show(0, api_test::video((dir / "Lib" / "real" / "x.mp4").native()));
    show(1, api_test::video((dir / "Lib" / "other" / "x.mp4").native()));
    EXPECT_EQ(core.rt.run(tc::stop_wallpapers_in_folder(state, dir / "Lib" / "alias")).size(), 1u);
    EXPECT_FALSE(playing(0));
    EXPECT_TRUE(playing(1));
}

TEST_F(Stopping, AFileStopsTheScreensShowingItWhilePlaylistsHoldingItPlayOn) {
    // Only screen 0 shows exactly this path. Screen 2 differs in letter case, and screen 3 has it
    // as the start of a longer file name.
    const std::string f = (dir / "Lib" / "A" / "x.mp4").native();
    show(0, api_test::video(f));
    show(1, api_test::playlist({api_test::video("/elsewhere/y.mp4"), api_test::video(f)}));
    show(2, api_test::video((dir / "Lib" / "a" / "X.mp4").native()));  // another file here
    show(3, api_test::video((dir / "Lib" / "A" / "x.mp4.bak").native()));
    // The doubled slash checks that the file is matched as a path and not as plain text.
    EXPECT_EQ(core.rt.run(tc::stop_wallpapers_showing(state, (dir / "Lib" / "A//x.mp4").native())).size(), 1u);
    EXPECT_FALSE(playing(0));
    EXPECT_TRUE(playing(1)) << "a playlist follows the file instead";
    EXPECT_TRUE(playing(2));
    EXPECT_TRUE(playing(3));
}

}  // namespace
