// The record layer's read rules, on small records of the test's own: every case is read from
// text and from a parsed value and must give the same result and the same text.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include "core/json/json.hpp"

namespace json = wallpaper_core::json;
using base::Result;
using base::Status;

namespace {

// Drives the JSON record layer with small structs whose Record tables name their keys and the rule
// for each. Text goes through the text reader and, in many cases, also through Boost's parser and
// the value reader, and the two outcomes are compared. The tables of bad input fix the exact
// messages, and the text reader adds the line and column. Later cases extend the layer from
// outside: a codec for a single field, a buffered object whose tag is checked first, and a table
// entry that spreads a sub-record over its parent's keys.
struct Cell {
    std::uint32_t c = 0;
    std::uint32_t r = 0;
    friend bool operator==(const Cell&, const Cell&) = default;
};

// Minutes of the day written as "HH:MM": a codec of one field's own.
struct ClockCodec {
    // This phrase ends the type error, as in "invalid type: integer `7`, expected a time of day".
    static constexpr std::string_view expected() { return "a time of day \"HH:MM\""; }
    static Status read(int& out, const json::Scalar& v) {
        if (v.kind != json::Scalar::Kind::string) return base::fail(json::type_error(v, expected()));
        const std::string_view s = v.string;
        // The length is tested first, so that s[2] is not read from a shorter string such as "7".
        if (s.size() != 5 || s[2] != ':') return base::failf("invalid time of day `{}`", s);
        // "07:30" becomes (0 * 10 + 7) * 60 + 3 * 10 + 0 = 450.
        out = ((s[0] - '0') * 10 + (s[1] - '0')) * 60 + (s[3] - '0') * 10 + (s[4] - '0');
        return {};
    }
    static Status write(json::Writer& w, const int& v) {
        // The reverse of read: 450 / 60 is 7 and 450 % 60 is 30, each padded to two digits, which
        // restores "07:30".
        w.string(fmt::format("{:02}:{:02}", v / 60, v % 60));
        return {};
    }
};

// The initialisers matter: a key missing from the input leaves its member as set here. The members
// cover the different field rules, and the comparison lets read_both check both results as a
// whole.
struct Sample {
    std::string name = "unnamed";
    std::optional<std::string> note;
    std::string label;
    bool flag = true;
    std::int32_t level = 0;
    double ratio = 0;
    std::vector<std::uint32_t> list;
    json::OrderedMap<Cell> layout;
    boost::json::value extra;
    std::optional<Cell> slot;
    int start = 0;
    std::optional<std::string> legacy;
    friend bool operator==(const Sample&, const Sample&) = default;
};

// Not allowed in the array form, with a required key.
struct Strict {
    std::string id;
    std::vector<std::string> tags;
    friend bool operator==(const Strict&, const Strict&) = default;
};

}  // namespace

// The specialisation stands outside the unnamed namespace because C++ allows it only in a
// namespace that encloses json.
template <>
struct json::Record<Cell> {
    // Error messages use this name, not the C++ one: a bad Cell reports "expected struct
    // LayoutSlot".
    static constexpr std::string_view name = "struct LayoutSlot";
    // The order here is the order of the array form and of the output, so [3,4] sets c to 3 and r
    // to 4.
    static constexpr auto fields = std::tuple{
        field("c", &Cell::c).required(),
        field("r", &Cell::r).required(),
    };
};

template <>
struct json::Record<Sample> {
    static constexpr std::string_view name = "struct Sample";
    // Moving an entry changes which array position fills it. The markers alter single rules: label
    // takes null as its default, slot refuses null although it is an optional, start goes through
    // ClockCodec, and legacy is read but not written. There are twelve entries, so an array of
    // thirteen elements is too long.
    static constexpr auto fields = std::tuple{
        field("name", &Sample::name),
        field("note", &Sample::note),
        field("label", &Sample::label).null_as_default(),
        field("flag", &Sample::flag),
        field("level", &Sample::level),
        field("ratio", &Sample::ratio),
        field("list", &Sample::list),
        field("layout", &Sample::layout),
        field("extra", &Sample::extra),
        field("slot", &Sample::slot).refuse_null(),
        field<ClockCodec>("start", &Sample::start),
        field("legacy", &Sample::legacy).read_only(),
    };
};

