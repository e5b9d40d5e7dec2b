// The three write forms: pretty and compact text and the in-memory value.
#include <cmath>
#include <limits>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include "core/json/json.hpp"

namespace json = wallpaper_core::json;
using base::Result;
using base::Status;

namespace {

// Inner record of the fixtures: one list and one optional, so a default Leaf yields both an empty
// array and a null.
struct Leaf {
    std::vector<int> items;
    std::optional<std::string> note;
};

struct Branch {
    std::string name;
    Leaf leaf;
    std::vector<Leaf> more;
    json::OrderedMap<int> counts;
    std::optional<std::filesystem::path> path;
    std::vector<std::string> hidden_when_empty;
};

}  // namespace

// Keys are written in tuple order, so reordering the fields changes the expected texts below. The
// specialisation stands outside the unnamed namespace because C++ requires it in a scope that
// encloses json::Record.
template <>
struct json::Record<Leaf> {
    static constexpr std::string_view name = "struct Leaf";
    static constexpr auto fields = std::tuple{field("items", &Leaf::items), field("note", &Leaf::note)};
};

// The member hidden_when_empty goes out under the key "hidden" and is left out when empty; an
// empty counts or an unset path is still written, as {} and null.
template <>
struct json::Record<Branch> {
    static constexpr std::string_view name = "struct Branch";
    static constexpr auto fields = std::tuple{
        field("name", &Branch::name),
        field("leaf", &Branch::leaf),
        field("more", &Branch::more),
        field("counts", &Branch::counts),
        field("path", &Branch::path),
        field("hidden", &Branch::hidden_when_empty).omit_if_empty(),
    };
};

namespace {

Branch sample() {
    Branch b;
    b.name = "b";
    b.leaf.items = {1, 2};
    b.more = {Leaf{}, Leaf{{3}, "n"}};
    return b;
}

TEST(JsonWriterTest, PrettyIndentsByTwoAndWritesEmptyContainersOnOneLine) {
    const char* expected = R"({
  "name": "b",
  "leaf": {
    "items": [
      1,
      2
    ],
    "note": null
  },
  "more": [
    {
      "items": [],
      "note": null
    },
    {
      "items": [
        3
      ],
      "note": "n"
    }
  ],
  "counts": {},
  "path": null
})";
    // The line breaks and spaces inside the raw literal are part of the comparison, so it must not
    // be re-indented with the code.
    EXPECT_EQ(json::to_pretty(sample()).value(), expected);
}

TEST(JsonWriterTest, CompactHasNoWhiteSpaceAndValueKeepsKeyOrder) {
    const std::string compact =
        R"({"name":"b","leaf":{"items":[1,2],"note":null},"more":[{"items":[],"note":null},{"items":[3],"note":"n"}],"counts":{},"path":null})";
    EXPECT_EQ(json::to_compact(sample()).value(), compact);
    // boost::json objects keep insertion order, so serialising the value must reproduce the
    // compact text. The sample holds no doubles, which Boost would write in its own exponent form.
    Result<boost::json::value> v = json::to_value(sample());
    ASSERT_TRUE(v);
    EXPECT_EQ(boost::json::serialize(*v), compact);
}

TEST(JsonWriterTest, NestedWriterContinuesTheEnclosingIndentation) {
    json::TextWriter w(json::Layout::pretty);
    w.begin_object();
    w.key("entries");
    w.begin_array();
    // Writes at the writer's current depth of two: the brace goes to 4 spaces, its keys to 6 and
    // the item to 8.
    ASSERT_TRUE(json::write(w, Leaf{{7}, std::nullopt}));
    w.end_array();
    w.end_object();
    EXPECT_EQ(w.text(), "{\n  \"entries\": [\n    {\n      \"items\": [\n        7\n      ],\n      \"note\": null\n    }\n  ]\n}");
    // Text that will stand one level deep elsewhere.
    EXPECT_EQ(json::to_pretty(Leaf{}, 1).value(), "{\n    \"items\": [],\n    \"note\": null\n  }");
}

TEST(JsonWriterTest, OmittedFieldAppearsOnlyWhenNotEmpty) {
    Branch b = sample();
    b.hidden_when_empty = {"x"};
    EXPECT_TRUE(json::to_compact(b).value().ends_with(R"("path":null,"hidden":["x"]})"));
}

TEST(JsonWriterTest, PathThatIsNotUtf8FailsEveryFormAndWritesNothing) {
    Branch b = sample();
    // 0xC3 announces a two-byte sequence, but '(' is 0x28 and not in 0x80..0xBF, so the path is
    // not valid UTF-8.
    b.path = std::filesystem::path("/media/\xC3(bad.mp4");
    // A path is refused as a whole, while a bad plain string has its bytes replaced (see
    // InvalidUtf8TextIsWrittenAsReplacementCharacters).
    for (const auto& r : {json::to_pretty(b), json::to_compact(b)}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "path contains invalid UTF-8 characters");
    }
    Result<boost::json::value> v = json::to_value(b);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), "path contains invalid UTF-8 characters");
    b.path = std::filesystem::path("/media/视频 1.mp4");
    EXPECT_NE(json::to_compact(b).value().find(R"("path":"/media/视频 1.mp4")"), std::string::npos);
}

struct NumberCase {
    double value;
    const char* text;
};

class NumberForms : public testing::TestWithParam<NumberCase> {};

