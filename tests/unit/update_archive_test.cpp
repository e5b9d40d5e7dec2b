// Archive extraction bounds and entry rules, on archives written at test time.
#include <gtest/gtest.h>

#include "app/update/archive_extract.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/update_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace up = tirvane_wallpaper_lib::update;
using tw_test::ArchiveEntry;
using Kind = up::ExtractError::Kind;

TEST(UpdateArchive, SizeAndEntryBoundsRefuseTheArchive) {
    tw_test::TempDir dir{"tw-archive"};
    const auto zip = dir.path() / "a.zip";
    tw_test::write_archive(zip, tw_test::ArchiveKind::zip,
                           {{ArchiveEntry::Type::file, "a", std::string(600, 'a')},
                            {ArchiveEntry::Type::file, "b", std::string(600, 'b')}});
    auto too_big = up::extract_archive(zip, dir.path() / "x", up::ArchiveFormat::zip, {.max_bytes = 1000});
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().kind, Kind::too_large);
    auto too_many = up::extract_archive(zip, dir.path() / "y", up::ArchiveFormat::zip, {.max_entries = 1});
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().kind, Kind::too_large);
    EXPECT_TRUE(up::extract_archive(zip, dir.path() / "z", up::ArchiveFormat::zip));
}

TEST(UpdateArchive, EntryNamesByFormat) {
    tw_test::TempDir dir{"tw-archive-names"};
    struct Case {
        tw_test::ArchiveKind kind;
        std::string name;
        bool refused;
        std::string lands;  // relative path of the written file when accepted
    } cases[] = {
        {tw_test::ArchiveKind::zip, "a/./b.txt", false, "a/b.txt"},
        {tw_test::ArchiveKind::zip, "a//b.txt", true, ""},
        {tw_test::ArchiveKind::zip, "a/../b.txt", true, ""},
        {tw_test::ArchiveKind::seven_zip, "d\\e.txt", false, "d/e.txt"},
        {tw_test::ArchiveKind::seven_zip, "/abs.txt", true, ""},
        {tw_test::ArchiveKind::seven_zip, "C:\\x.txt", true, ""},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto archive = dir.path() / ("a" + std::to_string(i));
        const auto out = dir.path() / ("out" + std::to_string(i++));
        tw_test::write_archive(archive, c.kind, {{ArchiveEntry::Type::file, c.name, "x"}});
        auto r = up::extract_archive(archive, out,
                                     c.kind == tw_test::ArchiveKind::zip ? up::ArchiveFormat::zip : up::ArchiveFormat::seven_zip);
        EXPECT_EQ(!r, c.refused);
        if (!c.refused) {
            EXPECT_TRUE(fs::is_regular_file(out / c.lands));
        }
    }
}

}  // namespace
