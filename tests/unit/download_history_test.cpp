// The download history file: what loads, what is kept aside, the exact bytes written, the
// 200-entry cut, and a write that fails midway.
#include <csignal>

#include <sys/resource.h>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "core/download/history.hpp"
#include "core/media_url.hpp"
#include "core/json/json.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace dl = wallpaper_core::download;
namespace fs = std::filesystem;

// Each field follows from n: entry(3) has the id "id3", the file path "/lib/id3.mp4", a size of 3
// and the completion time 1700000000003. Equal numbers give equal entries, which the removal test
// uses to plant the same id twice.
dl::DownloadHistoryItem entry(int n) {
    return {fmt::format("id{}", n), fmt::format("T{}", n), fmt::format("/lib/id{}.mp4", n), std::nullopt,
            static_cast<std::uint64_t>(n), 1700000000000 + n};
}

// The entries run from id0 upwards, so the position in the file equals the number in the id. The
// 200-entry test relies on this to tell which end of the list was cut.
std::string file_of(int count) {
    std::vector<dl::DownloadHistoryItem> items;
    for (int i = 0; i < count; ++i) items.push_back(entry(i));
    return *wallpaper_core::json::to_compact(items);
}

class DownloadHistoryTest : public testing::Test {
protected:
    tw_test::TempDir dir{"tw-history"};
    // The fixture does not create the configs folder. Tests that start without a file therefore
    // depend on the saving code to make it.
    fs::path path() const { return dir / "configs/download-history.json"; }
};

// All cases use the same path, so from the second case on a ".bad" file from the case before is
// already there. Finding the new text in it shows that a later bad file replaces the earlier one.
TEST_F(DownloadHistoryTest, UnreadableFilesLoadAsEmptyAndAreKeptAside) {
    const std::string good = R"({"id":"a","title":"","filePath":"/l/a.mp4","coverPath":null,"totalBytes":1,"completedAt":2})";
    // The second case begins with a good entry, so an empty result there means that one bad entry
    // rejects the whole array and is not merely skipped.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"byte order mark", "\xEF\xBB\xBF[" + good + "]"},
        {"one bad entry", "[" + good + R"(,{"id":5}])"},
        {"duplicate key", R"([{"id":"a","id":"b"}])"},
        {"text after the array", "[" + good + "] x"},
        {"negative size", R"([{"totalBytes":-1}])"},
        {"invalid UTF-8", "[{\"id\":\"\xff\"}]"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        tw_test::write_file(path(), text);
        EXPECT_TRUE(dl::load_download_history(path()).empty());
        EXPECT_FALSE(fs::exists(path()));
        // The += operator appends to the file name itself, giving download-history.json.bad. Using
        // / would make a child path, and replace_extension would drop ".json".
        fs::path bad = path();
        bad += ".bad";
        EXPECT_EQ(tw_test::read_file(bad), text);
    }
}

TEST_F(DownloadHistoryTest, ValidFilesLoadWithDefaultsAndWhiteSpace) {
    // The text mixes space, CR, LF and tab before the array, an unknown key with a nested value,
    // and keys in another order than the writer's. None of these may count as damage.
    tw_test::write_file(path(), " \r\n\t[{\"id\":\"a\",\"extra\":[1,{}]},{\"coverPath\":\"/c\",\"title\":\"标题\"}]\n");
    auto items = dl::load_download_history(path());
    ASSERT_EQ(items.size(), 2u);
    // Missing strings load as empty, missing numbers as 0 and a missing cover as no value, so an
    // entry needs no particular key to be accepted, not even the id.
    EXPECT_EQ(items[0], (dl::DownloadHistoryItem{"a", "", "", std::nullopt, 0, 0}));
    EXPECT_EQ(items[1], (dl::DownloadHistoryItem{"", "标题", "", "/c", 0, 0}));
    // Having no path at all and having a path with no file behind it both mean an empty history.
    EXPECT_TRUE(dl::load_download_history(std::nullopt).empty());
    EXPECT_TRUE(dl::load_download_history(dir / "absent.json").empty());
}

