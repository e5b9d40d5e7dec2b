// RFC 3339 date-times held in the local time zone that TZ names.
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/json/date_time.hpp"
#include "core/json/json.hpp"
#include "tests/support/local_zone.hpp"

namespace json = wallpaper_core::json;
using json::DateTime;

namespace {

using tw_test::LocalZone;

// Checks how RFC 3339 text becomes a DateTime and how a DateTime is written back. Most cases send
// text through the parser and the formatter and compare the result with exact text, while a
// LocalZone in scope decides which offset the output carries. Other cases build the value
// directly, or read it as a JSON field, where errors also gain a position. A LocalZone has to
// exist before the parse or the clock read, because the offset is stored in the value at that
// point.
std::string round_trip(const char* text) {
    auto t = json::parse_rfc3339(text);
    if (!t) return "error: " + t.error().message();
    return json::format_rfc3339(*t);
}

// 2024-05-01T00:00:00Z
constexpr std::int64_t kMay1 = 1714521600;

TEST(DateTimeTest, WrittenInTheLocalZoneOfTheInstant) {
    {
        // Each zone lives in a block of its own, so it is destroyed before the next one is
        // constructed.
        LocalZone zone("Asia/Shanghai");
        EXPECT_EQ(round_trip("2024-05-01T00:00:00Z"), "2024-05-01T08:00:00+08:00");
        // 03:30 at +05:30 is 22:00Z on 30 April, which is 06:00 on 1 May at +08:00, so the date
        // changes twice on the way.
        EXPECT_EQ(round_trip("2024-05-01T03:30:00+05:30"), "2024-05-01T06:00:00+08:00");
    }
    {
        LocalZone zone("UTC");
        // An offset of zero is written as Z, not as +00:00.
        EXPECT_EQ(round_trip("2024-05-01T08:00:00+08:00"), "2024-05-01T00:00:00Z");
    }
    {
        // The offset follows the zone's rules for each instant, not the offset of today.
        LocalZone zone("America/New_York");
        EXPECT_EQ(round_trip("2024-01-15T12:00:00Z"), "2024-01-15T07:00:00-05:00");
        EXPECT_EQ(round_trip("2024-07-15T12:00:00Z"), "2024-07-15T08:00:00-04:00");
    }
}

// The shortest of the four widths that loses nothing is used: none for zero, three digits for
// whole milliseconds, six for whole microseconds, otherwise nine.
TEST(DateTimeTest, FractionHasZeroThreeSixOrNineDigits) {
    LocalZone zone("UTC");
    const auto at = [](std::uint32_t ns) { return json::format_rfc3339(DateTime::local(kMay1, ns)); };
    EXPECT_EQ(at(0), "2024-05-01T00:00:00Z");
    EXPECT_EQ(at(500'000'000), "2024-05-01T00:00:00.500Z");
    EXPECT_EQ(at(1'000), "2024-05-01T00:00:00.000001Z");
    EXPECT_EQ(at(123'456'000), "2024-05-01T00:00:00.123456Z");
    // 700 ns are left over after the whole microseconds, so all nine digits appear, including the
    // trailing zeros.
    EXPECT_EQ(at(123'456'700), "2024-05-01T00:00:00.123456700Z");
    EXPECT_EQ(at(1), "2024-05-01T00:00:00.000000001Z");
}

TEST(DateTimeTest, AcceptedSpellings) {
    LocalZone zone("UTC");
    EXPECT_EQ(round_trip("2024-05-01 00:00:00Z"), "2024-05-01T00:00:00Z");
    EXPECT_EQ(round_trip("2024-05-01t00:00:00z"), "2024-05-01T00:00:00Z");
    EXPECT_EQ(round_trip("2024-05-01T00:00:00uTc"), "2024-05-01T00:00:00Z");
    EXPECT_EQ(round_trip("2024-05-01T00:00:00.1234567Z"), "2024-05-01T00:00:00.123456700Z");
    // Digits after the ninth are cut off; rounding would have given .123456790.
    EXPECT_EQ(round_trip("2024-05-01T00:00:00.123456789999Z"), "2024-05-01T00:00:00.123456789Z");
    // A negative offset means local time is behind UTC, so 30 minutes are added. The space and
    // line end after the offset are accepted.
    EXPECT_EQ(round_trip("2024-05-01T00:00:00-00:30 \r\n"), "2024-05-01T00:30:00Z");
    // 23:59:59 less 23:59 leaves 00:00:59 on the same leap day.
    EXPECT_EQ(round_trip("2024-02-29T23:59:59+23:59"), "2024-02-29T00:00:59Z");
}

struct BadText {
    const char* text;
    const char* error;
};

class DateTimeErrors : public testing::TestWithParam<BadText> {};

TEST_P(DateTimeErrors, GiveTheParserMessage) {
    auto t = json::parse_rfc3339(GetParam().text);
    // Stops the case here if the text was accepted, since the next line needs an error to read.
    ASSERT_FALSE(t) << GetParam().text;
    EXPECT_EQ(t.error().message(), GetParam().error) << GetParam().text;
}

// The message tells how the text failed. Text that is a correct beginning, such as "UT" for UTC,
// ends prematurely; a wrong character in a place, such as the missing colon in +0800, is invalid;
// well-formed numbers that name no real date, time or offset, such as 29 February 2023, are out of
// range. Anything else after a complete date-time is trailing input.
INSTANTIATE_TEST_SUITE_P(Table, DateTimeErrors,
                         testing::Values(BadText{"2024-05-01T00:00:00", "premature end of input"},
                                         BadText{"2024-05-01T00:00:00.", "premature end of input"},
                                         BadText{"2024-05-01", "premature end of input"},
                                         BadText{"", "premature end of input"},
                                         BadText{"2024-05-01X00:00:00Z", "input contains invalid characters"},
                                         BadText{"2024-05-01T00:00:00.Z", "input contains invalid characters"},
                                         BadText{"2024-5-01T00:00:00Z", "input contains invalid characters"},
                                         BadText{"2024-05-01T00:00:00+0800", "input contains invalid characters"},
                                         BadText{"2024-05-01T00:00:00UT", "premature end of input"},
                                         BadText{"2024-13-01T00:00:00Z", "input is out of range"},
                                         BadText{"2023-02-29T00:00:00Z", "input is out of range"},
                                         BadText{"2024-05-01T24:00:00Z", "input is out of range"},
                                         BadText{"2024-05-01T00:00:00+24:00", "input is out of range"},
                                         BadText{"2024-05-01T00:00:00Zx", "trailing input"}));

// The values are built from seconds, nanoseconds and offset, so no zone is needed. Year 0 still
// has four digits and no sign; 365 days earlier is year -1.
TEST(DateTimeTest, YearsOutsideFourDigitsCarryASign) {
    EXPECT_EQ(json::format_rfc3339(DateTime{253402300800, 0, 0}), "+10000-01-01T00:00:00Z");
    EXPECT_EQ(json::format_rfc3339(DateTime{-62198755200, 0, 0}), "-0001-01-01T00:00:00Z");
    EXPECT_EQ(json::format_rfc3339(DateTime{-62167219200, 0, 0}), "0000-01-01T00:00:00Z");
    // The seconds count from the epoch in UTC and the offset is added only for display: -1 + 3600
    // gives 00:59:59 on 1 January 1970.
    EXPECT_EQ(json::format_rfc3339(DateTime{-1, 0, 3600}), "1970-01-01T00:59:59+01:00");
}

TEST(DateTimeTest, OffsetWithSecondsStaysTheSameInstant) {
    // Shanghai's local mean time before 1901 was +08:05:43.
    LocalZone zone("Asia/Shanghai");
    auto t = json::parse_rfc3339("1900-01-01T00:00:00Z");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->offset, 8 * 3600 + 5 * 60 + 43);
    const std::string text = json::format_rfc3339(*t);
    // The written offset has no seconds, so the 43 are dropped from the clock time as well:
    // 08:05:43 at +08:05:43 and 08:05:00 at +08:05 are both midnight UTC. Dropping them from the
    // offset alone would move the instant by 43 seconds.
    EXPECT_EQ(text, "1900-01-01T08:05:00+08:05");
    EXPECT_EQ(json::parse_rfc3339(text)->seconds, t->seconds);
}

TEST(DateTimeTest, AsAFieldAWrongTypeOrMissingOffsetFailsWithAPosition) {
    LocalZone zone("Asia/Shanghai");
    auto ok = json::from_text<std::optional<DateTime>>(R"("2024-05-01T00:00:00Z")");
    ASSERT_TRUE(ok);
    EXPECT_EQ(json::to_compact(*ok).value(), R"("2024-05-01T08:00:00+08:00")");
    // The read itself succeeds; it is the optional inside the result that is empty.
    EXPECT_FALSE(json::from_text<std::optional<DateTime>>("null").value());
    auto no_offset = json::from_text<DateTime>(R"("2024-05-01T00:00:00")");
    ASSERT_FALSE(no_offset);
    // Column 21 is the closing quote, after the opening quote and 19 characters of text.
    EXPECT_EQ(no_offset.error().message(), "premature end of input at line 1 column 21");
    auto number = json::from_text<DateTime>("1714521600");
    ASSERT_FALSE(number);
    // The number has ten digits, and the position is one past the last of them.
    EXPECT_EQ(number.error().message(),
              "invalid type: integer `1714521600`, expected an RFC 3339 formatted date and time string at line 1 "
              "column 11");
}

TEST(DateTimeTest, NowIsLocal) {
    LocalZone zone("Asia/Shanghai");
    const DateTime now = DateTime::now();
    EXPECT_EQ(now.offset, 8 * 3600);
    // The seconds stay in UTC whatever the zone is. The margin allows for time passing between the
    // two clock reads.
    EXPECT_LT(std::abs(now.seconds - static_cast<std::int64_t>(std::time(nullptr))), 5);
}

}  // namespace
