// The calendar page commands: payload, save with its normalisation and ordering, validation,
// "now" and the year preview.
#include "app/commands/calendar_commands.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/commands/command_table.hpp"
#include "core/calendar/document_json.hpp"
#include "core/media_url.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_runtime.hpp"

namespace {

namespace fs = std::filesystem;
namespace wc = wallpaper_core;
namespace cal = wallpaper_core::calendar;
namespace cmd = tirvane_wallpaper_lib::commands;
using namespace std::chrono;
using testing::ElementsAre;
using testing::HasSubstr;

// Writes a single byte, as the tests need only the file's existence. The folder must already
// exist: the stream reports no failure here, so a missing parent would simply leave no file.
void touch(const fs::path& p) { std::ofstream(p, std::ios::binary) << "x"; }

// A file that cannot be opened reads as an empty string, so callers that parse the result must
// check that the parse gave a document.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

cal::WallpaperRef ref(const fs::path& p) { return cal::WallpaperRef{p, {}, {}}; }

// Takes the wall clock time a person at that offset would read and stores the UTC instant beside
// the offset. 07:05 on 7 March at +8 h becomes 23:05 UTC on 6 March; 23:59 at -3 h becomes 02:59
// UTC on 8 March. Code that forgets to add the offset back therefore gets another date, not only
// another time.
cal::LocalTime local(sys_days day, int h, int m, seconds offset) {
    return cal::LocalTime{day + hours(h) + minutes(m) - offset, offset};
}

// Boost.JSON keeps object members in insertion order, so comparing this text also pins the order
// of the keys, not just their values.
std::string compact(const boost::json::value& v) { return boost::json::serialize(v); }

// The command argument is called `doc` and the type it decodes to has a `doc` member of its own,
// so a valid payload nests the name twice. With one level only, `enabled` and `days` sit where the
// inner `doc` belongs, and the decoder must refuse rather than hand back an empty calendar.
TEST(CalendarSaveArgument, DocumentWithoutInnerWrapperIsRefused) {
    auto page = boost::json::parse(R"({"doc": {"enabled": true, "days": []}})");
    auto r = cmd::detail::decode_one("save_calendar", cmd::Payload{&page}, cmd::Arg<cal::CalendarPayloadDoc>{"doc"});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("invalid args `doc` for command `save_calendar`: missing field `doc`"));
    auto good = boost::json::parse(R"({"doc": {"doc": {"enabled": true}}})");
    auto ok = cmd::detail::decode_one("save_calendar", cmd::Payload{&good}, cmd::Arg<cal::CalendarPayloadDoc>{"doc"});
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_TRUE(ok->doc.enabled);
}

// A page's document that the reader would take with defaults, but whose shape says it meant
// something else, is refused with the place and the field.
TEST(CalendarShape, APageDocumentMustHaveTheCalendarsShape) {
    // Each row is a whole payload and the exact problem text, with nullptr for a payload that must
    // be accepted. The rows also fix which problem is told first: the day with a stray `filePath`
    // lacks `enabled` too, yet the unknown field is reported. An `allDay` of null beside an empty
    // `segments` counts as present, the positional array form passes, and a date of "d" draws no
    // complaint, as only the shape is judged.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"doc": {}})", nullptr},
        {R"({"doc": {"enabled": true, "days": [{"date": "2026-01-02", "enabled": true, "allDay": {"filePath": "/a.mp4"}}]}})",
         nullptr},
        {R"({"doc": {"enabled": true, "days": [{"date": "2026-01-02", "enabled": true, "allDay": null, "segments": []}]}})",
         nullptr},
        {R"({"doc": {"weekly": [{"id": "", "name": "w", "enabled": true, "weekdays": [1], "segments": [{"start": "08:00", "end": "09:00", "wallpaper": {"filePath": "/a.mp4", "dir": null, "fileName": null}}]}]}})",
         nullptr},
        {R"({"doc": {"yearly": [{"enabled": true, "date": {"kind": "solar", "month": 1, "day": 1}, "allDay": {"filePath": "/a"}}]}})",
         nullptr},
        {R"({"doc": {"rest": {"enabled": true, "ranges": [{"start": "23:00", "end": "07:00"}]}}})", nullptr},
        {R"({"doc": [true, [{"date": "2026-01-02", "enabled": true, "allDay": ["/a.mp4"]}]]})", nullptr},
        {R"({"doc": {"days": [{}]}})", "days[0]: missing field `date`"},
        {R"({"doc": {"days": [{"date": "2026-01-02", "filePath": "/a.mp4"}]}})", "days[0]: unknown field `filePath`"},
        {R"({"doc": {"days": [{"date": "2026-01-02", "allDay": {"filePath": "/a.mp4"}}]}})",
         "days[0]: missing field `enabled`"},
        {R"({"doc": {"days": [{"date": "2026-01-02", "enabled": true}]}})",
         "days[0]: missing field `allDay` or `segments` (the wallpaper it shows)"},
        {R"({"doc": {"days": [{"date": "d", "enabled": true, "allDay": {"path": "/a"}}]}})",
         "days[0].allDay: unknown field `path`"},
        {R"({"doc": {"days": [{"date": "d", "enabled": true, "allDay": {}}]}})", "days[0].allDay: missing field `filePath`"},
        {R"({"doc": {"weekly": [{"enabled": true, "weekdays": [], "segments": [{"start": "08:00", "end": "09:00"}]}]}})",
         "weekly[0].segments[0]: missing field `wallpaper`"},
        {R"({"doc": {"yearly": [{"enabled": true, "segments": []}]}})", "yearly[0]: missing field `date`"},
        {R"({"doc": {"enabled": true, "day": []}})", "doc: unknown field `day`"},
        {R"({"doc": {"rest": {"ranges": [{"start": "23:00"}]}}})", "rest.ranges[0]: missing field `end`"},
    };
    for (const auto& [text, want] : cases) {
        auto problem = cmd::calendar_shape_problem(boost::json::parse(text));
        // When a problem is expected but none comes back, "(none)" takes its place, so the row
        // fails with readable text instead of reading an empty optional.
        if (want)
            EXPECT_EQ(problem.value_or("(none)"), want) << text;
        else
            EXPECT_FALSE(problem) << text << ": " << *problem;
    }
}