template <>
struct json::Record<Strict> {
    static constexpr std::string_view name = "struct Strict";
    // With this off, an array is a type error for the record instead of being read by position.
    static constexpr bool positional = false;
    static constexpr auto fields = std::tuple{
        field("id", &Strict::id).required(),
        field("tags", &Strict::tags).omit_if_empty(),
    };
};

namespace {

// Reads `text` both ways; fails the test when the two disagree.
template <class T>
Result<T> read_both(std::string_view text) {
    Result<T> from_text = json::from_text<T>(text);
    // Boost throws on malformed text, so callers pass valid JSON and only the record rules can
    // fail.
    boost::json::value parsed = boost::json::parse(text);
    Result<T> from_value = json::from_value<T>(parsed);
    EXPECT_EQ(from_text.has_value(), from_value.has_value()) << text;
    if (!from_text && !from_value) {
        // The text reader's error is the value reader's plus where it stopped.
        EXPECT_TRUE(from_text.error().message().starts_with(from_value.error().message() + " at line "))
            << from_text.error().message() << " / " << from_value.error().message();
    }
    if (from_text && from_value) {
        EXPECT_EQ(*from_text, *from_value);
    }
    // The text reader's result is returned, so messages checked by callers include the position.
    return from_text;
}

// A successful read yields "(read)", which shows up as an ordinary mismatch instead of asking a
// good result for its error.
std::string error_of(const Result<Sample>& r) { return r ? std::string("(read)") : r.error().message(); }

struct ErrorCase {
    const char* text;
    const char* error;       // without the position
    bool text_only = false;  // a parsed value cannot hold a key twice
};

class SampleErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(SampleErrors, FailTheWholeRecordWithTheText) {
    const auto& c = GetParam();
    // These rows use the text reader alone, and only the start of the message is compared; the
    // column is left open.
    if (c.text_only) {
        Result<Sample> t = json::from_text<Sample>(c.text);
        EXPECT_TRUE(error_of(t).starts_with(std::string(c.error) + " at line 1 column ")) << error_of(t);
        return;
    }
    // The value reader has no position to report, so its message must match exactly. read_both
    // then checks that the text reader gives the same message followed by a position.
    Result<Sample> r = json::from_value<Sample>(boost::json::parse(c.text));
    EXPECT_EQ(error_of(r), c.error) << c.text;
    Result<Sample> t = read_both<Sample>(c.text);
    ASSERT_FALSE(t) << c.text;
}

// The wording separates kinds of failure. A value of the wrong kind is an invalid type, and 1.0 or
// 1e0 counts as floating point even though it is whole. An integer that does not fit is an invalid
// value: 2147483648 is one more than a signed 32-bit integer holds. For the array form, too few
// elements for the required fields and too many elements give different length errors.
INSTANTIATE_TEST_SUITE_P(
    Table, SampleErrors,
    testing::Values(
        ErrorCase{R"({"name":1})", "invalid type: integer `1`, expected a string"},
        ErrorCase{R"({"name":null})", "invalid type: null, expected a string"},
        ErrorCase{R"({"flag":"true"})", "invalid type: string \"true\", expected a boolean"},
        ErrorCase{R"({"flag":null})", "invalid type: null, expected a boolean"},
        ErrorCase{R"({"level":1.0})", "invalid type: floating point `1.0`, expected a signed 32-bit integer"},
        ErrorCase{R"({"level":1e0})", "invalid type: floating point `1.0`, expected a signed 32-bit integer"},
        ErrorCase{R"({"level":2147483648})", "invalid value: integer `2147483648`, expected a signed 32-bit integer"},
        ErrorCase{R"({"level":-2147483649})",
                  "invalid value: integer `-2147483649`, expected a signed 32-bit integer"},
        ErrorCase{R"({"list":[1,-1]})", "invalid value: integer `-1`, expected an unsigned 32-bit integer"},
        ErrorCase{R"({"list":[18446744073709551615]})",
                  "invalid value: integer `18446744073709551615`, expected an unsigned 32-bit integer"},
        ErrorCase{R"({"list":[null]})", "invalid type: null, expected an unsigned 32-bit integer"},
        ErrorCase{R"({"list":null})", "invalid type: null, expected a sequence"},
        ErrorCase{R"({"list":{}})", "invalid type: map, expected a sequence"},
        ErrorCase{R"({"ratio":"1"})", "invalid type: string \"1\", expected a number"},
        ErrorCase{R"({"layout":[]})", "invalid type: sequence, expected a map"},
        ErrorCase{R"({"layout":{"a":{"c":0}}})", "missing field `r`"},
        ErrorCase{R"({"layout":{"a":{"c":0,"r":1,"c":2}}})", "duplicate field `c`", true},
        ErrorCase{R"({"layout":{"a":[1]}})", "invalid length 1, expected struct LayoutSlot with 2 elements"},
        ErrorCase{R"({"layout":{"a":[1,2,3]}})", "invalid length 3, expected fewer elements in array"},
        ErrorCase{R"({"layout":{"a":5}})", "invalid type: integer `5`, expected struct LayoutSlot"},
        ErrorCase{R"({"slot":null})", "invalid type: null, expected struct LayoutSlot"},
        ErrorCase{R"({"start":"7"})", "invalid time of day `7`"},
        ErrorCase{R"({"start":7})", "invalid type: integer `7`, expected a time of day \"HH:MM\""},
        ErrorCase{R"({"flag":true,"flag":true})", "duplicate field `flag`", true},
        ErrorCase{R"({"legacy":"a","legacy":"b"})", "duplicate field `legacy`", true},
        ErrorCase{R"(["a",null,"",true,0,0,[],{},null,{"c":0,"r":0},"00:00",null,"x"])",
                  "invalid length 13, expected fewer elements in array"},
        ErrorCase{R"("x")", "invalid type: string \"x\", expected struct Sample"},
        ErrorCase{R"(null)", "invalid type: null, expected struct Sample"}));

TEST(JsonReaderTest, MissingKeysKeepTheirDefaultsAndEmptyObjectIsTheDefault) {
    Result<Sample> r = read_both<Sample>("{}");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, Sample{});
    // These two defaults differ from an empty string and false, so they show that the member
    // initialisers survive the read.
    EXPECT_EQ(r->name, "unnamed");
    EXPECT_TRUE(r->flag);
}