TEST_F(DownloadHistoryTest, WritesTheExactCompactBytes) {
    // The first entry has a quote that must be escaped and a title that must stay as raw UTF-8.
    // The second has the largest 64-bit unsigned size, which a signed integer or a double could
    // not hold exactly, and a negative time, which must keep its sign.
    std::vector<dl::DownloadHistoryItem> items{{"a\"1", "标题", "/lib/a.mp4", "/lib/.metadata/a.cover.jpg", 1250, 42},
                                               {"b", "", "/lib/b.mp4", std::nullopt, 18446744073709551615u, -1}};
    ASSERT_TRUE(dl::write_download_history(path(), items));
    EXPECT_EQ(tw_test::read_file(path()),
              R"([{"id":"a\"1","title":"标题","filePath":"/lib/a.mp4","coverPath":"/lib/.metadata/a.cover.jpg",)"
              R"("totalBytes":1250,"completedAt":42},{"id":"b","title":"","filePath":"/lib/b.mp4","coverPath":null,)"
              R"("totalBytes":18446744073709551615,"completedAt":-1}])");
    // Reading the bytes back must give equal entries, so the reader and writer agree on the full
    // number ranges and on null for a missing cover.
    EXPECT_EQ(dl::load_download_history(path()), items);
}

TEST_F(DownloadHistoryTest, TwoHundredFiftyLoadWholeAndTheNextCompletionLeavesTwoHundred) {
    // The file holds more entries than the cut allows, because the limit applies when a completion
    // is recorded and not when the file is loaded.
    tw_test::write_file(path(), file_of(250));
    dl::DownloadHistory history;
    history.items = dl::load_download_history(path());
    ASSERT_EQ(history.items.size(), 250u);
    // The new entry goes to the front, making 251, and the last 51 are dropped. What stays is
    // "new" followed by id0 to id198, which is 1 + 199 = 200.
    dl::record_download_history(history, path(), "new", "New", dir / "new.mp4", std::nullopt, 7);
    ASSERT_EQ(history.items.size(), 200u);
    EXPECT_EQ(history.items[0].id, "new");
    EXPECT_EQ(history.items[1].id, "id0");
    EXPECT_EQ(history.items[199].id, "id198");
    EXPECT_EQ(dl::load_download_history(path()).size(), 200u);
}

TEST_F(DownloadHistoryTest, SameIdTwiceGivesOneEntryAtTheFront) {
    dl::DownloadHistory history;
    dl::record_download_history(history, path(), "x", "First", dir / "x.mp4", std::nullopt, 1);
    dl::record_download_history(history, path(), "y", "Other", dir / "y.mp4", std::nullopt, 1);
    // New entries go to the front, so after "y" was recorded the first "x" sits at index 1.
    auto first_at = history.items[1].completed_at;
    // The older "x" is taken out and the new one put at the front, with the new title. "y" moves
    // to index 1 and the count stays at 2.
    dl::record_download_history(history, path(), "x", "Second", dir / "x.mp4", std::nullopt, 2);
    ASSERT_EQ(history.items.size(), 2u);
    EXPECT_EQ(history.items[0].id, "x");
    EXPECT_EQ(history.items[0].title, "Second");
    // Equality is allowed because both calls can fall within the same tick of the clock.
    EXPECT_GE(history.items[0].completed_at, first_at);
    EXPECT_EQ(history.items[1].id, "y");
}

