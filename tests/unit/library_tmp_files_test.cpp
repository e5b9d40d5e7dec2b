// Names from pages made safe for tmp, the strict Base64 decoder, tmp URLs, copies and uploads
// into tmp, and the clean-up of old tmp entries.
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/commands/media_urls.hpp"
#include "core/library/tmp_files.hpp"
#include "core/library/wallpaper_edit.hpp"
#include "tests/support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace wallpaper_core::library;
using tw_test::read_file;
using tw_test::write_file;

// Backslashes become slashes first, and the parts between slashes are then judged. An empty part,
// "." or ".." refuses the whole name, and this happens before characters are replaced: "a/../b" is
// refused, not turned into "a/._/b". In the remaining parts each unwanted character becomes one
// "_", counted by character and not by byte. A dot that follows another dot is replaced as well,
// so "..." becomes ".__".
TEST(TmpSanitize, Table) {
    struct Case {
        const char* in;
        std::optional<std::string> out;
    } cases[] = {
        {"a\\b/c.txt", "a/b/c.txt"},
        {"my file (1).png", "my_file__1_.png"},
        {"C:\\x.png", "C_/x.png"},
        {"壁纸 样例.mp4", "壁纸_样例.mp4"},
        {"café-Ⅻ_²", "café-Ⅻ_²"},  // accented letter, letter number, other number
        {"a😀b.png", "a_b.png"},     // one emoji, one "_"
        {"tab\there", "tab_here"},
        {"...", ".__"},
        {".config", ".config"},
        {"a..b.png", "a._b.png"},  // never ".." inside a name: its tmp URL must map back
        {"", std::nullopt},
        {"/a", std::nullopt},
        {"a/", std::nullopt},
        {"a//b", std::nullopt},
        {"./a", std::nullopt},
        {"a/../b", std::nullopt},
        {"..", std::nullopt},
        {"a\\.\\b", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_relative_path(c.in), c.out) << c.in;
}

// Checks the sanitizer, the URL encoder and the URL decoder against each other: whatever name the
// first accepts must lead back to the same path under tmp. The runs of dots matter most here, for
// example "x...y", which is stored as "x.__y".
TEST(TmpSanitize, EveryAcceptedNameMapsBackFromItsUrl) {
    const fs::path tmp = "/data/tmp";
    for (const char* in : {"a..b.png", "x...y", "my file (1).png", "site/css/main.css", "C:\\x.png", "....."}) {
        auto clean = sanitize_relative_path(in);
        ASSERT_TRUE(clean) << in;
        EXPECT_EQ(tirvane_wallpaper_lib::media_url_to_path(tmp_media_url(*clean), tmp), tmp / *clean) << in;
    }
}

// Faults name the byte by its decimal value and its offset from zero: 10 is a line feed, 45 is
// "-", 61 is "=". A bad character is reported ahead of a bad length, as with "QUJDRA==\n", whose
// nine characters would also be one too many. Unused bits of the last symbol must be zero: "QQ=="
// passes, but "R" has the value 17, binary 010001, and its low four bits are left over and not
// zero, so "QR==" is refused. This leaves just one accepted spelling for each content.
TEST(TmpBase64, DecodesAndNamesEachFault) {
    struct Case {
        const char* in;
        std::string out;  // the bytes, or the error text
        bool ok;
    } cases[] = {
        {"", "", true},
        {"QUJD", "ABC", true},
        {"QUI=", "AB", true},
        {"QQ==", "A", true},
        {"AP8=", std::string("\x00\xff", 2), true},
        {"QUJD\nRA==", "Invalid symbol 10, offset 4.", false},
        {"QUJDRA==\n", "Invalid symbol 10, offset 8.", false},
        {"QU-D", "Invalid symbol 45, offset 2.", false},  // URL-safe alphabet
        {"QQ==QUJD", "Invalid symbol 61, offset 2.", false},
        {"Q=QQ", "Invalid symbol 61, offset 1.", false},
        {"QQ=A", "Invalid symbol 61, offset 2.", false},
        {"QQ", "Invalid padding", false},
        {"QUI", "Invalid padding", false},
        {"QQ=", "Invalid padding", false},
        {"QUJDR", "Invalid input length: 5", false},
        {"Q", "Invalid input length: 1", false},
        {"QR==", "Invalid last symbol 82, offset 1.", false},
        {"QUJ=", "Invalid last symbol 74, offset 2.", false},
    };
    for (const auto& c : cases) {
        auto r = decode_base64(c.in);
        // Must stop the test on a mismatch, because the next line reads either the value or the
        // error depending on c.ok, and only one of them exists.
        ASSERT_EQ(r.has_value(), c.ok) << c.in;
        EXPECT_EQ(c.ok ? *r : r.error().message(), c.out) << c.in;
    }
}

// Slashes are encoded too, so a nested path travels as a single URL segment after /tmp/. Other
// characters are encoded by their UTF-8 bytes, which makes two escapes of "é".
TEST(TmpUrl, EncodesEveryByteButLettersAndDigits) {
    EXPECT_EQ(tmp_media_url("a_b.txt"), "http://media.localhost/tmp/a%5Fb%2Etxt");
    EXPECT_EQ(tmp_media_url("site/index.html"), "http://media.localhost/tmp/site%2Findex%2Ehtml");
    EXPECT_EQ(tmp_media_url("1-é~"), "http://media.localhost/tmp/1%2D%C3%A9%7E");
}

TEST(TmpUpload, WritesUnderTheSanitizedPath) {
    tw_test::TempDir dir("tw-upload");
    const fs::path tmp = dir / "tmp";
    auto url = upload_to_tmp(tmp, "site/index.html", "PGgxPg==", UPLOAD_MAX_BYTES);
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(*url, "http://media.localhost/tmp/site%2Findex%2Ehtml");
    EXPECT_EQ(read_file(tmp / "site/index.html"), "<h1>");
    // The same name again replaces the file and answers the same URL.
    EXPECT_EQ(upload_to_tmp(tmp, "site\\index.html", "", UPLOAD_MAX_BYTES), url);
    // An empty body is valid Base64 for no bytes, so the four bytes written before are replaced by
    // an empty file. The backslash spelling reached the same file because it is sanitized to the
    // same path.
    EXPECT_EQ(fs::file_size(tmp / "site/index.html"), 0u);

    // Shows the order of the steps: the name is accepted, the folders are made, and only then does
    // decoding fail. A failed upload can therefore leave empty folders but no file.
    auto bad = upload_to_tmp(tmp, "deep/er/x.bin", "QUJD\nRA==", UPLOAD_MAX_BYTES);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "bad base64: Invalid symbol 10, offset 4.");
    EXPECT_TRUE(fs::is_directory(tmp / "deep/er")) << "the folders come before the content is read";
    EXPECT_FALSE(fs::exists(tmp / "deep/er/x.bin"));

    EXPECT_EQ(upload_to_tmp(tmp, "a/../b", "", UPLOAD_MAX_BYTES).error().message(), "invalid file name");
    EXPECT_EQ(upload_to_tmp(tmp, "", "", UPLOAD_MAX_BYTES).error().message(), "invalid file name");
}