// Normalising repairs only what it can without guessing at the user's meaning. The date is
// trimmed, blank ids are filled, weekdays are tidied and segments without a path are dropped; bad
// times, odd paths, repeated ids and an empty all-day entry must come through untouched.
TEST(CalendarNormalize, CleansIdsWeekdaysDatesAndSegmentsOnly) {
    cal::CalendarDoc doc;
    cal::DayPlan d;
    // U+3000 is the ideographic space, three bytes in UTF-8, so a trim that knows only ASCII
    // blanks would leave it in front of the date.
    d.date = "\u3000 2025-05-01 ";
    d.plan.all_day = ref("");
    // The first segment has good times but an empty path and goes; the second has a start that is
    // no time and a path of one space and stays. Only a truly empty path removes a segment.
    d.plan.segments = {{"08:00", "09:00", ref("")}, {"xx", "09:00", ref(" ")}};
    doc.days.push_back(d);
    cal::YearlyRule y1, y2, y3;
    // An id of nothing but blanks counts as missing and gets a new one. The two " a " ids are not
    // blank, so they keep their spaces and even stay equal to each other.
    y1.id = " \t";
    y2.id = " a ";
    y3.id = " a ";
    doc.yearly = {y1, y2, y3};
    cal::WeeklyRule w1, w2;
    // Comes out as 0, 1, 3: sorted, the second 3 merged, and neither 7 nor 9 left in the list.
    w1.weekdays = {7, 3, 1, 3, 0, 9};
    w2.id = "";
    doc.weekly = {w1, w2};
    // Copied first because the document is changed in place; the last check needs the value from
    // before.
    const auto rest = doc.rest;

    cmd::normalize_calendar_doc(doc);
    EXPECT_EQ(doc.days[0].date, "2025-05-01");
    ASSERT_EQ(doc.days[0].plan.segments.size(), 1u);
    EXPECT_EQ(doc.days[0].plan.segments[0].wallpaper.file_path, " ");
    EXPECT_EQ(doc.days[0].plan.segments[0].start, "xx");
    EXPECT_EQ(doc.days[0].plan.all_day, ref(""));
    // The form of a random (version 4) UUID in lower case: the third group starts with 4 and the
    // fourth with 8, 9, a or b.
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(doc.yearly[0].id, uuid)) << doc.yearly[0].id;
    EXPECT_EQ(doc.yearly[1].id, " a ");
    EXPECT_EQ(doc.yearly[2].id, " a ");
    EXPECT_THAT(doc.weekly[0].weekdays, ElementsAre(0u, 1u, 3u));
    EXPECT_TRUE(std::regex_match(doc.weekly[0].id, uuid));
    EXPECT_TRUE(doc.weekly[1].weekdays.empty());
    EXPECT_NE(doc.weekly[0].id, doc.weekly[1].id);
    EXPECT_EQ(doc.rest, rest);
}