// Keys match by exact case, so "Name" is unknown and leaves name alone. Repeating an unknown key
// is allowed, while repeating a known one is an error.
TEST(JsonReaderTest, UnknownKeysAreSkippedWithTheirWholeValueEvenWhenRepeated) {
    Result<Sample> r = read_both<Sample>(
        R"({"zz":{"a":[1,{"b":null}],"c":"d"},"zz":[[[]]],"Name":"case differs","name":"n","zz":1})");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->name, "n");
}

// For an optional, null means empty; for label, null_as_default turns it into the empty string. A
// plain string such as name would refuse it.
TEST(JsonReaderTest, NullFollowsTheFieldRule) {
    Result<Sample> r = read_both<Sample>(R"({"note":null,"label":null})");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->note);
    EXPECT_EQ(r->label, "");
    r = read_both<Sample>(R"({"note":"x","label":"y"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->note, "x");
    EXPECT_EQ(r->label, "y");
}

TEST(JsonReaderTest, PositionalFormFillsFieldsInTableOrder) {
    // The null lands on note, the second entry, and is read by that field's own rule.
    Result<Sample> r = read_both<Sample>(R"(["first",null,"l",false,-3])");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->name, "first");
    EXPECT_EQ(r->label, "l");
    EXPECT_FALSE(r->flag);
    EXPECT_EQ(r->level, -3);
    EXPECT_EQ(r->ratio, 0);  // missing at the end: default
    Result<Cell> s = read_both<Cell>("[3,4]");
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, (Cell{3, 4}));
}