TEST(TmpUpload, RefusesBodiesAboveTheCap) {
    tw_test::TempDir dir("tw-upload-cap");
    const fs::path tmp = dir / "tmp";
    // The cap applies to the decoded bytes and is inclusive: "QUJD" has four characters but
    // decodes to three bytes, which just fits.
    EXPECT_TRUE(upload_to_tmp(tmp, "three.bin", "QUJD", 3));
    // These decode to 4, 6 and 9 bytes. The first is a single byte too long even though its
    // padding makes it as long as the second, so the padding has to be taken into account.
    for (const char* body : {"QUJDRA==", "QUJDQUJD", "QUJDQUJDQUJD"}) {
        auto r = upload_to_tmp(tmp, "big.bin", body, 3);
        ASSERT_FALSE(r) << body;
        EXPECT_EQ(r.error().message(), "file too large: more than 3 bytes");
    }
    EXPECT_FALSE(fs::exists(tmp / "big.bin"));
    EXPECT_EQ(UPLOAD_MAX_BYTES, std::size_t{512} << 20);
}

TEST(TmpCopy, NamesTheCopyByTimeAndName) {
    tw_test::TempDir dir("tw-copy");
    const fs::path tmp = dir / "tmp";
    write_file(dir / "src/a b.txt", "hello");
    // The last argument is the time in milliseconds that goes in front of the name. Passing a
    // fixed number makes the name predictable: "a b.txt" is stored as "1700000000123-a_b.txt".
    auto url = copy_to_tmp(tmp, (dir / "src/a b.txt").string(), 1700000000123);
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(*url, "http://media.localhost/tmp/1700000000123%2Da%5Fb%2Etxt");
    EXPECT_EQ(read_file(tmp / "1700000000123-a_b.txt"), "hello");

    const std::string folder = (dir / "src").string();
    // An existing folder is answered like a missing file, and the message repeats the path as it
    // was given.
    EXPECT_EQ(copy_to_tmp(tmp, folder, 1).error().message(), "file not found: " + folder);
    EXPECT_EQ(copy_to_tmp(tmp, folder + "/none", 1).error().message(), "file not found: " + folder + "/none");
}

