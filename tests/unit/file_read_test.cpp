// The reader for files outside hands may have placed: FIFOs, devices, folders and oversized
// files are refused at once with a clear error.
#include <cerrno>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/file_read.hpp"
#include "core/library/file_io.hpp"
#include "tests/support/temp_home.hpp"

namespace fs = std::filesystem;
using base::read_regular_file;

TEST(FileRead, ReadsARegularFileWithinItsCap) {
    tw_test::TempDir dir;
    tw_test::write_file(dir / "a.json", "{\"x\":1}");
    // The text is exactly 7 bytes long, so the cap is inclusive.
    auto text = read_regular_file(dir / "a.json", 7);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, "{\"x\":1}");
    tw_test::write_file(dir / "empty.json", "");
    // The fallback "?" tells an empty file, which is a success, from a failed read.
    EXPECT_EQ(read_regular_file(dir / "empty.json", 7).value_or("?"), "");
}

TEST(FileRead, RefusesWhatIsNotASmallRegularFile) {
    tw_test::TempDir dir;
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
    // reader that waits would hang the test.
    ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
    // The link leads to a device that yields bytes without end and has no useful size, so the file
    // type has to be checked, not just the size.
    fs::create_symlink("/dev/zero", dir / "zero.json");
    fs::create_directory(dir / "folder.json");
    // Nine bytes are one more than the cap of 8 used below.
    tw_test::write_file(dir / "big.json", std::string(9, 'x'));
    struct Case {
        const char* name;
        int error;
        const char* why;
    };
    const Case cases[] = {
        {"fifo.json", EINVAL, "not a regular file"},
        {"zero.json", EINVAL, "not a regular file"},
        {"folder.json", EINVAL, "not a regular file"},
        {"big.json", EFBIG, "larger than 8 bytes"},
        {"missing.json", ENOENT, "No such file or directory"},
    };
    for (const Case& c : cases) {
        // The optional third argument receives the errno value, so callers can tell a missing file
        // from a refused one without parsing the message.
        int error = 0;
        auto r = read_regular_file(dir / c.name, 8, &error);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(r.error().message(), (dir / c.name).string() + ": " + c.why);
    }
    // The library's reader takes the same rule.
    EXPECT_FALSE(wallpaper_core::library::read_whole_file(dir / "fifo.json"));
    EXPECT_FALSE(wallpaper_core::library::read_whole_file(dir / "zero.json"));
}