class CalendarSaveTest : public testing::Test {
protected:
    tw_test::TempDir dir{"tw-calsave"};
    tw_test::TestRuntime rt{3, 3};
    // The show callback runs on the runtime's threads, so it takes this lock to touch `shown` and
    // to read `show_delay`.
    std::mutex m;
    std::vector<fs::path> shown;
    // Zero means the callback finishes without suspending.
    milliseconds show_delay{0};
    cal::LocalTime now = local(sys_days(2025y / March / 7), 9, 0, hours(8));

    cal::CalendarStatePtr make_state(cal::CalendarDoc doc = {}) {
        auto show = [this](wc::library::Wallpaper wp, std::vector<std::uint32_t>) -> wc::async::Task<wc::Status> {
            // The delay is copied out so that the lock can be dropped before the co_await. A
            // coroutine may resume on another thread, and a std::mutex must be unlocked by the
            // thread that locked it.
            milliseconds d;
            {
                std::lock_guard l(m);
                shown.push_back(*wp.file_path);
                d = show_delay;
            }
            if (d.count()) co_await wc::async::sleep_for(d);
            co_return wc::Status{};
        };
        // The clock is a callback over the fixture's member, so a test that changes `now` would
        // change what the state sees at its next reading.
        return std::make_shared<cal::CalendarState>(dir / "configs/calendar-state.json", nullptr, std::move(doc), show,
                                                    [this] { return now; });
    }
    // Nothing in the fixture creates the `configs` folder, so a save has to make it before it can
    // write the file.
    cmd::SaveCalendarContext context() {
        return {dir / "configs/calendar.json", {}, {}, rt.runtime().blocking};
    }
    // Builds an enabled calendar whose all-day wallpaper for the fixture's day is `file`. The
    // spaces around the date and the segment with an empty path make it need normalising: the date
    // matches the clock's 2025-03-07 only once trimmed, so a save that skipped that step would
    // show nothing.
    cal::CalendarDoc today(const fs::path& file) {
        cal::CalendarDoc doc;
        doc.enabled = true;
        cal::DayPlan d;
        d.date = " 2025-03-07 ";
        d.enabled = true;
        d.plan.all_day = ref(file);
        d.plan.segments.push_back({"10:00", "11:00", ref("")});
        doc.days.push_back(d);
        return doc;
    }
};