// What a run killed in the middle of its saves left: its temporary files beside side-cars and
// the snapshot, and cover grab folders. Those of the running process and everything else stay.
TEST(SaveLeftovers, TheTemporariesOfAnEarlierRunAreRemovedToTheScansDepth) {
    tw_test::TempDir dir("tw-leftovers");
    const fs::path lib = dir / "Lib";
    const std::string ours = std::to_string(::getpid());
    // The folders lie zero, one and three levels below the library; "a/b/c/d" further down is one
    // level too deep for the scan.
    for (const fs::path& meta : {lib / ".metadata", lib / "a/.metadata", lib / "a/b/c/.metadata"}) {
        // The digits before ".tmp" name the process that was saving, optionally followed by "-"
        // and a counter. 4194999 is above the highest process number Linux gives out (4194304), so
        // it can never equal the number of the process running this test.
        write_file(meta / "clip.mp4.meta.json.4194999-3.tmp", "{");
        write_file(meta / "clip.mp4.setting.json.4194999.tmp", "{");
        write_file(meta / ".cover-tmp-0b1c/00000001.jpg", "jpg");
        write_file(meta / ("clip.mp4.meta.json." + ours + "-1.tmp"), "a save of this run");
        write_file(meta / "clip.mp4.meta.json", "{}");
        write_file(meta / "notes.tmp", "not a name of ours");
        // "12a" is not made of digits alone, so it does not count as a process number and the file
        // must stay.
        write_file(meta / "x.12a.tmp", "not a name of ours");
    }
    write_file(lib / "a/b/c/d/.metadata/clip.mp4.meta.json.4194999-3.tmp", "deeper than a scan goes");
    write_file(dir / "outside/.metadata/clip.mp4.meta.json.4194999-3.tmp", "behind a link");
    fs::create_directory_symlink(dir / "outside", lib / "linked");
    // Nine is three folders with three leftovers in each: two temporary files and one cover
    // folder, which counts once however many files it holds.
    EXPECT_EQ(remove_library_save_leftovers(std::vector<fs::path>{lib}), 9u);
    for (const fs::path& meta : {lib / ".metadata", lib / "a/.metadata", lib / "a/b/c/.metadata"}) {
        std::set<std::string> left;
        for (const auto& e : fs::directory_iterator(meta)) left.insert(e.path().filename().string());
        EXPECT_EQ(left, (std::set<std::string>{"clip.mp4.meta.json." + ours + "-1.tmp", "clip.mp4.meta.json", "notes.tmp",
                                               "x.12a.tmp"}))
            << meta;
    }
    EXPECT_TRUE(fs::exists(lib / "a/b/c/d/.metadata/clip.mp4.meta.json.4194999-3.tmp"));
    EXPECT_TRUE(fs::exists(dir / "outside/.metadata/clip.mp4.meta.json.4194999-3.tmp"));

    write_file(dir / "data/snapshot.json.4194999-0.tmp", "{");
    write_file(dir / "data/snapshot.json", "{}");
    // Works on the one folder it is given, here the one with the snapshot, and leaves the finished
    // snapshot beside the temporary file alone.
    EXPECT_EQ(remove_save_leftovers(dir / "data"), 1u);
    EXPECT_TRUE(fs::exists(dir / "data/snapshot.json"));
}

TEST(TmpCleanUp, RemovesOnlyEntriesOlderThanTheAge) {
    tw_test::TempDir dir("tw-tmp-clean");
    const fs::path tmp = dir / "tmp";
    write_file(tmp / "old.bin", "x");
    write_file(tmp / "web-old/index.html", "x");
    write_file(tmp / "new.bin", "x");
    write_file(dir / "outside/keep.txt", "x");
    fs::create_directory_symlink(dir / "outside", tmp / "old-link");
    const auto now = std::chrono::system_clock::now();
    // The stamps and the clean-up calls share one value of now, so the ages are exactly known to
    // the second. The test needs TMP_MAX_AGE to be shorter than these 48 hours.
    const auto two_days_ago = std::chrono::system_clock::to_time_t(now - std::chrono::hours(48));
    // The times are set after all files are written, since adding a file to "web-old" would make
    // the folder new again.
    for (const char* name : {"old.bin", "web-old", "old-link"}) {
        struct timespec times[2] = {{two_days_ago, 0}, {two_days_ago, 0}};
        // Without AT_SYMLINK_NOFOLLOW the old time would go to the folder behind the link, and the
        // link itself would still count as new.
        ASSERT_EQ(::utimensat(AT_FDCWD, (tmp / name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << name;
    }
    // One file, one folder and one link. A folder is judged by its own time and counts once,
    // although the page inside it is new.
    EXPECT_EQ(remove_old_tmp_entries(tmp, TMP_MAX_AGE, now), 3u);
    EXPECT_FALSE(fs::exists(tmp / "old.bin"));
    EXPECT_FALSE(fs::exists(tmp / "web-old"));
    EXPECT_FALSE(fs::is_symlink(tmp / "old-link"));
    EXPECT_TRUE(fs::exists(tmp / "new.bin"));
    EXPECT_TRUE(fs::exists(dir / "outside/keep.txt")) << "a link is removed, never followed";
    // A missing tmp folder is nothing to clean and gives zero instead of an error.
    EXPECT_EQ(remove_old_tmp_entries(dir / "missing", TMP_MAX_AGE, now), 0u);

    // A tmp that is itself a link is not cleared: the old entries where it leads stay.
    write_file(dir / "elsewhere/old-there.bin", "x");
    struct timespec times[2] = {{two_days_ago, 0}, {two_days_ago, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "elsewhere/old-there.bin").c_str(), times, 0), 0);
    fs::create_directory_symlink(dir / "elsewhere", dir / "linked-tmp");
    EXPECT_EQ(remove_old_tmp_entries(dir / "linked-tmp", TMP_MAX_AGE, now), 0u);
    EXPECT_TRUE(fs::exists(dir / "elsewhere/old-there.bin"));
}
