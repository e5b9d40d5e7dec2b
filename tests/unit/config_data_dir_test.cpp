/*
 * Checks where the data folders lie, how they are created, and how config files are read and
 * written. Reading passes the file's text to a reader supplied by the caller and yields a record
 * or nothing; writing must leave no .tmp sibling behind when it succeeds. Failures come mostly
 * from a folder standing where a file goes, or the reverse. The tests then look at the returned
 * result, at what is left on disk and, in the table cases, at the captured log.
 */
#include "core/config/data_dir.hpp"

#include <cstdlib>
#include <filesystem>

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/win/known_folders.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace wallpaper_core;

namespace {

// A reader that accepts any JSON object, so the tests see the rule and not a record.
Result<boost::json::object> object_reader(std::string_view text) {
    // With an error code passed in, a syntax error is reported here instead of thrown. The parser
    // wants exactly one value, so "{} {}" fails while trailing whitespace is accepted.
    boost::system::error_code ec;
    auto v = boost::json::parse(text, ec);
    if (ec) return fail(Error(ec.message()));
    if (!v.is_object()) return fail(Error("expected an object"));
    return v.as_object();
}

}  // namespace

TEST(ConfigDataDir, KnownFoldersFollowTheXdgRules) {
    tw_test::TempHome home;
    EXPECT_EQ(*win::get_known_folder_path(win::KnownFolder::LocalAppData), home.data_home());
    EXPECT_EQ(*win::get_known_folder_path(win::KnownFolder::Videos), home.home() / "Videos");
    EXPECT_EQ(*win::get_known_folder_path(win::KnownFolder::Profile), home.home());

    ::setenv("XDG_DATA_HOME", "relative/share", 1);  // relative values do not count
    EXPECT_EQ(*win::get_known_folder_path(win::KnownFolder::LocalAppData), home.home() / ".local/share");

    ::unsetenv("XDG_VIDEOS_DIR");
    EXPECT_EQ(*win::get_known_folder_path(win::KnownFolder::Videos), home.home() / "Videos");
    // The wanted entry comes after a comment and another folder's entry, so the lookup has to
    // match the name. $HOME must be expanded and the spaces inside the quotes kept.
    tw_test::write_file(home.config_home() / "user-dirs.dirs",
                        "# written by xdg-user-dirs-update\nXDG_MUSIC_DIR=\"$HOME/Musik\"\n"
                        "XDG_VIDEOS_DIR=\"$HOME/Filme und Videos\"\n");
    EXPECT_EQ(*win::get_known_folder_path(win::KnownFolder::Videos), home.home() / "Filme und Videos");
    // Rewritten within the same process: the next call must see the new text, so an answer
    // remembered from the call above would fail. An absolute path is taken without the home folder
    // in front.
    tw_test::write_file(home.config_home() / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"/srv/videos\"\n");
    EXPECT_EQ(*win::get_known_folder_path(win::KnownFolder::Videos), fs::path("/srv/videos"));

    EXPECT_FALSE(win::drive_root('D')) << "no drive letters here";
}

TEST(ConfigDataDir, DataFoldersAreInLocalAppData) {
    tw_test::TempHome home;
    EXPECT_EQ(data_root(), home.data_home() / "Murawell4");
    EXPECT_EQ(previous_data_root(), home.data_home() / "Murawell3");
    EXPECT_FALSE(fs::exists(data_root())) << "working the path out creates nothing";
    EXPECT_EQ(config_file_path(data_root(), "general"), home.data_home() / "Murawell4" / "configs" / "general.json");
    EXPECT_EQ(config_file_path("/d", "calendar-state"), fs::path("/d/configs/calendar-state.json"));
}

TEST(ConfigDataDir, CreateDataDirsMakesTheFoldersInOrderAndStopsAtTheFirstFailure) {
    tw_test::TempHome home;
    fs::path root = home.data_home() / "Murawell4";
    ASSERT_TRUE(create_data_dirs(root));
    for (const char* sub : {"tmp", "configs", "logs"}) EXPECT_TRUE(fs::is_directory(root / sub)) << sub;
    EXPECT_TRUE(create_data_dirs(root)) << "existing folders count as success";

    fs::path other = home.root() / "other";
    // tmp is the first folder to be made, so blocking it leaves two later ones whose absence shows
    // that the work stopped. Blocking logs, the last, could not show that.
    tw_test::write_file(other / "tmp", "a file where the folder goes");
    auto r = create_data_dirs(other);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find((other / "tmp").string()), std::string::npos) << r.error().message();
    EXPECT_FALSE(fs::exists(other / "configs")) << "folders after the failure are not attempted";
    EXPECT_FALSE(fs::exists(other / "logs"));
}

