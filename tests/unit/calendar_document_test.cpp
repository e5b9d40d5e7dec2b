/*
 * Checks how calendar documents are read from JSON, written back and loaded at start-up. Most
 * reading cases go through read_both, which gives one text to both readers and requires equal
 * documents, so one table row covers both sources. Writing is held to golden files and literal
 * strings byte for byte, and refusals are held to the wording of the message. The load tests put a
 * real file under a temporary home and inspect the captured log, because a failed load returns an
 * ordinary default document and shows itself, if at all, only as a warning.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <fstream>
#include <sstream>

#include "core/calendar/document_json.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"

namespace cal = wallpaper_core::calendar;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

// Binary mode keeps the line endings as stored, which the byte comparisons depend on. A file that
// cannot be opened gives an empty string, so a missing golden file shows up as a text mismatch in
// the caller and not as an open error.
std::string golden(const char* name) {
    std::ifstream in(std::filesystem::path(TW_SOURCE_DIR) / "tests/data" / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
// write the caller therefore goes on with an empty string, and its own comparison fails too.
std::string pretty(const cal::CalendarDoc& doc) {
    auto text = cal::calendar_doc_to_pretty(doc);
    EXPECT_TRUE(text) << text.error().message();
    return text ? *text : std::string();
}

cal::WallpaperRef ref(const char* path) { return cal::WallpaperRef{path, std::nullopt, std::nullopt}; }

// The in-memory twin of calendar_full.json. The writing, reading and loading tests all compare
// against it, so a change here needs the same change in the golden file.
cal::CalendarDoc full_document() {
    cal::CalendarDoc doc;
    doc.enabled = true;
    // A Windows path tests the escaping of backslashes, and this is the one reference here with
    // all three fields set. The others use ref() and leave dir and fileName without a value.
    doc.days.push_back(cal::DayPlan{
        "2025-03-07", true,
        cal::CalendarPlan{std::nullopt,
                          {cal::TimeSegment{"22:00", "06:00", cal::WallpaperRef{"C:\\w\\a.mp4", "C:\\w", "a.mp4"}}}}});
    doc.yearly.push_back(cal::YearlyRule{"y1", "春节", true, cal::YearlyDate{cal::YearlyDate::Lunar{1, 1, false}},
                                         cal::CalendarPlan{ref("/w/b.mp4"), {}}});
    // Pairs an empty name with a disabled rule and an empty plan, so that values equal to the
    // defaults are seen to be written out as well.
    doc.yearly.push_back(
        cal::YearlyRule{"y2", "", false, cal::YearlyDate{cal::YearlyDate::Solar{2, 29}}, cal::CalendarPlan{}});
    // A rule may lack a date altogether; the writer puts null there and the reader turns null back
    // into no date.
    doc.yearly.push_back(cal::YearlyRule{"y3", "no date", true, std::nullopt, cal::CalendarPlan{}});
    doc.weekly.push_back(
        cal::WeeklyRule{"w1",
                        "Fri \"late\"",
                        true,
                        {5, 7},
                        cal::CalendarPlan{std::nullopt, {cal::TimeSegment{"08:00", "10:00", ref("/w/c.mp4")}}}});
    // Both fields differ from the default rest, which is enabled with one range from 23:00 to
    // 07:00. The empty list must survive the round trip and not be refilled with that range.
    doc.rest = cal::RestConfig{false, {}};
    return doc;
}

// Reads `text` both ways; the parsed-value source must agree with the text source.
cal::CalendarDoc read_both(const std::string& text) {
    auto from_text = cal::calendar_doc_from_text(text);
    EXPECT_TRUE(from_text) << text << "\n" << from_text.error().message();
    // This parse overload throws on malformed text, so read_both suits only input that is valid
    // JSON. Malformed input belongs in the refusal table, which parses with an error code.
    auto from_value = cal::calendar_doc_from_value(boost::json::parse(text));
    EXPECT_TRUE(from_value) << text << "\n" << from_value.error().message();
    // A failed result holds no document to dereference, so the comparison waits for both to
    // succeed; the failures themselves are already recorded above.
    if (from_text && from_value) {
        EXPECT_EQ(*from_text, *from_value) << text;
    }
    // After a failed text read the caller gets a default document, which lets the test run on to
    // its own checks.
    return from_text ? *from_text : cal::CalendarDoc{};
}

TEST(CalendarDocument, EmptyObjectIsTheDefaultDocumentWrittenByteForByte) {
    const cal::CalendarDoc doc = read_both("{}");
    EXPECT_EQ(doc, cal::CalendarDoc{});
    // A missing rest must give the default rest settings, not an empty range list.
    EXPECT_EQ(doc.rest, cal::default_rest_config());
    EXPECT_EQ(pretty(doc), golden("calendar_default.json"));
    // The golden file must not end in a newline either, or the comparison above fails. Editors
    // that add one on saving will break this test.
    EXPECT_FALSE(pretty(doc).ends_with('\n'));
}

TEST(CalendarDocument, FullDocumentWritesTheGoldenTextAndReadsBack) {
    // The same text serves both directions: first document to text, then text to document, so a
    // field that is written under one key and read under another cannot pass.
    const cal::CalendarDoc doc = full_document();
    const std::string text = golden("calendar_full.json");
    EXPECT_EQ(pretty(doc), text);
    EXPECT_EQ(read_both(text), doc);
}

TEST(CalendarDocument, UnknownKeysAtEveryDepthAreDropped) {
    // Key matching is case-sensitive, so "Enabled" and "Weekdays" count as unknown and change
    // nothing. The key "zz" appears twice in one object: repetition is refused for known keys but
    // passes for unknown ones.
    const std::string text = R"({"x":1,"enabled":true,"Enabled":false,
      "days":[{"date":"2025-01-01","zz":{"a":[1,{"b":null}]},"zz":2,
               "allDay":{"filePath":"/a","q":1},
               "segments":[{"start":"01:00","w":2,"wallpaper":{"filePath":"/b","extra":[]}}]}],
      "yearly":[{"id":"y","date":{"note":"x","kind":"solar","month":1,"day":1},"more":true}],
      "weekly":[{"id":"w","Weekdays":[1]}],
      "rest":{"ranges":[{"start":"a","end":"b","c":"d"}],"other":0}})";
    cal::CalendarDoc expected;
    expected.enabled = true;
    // The input segment gives no end, so the expected 22:00 is the default end. The missing
    // "enabled" of the day reads as false.
    expected.days.push_back(cal::DayPlan{
        "2025-01-01", false, cal::CalendarPlan{ref("/a"), {cal::TimeSegment{"01:00", "22:00", ref("/b")}}}});
    expected.yearly.push_back(cal::YearlyRule{"y", "", false, cal::YearlyDate{cal::YearlyDate::Solar{1, 1}}, {}});
    expected.weekly.push_back(cal::WeeklyRule{"w", "", false, {}, {}});
    // Only the ranges are replaced; the enabled flag of the rest keeps its default because the
    // input does not mention it.
    expected.rest.ranges = {cal::RestRange{"a", "b"}};
    const cal::CalendarDoc doc = read_both(text);
    EXPECT_EQ(doc, expected);
    // Writing the document again shows that dropped keys are not kept somewhere and carried into
    // the output.
    EXPECT_EQ(pretty(doc), pretty(expected));
}

// A row holds a whole document as text, but only its rest part is compared.
struct RestCase {
    const char* text;
    cal::RestConfig rest;
};

class CalendarRestMerge : public testing::TestWithParam<RestCase> {};

TEST_P(CalendarRestMerge, MissingKeysTakeTheDefaultRestFields) {
    EXPECT_EQ(read_both(GetParam().text).rest, GetParam().rest) << GetParam().text;
}

// Defaults fill in by field, not by list element. A given "ranges" replaces the default list
// entirely, so [] stays empty, and a range with only a start of 01:00 gets an empty end, not
// 07:00. Arrays are read by position: [false] sets enabled and leaves the default ranges, while []
// inside ranges gives a range with two empty strings.
INSTANTIATE_TEST_SUITE_P(
    Table, CalendarRestMerge,
    testing::Values(RestCase{R"({"rest":{}})", cal::default_rest_config()},
                    RestCase{R"({"rest":{"enabled":false}})", cal::RestConfig{false, {{"23:00", "07:00"}}}},
                    RestCase{R"({"rest":{"ranges":[]}})", cal::RestConfig{true, {}}},
                    RestCase{R"({"rest":{"ranges":[{"start":"01:00"}]}})", cal::RestConfig{true, {{"01:00", ""}}}},
                    RestCase{R"({"rest":[false]})", cal::RestConfig{false, {{"23:00", "07:00"}}}},
                    RestCase{R"({"rest":{"ranges":[["01:00","02:00"],[]]}})",
                             cal::RestConfig{true, {{"01:00", "02:00"}, {"", ""}}}}));

TEST(CalendarDocument, DefaultsAndNullsOfThePlan) {
    const cal::CalendarDoc doc = read_both(R"({"days":[
        {"segments":[{}]},
        {"allDay":{}},
        {"allDay":null},
        {"allDay":{"filePath":"/a","dir":null,"fileName":null}}],
      "yearly":[{"date":null},{}]})");
    // An ASSERT, because the indexing below would run past the end if entries were lost.
    ASSERT_EQ(doc.days.size(), 4u);
    EXPECT_FALSE(doc.days[0].enabled);
    // An empty segment object equals a default-built segment, whose times are the 08:00 and 22:00
    // checked next.
    EXPECT_EQ(doc.days[0].plan.segments, (std::vector<cal::TimeSegment>{cal::TimeSegment{}}));
    EXPECT_EQ(doc.days[0].plan.segments[0].start, "08:00");
    EXPECT_EQ(doc.days[0].plan.segments[0].end, "22:00");
    // An empty object is a present reference with an empty path, not none.
    EXPECT_EQ(doc.days[1].plan.all_day, cal::WallpaperRef{});
    EXPECT_FALSE(doc.days[2].plan.all_day);
    // Null for dir and fileName reads the same as leaving them out, since ref() sets neither.
    EXPECT_EQ(doc.days[3].plan.all_day, ref("/a"));
    // An explicit null and a missing date both give a rule without a date.
    EXPECT_FALSE(doc.yearly[0].date);
    EXPECT_FALSE(doc.yearly[1].date);
    const std::string text = pretty(doc);
    // The line breaks and indentation inside the raw string are part of the match, so reindenting
    // this literal breaks the test.
    EXPECT_THAT(text, HasSubstr(R"("allDay": {
        "filePath": "",
        "dir": null,
        "fileName": null
      },)"));
    EXPECT_THAT(text, HasSubstr(R"("date": null,)"));
}

// The expected value is the complete document, so a form that also disturbs some other field fails
// its row.
struct AcceptCase {
    const char* text;
    cal::CalendarDoc doc;
};

// Starts from the default document, so a row spells out only what its input changes.
cal::CalendarDoc with(std::function<void(cal::CalendarDoc&)> edit) {
    cal::CalendarDoc doc;
    edit(doc);
    return doc;
}

class CalendarAcceptedForms : public testing::TestWithParam<AcceptCase> {};

TEST_P(CalendarAcceptedForms, ReadAsTheDocument) {
    EXPECT_EQ(read_both(GetParam().text), GetParam().doc) << GetParam().text;
}

// Arrays are accepted for the document itself, in the order enabled, days, yearly, weekly, rest. A
// short array leaves the later fields at their defaults, so [true] changes enabled alone. The last
// row shows that white space around the document is allowed, unlike other trailing text.
INSTANTIATE_TEST_SUITE_P(
    Table, CalendarAcceptedForms,
    testing::Values(
        AcceptCase{"[true]", with([](auto& d) { d.enabled = true; })},
        AcceptCase{R"([false,[{"date":"2025-01-01"}],[],[],[false]])", with([](auto& d) {
                       d.days.push_back(cal::DayPlan{"2025-01-01", false, {}});
                       d.rest.enabled = false;
                   })},
        AcceptCase{
            R"({"days":[{"segments":[["09:00"],["09:00","10:00",["/w/a.mp4",null,"a.mp4"]]]}]})", with([](auto& d) {
                // The one-element segment ["09:00"] fills only the start and takes 22:00 and an
                // empty wallpaper from the defaults. The nested reference is positional as well,
                // with null holding the place of dir.
                d.days.push_back(cal::DayPlan{
                    "", false,
                    cal::CalendarPlan{
                        std::nullopt,
                        {cal::TimeSegment{"09:00", "22:00", {}},
                         cal::TimeSegment{"09:00", "10:00", cal::WallpaperRef{"/w/a.mp4", std::nullopt, "a.mp4"}}}}});
            })},
        AcceptCase{
            R"({"yearly":[{"date":["lunar",1,1,false]},{"date":["solar",2,29]},
                                  {"date":{"month":3,"day":4,"kind":"solar"}}]})",
            with([](auto& d) {
                // In array form the kind must come first, followed by the fields of that kind. In
                // object form it may come last, as in the third date, so the reader cannot rely on
                // knowing the kind before it meets month and day.
                d.yearly.push_back(
                    cal::YearlyRule{"", "", false, cal::YearlyDate{cal::YearlyDate::Lunar{1, 1, false}}, {}});
                d.yearly.push_back(cal::YearlyRule{"", "", false, cal::YearlyDate{cal::YearlyDate::Solar{2, 29}}, {}});
                d.yearly.push_back(cal::YearlyRule{"", "", false, cal::YearlyDate{cal::YearlyDate::Solar{3, 4}}, {}});
            })},
        AcceptCase{R"({"weekly":[{"weekdays":[7,0,4294967295]}]})", with([](auto& d) {
                       // Reading checks only that a weekday fits an unsigned 32-bit integer, and
                       // 4294967295 is the largest that does. Neither 7 nor the huge number is
                       // rejected or changed here; such values simply match no day when the
                       // calendar is evaluated.
                       d.weekly.push_back(cal::WeeklyRule{"", "", false, {7, 0, 4294967295u}, {}});
                   })},
        AcceptCase{" \n{\"enabled\" : true}\r\n\t ", with([](auto& d) { d.enabled = true; })}));

// An empty error string is a prefix of every message, so those rows check only that the read
// fails, without fixing the wording that comes from the JSON parser.
struct RefuseCase {
    const char* text;
    const char* error;  // the message starts with this
};

class CalendarRefusedForms : public testing::TestWithParam<RefuseCase> {};

// The text source adds the position; the parsed value gives the same reason without it.
TEST_P(CalendarRefusedForms, FailWithTheReadersText) {
    const auto& c = GetParam();
    auto from_text = cal::calendar_doc_from_text(c.text);
    ASSERT_FALSE(from_text) << c.text;
    EXPECT_THAT(from_text.error().message(), StartsWith(c.error)) << c.text;
    boost::json::error_code ec;
    // The error-code overload is needed because some rows are not JSON at all, and the throwing
    // one would end the test before the text reader's result had been of use.
    const boost::json::value value = boost::json::parse(c.text, ec);
    // Not JSON, or a repeated key, which a parsed value cannot hold.
    if (ec || std::string_view(c.error).starts_with("duplicate")) return;
    auto from_value = cal::calendar_doc_from_value(value);
    ASSERT_FALSE(from_value) << c.text;
    EXPECT_THAT(from_value.error().message(), StartsWith(c.error)) << c.text;
    // The text message must begin with the whole message of the other source, so the two may
    // differ only in what the text reader appends.
    EXPECT_THAT(from_text.error().message(), StartsWith(from_value.error().message())) << c.text;
}

// Rows sit next to their accepted neighbours: 4294967296 is one past the largest weekday number,
// and null is refused where a missing key would take a default. Lengths in date arrays do not
// count the kind, so ["solar",1] is reported as length 1 against 2 elements. Days and rules are
// refused as arrays, although segments, ranges and references accept them.
INSTANTIATE_TEST_SUITE_P(
    Table, CalendarRefusedForms,
    testing::Values(
        RefuseCase{R"({"enabled":true,"enabled":false})", "duplicate field `enabled`"},
        RefuseCase{R"({"yearly":[{"date":{"kind":"solar","month":1,"kind":"solar","day":1}}]})",
                   "duplicate field `kind`"},
        RefuseCase{R"({"yearly":[{"date":{"month":1,"kind":"solar","month":2,"day":1}}]})", "duplicate field `month`"},
        RefuseCase{R"({"days":[{"segments":[],"date":"x","segments":[]}]})", "duplicate field `segments`"},
        RefuseCase{R"({"days":[{"segments":[{"start":"01:00","start":"02:00"}]}]})", "duplicate field `start`"},
        RefuseCase{R"({"yearly":[{"date":{"kind":"solar","month":1}}]})", "missing field `day`"},
        RefuseCase{R"({"yearly":[{"date":{"kind":"lunar","month":1,"day":1}}]})", "missing field `leap`"},
        RefuseCase{R"({"yearly":[{"date":{"month":1,"day":1}}]})", "missing field `kind`"},
        RefuseCase{R"({"yearly":[{"date":{"month":1,"day":1,"kind":"Solar"}}]})",
                   "unknown variant `Solar`, expected `solar` or `lunar`"},
        RefuseCase{R"({"yearly":[{"date":{"kind":1,"month":1,"day":1}}]})", "invalid type: integer `1`"},
        RefuseCase{R"({"weekly":[{"weekdays":[-1]}]})",
                   "invalid value: integer `-1`, expected an unsigned 32-bit integer"},
        RefuseCase{R"({"weekly":[{"weekdays":[1.5]}]})", "invalid type: floating point `1.5`"},
        RefuseCase{R"({"weekly":[{"weekdays":[4294967296]}]})", "invalid value: integer `4294967296`"},
        RefuseCase{R"({"yearly":[{"date":{"kind":"solar","month":"1","day":1}}]})",
                   "invalid type: string \"1\", expected an unsigned 32-bit integer"},
        RefuseCase{R"({"yearly":[{"date":{"kind":"lunar","month":1,"day":1,"leap":0}}]})",
                   "invalid type: integer `0`, expected a boolean"},
        RefuseCase{R"({"enabled":null})", "invalid type: null, expected a boolean"},
        RefuseCase{R"({"enabled":"true"})", "invalid type: string \"true\", expected a boolean"},
        RefuseCase{R"({"days":null})", "invalid type: null, expected a sequence"},
        RefuseCase{R"({"days":[{"date":null}]})", "invalid type: null, expected a string"},
        RefuseCase{R"({"days":[{"segments":null}]})", "invalid type: null, expected a sequence"},
        RefuseCase{R"({"rest":null})", "invalid type: null, expected struct RestConfig"},
        RefuseCase{R"({"rest":{"enabled":null}})", "invalid type: null, expected a boolean"},
        RefuseCase{R"({"rest":{"ranges":[null]}})", "invalid type: null, expected struct RestRange"},
        RefuseCase{R"({"days":[[]]})", "invalid type: sequence, expected struct DayPlan"},
        RefuseCase{R"({"yearly":[["y1"]]})", "invalid type: sequence, expected struct YearlyRule"},
        RefuseCase{R"({"weekly":[[]]})", "invalid type: sequence, expected struct WeeklyRule"},
        RefuseCase{R"({"days":[{"segments":[null]}]})", "invalid type: null, expected struct TimeSegment"},
        RefuseCase{R"({"days":[{"segments":[{"wallpaper":null}]}]})",
                   "invalid type: null, expected struct WallpaperRef"},
        RefuseCase{R"({"days":[{"segments":[{"wallpaper":{"filePath":null}}]}]})",
                   "invalid type: null, expected a path string"},
        RefuseCase{R"({"days":[{"allDay":5}]})", "invalid type: integer `5`, expected struct WallpaperRef"},
        RefuseCase{R"({"yearly":[{"date":"solar"}]})",
                   "invalid type: string \"solar\", expected internally tagged enum YearlyDate"},
        RefuseCase{R"({"yearly":[{"date":["solar",1]}]})",
                   "invalid length 1, expected struct variant YearlyDate::Solar with 2 elements"},
        RefuseCase{R"({"yearly":[{"date":["lunar",1,1]}]})",
                   "invalid length 2, expected struct variant YearlyDate::Lunar with 3 elements"},
        RefuseCase{R"({"yearly":[{"date":["solar",1,2,3]}]})", "invalid length"},
        RefuseCase{R"({"yearly":[{"date":[]}]})", "missing field `kind`"},
        RefuseCase{R"({"yearly":[{"date":["Lunar",1,1,true]}]})",
                   "unknown variant `Lunar`, expected `solar` or `lunar`"},
        RefuseCase{R"([true,[],[],[],{},1])", "invalid length 6, expected fewer elements in array"},
        RefuseCase{R"({"rest":{"ranges":[["a","b","c"]]}})", "invalid length 3, expected fewer elements in array"},
        RefuseCase{R"("calendar")", "invalid type: string \"calendar\", expected struct CalendarDoc"},
        RefuseCase{"null", "invalid type: null, expected struct CalendarDoc"}, RefuseCase{"", ""},
        RefuseCase{"   ", ""}, RefuseCase{"{} x", "trailing characters"}, RefuseCase{"{}{}", "trailing characters"},
        RefuseCase{"\xEF\xBB\xBF{}", ""}, RefuseCase{R"({"enabled":tru})", ""}));

// The first fault ends the read: an own key's fault comes before a fault in the set-aside
// plan keys, whatever their order, because the plan is read when the object closes.
TEST(CalendarDocument, PlanKeysAreReadAfterTheHoldersOwnKeys) {
    // The value 5 for allDay is a fault of its own and comes first in the text, so seeing the
    // message about "yes" proves the order of reading.
    auto doc = cal::calendar_doc_from_text(R"({"days":[{"allDay":5,"enabled":"yes"}]})");
    ASSERT_FALSE(doc);
    EXPECT_THAT(doc.error().message(), StartsWith("invalid type: string \"yes\", expected a boolean"));
}

TEST(CalendarPayloadDoc, ReadsTheWrappedDocumentOnly) {
    // The sibling key "other" is ignored, as unknown keys are inside the document.
    auto wrapped = cal::calendar_payload_doc_from_value(boost::json::parse(R"({"doc":{"enabled":true},"other":1})"));
    ASSERT_TRUE(wrapped) << wrapped.error().message();
    EXPECT_TRUE(wrapped->doc.enabled);

    // The wrapper may also be an array holding the document as its single element.
    auto positional = cal::calendar_payload_doc_from_value(boost::json::parse(R"([{"enabled":true}])"));
    ASSERT_TRUE(positional) << positional.error().message();
    EXPECT_TRUE(positional->doc.enabled);

    // A bare document is refused even though its keys are valid, because the wrapper key is
    // required. These messages are compared in full, which works because the parsed-value source
    // adds no position.
    const std::pair<const char*, const char*> refused[] = {
        {R"({"enabled":true,"days":[]})", "missing field `doc`"},
        {"[]", "invalid length 0, expected struct CalendarPayloadDoc with 1 element"},
        {"[{},{}]", "invalid length 2, expected fewer elements in array"},
        {R"({"doc":null})", "invalid type: null, expected struct CalendarDoc"},
        {R"("doc")", "invalid type: string \"doc\", expected struct CalendarPayloadDoc"},
    };
    for (const auto& [text, error] : refused) {
        auto doc = cal::calendar_payload_doc_from_value(boost::json::parse(text));
        ASSERT_FALSE(doc) << text;
        EXPECT_EQ(doc.error().message(), error) << text;
    }
    // Goes through the text reader because a parsed value keeps one entry per key, so the
    // repetition would be gone before the check.
    auto twice = wallpaper_core::json::from_text<cal::CalendarPayloadDoc>(R"({"doc":{},"doc":{}})");
    ASSERT_FALSE(twice);
    EXPECT_THAT(twice.error().message(), StartsWith("duplicate field `doc`"));
}

TEST(CalendarPayload, CompactFormWithPreviewsInByteOrder) {
    cal::CalendarPayload payload;
    // Clears only the default range, so the expected text still shows the rest as enabled.
    payload.doc.rest.ranges.clear();
    payload.invalid = {"/w/gone.mp4"};
    // Inserted before "/w/B.mp4" but expected after it: "B" is a lower byte than "b", so the
    // output order follows the path and not the insertion.
    payload.previews["/w/b.mp4"] = cal::CalendarPreviewInfo{"http://media.localhost//w/b.mp4", std::nullopt, "B", 3};
    payload.previews["/w/B.mp4"] =
        cal::CalendarPreviewInfo{"http://media.localhost//w/B.mp4", "http://media.localhost//w/B.jpg", "大", 1};
    auto text = cal::write_calendar_payload(payload);
    ASSERT_TRUE(text) << text.error().message();
    // The output has no white space, slashes and non-ASCII titles are written unescaped, and the
    // absent cover appears as null instead of being left out.
    EXPECT_EQ(
        *text,
        R"({"doc":{"enabled":false,"days":[],"yearly":[],"weekly":[],"rest":{"enabled":true,"ranges":[]}},)"
        R"("invalid":["/w/gone.mp4"],)"
        R"("previews":{"/w/B.mp4":{"fileUrl":"http://media.localhost//w/B.mp4","coverUrl":"http://media.localhost//w/B.jpg","title":"大","wallpaperType":1},)"
        R"("/w/b.mp4":{"fileUrl":"http://media.localhost//w/b.mp4","coverUrl":null,"title":"B","wallpaperType":3}}})");
}

// --- start-up load ----------------------------------------------------------------

class CalendarLoad : public testing::Test {
protected:
    // The temporary stream is destroyed at the end of its statement, which flushes and closes the
    // file before a test loads it. Opening it truncates, so repeated calls in one test replace the
    // content.
    std::filesystem::path write(std::string_view bytes) {
        std::filesystem::create_directories(configs_);
        std::ofstream(file_, std::ios::binary) << bytes;
        return file_;
    }
    // Keeps the order of the log, which lets a test match warnings to its inputs by index.
    std::vector<tw_test::LogRecord> warnings() const {
        std::vector<tw_test::LogRecord> out;
        for (auto& r : log_.records())
            if (r.level == base::log::Level::Warn) out.push_back(r);
        return out;
    }

    // Must stay declared before the two paths: members are initialised in declaration order, and
    // each path is built from the one above it.
    tw_test::TempDir dir_;
    std::filesystem::path configs_ = dir_ / "configs";
    std::filesystem::path file_ = configs_ / "calendar.json";
    tw_test::LogCapture log_;
};

TEST_F(CalendarLoad, MissingOrNotUtf8GivesTheDefaultSilently) {
    // Nothing has been written yet, so even the configs folder is absent at this point.
    EXPECT_EQ(cal::load_calendar_doc(dir_.path()), cal::CalendarDoc{});
    // The byte FF cannot occur in UTF-8. The text is otherwise a valid document with enabled set
    // to true, so getting the default shows that the file was rejected as a whole.
    write("{\"enabled\":true,\"days\":[{\"date\":\"\xff\"}]}");
    EXPECT_EQ(cal::load_calendar_doc(dir_.path()), cal::CalendarDoc{});
    // No record of any level is allowed, which is stricter than the absence of warnings.
    EXPECT_TRUE(log_.records().empty());
    EXPECT_FALSE(std::filesystem::exists(file_.string() + ".tmp"));
}

TEST_F(CalendarLoad, FolderInPlaceOfTheFileGivesTheDefaultSilently) {
    // Creates a directory named calendar.json, so the path exists but cannot be read as a file.
    std::filesystem::create_directories(file_);
    EXPECT_EQ(cal::load_calendar_doc(dir_.path()), cal::CalendarDoc{});
    EXPECT_TRUE(log_.records().empty());
}

TEST_F(CalendarLoad, ReadsTheSavedDocument) {
    write(golden("calendar_full.json"));
    EXPECT_EQ(cal::load_calendar_doc(dir_.path()), full_document());
    EXPECT_TRUE(log_.records().empty());
}

TEST_F(CalendarLoad, BadDocumentWarnsAndGivesTheDefault) {
    // An empty or blank file counts as a bad document and is warned about, unlike a missing one.
    const std::string bad[] = {"{\"enabled\":true,\"enabled\":false}", "", "  \n", "{} x", "\xEF\xBB\xBF{}"};
    for (const std::string& text : bad) {
        const std::string before = text;
        write(text);
        EXPECT_EQ(cal::load_calendar_doc(dir_.path()), cal::CalendarDoc{}) << text;
        // Nothing is written back at start.
        std::ifstream in(file_, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);
    }
    const auto w = warnings();
    // One warning for each bad text, in loop order, so w[0] belongs to the repeated key.
    ASSERT_EQ(w.size(), std::size(bad));
    EXPECT_EQ(w[0].target, "wallpaper_core::config");
    // Column 25 is the closing quote of the second "enabled": the first key, its value and the
    // comma take columns 2 to 16, and the repeated key fills 17 to 25.
    EXPECT_EQ(w[0].message,
              fmt::format("解析配置失败 {}: duplicate field `enabled` at line 1 column 25", file_.string()));
    for (const auto& record : w) EXPECT_THAT(record.message, StartsWith("解析配置失败 " + file_.string() + ": "));
}

}  // namespace