TEST(JsonReaderTest, RecordsCanRefuseThePositionalFormAndRequireKeys) {
    Result<Strict> r = json::from_text<Strict>(R"(["x"])");
    ASSERT_FALSE(r);
    // The array is refused at its opening bracket, hence column 1.
    EXPECT_EQ(r.error().message(), "invalid type: sequence, expected struct Strict at line 1 column 1");
    r = read_both<Strict>(R"({"tags":[]})");
    ASSERT_FALSE(r);
    // A missing key is known only when the object ends, so the position is the closing brace, the
    // eleventh character.
    EXPECT_EQ(r.error().message(), "missing field `id` at line 1 column 11");
}

// Map keys are data, so a repeat replaces the value, unlike a repeated record field. The second
// "b", in array form, wins but stays ahead of "a".
TEST(JsonReaderTest, MapsKeepInsertionOrderAndARepeatedKeyKeepsItsPlace) {
    Result<Sample> r = read_both<Sample>(R"({"layout":{"b":{"c":1,"r":0},"a":{"r":2,"c":0},"b":[5,6]}})");
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->layout.size(), 2u);
    auto it = r->layout.begin();
    EXPECT_EQ(it->first, "b");
    EXPECT_EQ(it->second, (Cell{5, 6}));
    ++it;
    EXPECT_EQ(it->first, "a");
    EXPECT_EQ(it->second, (Cell{0, 2}));
    // Inside each cell the output follows the field table, so c comes before r even where the
    // input had r first.
    EXPECT_EQ(json::to_compact(r->layout).value(), R"({"b":{"c":5,"r":6},"a":{"c":0,"r":2}})");
}

TEST(JsonReaderTest, RawValueFieldKeepsEverythingInOrder) {
    // Holds the largest unsigned 64-bit integer, a negative one and a fraction, which must come
    // back as the same text; a detour through double would change the large integer.
    const std::string extra = R"({"z":1,"a":[true,null,-2,18446744073709551615,0.5,"s"],"m":{"y":{},"b":[]}})";
    Result<Sample> r = read_both<Sample>(R"({"extra":)" + extra + "}");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(json::to_compact(r->extra).value(), extra);
}

TEST(JsonReaderTest, CustomCodecAndReadOnlyField) {
    Result<Sample> r = read_both<Sample>(R"({"start":"07:30","legacy":"old"})");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->start, 450);
    EXPECT_EQ(r->legacy, "old");
    const std::string text = json::to_compact(*r).value();
    EXPECT_NE(text.find(R"("start":"07:30")"), std::string::npos);
    // Searches for the bare word, so neither the key nor a null in its place may be written.
    EXPECT_EQ(text.find("legacy"), std::string::npos);
}

TEST(JsonReaderTest, NumbersReadBackExactly) {
    // These sit at the edges of double: 9007199254740993 is 2^53 + 1 and has no exact double, and
    // 5e-324 rounds to the smallest subnormal. strtod gives the reference value for each.
    for (const char* text : {"0.1", "2.2250738585072014e-308", "9007199254740993", "1.7976931348623157e308",
                             "0.30000000000000004", "5e-324", "123456789.123456789"}) {
        Result<double> d = json::from_text<double>(text);
        ASSERT_TRUE(d) << text;
        EXPECT_EQ(*d, std::strtod(text, nullptr)) << text;
    }
    Result<double> huge = json::from_text<double>("1e400");
    ASSERT_FALSE(huge);
    // The position is one past the five characters of the number.
    EXPECT_EQ(huge.error().message(), "number out of range at line 1 column 6");
}

struct TextCase {
    std::string text;
    std::string error;  // exact, with the position
};

class TextErrors : public testing::TestWithParam<TextCase> {};

TEST_P(TextErrors, FailWithWhereReadingStopped) {
    Result<boost::json::value> r = json::parse(GetParam().text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), GetParam().error);
}