TEST(ConfigDataDir, ReadRuleWarnsOnlyForTextItsReaderRefuses) {
    struct Case {
        const char* name;
        std::optional<std::string> content;  // nothing: no file
        bool gives_record;
        bool warns;
    };
    // A missing file and bytes that are not UTF-8 give no record and no warning. The byte-order
    // mark is valid UTF-8, so that text gets as far as the reader and is refused there with a
    // warning, as is the empty text.
    const Case cases[] = {
        {"valid", std::string(" {\"a\": 1}\n"), true, false},
        {"missing", std::nullopt, false, false},
        {"not UTF-8", std::string("{\"a\": \"\xFF\"}"), false, false},
        {"byte-order mark", std::string("\xEF\xBB\xBF{}"), false, true},
        {"empty", std::string(""), false, true},
        {"invalid JSON", std::string("{\"a\": }"), false, true},
        {"a second value", std::string("{} {}"), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tw_test::TempDir dir;
        fs::path file = dir / "configs" / "general.json";
        // For the missing case nothing is written, so even the configs folder does not exist when
        // the read happens.
        if (c.content) tw_test::write_file(file, *c.content);
        tw_test::LogCapture logs;
        auto record = read_config_file(file, object_reader);
        EXPECT_EQ(record.has_value(), c.gives_record);
        auto records = logs.records();
        // Must be an ASSERT: records[0] is used below, and a wrong count ends the test before an
        // empty list is indexed.
        ASSERT_EQ(records.size(), c.warns ? 1u : 0u);
        if (c.warns) {
            EXPECT_EQ(records[0].level, log::Level::Warn);
            EXPECT_EQ(records[0].target, "wallpaper_core::config");
            EXPECT_TRUE(records[0].message.starts_with("解析配置失败 " + file.string() + ": ")) << records[0].message;
            // Strictly longer than the prefix, so a reason has to follow the colon.
            EXPECT_GT(records[0].message.size(), ("解析配置失败 " + file.string() + ": ").size());
        }
    }
}

TEST(ConfigDataDir, StaleTemporaryFileIsNeverRead) {
    tw_test::TempDir dir;
    fs::path file = dir / "configs" / "general.json";
    // Looks like a save cut off before the target was replaced. Alone it must yield no record, and
    // beside a complete general.json it must not be preferred: the value 2 comes from the target.
    tw_test::write_file(dir / "configs" / "general.json.tmp", "{\"half");
    EXPECT_FALSE(read_config_file(file, object_reader));
    tw_test::write_file(file, "{\"a\": 2}");
    EXPECT_EQ(read_config_file(file, object_reader)->at("a").as_int64(), 2);
}

TEST(ConfigDataDir, WriteRuleReplacesTheTargetAndRecreatesTheFolder) {
    tw_test::TempDir dir;
    fs::path file = config_file_path(dir.path(), "general");
    // The configs folder does not exist yet, so this first write has to create it as well.
    ASSERT_TRUE(write_config_file(file, "{\n  \"a\": 1\n}"));
    EXPECT_EQ(tw_test::read_file(file), "{\n  \"a\": 1\n}");
    EXPECT_FALSE(fs::exists(dir / "configs" / "general.json.tmp"));

    fs::remove_all(dir / "configs");  // deleted while the program runs
    ASSERT_TRUE(write_config_file(file, "{}"));
    EXPECT_EQ(tw_test::read_file(file), "{}");
}

// Each fixture makes one step of the write fail; the old file must survive and the caller
// must hear of it. (Tests run as root, for whom permissions block nothing, so the failures
// come from folders standing where files go.)
TEST(ConfigDataDir, FailedWriteKeepsTheOldFileAndReportsIt) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table can capture nothing and get the
        // folder as an argument.
        void (*arrange)(const fs::path& configs);
        fs::path old_content;  // the file (or folder entry) that must stay untouched
    };
    // In the first row the folder at general.json.tmp holds x, so it can neither be opened as a
    // file nor be removed as an empty folder.
    const Case cases[] = {
        {"temporary file cannot be created",
         [](const fs::path& configs) { fs::create_directories(configs / "general.json.tmp" / "x"); }, "general.json"},
        {"target cannot be replaced",
         [](const fs::path& configs) {
             // The file has to go first, since a folder of the same name is about to take its
             // place. With keep inside, that folder cannot simply be replaced by a file.
             fs::remove(configs / "general.json");
             tw_test::write_file(configs / "general.json" / "keep", "old");
         },
         "general.json/keep"},
        {"folder cannot be created",
         [](const fs::path& configs) {
             // The folder already holds general.json from the common setup, so it is removed
             // before a file can take its name.
             fs::remove_all(configs);
             tw_test::write_file(configs, "old");
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tw_test::TempDir dir;
        fs::path configs = dir / "configs";
        fs::path file = configs / "general.json";
        // Written before arrange runs, because the rows rework this starting state.
        tw_test::write_file(file, "old");
        c.arrange(configs);
        // An empty old_content means that configs itself is the file to check. Appending an empty
        // path would add a trailing slash, and a regular file cannot be opened under such a name.
        fs::path kept = c.old_content.empty() ? configs : configs / c.old_content;
        tw_test::LogCapture logs;
        auto r = write_config_file(file, "new");
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message().starts_with("save config failed " + file.string() + ": "))
            << r.error().message();
        EXPECT_EQ(tw_test::read_file(kept), "old");
        auto records = logs.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, log::Level::Warn);
        EXPECT_EQ(records[0].target, "wallpaper_core::config");
        // The log and the caller get the same text, so a change to one message must reach both.
        EXPECT_EQ(records[0].message, r.error().message());
    }
}

TEST(ConfigDataDir, ReadOnlyFolderFailsTheWriteForOrdinaryUsers) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    tw_test::TempDir dir;
    fs::path file = dir / "configs" / "general.json";
    tw_test::write_file(file, "old");
    // Creating or replacing a file needs write permission on its folder, whatever the file's own
    // mode. Execute permission stays so that paths below can still be resolved.
    fs::permissions(dir / "configs", fs::perms::owner_read | fs::perms::owner_exec);
    // An EXPECT, so that a failure here still reaches the next line, which restores the
    // permissions; entries in a folder without write permission cannot be deleted.
    EXPECT_FALSE(write_config_file(file, "new"));
    fs::permissions(dir / "configs", fs::perms::owner_all);
    EXPECT_EQ(tw_test::read_file(file), "old");
}