TEST_F(DownloadHistoryTest, CoverPathIsNullWhenTheCoverFileIsGone) {
    dl::DownloadHistory history;
    fs::path cover = dir / ".metadata/a.cover.jpg";
    // The cover path is passed in both calls, but the file exists only for the second. The check
    // happens at recording time: the first entry keeps its null even after the file appears.
    dl::record_download_history(history, path(), "gone", "", dir / "a.mp4", cover, 0);
    tw_test::write_file(cover, "jpg");
    dl::record_download_history(history, path(), "here", "", dir / "b.mp4", cover, 0);
    EXPECT_EQ(history.items[1].cover_path, std::nullopt);
    EXPECT_EQ(history.items[0].cover_path, cover.string());

    // The value form adds coverUrl and fileUrl to the six stored fields. The history list has the
    // newest entry first, so index 0 is "here" and index 1 is "gone".
    auto v = dl::download_history_to_value(history.items);
    auto& arr = v.as_array();
    EXPECT_EQ(arr[1].at("coverUrl"), nullptr);
    EXPECT_EQ(arr[0].at("coverUrl").as_string(), wallpaper_core::to_media_url(cover));
    EXPECT_EQ(arr[0].at("fileUrl").as_string(), wallpaper_core::to_media_url(dir / "b.mp4"));
    // Boost.JSON objects iterate in insertion order, so this comparison fixes the order of the
    // keys as well as their names.
    std::vector<std::string> keys;
    for (auto& kv : arr[0].as_object()) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "filePath", "coverPath", "totalBytes", "completedAt",
                                              "coverUrl", "fileUrl"}));
}

TEST_F(DownloadHistoryTest, AWriteThatFailsMidwayLeavesTheOldFileWhole) {
    tw_test::write_file(path(), file_of(2));
    // The two-entry file is far below the later 4096-byte limit. Its content is kept here to be
    // compared after the failed save.
    const std::string old = tw_test::read_file(path());
    tw_test::LogCapture logs;
    dl::DownloadHistory history;
    for (int i = 0; i < 200; ++i) history.items.push_back(entry(i));
    // Files may grow to 4 KiB only: the write of ~20 KiB breaks off with EFBIG part way.
    std::signal(SIGXFSZ, SIG_IGN);
    // SIGXFSZ ends the process by default when a write passes the limit. With the signal ignored,
    // the write returns EFBIG and the saving code gets to handle it.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    // Only the soft limit is lowered. A process may raise its soft limit again up to the hard one
    // without privileges, so the saved value can be put back below.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    dl::save_download_history(history, path());
    // The limit covers the whole process, so it is lifted before any further checks and before
    // other tests in the same run write files.
    setrlimit(RLIMIT_FSIZE, &saved);
    // The old bytes must be intact, which rules out truncating the file and writing over it in
    // place.
    EXPECT_EQ(tw_test::read_file(path()), old);
    bool warned = false;
    for (auto& r : logs.records())
        if (r.level == base::log::Level::Warn && r.message.starts_with("save download history failed: "))
            warned = true;
    EXPECT_TRUE(warned);
}

TEST_F(DownloadHistoryTest, RemoveAndClearAlwaysSaveAndCreateTheFolder) {
    dl::DownloadHistory history;
    // The id "id1" occurs twice on purpose: one removal must take out both entries, leaving 3 - 2
    // = 1.
    history.items = {entry(1), entry(2), entry(1)};
    dl::remove_download_history_item(history, path(), "none");
    EXPECT_EQ(history.items.size(), 3u);
    EXPECT_EQ(dl::load_download_history(path()).size(), 3u) << "written although nothing was removed";
    dl::remove_download_history_item(history, path(), "id1");
    ASSERT_EQ(history.items.size(), 1u);
    EXPECT_EQ(history.items[0].id, "id2");
    dl::clear_download_history(history, path());
    // Clearing writes an empty array and does not delete the file.
    EXPECT_EQ(tw_test::read_file(path()), "[]");
}

TEST_F(DownloadHistoryTest, RemoveAndClearAnswerAFailedSave) {
    // The configs folder cannot be made where a file stands.
    tw_test::write_file(dir / "configs", "a file");
    dl::DownloadHistory history;
    history.items = {entry(1), entry(2)};
    auto removed = dl::remove_download_history_item(history, path(), "id1");
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().message().starts_with("save download history failed: ")) << removed.error().message();
    auto cleared = dl::clear_download_history(history, path());
    ASSERT_FALSE(cleared);
    EXPECT_TRUE(cleared.error().message().starts_with("save download history failed: ")) << cleared.error().message();
    EXPECT_TRUE(history.items.empty()) << "the list keeps the change for the next save that works";
    // With no path, clearing succeeds, so a history that lives only in memory is not an error.
    EXPECT_TRUE(dl::clear_download_history(history, std::nullopt)) << "without a file there is nothing to fail";
}

}  // namespace