// Follows one save through all its results: the file on disk, the live state and the answer must
// hold the same normalised document, the wallpaper is shown exactly once, and no temporary file
// stays behind.
TEST_F(CalendarSaveTest, StoresRebuildsAppliesAndAnswersThePayload) {
    touch(dir / "a.mp4");
    auto state = make_state();
    auto saved = rt.run(cmd::save_calendar_doc(state, today(dir / "a.mp4"), context()));
    ASSERT_TRUE(saved) << saved.error().message();
    // Parsed back before comparing, so the check is on the document's meaning and not on how the
    // JSON is laid out.
    auto stored = cal::calendar_doc_from_text(read_file(dir / "configs/calendar.json"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->days[0].date, "2025-03-07");
    EXPECT_TRUE(stored->days[0].plan.segments.empty());
    EXPECT_EQ(*stored, state->snapshot()->doc);
    EXPECT_EQ(saved->doc, *stored);
    EXPECT_FALSE(fs::exists(dir / "configs/calendar.json.tmp"));
    EXPECT_THAT(shown, ElementsAre(dir / "a.mp4"));
    // The only reference left after normalising is the all-day file. It exists, so it appears once
    // among the previews, under its plain path, and is missing from `invalid`.
    ASSERT_EQ(saved->previews.size(), 1u);
    const auto& [key, info] = *saved->previews.begin();
    EXPECT_EQ(key, (dir / "a.mp4").string());
    EXPECT_EQ(info.file_url, wc::to_media_url(dir / "a.mp4"));
    EXPECT_TRUE(saved->invalid.empty());
}

// Switching the calendar off stops it from showing anything, but the document is still written and
// its wallpapers are still resolved, so the page can go on listing them.
TEST_F(CalendarSaveTest, DisabledCalendarIsStillStoredAndRebuilt) {
    touch(dir / "a.mp4");
    auto state = make_state();
    // Gives the state something to forget; without it, the empty value checked at the end could be
    // the starting one and would prove nothing about the save.
    state->set_last_applied(dir / "a.mp4");
    auto doc = today(dir / "a.mp4");
    doc.enabled = false;
    auto saved = rt.run(cmd::save_calendar_doc(state, doc, context()));
    ASSERT_TRUE(saved);
    EXPECT_TRUE(fs::exists(dir / "configs/calendar.json"));
    EXPECT_EQ(state->snapshot()->resolved.size(), 1u);
    EXPECT_TRUE(shown.empty());
    EXPECT_EQ(state->last_applied(), std::nullopt);
}

// A save that cannot write must fail before it has any visible effect: were the live state
// replaced first, the program would run a calendar that is gone after a restart.
TEST_F(CalendarSaveTest, StoreFailureRejectsWithTheFileErrorAndChangesNothing) {
    touch(dir / "a.mp4");
    touch(dir / "configs");  // a file where the folder should be
    auto before = cal::CalendarDoc{};
    auto state = make_state(before);
    auto saved = rt.run(cmd::save_calendar_doc(state, today(dir / "a.mp4"), context()));
    ASSERT_FALSE(saved);
    EXPECT_THAT(saved.error().message(), HasSubstr("(os error"));
    EXPECT_EQ(state->snapshot()->doc, before);
    EXPECT_TRUE(shown.empty());
}

// Starts two saves for different files at the same time. Either may win, so no winner is named;
// the file, the live document, the last wallpaper shown, the last one applied and the resolved set
// must all agree on the same one.
TEST_F(CalendarSaveTest, OverlappingSavesLeaveOneConsistentResult) {
    touch(dir / "a.mp4");
    touch(dir / "b.mp4");
    auto state = make_state();
    show_delay = milliseconds(40);  // widens the window in which saves could interleave
    for (int round = 0; round < 5; ++round) {
        // The parameters are taken by value so that they live in the coroutine's own frame, since
        // the temporaries passed at the call are gone before the save ends. The lambda captures
        // nothing for the same reason.
        auto one = [](cmd::SaveCalendarContext c, cal::CalendarStatePtr s, cal::CalendarDoc d) -> wc::async::Task<bool> {
            auto r = co_await cmd::save_calendar_doc(std::move(s), std::move(d), std::move(c));
            co_return r.has_value();
        };
        auto f1 = boost::asio::co_spawn(rt.executor(), one(context(), state, today(dir / "a.mp4")), boost::asio::use_future);
        auto f2 = boost::asio::co_spawn(rt.executor(), one(context(), state, today(dir / "b.mp4")), boost::asio::use_future);
        // Both saves must have ended before anything is compared, or the second could still change
        // the file or the state between two checks.
        ASSERT_TRUE(f1.get());
        ASSERT_TRUE(f2.get());
        auto stored = cal::calendar_doc_from_text(read_file(dir / "configs/calendar.json"));
        ASSERT_TRUE(stored);
        // One snapshot serves all the comparisons below, so they speak of the same version of the
        // state.
        const auto live = state->snapshot();
        EXPECT_EQ(*stored, live->doc);
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.back(), live->doc.days[0].plan.all_day->file_path);
        EXPECT_EQ(state->last_applied(), live->doc.days[0].plan.all_day->file_path);
        // Exactly one entry, so the losing save's wallpaper has not been left in the resolved set.
        ASSERT_EQ(live->resolved.size(), 1u);
        EXPECT_EQ(live->resolved.begin()->first, live->doc.days[0].plan.all_day->file_path);
    }
}

// The rebuild begins from the document for a.mp4 and may end before or after the save of b.mp4. In
// either order the saved document must remain; a rebuild that wrote back the document it started
// with would bring a.mp4 back.
TEST_F(CalendarSaveTest, SaveArrivingDuringTheFirstRebuildIsNotOverwritten) {
    touch(dir / "a.mp4");
    touch(dir / "b.mp4");
    auto state = make_state(today(dir / "a.mp4"));
    cal::start_first_rebuild(state, rt.runtime(), {}, {});
    auto saved = rt.run(cmd::save_calendar_doc(state, today(dir / "b.mp4"), context()));
    ASSERT_TRUE(saved);
    // Waits for the rebuild itself, because a check made right after the save could pass before a
    // late rebuild had its chance to overwrite.
    rt.run(state->first_rebuild_done());
    EXPECT_EQ(state->snapshot()->doc.days[0].plan.all_day->file_path, dir / "b.mp4");
}

