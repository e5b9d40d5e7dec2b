/*
 * Checks how a calendar picks a wallpaper for a date and a second of the day. The tests climb from
 * the parts to the whole: time strings, segment windows and lunar dates first, then the resolver
 * that combines them, then the index that must give the resolver's answers. The index test takes
 * the resolver as its reference, so it means something only while the resolver tests above it
 * hold. Dates and times are passed in as arguments and the clock is not read, which makes the
 * results repeatable.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/calendar/evaluation.hpp"

namespace cal = wallpaper_core::calendar;
using std::chrono::year_month_day;
using namespace std::chrono_literals;

namespace {

// Does not check the date, and the tests use that to build days that do not exist, such as 30
// February.
year_month_day ymd(int y, unsigned m, unsigned d) {
    return year_month_day{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
}

// Gives seconds since midnight, the unit the matchers and resolvers take: at(5, 59, 59) is 21599.
constexpr std::uint32_t at(std::uint32_t h, std::uint32_t m, std::uint32_t s = 0) { return h * 3600 + m * 60 + s; }

cal::WallpaperRef ref(const char* path) { return cal::WallpaperRef{path, std::nullopt, std::nullopt}; }

// The times stay plain text and are not checked here, so tests can pass strings such as "bad" or
// "x".
cal::TimeSegment segment(const char* start, const char* end, const char* path) {
    return cal::TimeSegment{start, end, ref(path)};
}

// --- parse_hhmm -------------------------------------------------------------------

struct HhmmCase {
    // The minutes are empty when the text must be refused.
    std::string text;
    std::optional<std::uint32_t> minutes;
};

class CalendarParseHhmm : public testing::TestWithParam<HhmmCase> {};

TEST_P(CalendarParseHhmm, GivesMinuteOfDay) {
    EXPECT_EQ(cal::parse_hhmm(GetParam().text), GetParam().minutes) << GetParam().text;
}

// A good time is hour times 60 plus minute, so 07:30 gives 450. 24:00 is accepted as 1440 to serve
// as an end of day, while 24:01 is not. A third part is ignored whatever it holds, but a fourth
// refuses the text. One plus sign is allowed and a minus is not. The hour 4294967296 is 2 to the
// power 32 and must fail, not wrap round to 0.
INSTANTIATE_TEST_SUITE_P(
    Table, CalendarParseHhmm,
    testing::Values(HhmmCase{"07:30", 450}, HhmmCase{" 7 : 30 ", 450},
                    HhmmCase{"\u3000\u00a07 : 30\u2003", 450},  // ideographic, no-break and em spaces
                    HhmmCase{"+7:30", 450}, HhmmCase{"00:00", 0}, HhmmCase{"24:00", 1440}, HhmmCase{"23:59", 1439},
                    HhmmCase{"12:30:99", 750}, HhmmCase{"12:30:xx", 750}, HhmmCase{"007:05", 425},
                    HhmmCase{"24:01", std::nullopt}, HhmmCase{"25:00", std::nullopt}, HhmmCase{"23:60", std::nullopt},
                    HhmmCase{"-1:00", std::nullopt}, HhmmCase{"7", std::nullopt}, HhmmCase{"7:", std::nullopt},
                    HhmmCase{":30", std::nullopt}, HhmmCase{"1:2:3:4", std::nullopt}, HhmmCase{"", std::nullopt},
                    HhmmCase{"   ", std::nullopt}, HhmmCase{"++7:30", std::nullopt}, HhmmCase{"+:30", std::nullopt},
                    HhmmCase{"7:3a", std::nullopt}, HhmmCase{"０7:30", std::nullopt},  // full-width digit
                    HhmmCase{"4294967296:00", std::nullopt}, HhmmCase{"7.5:00", std::nullopt}));

// --- segment matchers -------------------------------------------------------------

struct SegmentCase {
    // The second belongs to the day being asked about. same_day expects a hit for a segment of
    // that day, and carried expects one for the same segment when it belongs to the day before and
    // runs past midnight.
    const char* start;
    const char* end;
    std::uint32_t second;
    bool same_day;
    bool carried;
};

class CalendarSegmentWindow : public testing::TestWithParam<SegmentCase> {};

TEST_P(CalendarSegmentWindow, HoldsByWholeMinutes) {
    const auto& c = GetParam();
    const std::vector<cal::TimeSegment> segments{segment(c.start, c.end, "/w/a.mp4")};
    // Both matchers run on each row, so a row also shows that the other one stays silent. A
    // segment must not count as today's and yesterday's at the same moment.
    EXPECT_EQ(cal::find_segment_at(segments, c.second) != nullptr, c.same_day)
        << c.start << "-" << c.end << " @" << c.second;
    EXPECT_EQ(cal::find_carried_segment_at(segments, c.second) != nullptr, c.carried)
        << c.start << "-" << c.end << " @" << c.second;
}

// Seconds are cut to whole minutes, the start is included and the end is not. For 22:00-06:00,
// 05:59:59 is minute 359, below the end of 360, so it is carried; 06:00 is minute 360 and is not.
// A start of 24:00 is minute 1440, beyond the last minute 1439, so it cannot hold on its own day
// but still carries into the next. Equal times mean the whole day, and one unreadable time
// disables the segment.
INSTANTIATE_TEST_SUITE_P(
    Table, CalendarSegmentWindow,
    testing::Values(SegmentCase{"08:00", "09:00", at(8, 0), true, false},
                    SegmentCase{"08:00", "09:00", at(8, 59, 59), true, false},  // whole minutes only
                    SegmentCase{"08:00", "09:00", at(9, 0), false, false},
                    SegmentCase{"08:00", "09:00", at(7, 59, 59), false, false},
                    SegmentCase{"22:00", "06:00", at(22, 0), true, false},
                    SegmentCase{"22:00", "06:00", at(5, 59, 59), false, true},
                    SegmentCase{"22:00", "06:00", at(6, 0), false, false},
                    SegmentCase{"22:00", "24:00", at(23, 59, 59), true, false},
                    SegmentCase{"24:00", "08:00", at(23, 59, 59), false, false},  // a start of 24:00 never holds
                    SegmentCase{"24:00", "08:00", at(3, 0), false, true},
                    SegmentCase{"08:00", "08:00", at(3, 0), true, false},  // the whole day, never carried
                    SegmentCase{"bad", "08:00", at(3, 0), false, false},
                    SegmentCase{"00:00", "00:01", at(0, 0, 59), true, false}));

TEST(CalendarSegmentMatch, SkipsEmptyPathsAndKeepsListOrder) {
    // The first segment covers both query times but has no path, so it must be passed over without
    // ending the search.
    const std::vector<cal::TimeSegment> segments{segment("08:00", "12:00", ""), segment("09:00", "10:00", "/w/b.mp4"),
                                                 segment("08:00", "12:00", "/w/c.mp4")};
    // At 09:30 both remaining segments hold, and the earlier one in the list wins although the
    // other started first.
    const auto* first = cal::find_segment_at(segments, at(9, 30));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->file_path, "/w/b.mp4");
    // At 08:30 the second segment has not begun, so the third is reached.
    const auto* later = cal::find_segment_at(segments, at(8, 30));
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(later->file_path, "/w/c.mp4");
}

// --- lunar dates ------------------------------------------------------------------

struct LunarCase {
    // LunarDate is written as month, leap flag, day, whereas YearlyDate::Lunar is month, day, leap
    // flag. Mixing the two orders can still compile, so watch the position of the flag.
    year_month_day date;
    std::optional<cal::LunarDate> lunar;
};

class CalendarSolarToLunar : public testing::TestWithParam<LunarCase> {};

TEST_P(CalendarSolarToLunar, MatchesPublishedCalendars) {
    // Prints the date key, since a failure would otherwise show only the two lunar values.
    EXPECT_EQ(cal::solar_to_lunar(GetParam().date), GetParam().lunar) << cal::date_key(GetParam().date);
}

// Pairs of neighbouring dates pin the turn of a month: 2023-03-21 is day 30 of the second month
// and the next day is day 1 of its leap repeat. The dates served run from 1901-02-19 to
// 2101-01-28, both included. The last row lies within those years but is no real date, so it gives
// no result either.
INSTANTIATE_TEST_SUITE_P(Table, CalendarSolarToLunar,
                         testing::Values(LunarCase{ymd(2024, 2, 10), cal::LunarDate{1, false, 1}},
                                         LunarCase{ymd(2025, 7, 25), cal::LunarDate{6, true, 1}},
                                         LunarCase{ymd(2023, 3, 21), cal::LunarDate{2, false, 30}},
                                         LunarCase{ymd(2023, 3, 22), cal::LunarDate{2, true, 1}},
                                         LunarCase{ymd(2033, 12, 22), cal::LunarDate{11, true, 1}},
                                         LunarCase{ymd(2025, 1, 28), cal::LunarDate{12, false, 29}},
                                         LunarCase{ymd(2020, 5, 23), cal::LunarDate{4, true, 1}},
                                         LunarCase{ymd(1901, 2, 19), cal::LunarDate{1, false, 1}},
                                         LunarCase{ymd(2101, 1, 28), cal::LunarDate{12, false, 29}},
                                         // New moons within minutes of Beijing midnight.
                                         LunarCase{ymd(2027, 2, 5), cal::LunarDate{12, false, 29}},
                                         LunarCase{ymd(2027, 2, 6), cal::LunarDate{1, false, 1}},
                                         LunarCase{ymd(2030, 2, 2), cal::LunarDate{12, false, 30}},
                                         LunarCase{ymd(2030, 2, 3), cal::LunarDate{1, false, 1}},
                                         // Outside the range the published tables serve.
                                         LunarCase{ymd(1901, 2, 18), std::nullopt},
                                         LunarCase{ymd(2101, 1, 29), std::nullopt},
                                         LunarCase{ymd(1900, 6, 1), std::nullopt},
                                         LunarCase{ymd(2102, 6, 1), std::nullopt},
                                         LunarCase{ymd(2023, 2, 30), std::nullopt}));

// Conversions from several threads at once give the answers of one thread.
TEST(CalendarSolarToLunar, ConcurrentThreadsAgreeWithOneThread) {
    const std::chrono::sys_days first = std::chrono::year(2020) / 1 / 1;
    std::vector<std::optional<cal::LunarDate>> expected;
    // The expected answers are worked out before any thread starts and are only read afterwards,
    // so sharing them needs no lock.
    for (int i = 0; i < 800; ++i) expected.push_back(cal::solar_to_lunar(year_month_day(first + std::chrono::days(i))));
    // Each thread counts in its own element. Separate ints can be written at the same time without
    // a data race, and reporting waits until the threads are done.
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 800; ++i) {
                // Since 7 and 800 share no factor, the steps reach each of the 800 days exactly
                // once. The offset makes the threads start apart: thread 1 begins at day 331 and
                // goes on to 338.
                const int day = (i * 7 + t * 331) % 800;  // each thread in its own order
                if (cal::solar_to_lunar(year_month_day(first + std::chrono::days(day))) != expected[day])
                    ++mismatches[t];
            }
        });
    }
    // Joining must come before the counts are read. It is also required before the vector is
    // destroyed, because destroying a joinable std::thread terminates the program.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST(CalendarYearlyDate, SolarAndLunarMatching) {
    // A date missing from a year is skipped, not moved: 29 February does not become 1 March in
    // 2025, and 31 April below does not become 1 May.
    const cal::YearlyDate leap_day{cal::YearlyDate::Solar{2, 29}};
    EXPECT_TRUE(cal::yearly_date_matches(leap_day, ymd(2024, 2, 29)));
    EXPECT_FALSE(cal::yearly_date_matches(leap_day, ymd(2025, 3, 1)));
    EXPECT_FALSE(cal::yearly_date_matches(cal::YearlyDate{cal::YearlyDate::Solar{4, 31}}, ymd(2025, 5, 1)));

    // 2020 has both a fourth month and a leap fourth month. Their first days are 23 April and 23
    // May, and the leap flag must agree exactly, so each rule matches only one of them.
    const cal::YearlyDate fourth{cal::YearlyDate::Lunar{4, 1, false}};
    const cal::YearlyDate leap_fourth{cal::YearlyDate::Lunar{4, 1, true}};
    EXPECT_TRUE(cal::yearly_date_matches(fourth, ymd(2020, 4, 23)));
    EXPECT_FALSE(cal::yearly_date_matches(fourth, ymd(2020, 5, 23)));
    EXPECT_TRUE(cal::yearly_date_matches(leap_fourth, ymd(2020, 5, 23)));
    EXPECT_FALSE(cal::yearly_date_matches(leap_fourth, ymd(2020, 4, 23)));
    // Day 30 only in months that have it: the twelfth month of 2024/25 has 29 days.
    EXPECT_FALSE(cal::yearly_date_matches(cal::YearlyDate{cal::YearlyDate::Lunar{12, 30, false}}, ymd(2025, 1, 29)));
    EXPECT_TRUE(cal::yearly_date_matches(cal::YearlyDate{cal::YearlyDate::Lunar{2, 30, false}}, ymd(2023, 3, 21)));
    // This date has no lunar form, being one day before the first one served, so a lunar rule
    // cannot match it.
    EXPECT_FALSE(cal::yearly_date_matches(cal::YearlyDate{cal::YearlyDate::Lunar{1, 1, false}}, ymd(1901, 2, 18)));
}

// --- resolver ---------------------------------------------------------------------

cal::CalendarDoc resolver_doc() {
    // One entry of each kind, arranged to overlap: 2025-03-07 is a Friday, so the weekly rule
    // applies on the very day that has its own entry. The table below relies on this to show which
    // source answers when.
    cal::CalendarDoc doc;
    doc.enabled = true;
    doc.days.push_back(
        cal::DayPlan{"2025-03-07", true, cal::CalendarPlan{std::nullopt, {segment("22:00", "06:00", "/w/A.mp4")}}});
    doc.yearly.push_back(cal::YearlyRule{"y1", "new year", true, cal::YearlyDate{cal::YearlyDate::Lunar{1, 1, false}},
                                         cal::CalendarPlan{ref("/w/B.mp4"), {}}});
    doc.weekly.push_back(cal::WeeklyRule{
        "w1", "friday", true, {5}, cal::CalendarPlan{std::nullopt, {segment("08:00", "10:00", "/w/C.mp4")}}});
    return doc;
}

// For rows whose path is null, the kind and id are placeholders; the test returns before comparing
// them.
struct ResolveCase {
    const char* what;
    year_month_day date;
    std::uint32_t second;
    const char* path;  // nullptr: none
    cal::CalendarSourceKind kind;
    const char* id;
};

class CalendarResolve : public testing::TestWithParam<ResolveCase> {};

TEST_P(CalendarResolve, OverOneDocument) {
    const auto& c = GetParam();
    const cal::CalendarDoc doc = resolver_doc();
    const auto target = cal::resolve_calendar_target(doc, c.date, c.second);
    // The target is dereferenced in the message only when the expectation has failed, and so only
    // when there is a target to print.
    if (!c.path) {
        EXPECT_FALSE(target) << c.what << ": " << target->file_path;
        return;
    }
    ASSERT_TRUE(target) << c.what;
    EXPECT_EQ(target->file_path, c.path) << c.what;
    EXPECT_EQ(target->source.kind, c.kind) << c.what;
    EXPECT_EQ(target->source.id, c.id) << c.what;
}

using K = cal::CalendarSourceKind;
// The day's segment runs from 22:00 on the 7th to 06:00 on the 8th. It therefore answers at
// 05:59:59 on the 8th, which has no entry of its own, but not at 05:00 on the 7th. At 09:00 on the
// 7th the day entry holds nothing, so the search falls through to the weekly rule. A day source
// has no id, while rules report theirs.
INSTANTIATE_TEST_SUITE_P(
    Table, CalendarResolve,
    testing::Values(
        ResolveCase{"evening part of the day's segment", ymd(2025, 3, 7), at(23, 0), "/w/A.mp4", K::day, ""},
        ResolveCase{"carried after midnight", ymd(2025, 3, 8), at(5, 59, 59), "/w/A.mp4", K::day, ""},
        ResolveCase{"carry ends at its end", ymd(2025, 3, 8), at(6, 0), nullptr, K::day, ""},
        ResolveCase{"no carry into its own morning", ymd(2025, 3, 7), at(5, 0), nullptr, K::day, ""},
        ResolveCase{"weekly segment on Friday", ymd(2025, 3, 7), at(9, 0), "/w/C.mp4", K::weekly, "w1"},
        ResolveCase{"weekly segment ends", ymd(2025, 3, 7), at(10, 0), nullptr, K::day, ""},
        ResolveCase{"weekly on another Friday", ymd(2025, 3, 14), at(8, 0), "/w/C.mp4", K::weekly, "w1"},
        ResolveCase{"lunar new year 2025", ymd(2025, 1, 29), at(12, 0), "/w/B.mp4", K::yearly, "y1"},
        ResolveCase{"lunar new year 2024 (a Saturday)", ymd(2024, 2, 10), at(0, 0), "/w/B.mp4", K::yearly, "y1"},
        ResolveCase{"day before new year", ymd(2025, 1, 28), at(12, 0), nullptr, K::day, ""}));

TEST(CalendarResolve, MasterSwitchAndIgnoreEnabled) {
    cal::CalendarDoc doc = resolver_doc();
    // Turning the document off silences both calls that respect the switch; passing true as the
    // last argument resolves regardless of it.
    doc.enabled = false;
    EXPECT_FALSE(cal::resolve_calendar_target(doc, ymd(2025, 3, 7), at(23, 0)));
    EXPECT_FALSE(cal::resolve_calendar_target_at(doc, ymd(2025, 3, 7), at(23, 0), false));
    const auto preview = cal::resolve_calendar_target_at(doc, ymd(2025, 3, 7), at(23, 0), true);
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->file_path.get(), "/w/A.mp4");
    // Compares addresses, not text: the view refers to the path inside the document. The document
    // must therefore outlive the view and keep its segments in place while the view is used.
    EXPECT_EQ(&preview->file_path.get(), &doc.days[0].plan.segments[0].wallpaper.file_path);  // a view
    EXPECT_EQ(preview->segment_count, 1u);
    // A day source equals a default-built one, with an empty id and name.
    EXPECT_EQ(preview->source, cal::CalendarSource{});
}

TEST(CalendarResolve, DayEntryOrderCarryBeforeAllDay) {
    cal::CalendarDoc doc;
    doc.enabled = true;
    // Today has three entries: one disabled with an all-day wallpaper, one enabled, and a later
    // enabled one that must not be reached. Yesterday's entry runs over into today until 02:00.
    doc.days = {
        cal::DayPlan{"2025-03-07", true, cal::CalendarPlan{std::nullopt, {segment("23:00", "02:00", "/w/carry.mp4")}}},
        cal::DayPlan{"2025-03-08", false, cal::CalendarPlan{ref("/w/disabled.mp4"), {}}},
        cal::DayPlan{"2025-03-08", true,
                     cal::CalendarPlan{ref("/w/allday.mp4"), {segment("x", "y", ""), segment("x", "y", "")}}},
        cal::DayPlan{"2025-03-08", true, cal::CalendarPlan{ref("/w/never.mp4"), {}}},
    };
    // At 01:00 yesterday's segment still runs and wins over today's all-day wallpaper. The count
    // is 1 because it describes the plan that supplied the answer, here yesterday's.
    const auto carried = cal::resolve_calendar_target_at(doc, ymd(2025, 3, 8), at(1, 0), false);
    ASSERT_TRUE(carried);
    EXPECT_EQ(carried->file_path.get(), "/w/carry.mp4");
    EXPECT_EQ(carried->segment_count, 1u);
    // 02:00 is the excluded end of the carried segment, so the first enabled entry of today takes
    // over.
    const auto all_day = cal::resolve_calendar_target_at(doc, ymd(2025, 3, 8), at(2, 0), false);
    ASSERT_TRUE(all_day);
    EXPECT_EQ(all_day->file_path.get(), "/w/allday.mp4");
    EXPECT_EQ(all_day->segment_count, 2u);  // unparsable segments count too
    // "2025-3-8" is not the key of 2025-03-08.
    doc.days = {cal::DayPlan{"2025-3-8", true, cal::CalendarPlan{ref("/w/x.mp4"), {}}}};
    EXPECT_FALSE(cal::resolve_calendar_target(doc, ymd(2025, 3, 8), at(12, 0)));
}

TEST(CalendarResolve, RulesSameDayBeforeCarryAndEmptyAllDayGoesOn) {
    cal::CalendarDoc doc;
    doc.enabled = true;
    // The order matters: the rule that matches today stands first and offers nothing at 02:59,
    // because its all-day path is empty and its segment starts at 08:00.
    doc.yearly = {
        // Matches today but holds nothing now: the search goes on.
        cal::YearlyRule{"empty", "", true, cal::YearlyDate{cal::YearlyDate::Solar{1, 1}},
                        cal::CalendarPlan{ref(""), {segment("08:00", "09:00", "/w/morning.mp4")}}},
        cal::YearlyRule{"eve", "", true, cal::YearlyDate{cal::YearlyDate::Solar{12, 31}},
                        cal::CalendarPlan{std::nullopt, {segment("20:00", "03:00", "/w/eve.mp4")}}},
        cal::YearlyRule{"nodate", "", true, std::nullopt, cal::CalendarPlan{ref("/w/nodate.mp4"), {}}},
    };
    // Wednesday is 3, with Sunday counted as 0. The 7 beside it checks that it is not taken as
    // another name for Sunday.
    doc.weekly = {cal::WeeklyRule{"wed", "Wed", true, {7, 3}, cal::CalendarPlan{ref("/w/wed.mp4"), {}}}};
    // 2025-01-01 is a Wednesday: yesterday's yearly carry wins over the weekly rule.
    auto target = cal::resolve_calendar_target(doc, ymd(2025, 1, 1), at(2, 59));
    ASSERT_TRUE(target);
    EXPECT_EQ(target->file_path, "/w/eve.mp4");
    EXPECT_EQ(target->source, (cal::CalendarSource{K::yearly, "eve", ""}));
    // One minute later the eve segment has ended, no yearly rule has anything to offer, and the
    // weekly all-day wallpaper answers.
    target = cal::resolve_calendar_target(doc, ymd(2025, 1, 1), at(3, 0));
    ASSERT_TRUE(target);
    EXPECT_EQ(target->source, (cal::CalendarSource{K::weekly, "wed", "Wed"}));
    // The first yearly rule now has a segment in force, and it outranks the weekly rule, whose
    // all-day wallpaper would also apply.
    target = cal::resolve_calendar_target(doc, ymd(2025, 1, 1), at(8, 30));
    ASSERT_TRUE(target);
    EXPECT_EQ(target->file_path, "/w/morning.mp4");
    // Weekday 7 matches no day: 2025-01-05 is a Sunday (0).
    EXPECT_FALSE(cal::resolve_calendar_target(doc, ymd(2025, 1, 5), at(12, 0)));
}

// --- the index for many queries ---------------------------------------------------

// Every shape the resolver tells apart: repeated, disabled and oddly written day entries,
// times that do not read, empty paths, whole-day and midnight-crossing segments, lunar and
// solar rules, rules without a date, weekday numbers that are no weekday.
cal::CalendarDoc varied_doc() {
    cal::CalendarDoc doc;
    doc.enabled = true;
    // A disabled entry with both an all-day wallpaper and a whole-day segment would answer at any
    // time if its flag were overlooked, and it stands ahead of the enabled entries for the same
    // date.
    doc.days.push_back({"2025-03-07", false, {ref("/d/off.mp4"), {segment("00:00", "00:00", "/d/off-seg.mp4")}}});
    doc.days.push_back({"2025-03-07", true, {std::nullopt, {segment("22:00", "06:00", "/d/eve.mp4")}}});
    doc.days.push_back({"2025-03-07", true, {ref("/d/later.mp4"), {}}});
    doc.days.push_back({"2025-3-8", true, {ref("/d/odd-key.mp4"), {}}});
    // Between 09:00 and 10:00 the segment without a path lies inside the one from 07:30 to 12:30,
    // so it must be stepped over. From 12:00 to 12:30 two usable segments overlap and list order
    // decides. The oddly written times are readable, but 25:00 is not.
    doc.days.push_back({"2025-03-09", true,
                        {ref(""), {segment("25:00", "01:00", "/d/bad.mp4"), segment("09:00", "10:00", ""),
                                   segment(" 7 : 30 ", "12:30:x", "/d/spaced.mp4"), segment("12:00", "24:00", "/d/pm.mp4")}}});
    // Each segment has one readable time, which must not be enough to make it hold.
    doc.days.push_back({"2025-03-10", true, {std::nullopt, {segment("23:00", "bad", "/d/no-end.mp4"),
                                                          segment("bad", "02:00", "/d/no-start.mp4")}}});
    // Carries across the turn of the year, so the lookup for 1 January has to go back to an entry
    // dated in 2024.
    doc.days.push_back({"2024-12-31", true, {ref("/d/last.mp4"), {segment("23:50", "00:10", "/d/turn.mp4")}}});
    // The night segment runs into the second day of the month, where the rule itself no longer
    // matches. Finding it takes the lunar date of the day before.
    doc.yearly.push_back({"y-lunar", "spring", true, cal::YearlyDate{cal::YearlyDate::Lunar{1, 1, false}},
                          {ref("/y/spring.mp4"), {segment("20:00", "02:00", "/y/spring-night.mp4")}}});
    // The leap sixth month starts on 2025-07-25, which falls inside the dates tried below.
    doc.yearly.push_back({"y-leap", "leap sixth", true, cal::YearlyDate{cal::YearlyDate::Lunar{6, 1, true}},
                          {std::nullopt, {segment("10:00", "11:00", "/y/leap.mp4")}}});
    doc.yearly.push_back({"y-off", "off", false, cal::YearlyDate{cal::YearlyDate::Solar{3, 9}}, {ref("/y/off.mp4"), {}}});
    doc.yearly.push_back({"y-none", "no date", true, std::nullopt, {ref("/y/none.mp4"), {}}});
    // Shares 9 March with a disabled rule and with a day entry for 2025. Its second segment covers
    // the whole day but has no path, so it must not answer.
    doc.yearly.push_back({"y-solar", "ninth", true, cal::YearlyDate{cal::YearlyDate::Solar{3, 9}},
                          {std::nullopt, {segment("21:00", "03:00", "/y/ninth.mp4"), segment("05:00", "05:00", "")}}});
    doc.weekly.push_back({"w-fri", "Fri", true, {5, 9}, {std::nullopt, {segment("08:00", "10:00", "/w/fri.mp4"),
                                                                        segment("23:00", "04:00", "/w/fri-late.mp4")}}});
    doc.weekly.push_back({"w-off", "Off", false, {0, 1, 2, 3, 4, 5, 6}, {ref("/w/off.mp4"), {}}});
    // Has an all-day wallpaper and a segment that also covers the whole day, so the two compete at
    // every moment of a Sunday.
    doc.weekly.push_back({"w-sun", "Sun", true, {0}, {ref("/w/sun.mp4"), {segment("06:00", "06:00", "/w/sun-all.mp4")}}});
    doc.weekly.push_back({"w-mid", "Mid", true, {2, 3}, {ref(""), {segment("13:00", "13:30", "/w/mid.mp4")}}});
    return doc;
}

// Flattens a result to text so that one comparison covers every field and the same text serves as
// the failure message. A real result starts with a number, so it cannot be mistaken for "none".
std::string describe(const std::optional<cal::CalendarTargetView>& v) {
    if (!v) return "none";
    return std::to_string(static_cast<int>(v->source.kind)) + " " + v->source.id + " " + v->source.name + " " +
           v->file_path.get().string() + " " + std::to_string(v->segment_count);
}

// The index answers every query as the resolver over the document does.
TEST(CalendarIndex, AgreesWithTheResolverOverEveryFewMinutesOfMoreThanAYear) {
    for (const bool master : {true, false}) {
        // The switch is set before the index is built, so both ways of answering start from the
        // same document.
        cal::CalendarDoc doc = varied_doc();
        doc.enabled = master;
        const cal::CalendarIndex index(doc);
        // The 420 days end on 2026-02-17, which takes the sweep through the leap month and across
        // two turns of the year.
        const std::chrono::sys_days first = std::chrono::year(2024) / 12 / 25;
        int differing = 0, hits = 0;
        for (int d = 0; d < 420; ++d) {
            const year_month_day date(first + std::chrono::days(d));
            // The step is 433 seconds, giving 200 times a day. As it is not a whole number of
            // minutes, the seconds part changes from query to query, which also tests the cut to
            // whole minutes.
            for (std::uint32_t second = 0; second < 86400; second += 7 * 60 + 13) {
                for (const bool ignore : {true, false}) {
                    const auto want = cal::resolve_calendar_target_at(doc, date, second, ignore);
                    const auto got = index.resolve_at(date, second, ignore);
                    // Converts the index's answer to the resolver's view type so that describe can
                    // handle both.
                    const auto got_view = got ? std::optional(got->view()) : std::nullopt;
                    // The increment runs for each difference, but only the first four are printed;
                    // the total is checked after the loops. The order of the two conditions keeps
                    // agreeing answers from being counted.
                    if (describe(want) != describe(got_view) && ++differing < 5)
                        ADD_FAILURE() << cal::date_key(date) << " " << second << " ignore=" << ignore << ": "
                                      << describe(want) << " vs " << describe(got_view);
                    // Counts the resolver's answers, not the index's. With the master switch off,
                    // they come only from the queries that ignore it.
                    hits += want ? 1 : 0;
                }
                // Also compares the calls that respect the switch and return results of their own,
                // which the views above do not cover.
                if (index.resolve(date, second) != cal::resolve_calendar_target(doc, date, second) && ++differing < 5)
                    ADD_FAILURE() << cal::date_key(date) << " " << second << ": the owning answers differ";
            }
        }
        EXPECT_EQ(differing, 0);
        // Without this, two sides that both found nothing would agree and the test would pass
        // while checking very little.
        EXPECT_GT(hits, 1000) << "the document selects something on most days";
    }
    // A default document is switched off, so true is passed to get past the switch to the empty
    // index itself.
    const cal::CalendarIndex empty(cal::CalendarDoc{});
    EXPECT_FALSE(empty.resolve_at(ymd(2025, 3, 7), at(12, 0), true));
    // 30 February must give no answer; it must not be turned into a day in March.
    EXPECT_FALSE(empty.resolve_at(ymd(2025, 2, 30), at(12, 0), true)) << "a date that does not exist";
}

// --- references and path comparison -----------------------------------------------

TEST(CalendarCollectDocRefs, OnePathPerComponentSequenceInPathOrder) {
    cal::CalendarDoc doc;
    // A disabled entry and an empty path are both collected, so the result lists what the document
    // mentions, not what is in force.
    doc.days = {cal::DayPlan{"2025-01-01", false, cal::CalendarPlan{ref("C:\\w\\a.mp4"), {segment("a", "b", "")}}}};
    // The same path as above with forward slashes. It adds nothing, and the spelling met first,
    // with backslashes, is the one that stays.
    doc.yearly = {cal::YearlyRule{"", "", false, std::nullopt, cal::CalendarPlan{ref("C:/w/a.mp4"), {}}}};
    doc.weekly = {cal::WeeklyRule{
        "",
        "",
        false,
        {},
        cal::CalendarPlan{std::nullopt, {segment("a", "b", "C://w/./b.mp4"), segment("a", "b", "c:/w/a.mp4")}}}};
    cal::PathSet refs;
    cal::collect_doc_refs(doc, refs);
    std::vector<std::string> got;
    for (const auto& p : refs) got.push_back(p.native());
    // Doubled slashes and "." do not affect the order but remain in the stored text. The
    // lower-case drive is a separate entry, since this set does not fold drive letters, and it
    // sorts after the upper-case ones.
    EXPECT_EQ(got, (std::vector<std::string>{"", "C:\\w\\a.mp4", "C://w/./b.mp4", "c:/w/a.mp4"}));
}

struct PathCase {
    const char* a;
    const char* b;
    int order;   // sign of compare_paths(a, b)
    int folded;  // with the drive letter folded
};

class CalendarComparePaths : public testing::TestWithParam<PathCase> {};

TEST_P(CalendarComparePaths, ComponentByComponent) {
    const auto& c = GetParam();
    // Reduces the ordering to -1, 0 or 1 so that it can be compared with the table and negated.
    auto sign = [](std::strong_ordering o) { return o < 0 ? -1 : o > 0 ? 1 : 0; };
    EXPECT_EQ(sign(cal::compare_paths(std::string_view(c.a), c.b)), c.order) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign; a comparison that broke this rule could not order
    // a set.
    EXPECT_EQ(sign(cal::compare_paths(std::string_view(c.b), c.a)), -c.order) << c.b << " vs " << c.a;
    EXPECT_EQ(sign(cal::compare_paths(std::string_view(c.a), c.b, cal::DriveLetter::fold)), c.folded)
        << c.a << " vs " << c.b;
}

// Comparing by component differs from comparing text: "a/b c" sorts after "a/b/c" because "b c" is
// longer than "b", though a space is a lower byte than a slash. In the row with "c:/w/A.mp4" the
// drive decides at first, giving 1; once folded the drives are equal and "A" before "a" gives -1.
// Folding touches the drive letter only. A "." is dropped, but ".." is kept as an ordinary
// component.
INSTANTIATE_TEST_SUITE_P(Table, CalendarComparePaths,
                         testing::Values(PathCase{"C:\\w\\a.mp4", "C:/w/a.mp4", 0, 0},
                                         PathCase{"C:\\\\w\\.\\a.mp4\\", "C:/w/a.mp4", 0, 0},
                                         PathCase{"/w/A.mp4", "/w/a.mp4", -1, -1},  // case kept
                                         PathCase{"c:/w/a.mp4", "C:/w/a.mp4", 1, 0},
                                         PathCase{"c:/w/A.mp4", "C:/w/a.mp4", 1, -1}, PathCase{"", "a", -1, -1},
                                         PathCase{"/a", "a", -1, -1}, PathCase{"C:a", "C:\\a", 1, 1},
                                         PathCase{"a/..", "a/b", -1, -1}, PathCase{"a/b", "a/b/c", -1, -1},
                                         PathCase{"a/b c", "a/b/c", 1, 1}, PathCase{"./a", "a", 0, 0}));

}  // namespace