// nested(3) is "[[[]]]".
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The column points at what could not be accepted: the start of "tru", the bracket after the
// comma, the byte that is not UTF-8. At most 128 levels may be open. In the mixed case the 13
// characters before the brackets already open three, so the 126th bracket opens level 129, at
// column 13 + 126 = 139.
INSTANTIATE_TEST_SUITE_P(
    Table, TextErrors,
    testing::Values(TextCase{"{} {}", "trailing characters at line 1 column 4"},
                    TextCase{"{}\n\n  x", "trailing characters at line 3 column 3"},
                    TextCase{"\xEF\xBB\xBF{}", "syntax error at line 1 column 1"},
                    TextCase{nested(129), "recursion limit exceeded at line 1 column 129"},
                    TextCase{R"({"a":[1,{"b":)" + nested(127) + "}]}",
                             "recursion limit exceeded at line 1 column 139"},
                    TextCase{"", "EOF while parsing a value at line 1 column 1"},
                    TextCase{"{\"a\":\n  tru}", "syntax error at line 2 column 3"},
                    TextCase{"[1,]", "syntax error at line 1 column 4"},
                    TextCase{"\"\xFF\"", "syntax error at line 1 column 2"}));

TEST(JsonReaderTest, NestingOf128LevelsIsRead) {
    EXPECT_TRUE(json::parse(nested(128)));
    // The outer object is a level itself, so 127 arrays inside it reach exactly 128; the 128
    // arrays below make 129.
    Result<Sample> r = json::from_text<Sample>(R"({"extra":)" + nested(127) + "}");
    EXPECT_TRUE(r);
    r = json::from_text<Sample>(R"({"zz":)" + nested(128) + "}");
    ASSERT_FALSE(r);  // a skipped value counts too
    EXPECT_TRUE(r.error().message().starts_with("recursion limit exceeded at line 1 column "));
}

TEST(JsonReaderTest, ValueReaderRefusesDeepNestingToo) {
    boost::json::value v = boost::json::array();
    // Wrapping the first array 129 times gives 130 levels. The value is built in memory because
    // Boost's parser stops at a depth of 32 by default.
    for (int i = 0; i < 129; ++i) v = boost::json::array{std::move(v)};
    Result<boost::json::value> r = json::from_value<boost::json::value>(v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "recursion limit exceeded");
}

TEST(JsonReaderTest, PositionOfARecordErrorIsOnItsLine) {
    Result<Sample> r = json::from_text<Sample>("{\n  \"name\": \"a\",\n  \"flag\": 1\n}");
    ASSERT_FALSE(r);
    // The 1 is in column 11 of the third line, and the number ends where the line break follows
    // it.
    EXPECT_EQ(r.error().message(), "invalid type: integer `1`, expected a boolean at line 3 column 12");
}

// An object whose "kind" picks how the rest is read, wherever "kind" stands: the buffered
// frame and the value reader make such a codec possible without the text reader knowing.
struct Shape {
    std::string kind;
    Cell at;
};

struct ShapeCodec {
    static constexpr std::string_view expected() { return "internally tagged enum Shape"; }
    // Hands back a frame that collects the object and then calls the lambda with the complete
    // value. The lambda holds out by reference, so out has to live until the frame has finished.
    static Result<json::FramePtr> read_object(Shape& out) {
        return json::buffer_frame(true, [&out](boost::json::value&& v) -> Status {
            const auto* kind = v.as_object().if_contains("kind");
            if (!kind) return base::fail("missing field `kind`");
            // The kind of value is tested first, because get_string needs a string.
            if (!kind->is_string() || kind->get_string() != "point")
                return base::failf("unknown variant `{}`, expected `point`", boost::json::serialize(*kind));
            out.kind = "point";
            // With the tag removed, the rest is read as an ordinary Cell, so that record's rules
            // and messages apply unchanged.
            v.as_object().erase("kind");
            auto at = json::from_value<Cell>(v);
            if (!at) return base::fail(std::move(at.error()));
            out.at = *at;
            return {};
        });
    }
    static Status write(json::Writer&, const Shape&) { return {}; }
};

TEST(JsonReaderTest, BufferedFrameServesTaggedObjects) {
    // The tag comes last here, after the keys it governs, which works because nothing is
    // interpreted until the object is complete.
    Result<Shape> s = json::from_text<Shape, ShapeCodec>(R"({"c":1,"r":2,"kind":"point"})");
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->at, (Cell{1, 2}));
    s = json::from_text<Shape, ShapeCodec>(R"({"c":1,"kind":"point"})");
    ASSERT_FALSE(s);
    // The message comes from the value reader inside the lambda, and the text reader adds the
    // position, here the closing brace.
    EXPECT_EQ(s.error().message(), "missing field `r` at line 1 column 22");
}

}  // namespace