// Three days name the same missing file, which must be listed once, while ok.mp4 exists and is
// left out. The weekly rule's b-notes.txt is added last but comes first in the answer, so the list
// is sorted and not in the order of finding.
TEST(CalendarValidate, ListsUnplayableReferencesOnceInPathOrder) {
    tw_test::TempDir dir{"tw-calval"};
    touch(dir / "ok.mp4");
    cal::CalendarDoc doc;
    for (int i = 0; i < 3; ++i) {
        cal::DayPlan d;
        d.plan.all_day = ref(dir / "z-missing.mp4");
        d.plan.segments.push_back({"08:00", "09:00", ref(dir / "ok.mp4")});
        doc.days.push_back(d);
    }
    cal::WeeklyRule w;
    w.plan.segments.push_back({"08:00", "09:00", ref(dir / "b-notes.txt")});
    doc.weekly.push_back(w);
    EXPECT_THAT(cmd::validate_calendar_doc(doc),
                ElementsAre((dir / "b-notes.txt").string(), (dir / "z-missing.mp4").string()));

    cal::CalendarDoc empty_paths;
    cal::YearlyRule y;
    // An empty path would be a blank line in the list, so it is told in words, and two of them
    // still give one message.
    y.plan.segments = {{"08:00", "09:00", ref("")}, {"10:00", "11:00", ref("")}};
    empty_paths.yearly.push_back(y);
    EXPECT_THAT(cmd::validate_calendar_doc(empty_paths),
                ElementsAre("(empty filePath: a segment or all-day entry names no wallpaper)"));
    EXPECT_TRUE(cmd::validate_calendar_doc(cal::CalendarDoc{}).empty());
}

// ---- now and preview

cal::CalendarSnapshot snapshot_with(cal::CalendarDoc doc, const std::vector<fs::path>& resolved = {}) {
    // Builds the snapshot by hand, with no files or running state, so the paths need not exist.
    // Each resolved wallpaper gets the same title and type and no cover, which is why the expected
    // `info` objects carry a null `coverUrl`.
    cal::CalendarSnapshot s;
    s.doc = std::move(doc);
    for (const auto& p : resolved) {
        wc::library::Wallpaper wp;
        wp.file_path = p;
        wp.meta.title = "Title";
        wp.meta.type = wc::library::WallpaperType::Video;
        s.resolved.emplace(p, wp);
    }
    return s;
}

TEST(CalendarNow, AnswersDateTimeAndTarget) {
    cal::CalendarDoc doc;
    doc.enabled = true;
    cal::WeeklyRule w;
    w.id = "w1";
    w.name = "Fridays";
    w.enabled = true;
    // 7 March 2025 is a Friday, weekday 5, so the rule applies to the day asked about.
    w.weekdays = {5};
    w.plan.all_day = ref("C:\\w\\a.mp4");
    doc.weekly.push_back(w);
    const auto at = local(sys_days(2025y / March / 7), 7, 5, hours(8));

    // The rule writes the path with backslashes and the resolved set with slashes. The lookup must
    // treat them as one file, while the answer keeps the rule's own spelling.
    auto resolved = cmd::calendar_now_value(snapshot_with(doc, {"C:/w/a.mp4"}), at);
    EXPECT_EQ(compact(resolved),
              R"({"date":"2025-03-07","time":"07:05","enabled":true,"source":{"kind":"weekly","id":"w1","name":"Fridays"},)"
              R"("filePath":"C:\\w\\a.mp4","info":{"fileUrl":")" +
                  wc::to_media_url("C:\\w\\a.mp4") + R"(","coverUrl":null,"title":"Title","wallpaperType":)" +
                  std::to_string(static_cast<int>(wc::library::WallpaperType::Video)) + "}}");

    // A target that was not resolved is still named; only its details are null.
    auto unresolved = cmd::calendar_now_value(snapshot_with(doc), at);
    EXPECT_EQ(std::string(unresolved.at("filePath").as_string()), "C:\\w\\a.mp4");
    EXPECT_TRUE(unresolved.at("info").is_null());

    // With the calendar off the same Friday rule no longer gives a target, yet date and time are
    // still answered. The instant is already 8 March in UTC, so the date must come from the local
    // time.
    doc.enabled = false;
    EXPECT_EQ(compact(cmd::calendar_now_value(snapshot_with(doc), local(sys_days(2025y / March / 7), 23, 59, -hours(3)))),
              R"({"date":"2025-03-07","time":"23:59","enabled":false,"source":null,"filePath":null,"info":null})");
}

// Returns a reference into `preview`, which must therefore be a named value that outlives the use,
// not a temporary. A day that is absent throws and so fails the test.
const boost::json::object& day_of(const boost::json::value& preview, std::string_view date) {
    for (const auto& d : preview.at("days").as_array())
        if (d.at("date").as_string() == date) return d.as_object();
    throw std::runtime_error("no such day");
}