TEST_P(NumberForms, ShortestTextThatReadsBack) {
    const NumberCase& c = GetParam();
    EXPECT_EQ(json::format_number(c.value), c.text);
    EXPECT_EQ(json::to_compact(c.value).value(), c.text);
    // null is no number and NaN differs from itself, so the way back is checked for finite values.
    // == takes -0.0 for 0.0; the sign is held by the text comparison alone.
    if (std::isfinite(c.value)) {
        Result<double> back = json::from_text<double>(c.text);
        ASSERT_TRUE(back) << c.text;
        EXPECT_EQ(*back, c.value) << c.text;
    }
}

// Rows sit on both sides of the switch to an exponent: 1e15 is plain with ".0" but 1e16 is not,
// and 0.00001 is plain while 1e-6 is not. 0.1 + 0.2 needs 17 digits to read back as the same
// double.
INSTANTIATE_TEST_SUITE_P(Table, NumberForms,
                         testing::Values(NumberCase{1.0, "1.0"}, NumberCase{0.0, "0.0"}, NumberCase{-0.0, "-0.0"},
                                         NumberCase{0.5, "0.5"}, NumberCase{-2.25, "-2.25"},
                                         NumberCase{0.1 + 0.2, "0.30000000000000004"},
                                         NumberCase{1e15, "1000000000000000.0"}, NumberCase{1e16, "1e16"},
                                         NumberCase{123456789012345680.0, "1.2345678901234568e17"},
                                         NumberCase{0.00001, "0.00001"}, NumberCase{1.5e-7, "1.5e-7"},
                                         NumberCase{1e-6, "1e-6"}, NumberCase{1.7976931348623157e308, "1.7976931348623157e308"},
                                         NumberCase{5e-324, "5e-324"},
                                         NumberCase{std::numeric_limits<double>::quiet_NaN(), "null"},
                                         NumberCase{std::numeric_limits<double>::infinity(), "null"}));

TEST(JsonWriterTest, IntegersArePlain) {
    // The minimum has no positive counterpart in int64_t, so a writer that negates first would
    // overflow.
    EXPECT_EQ(json::to_compact(std::vector<std::int64_t>{0, -1, std::numeric_limits<std::int64_t>::min()}).value(),
              "[0,-1,-9223372036854775808]");
    EXPECT_EQ(json::to_compact(std::numeric_limits<std::uint64_t>::max()).value(), "18446744073709551615");
    EXPECT_EQ(json::to_compact(std::uint32_t{4294967295}).value(), "4294967295");
}

TEST(JsonWriterTest, RawValueDoublesUseTheSameForm) {
    // 1E0 parses as a double and comes back as 1.0; 3 parses as an integer and stays without a
    // fraction.
    auto v = json::parse(R"({"a":1.0,"b":[1E0,2.5e-8,3]})");
    ASSERT_TRUE(v);
    EXPECT_EQ(json::to_compact(*v).value(), R"({"a":1.0,"b":[1.0,2.5e-8,3]})");
}

TEST(JsonWriterTest, StringsEscapeOnlyQuotesBackslashesAndControlCharacters) {
    const std::string in = std::string("q\" b\\ s/ \b\f\n\r\t ") + '\0' + "\x01\x1f\x7f é 中 😀";
    // \x7f stands in an ordinary literal since raw literals do not process escapes. It, the slash
    // and the non-ASCII characters come out as they went in.
    const std::string out = R"("q\" b\\ s/ \b\f\n\r\t \u0000\u0001\u001f)" "\x7f" R"( é 中 😀")";
    EXPECT_EQ(json::to_compact(in).value(), out);
    EXPECT_EQ(json::from_text<std::string>(out).value(), in);
    EXPECT_EQ(json::to_pretty(json::OrderedMap<int>{{"k\n", 1}}).value(), "{\n  \"k\\n\": 1\n}");
}

TEST(JsonWriterTest, WhatNeedsEscapingIsFoundAtEveryPlaceOfALongText) {
    // Texts are read eight bytes at a step: each byte that needs care, at each place of a word.
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {"\x1f", "\\u001f"}, {std::string(1, '\0'), "\\u0000"},
        {" ", " "},    {"\x7f", "\x7f"}, {"!", "!"},     {"\xC3\xA9", "\xC3\xA9"},   {"\xFF", "\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        // Filler adds up to 24 bytes, so the text keeps its length while the insert moves. Starts
        // 0 to 17 cover the eight places of the first two words and two of the third, with
        // \xC3\xA9 straddling words at 7 and 15.
        for (std::size_t at = 0; at <= 17; ++at) {
            const std::string before(at, 'a'), after(24 - at, 'b');
            EXPECT_EQ(json::to_compact(before + c.in + after).value(), '"' + before + c.out + after + '"')
                << "byte " << static_cast<int>(static_cast<unsigned char>(c.in[0])) << " at " << at;
        }
    }
}

TEST(JsonWriterTest, InvalidUtf8TextIsWrittenAsReplacementCharacters) {
    // Text fields are UTF-8 by contract; what slips through still gives JSON that reads back.
    const std::string bad = "a\xFF" "b\xE4\xB8" "c\xED\xA0\x80";
    // A sequence cut off after \xE4\xB8 gives one replacement, while the surrogate \xED\xA0\x80
    // gives one per byte.
    EXPECT_EQ(json::to_compact(bad).value(), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");
    Result<boost::json::value> v = json::to_value(bad);
    ASSERT_TRUE(v);
    EXPECT_TRUE(json::is_valid_utf8(v->get_string()));
}

}  // namespace