// A table entry of another kind: the keys of a sub-record read and written as if they were
// the outer record's own. Built only on the entry interface, as a flattening entry would be.
namespace {

template <class R, class S>
struct Flatten {
    // The number of keys this entry covers in the outer record. For Cell it is 2, so in Placed
    // label has index 0, c and r have 1 and 2, and visible has 3.
    static constexpr std::size_t width = json::key_count<S>();
    S R::*member;

    // Finds the sub-record's entry that covers key i and calls f with that entry and the index
    // counted from its start. For Cell and i = 1, c covers only 0 and is passed over, then r is
    // called with 0. Returning true ends the visit.
    template <class F>
    static auto at(int i, F&& f) {
        // The result type is taken from calling f on the first entry, so S needs at least one
        // field and f must return a compatible type for the others. An index that no entry covers
        // gives back this value-initialised result.
        decltype(f(std::get<0>(json::Record<S>::fields), 0)) out{};
        json::visit_fields<S>([&](const auto& e, std::size_t first) {
            if (static_cast<std::size_t>(i) >= first + e.width) return false;
            out = f(e, i - static_cast<int>(first));
            return true;
        });
        return out;
    }
    // Gives the key's index within the sub-record, or -1 if none of its entries knows the key. For
    // Cell, "r" is entry index 0 plus a start of 1, so 1.
    int index_of(std::string_view key) const {
        int found = -1;
        json::visit_fields<S>([&](const auto& e, std::size_t first) {
            const int k = e.index_of(key);
            if (k >= 0) found = static_cast<int>(first) + k;
            return k >= 0;
        });
        return found;
    }
    std::string_view key_at(int i) const { return at(i, [](const auto& e, int k) { return e.key_at(k); }); }
    bool required_at(int i) const { return at(i, [](const auto& e, int k) { return e.required_at(k); }); }
    // The inner entries work on an S, so they are given the member of the record and not the
    // record itself.
    json::Slot slot(R& rec, int i) const {
        return at(i, [&](const auto& e, int k) { return e.slot(rec.*member, k); });
    }
    // Only the members are written, without braces, so they join the object the outer record has
    // open.
    Status write(json::Writer& w, const R& rec) const { return json::write_members(w, rec.*member); }
};

struct Placed {
    std::string label;
    Cell cell;
    bool visible = true;
    friend bool operator==(const Placed&, const Placed&) = default;
};

}  // namespace

template <>
struct json::Record<Placed> {
    static constexpr std::string_view name = "struct Placed";
    static constexpr bool positional = false;
    // The flattened entry stands between the two plain ones, so the output puts c and r between
    // label and visible.
    static constexpr auto fields = std::tuple{
        field("label", &Placed::label),
        Flatten<Placed, Cell>{&Placed::cell},
        field("visible", &Placed::visible),
    };
};

namespace {

TEST(JsonReaderTest, EntryInterfaceCarriesAFlattenedSubRecord) {
    // The input order is free and differs from the table; "extra" belongs to neither record and is
    // skipped.
    Result<Placed> p = read_both<Placed>(R"({"r":2,"label":"a","c":1,"extra":0})");
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(*p, (Placed{"a", Cell{1, 2}, true}));
    EXPECT_EQ(json::to_compact(*p).value(), R"({"label":"a","c":1,"r":2,"visible":true})");
    // The required rule of the sub-record still holds, and the message names its key as if it were
    // the outer record's own.
    EXPECT_EQ(json::from_text<Placed>(R"({"c":1})").error().message(), "missing field `r` at line 1 column 7");
    // The repeat is caught at the end of the second "c" key, column 16, before its value is read.
    EXPECT_EQ(json::from_text<Placed>(R"({"c":1,"r":1,"c":2})").error().message(),
              "duplicate field `c` at line 1 column 16");
}

}  // namespace