TEST(CalendarPreview, HasEveryDayOfTheYear) {
    auto snap = snapshot_with({});
    auto y2025 = cmd::calendar_preview_value(snap, 2025);
    EXPECT_EQ(y2025.at("days").as_array().size(), 365u);
    auto y2024 = cmd::calendar_preview_value(snap, 2024);
    ASSERT_EQ(y2024.at("days").as_array().size(), 366u);
    // Counting from zero, January fills 0 to 30 and the first 28 days of February 31 to 58, so 59
    // is the leap day.
    EXPECT_EQ(std::string(y2024.at("days").as_array()[59].at("date").as_string()), "2024-02-29");
    EXPECT_EQ(std::string(y2024.at("days").as_array()[0].at("date").as_string()), "2024-01-01");
    // std::chrono::year ends at 32767, so this year cannot be represented and must give an empty
    // list instead of wrapped dates.
    EXPECT_TRUE(cmd::calendar_preview_value(snap, 40000).at("days").as_array().empty());
    EXPECT_TRUE(cmd::calendar_preview_value(snap, 2025).at("previews").as_object().empty());
}

TEST(CalendarPreview, LunarTextAndFestivals) {
    struct Case {
        int year;
        std::string date;
        std::string lunar;
        std::vector<std::string> festivals;
    };
    // The first day of a lunar month shows the month's name and other days show the day's, with 闰
    // in front of a leap month. The rows for 1900 and 2102 have no lunar text, but their solar
    // festivals must still be listed. On 14 February 2010 two festivals meet, and the order in the
    // list counts.
    const Case cases[] = {
        {2025, "2025-10-06", "十五", {"mid_autumn"}},
        {2025, "2025-01-01", "初二", {"new_year"}},
        {2025, "2025-01-29", "正月", {"spring"}},
        {2025, "2025-07-25", "闰六月", {}},
        {2025, "2025-10-01", "初十", {"national"}},
        {2020, "2020-05-23", "闰四月", {}},
        {2009, "2009-05-28", "初五", {"dragon_boat"}},
        {2009, "2009-06-27", "初五", {}},  // the fifth of the leap fifth month
        {2010, "2010-02-14", "正月", {"spring", "valentine"}},
        {2033, "2033-12-22", "闰冬月", {}},
        {1900, "1900-01-01", "", {"new_year"}},
        {2102, "2102-12-25", "", {"christmas"}},
    };
    for (const auto& c : cases) {
        auto preview = cmd::calendar_preview_value(snapshot_with({}), c.year);
        const auto& day = day_of(preview, c.date);
        EXPECT_EQ(std::string(day.at("lunar").as_string()), c.lunar) << c.date;
        std::vector<std::string> got;
        for (const auto& f : day.at("festivals").as_array()) got.emplace_back(f.as_string());
        EXPECT_EQ(got, c.festivals) << c.date;
    }
    // No lunar festival on any day of 1900.
    const auto y1900 = cmd::calendar_preview_value(snapshot_with({}), 1900);
    for (const auto& d : y1900.at("days").as_array())
        for (const auto& f : d.at("festivals").as_array()) EXPECT_NE(f.as_string(), "spring");
}

// The lunar festival days of the published calendar, 2024 to 2040; 除夕 (the eve) is the last
// day of the twelfth month, which the preview lists without a lunar festival.
TEST(CalendarPreview, LunarFestivalDays2024To2040) {
    struct Year {
        const char* eve;          // 除夕
        const char* spring;       // 春节
        const char* lantern;      // 元宵
        const char* dragon_boat;  // 端午
        const char* qixi;         // 七夕
        const char* mid_autumn;   // 中秋
    };
    // One row for each year from 2024 to 2040, found by `y - 2024` below, so widening the loop
    // without adding rows would read past the end.
    const Year years[] = {
        {"2024-02-09", "2024-02-10", "2024-02-24", "2024-06-10", "2024-08-10", "2024-09-17"},
        {"2025-01-28", "2025-01-29", "2025-02-12", "2025-05-31", "2025-08-29", "2025-10-06"},
        {"2026-02-16", "2026-02-17", "2026-03-03", "2026-06-19", "2026-08-19", "2026-09-25"},
        {"2027-02-05", "2027-02-06", "2027-02-20", "2027-06-09", "2027-08-08", "2027-09-15"},
        {"2028-01-25", "2028-01-26", "2028-02-09", "2028-05-28", "2028-08-26", "2028-10-03"},
        {"2029-02-12", "2029-02-13", "2029-02-27", "2029-06-16", "2029-08-16", "2029-09-22"},
        {"2030-02-02", "2030-02-03", "2030-02-17", "2030-06-05", "2030-08-05", "2030-09-12"},
        {"2031-01-22", "2031-01-23", "2031-02-06", "2031-06-24", "2031-08-24", "2031-10-01"},
        {"2032-02-10", "2032-02-11", "2032-02-25", "2032-06-12", "2032-08-12", "2032-09-19"},
        {"2033-01-30", "2033-01-31", "2033-02-14", "2033-06-01", "2033-08-01", "2033-09-08"},
        {"2034-02-18", "2034-02-19", "2034-03-05", "2034-06-20", "2034-08-20", "2034-09-27"},
        {"2035-02-07", "2035-02-08", "2035-02-22", "2035-06-10", "2035-08-10", "2035-09-16"},
        {"2036-01-27", "2036-01-28", "2036-02-11", "2036-05-30", "2036-08-28", "2036-10-04"},
        {"2037-02-14", "2037-02-15", "2037-03-01", "2037-06-18", "2037-08-17", "2037-09-24"},
        {"2038-02-03", "2038-02-04", "2038-02-18", "2038-06-07", "2038-08-07", "2038-09-13"},
        {"2039-01-23", "2039-01-24", "2039-02-07", "2039-05-27", "2039-08-26", "2039-10-02"},
        {"2040-02-11", "2040-02-12", "2040-02-26", "2040-06-14", "2040-08-14", "2040-09-20"},
    };
    // Tells the lunar festivals from the solar ones in the preview. The table has no column for
    // `double_ninth`, so here it is only checked for not coming twice.
    const std::vector<std::string> lunar_ids = {"spring", "lantern", "dragon_boat", "qixi", "mid_autumn", "double_ninth"};
    for (int y = 2024; y <= 2040; ++y) {
        const Year& want = years[y - 2024];
        const auto preview = cmd::calendar_preview_value(snapshot_with({}), y);
        std::map<std::string, std::string> found;  // lunar festival id -> day
        for (const auto& d : preview.at("days").as_array()) {
            for (const auto& f : d.at("festivals").as_array()) {
                if (std::find(lunar_ids.begin(), lunar_ids.end(), f.as_string()) == lunar_ids.end()) continue;
                // The insert fails if the festival was already found this year. That would happen
                // when a leap month repeats it, as the leap fifth month of 2028 could do to
                // `dragon_boat`.
                EXPECT_TRUE(found.emplace(std::string(f.as_string()), std::string(d.at("date").as_string())).second)
                    << f.as_string() << " twice in " << y;
            }
        }
        // A festival the preview left out reads as an empty string here, so it fails as a plain
        // mismatch.
        EXPECT_EQ(found["spring"], want.spring) << y;
        EXPECT_EQ(found["lantern"], want.lantern) << y;
        EXPECT_EQ(found["dragon_boat"], want.dragon_boat) << y;
        EXPECT_EQ(found["qixi"], want.qixi) << y;
        EXPECT_EQ(found["mid_autumn"], want.mid_autumn) << y;
        EXPECT_EQ(std::string(day_of(preview, want.spring).at("lunar").as_string()), "正月") << y;
        // The eve ends the twelfth month: its day is 29 or 30 and the next day is the new year.
        const auto& eve = day_of(preview, want.eve);
        const auto eve_text = std::string(eve.at("lunar").as_string());
        EXPECT_TRUE(eve_text == "廿九" || eve_text == "三十") << want.eve << " " << eve_text;
        // Only lunar festivals are ruled out, because a solar one may fall on the eve: in 2037 it
        // is 14 February.
        for (const auto& f : eve.at("festivals").as_array())
            EXPECT_EQ(std::find(lunar_ids.begin(), lunar_ids.end(), f.as_string()), lunar_ids.end()) << want.eve;
        int ey = 0;
        unsigned em = 0, ed = 0;
        ASSERT_EQ(std::sscanf(want.eve, "%d-%u-%u", &ey, &em, &ed), 3);
        // The day names 廿九 and 三十 occur in other months too, so the converter is asked directly
        // whether this is the ordinary twelfth month.
        const auto eve_lunar = cal::solar_to_lunar(year(ey) / em / ed);
        ASSERT_TRUE(eve_lunar.has_value()) << want.eve;
        EXPECT_EQ(eve_lunar->month, 12u) << want.eve;
        EXPECT_FALSE(eve_lunar->leap) << want.eve;
    }
}

// Feeds the matcher the fifth day of a leap fifth month on a date with no solar festival, so no
// entry may match. The same day in the ordinary month must match entry 7, which ties this test to
// the order of the table; with no lunar date at all, that entry cannot match.
TEST(CalendarPreview, LunarFestivalsNeverMatchInLeapMonths) {
    const auto date = 2009y / June / 27;
    for (const auto& f : cmd::FESTIVALS) {
        EXPECT_EQ(cmd::festival_matches(date, cal::LunarDate{5, true, 5}, f), false) << f.id;
    }
    EXPECT_TRUE(cmd::festival_matches(date, cal::LunarDate{5, false, 5}, cmd::FESTIVALS[7]));
    EXPECT_FALSE(cmd::festival_matches(date, std::nullopt, cmd::FESTIVALS[7]));
}

TEST(CalendarPreview, DayPlanWallpapersNoonTargetAndSource) {
    cal::CalendarDoc doc;  // disabled: the preview still shows the content
    cal::DayPlan only_morning;
    only_morning.date = "2025-03-07";
    only_morning.enabled = true;
    // Ends at 10:00, so nothing covers noon: the day has no source and a segment count of 0. The
    // wallpaper is still listed, and `filePath` falls back to it.
    only_morning.plan.segments = {{"08:00", "10:00", ref("/w/m.mp4")}};
    cal::DayPlan ordered;
    ordered.date = "2025-03-08";
    ordered.enabled = true;
    // Listed by start time, not in the order written, with the unreadable start "xx" ahead of the
    // real times: odd, early, late.
    ordered.plan.segments = {{"22:00", "23:00", ref("/w/late.mp4")},
                             {"xx", "23:00", ref("/w/odd.mp4")},
                             {"06:00", "07:00", ref("/w/early.mp4")}};
    // The doubled slash still names the same file as the early segment, so the all-day entry adds
    // nothing to the list.
    ordered.plan.all_day = ref("/w//early.mp4");
    cal::DayPlan noon;
    noon.date = "2025-03-09";
    noon.enabled = true;
    noon.plan.all_day = ref("/w/n.mp4");
    // Times that cannot be read never cover noon, so the all-day wallpaper decides the day. The
    // segment is still counted, and its wallpaper is listed before the all-day one.
    noon.plan.segments = {{"bad", "x", ref("/w/z.mp4")}};
    doc.days = {only_morning, ordered, noon};
    auto preview = cmd::calendar_preview_value(snapshot_with(doc, {"/w/n.mp4"}), 2025);

    const auto& morning = day_of(preview, "2025-03-07");
    EXPECT_EQ(compact(morning), R"({"date":"2025-03-07","source":null,"filePath":"/w/m.mp4","segmentCount":0,)"
                                R"("festivals":[],"wallpapers":["/w/m.mp4"],"lunar":"初八"})");
    const auto& listed = day_of(preview, "2025-03-08");
    EXPECT_EQ(compact(listed.at("wallpapers")), R"(["/w/odd.mp4","/w/early.mp4","/w/late.mp4"])");
    const auto& decided = day_of(preview, "2025-03-09");
    EXPECT_EQ(compact(decided.at("source")), R"({"kind":"day"})");
    EXPECT_EQ(std::string(decided.at("filePath").as_string()), "/w/n.mp4");
    EXPECT_EQ(decided.at("segmentCount").to_number<int>(), 1);
    EXPECT_EQ(compact(decided.at("wallpapers")), R"(["/w/z.mp4","/w/n.mp4"])");
    // Only the resolved file has an entry here, although the days name several others.
    EXPECT_EQ(compact(preview.at("previews")),
              R"({"/w/n.mp4":{"fileUrl":")" + wc::to_media_url("/w/n.mp4") +
                  R"(","coverUrl":null,"title":"Title","wallpaperType":)" +
                  std::to_string(static_cast<int>(wc::library::WallpaperType::Video)) + "}}");
}

TEST(CalendarPayloadTest, PreviewMapIsInByteOrderOfTheKeys) {
    // Path order puts "/w/a/x.mp4" (a folder) and "/w/a.mp4" differently from byte order.
    auto snap = snapshot_with({}, {"/w/a/x.mp4", "/w/a.mp4", "/w/B.mp4"});
    // In bytes, "B" comes before "a" and "." before "/", which gives the order expected below.
    // Comparing paths part by part would put the folder "a" ahead of "a.mp4".
    std::vector<std::string> keys;
    for (const auto& [k, v] : cmd::calendar_payload(snap).previews) keys.push_back(k);
    EXPECT_THAT(keys, ElementsAre("/w/B.mp4", "/w/a.mp4", "/w/a/x.mp4"));
    // The written text is checked as well, since an ordered map would be of no use if the writer
    // arranged the keys anew.
    auto text = cal::write_calendar_payload(cmd::calendar_payload(snap));
    ASSERT_TRUE(text);
    EXPECT_LT(text->find("\"/w/a.mp4\""), text->find("\"/w/a/x.mp4\""));
}

}  // namespace
