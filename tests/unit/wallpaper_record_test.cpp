// The wallpaper records' JSON forms: defaults, null rules, enumerations and their texts, the
// golden default text, playlists nested three deep, and the UTF-8 path rule.
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include "core/library/wallpaper.hpp"
#include "tests/support/local_zone.hpp"

namespace json = wallpaper_core::json;
using namespace wallpaper_core::library;
using base::Result;

namespace {

using tw_test::LocalZone;

// Binary mode leaves line endings as they are, so a golden file is compared byte for byte. A file
// that cannot be opened gives an empty string instead of an exception, and the comparison against
// the written text then fails.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::filesystem::path data_file(const char* name) { return std::filesystem::path(TW_SOURCE_DIR) / "tests/data" / name; }

// Chooses which pair of readers read_case runs. Keeping the three kinds behind one Wallpaper
// result lets a single `check` signature serve every row.
enum class As { wallpaper, meta, setting };

// The rows fill this by position, so the member order matters, and `check` and `text_only` may be
// left off. `check` runs only after a successful read, so it has no effect in a row with an
// `error`; an empty `check` means that reading without an error is enough.
struct RecordCase {
    const char* name;
    As as;
    const char* text;
    const char* error;  // nullptr: the record reads; else the error without its position
    std::function<void(const Wallpaper&)> check = {};
    // Such a row bypasses read_case. The test then demands As::setting and builds a std::string
    // from `error`, so `error` must not be null here.
    bool text_only = false;  // a parsed value cannot hold a key twice
};

// Reads `text` as the record `as` names, by the text reader and the value reader, and returns
// the error text (nullopt on success) after checking that both agree; `out` gets the record
// (wrapped in a Wallpaper for meta and setting).
std::optional<std::string> read_case(As as, const std::string& text, Wallpaper& out) {
    // Boost.JSON throws on malformed text, so a row that comes here needs valid JSON even when the
    // record reader is meant to refuse it. Of a repeated key the parsed object keeps one entry,
    // the last.
    const boost::json::value parsed = boost::json::parse(text);
    std::optional<std::string> text_error, value_error;
    // Generic over the record type, so the same helper serves all six calls. `err` stays empty on
    // success, and that emptiness is what the comparisons after the switch go by.
    const auto take = [](auto&& r, auto&& assign, std::optional<std::string>& err) {
        if (r)
            assign(*r);
        else
            err = r.error().message();
    };
    // Both start from the defaults, and the meta and setting cases replace one member in each. The
    // rest stays equal, so comparing whole Wallpapers below still compares just the part that was
    // read.
    Wallpaper from_text, from_value;
    switch (as) {
        case As::wallpaper:
            take(deserialize_wallpaper_json(text), [&](auto& v) { from_text = v; }, text_error);
            take(deserialize_wallpaper_value(parsed), [&](auto& v) { from_value = v; }, value_error);
            break;
        case As::meta:
            take(deserialize_wallpaper_meta_json(text), [&](auto& v) { from_text.meta = v; }, text_error);
            take(deserialize_wallpaper_meta_value(parsed), [&](auto& v) { from_value.meta = v; }, value_error);
            break;
        case As::setting:
            take(deserialize_wallpaper_setting_json(text), [&](auto& v) { from_text.setting = v; }, text_error);
            take(deserialize_wallpaper_setting_value(parsed), [&](auto& v) { from_value.setting = v; }, value_error);
            break;
    }
    // If one reader accepts and the other refuses, this line reports it and both blocks below are
    // skipped, since each needs the two outcomes to match.
    EXPECT_EQ(text_error.has_value(), value_error.has_value()) << text;
    if (text_error && value_error) {
        EXPECT_TRUE(text_error->starts_with(*value_error + " at line 1 column ")) << *text_error;
    }
    if (!text_error && !value_error) {
        EXPECT_EQ(from_text, from_value) << text;
    }
    out = from_text;
    // The value reader's message has no position, which is why the table can list errors without
    // one. After a refused text, `out` holds a default Wallpaper.
    return value_error;
}

class RecordCases : public testing::TestWithParam<RecordCase> {};

TEST_P(RecordCases, ReadTheSameFromTextAndValue) {
    const RecordCase& c = GetParam();
    if (c.text_only) {
        // This branch calls the setting reader whatever `as` says, so a row of another kind must
        // stop here rather than be read as the wrong record.
        ASSERT_EQ(c.as, As::setting);
        Result<WallpaperSetting> r = deserialize_wallpaper_setting_json(c.text);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message().starts_with(std::string(c.error) + " at line 1 column "))
            << r.error().message();
        return;
    }
    Wallpaper got;
    const std::optional<std::string> error = read_case(c.as, c.text, got);
    if (c.error) {
        // value_or puts "(read)" in place of a missing error, so a text that was wrongly accepted
        // shows up as a readable mismatch instead of an access to an empty optional.
        EXPECT_EQ(error.value_or("(read)"), c.error);
        return;
    }
    // Must be an ASSERT: after an error `got` is only a default record, and a check of default
    // values could pass on it.
    ASSERT_FALSE(error) << *error;
    if (c.check) c.check(got);
}

// Has static storage, so the lambdas in the table can use it without a capture.
const Wallpaper kDefault{};

// The last argument turns each row's name into the test's name. GoogleTest requires these names to
// be unique and made of letters, digits and underscores, so a new row must keep to that.
INSTANTIATE_TEST_SUITE_P(
    Table, RecordCases,
    testing::Values(
        RecordCase{"type_outside_list", As::meta, R"({"type":7})",
                   "invalid value: 7, expected one of: 0, 1, 2, 3, 4, 5, 6"},
        RecordCase{"play_mode_negative", As::setting, R"({"playMode":-1})",
                   "invalid value: -1, expected one of: 0, 1, 2"},
        RecordCase{"video_player_outside_list", As::setting, R"({"videoPlayer":4})",
                   "invalid value: 4, expected one of: 0, 1, 2, 3"},
        RecordCase{"fit_outside_list", As::setting, R"({"fit":6})",
                   "invalid value: 6, expected one of: 0, 1, 2, 3, 4, 5"},
        RecordCase{"nested_type_outside_list", As::wallpaper, R"({"meta":{"wallpapers":[{"meta":{"type":-3}}]}})",
                   "invalid value: -3, expected one of: 0, 1, 2, 3, 4, 5, 6"},
        RecordCase{"video_player_as_string", As::setting, R"({"videoPlayer":"2"})",
                   "invalid type: string \"2\", expected a signed 32-bit integer"},
        RecordCase{"fit_as_float", As::setting, R"({"fit":4.0})",
                   "invalid type: floating point `4.0`, expected a signed 32-bit integer"},
        RecordCase{"fit_out_of_i32", As::setting, R"({"fit":2147483648})",
                   "invalid value: integer `2147483648`, expected a signed 32-bit integer"},
        RecordCase{"bool_as_integer", As::setting, R"({"isPanScan":1})",
                   "invalid type: integer `1`, expected a boolean"},
        RecordCase{"screen_index_negative", As::wallpaper, R"({"runningInfo":{"screenIndexes":[0,-1]}})",
                   "invalid value: integer `-1`, expected an unsigned 32-bit integer"},
        RecordCase{"screen_index_too_large", As::wallpaper, R"({"runningInfo":{"screenIndexes":[4294967296]}})",
                   "invalid value: integer `4294967296`, expected an unsigned 32-bit integer"},
        RecordCase{"screen_index_largest", As::wallpaper, R"({"runningInfo":{"screenIndexes":[4294967295]}})",
                   nullptr,
                   [](const Wallpaper& w) {
                       // 4294967295 is 2^32 - 1, the largest unsigned 32-bit value; the row above
                       // shows that one more is refused. The braces build a vector with one
                       // element, not one of that length.
                       EXPECT_EQ(w.running_info.screen_indexes, std::vector<std::uint32_t>{4294967295u});
                   }},
        RecordCase{"screen_index_null", As::wallpaper, R"({"runningInfo":{"screenIndexes":[null]}})",
                   "invalid type: null, expected an unsigned 32-bit integer"},
        RecordCase{"play_index_as_float", As::meta, R"({"playIndex":1.0})",
                   "invalid type: floating point `1.0`, expected an unsigned 32-bit integer"},
        RecordCase{"wallpapers_null", As::meta, R"({"wallpapers":null})", "invalid type: null, expected a sequence"},
        RecordCase{"file_name_number", As::wallpaper, R"({"fileName":3})",
                   "invalid type: integer `3`, expected a string"},
        RecordCase{"file_path_bool", As::wallpaper, R"({"filePath":true})",
                   "invalid type: boolean `true`, expected a path string"},
        RecordCase{"duplicate_unknown_key", As::setting, R"({"x":1,"x":{"deep":[1,{"y":null}]},"fit":2})", nullptr,
                   [](const Wallpaper& w) {
                       // Repeating a key is an error only for known fields. Both values of `x`,
                       // one of them nested, are skipped, and `fit` after them is still read.
                       EXPECT_EQ(w.setting.fit, FitMode::Stretch);
                       EXPECT_TRUE(w.setting.embed_desktop);
                   }},
        RecordCase{"capitalised_key_skipped", As::wallpaper, R"({"FileName":"a.mp4","DIR":"/x"})", nullptr,
                   [](const Wallpaper& w) { EXPECT_EQ(w, kDefault); }},
        RecordCase{"fit_null", As::setting, R"({"fit":null})", "invalid type: null, expected a signed 32-bit integer"},
        RecordCase{"fit_missing", As::setting, R"({})", nullptr,
                   [](const Wallpaper& w) {
                       // A missing key takes the record's default, which for `fit` is 4 and not 0,
                       // so a zero-initialised enumeration would fail here. The row above shows
                       // that an explicit null is not treated as missing.
                       EXPECT_EQ(w.setting.fit, FitMode::Fill);
                       EXPECT_EQ(static_cast<int>(w.setting.fit), 4);
                       EXPECT_EQ(w.setting, WallpaperSetting{});
                       EXPECT_FALSE(w.setting.duration);
                       EXPECT_FALSE(w.setting.overlay);
                   }},
        RecordCase{"overlay_empty", As::setting, R"({"overlay":{}})", nullptr,
                   [](const Wallpaper& w) {
                       // An empty object still creates the overlay, with `time` false, whereas
                       // null in the next row leaves the optional empty. The ASSERT guards the
                       // dereference that follows.
                       ASSERT_TRUE(w.setting.overlay);
                       EXPECT_FALSE(w.setting.overlay->time);
                   }},
        RecordCase{"overlay_null", As::setting, R"({"overlay":null})", nullptr,
                   [](const Wallpaper& w) { EXPECT_FALSE(w.setting.overlay); }},
        RecordCase{"overlay_time_null", As::setting, R"({"overlay":{"time":null}})",
                   "invalid type: null, expected a boolean"},
        RecordCase{"overlay_not_object", As::setting, R"({"overlay":true})",
                   "invalid type: boolean `true`, expected struct OverlayConfig"},
        RecordCase{"meta_null", As::wallpaper, R"({"meta":null})", "invalid type: null, expected struct WallpaperMeta"},
        RecordCase{"setting_null", As::wallpaper, R"({"setting":null})",
                   "invalid type: null, expected struct WallpaperSetting"},
        RecordCase{"running_info_null", As::wallpaper, R"({"runningInfo":null})",
                   "invalid type: null, expected struct RunningInfo"},
        RecordCase{"not_an_object", As::wallpaper, R"("a.mp4")",
                   "invalid type: string \"a.mp4\", expected struct Wallpaper"},
        RecordCase{"title_null_cover_null", As::meta, R"({"title":null,"description":null,"cover":null,"id":"x"})",
                   nullptr,
                   [](const Wallpaper& w) {
                       // Null means different things by field: the plain strings title and
                       // description become empty, while the optional cover stays unset. Writing
                       // the record back therefore turns a null title into "" but keeps the null
                       // cover.
                       EXPECT_EQ(w.meta.title, "");
                       EXPECT_EQ(w.meta.description, "");
                       EXPECT_FALSE(w.meta.cover);
                       EXPECT_EQ(w.meta.id, "x");
                       const std::string out = write_wallpaper_meta_json(w.meta).value();
                       EXPECT_NE(out.find("\"title\": \"\","), std::string::npos);
                       EXPECT_NE(out.find("\"cover\": null,"), std::string::npos);
                   }},
        RecordCase{"create_time_without_offset", As::meta, R"({"createTime":"2024-05-01T00:00:00"})",
                   "premature end of input"},
        RecordCase{"create_time_number", As::meta, R"({"createTime":1714521600})",
                   "invalid type: integer `1714521600`, expected an RFC 3339 formatted date and time string"},
        RecordCase{"create_time_null", As::meta, R"({"createTime":null,"updateTime":"2024-05-01 00:00:00Z"})",
                   nullptr,
                   [](const Wallpaper& w) {
                       EXPECT_FALSE(w.meta.create_time);
                       ASSERT_TRUE(w.meta.update_time);
                       // 1714521600 is 2024-05-01T00:00:00Z in seconds since 1970, so the text
                       // with a space in place of the T is read as the same instant.
                       EXPECT_EQ(w.meta.update_time->seconds, 1714521600);
                   }},
        RecordCase{"duplicate_fit", As::setting, R"({"fit":1,"fit":1})", "duplicate field `fit`", {}, true},
        RecordCase{"positional_wallpaper", As::wallpaper, R"([null,"a.mp4",null,"/v/a.mp4"])", nullptr,
                   [](const Wallpaper& w) {
                       // An array is read by position in the order in which the keys are written:
                       // dir, fileName, fileUrl, filePath and so on. Members past the end of a
                       // short array keep their defaults. The next row gives eleven elements for
                       // the ten setting fields and is refused.
                       EXPECT_EQ(w.file_name, "a.mp4");
                       EXPECT_EQ(w.file_path, std::filesystem::path("/v/a.mp4"));
                       EXPECT_EQ(w.meta, WallpaperMeta{});
                   }},
        RecordCase{"positional_too_long", As::setting, R"([null,null,true,true,true,0,0,4,true,true,false])",
                   "invalid length 11, expected fewer elements in array"}),
    [](const testing::TestParamInfo<RecordCase>& info) { return std::string(info.param.name); });

TEST(WallpaperRecordTest, DuplicateKeyInTextIsRefusedWithThatKey) {
    // A parsed value cannot hold a key twice, so this one is for the text readers.
    Result<WallpaperSetting> s = deserialize_wallpaper_setting_json(R"({"fit":1,"embedDesktop":true,"fit":2})");
    ASSERT_FALSE(s);
    // Counting from 1, the second "fit" takes columns 30 to 34, so the position is that key's
    // closing quote. The duplicate is reported once the key is read, before its value.
    EXPECT_EQ(s.error().message(), "duplicate field `fit` at line 1 column 34");
    Result<Wallpaper> w = deserialize_wallpaper_json(R"({"meta":{"wallpapers":[{"fileName":"a","fileName":"b"}]}})");
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().message().starts_with("duplicate field `fileName` at line 1 column "));
}

TEST(WallpaperRecordTest, EmptyObjectWrittenPrettyEqualsTheGoldenText) {
    Result<Wallpaper> w = deserialize_wallpaper_json("{}");
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, Wallpaper{});
    Result<std::string> text = write_wallpaper_json(*w);
    ASSERT_TRUE(text);
    // The match is exact, so a change of key order, indentation or final newline in either the
    // writer or the golden file breaks this test.
    EXPECT_EQ(*text, read_file(data_file("wallpaper_default.json")));
}

TEST(WallpaperRecordTest, SettingAndMetaDefaultsWriteEveryKey) {
    // Pins the key order, the two-space indentation, null for unset optionals, enumerations as
    // integers and the absence of a final newline.
    EXPECT_EQ(write_wallpaper_setting_json(WallpaperSetting{}).value(),
              "{\n  \"duration\": null,\n  \"overlay\": null,\n  \"enableMouseEvent\": true,\n"
              "  \"hardwareDecoding\": true,\n  \"isPanScan\": true,\n  \"videoPlayer\": 0,\n  \"playMode\": 0,\n"
              "  \"fit\": 4,\n  \"keepWallpaper\": true,\n  \"embedDesktop\": true\n}");
    // The default above writes the overlay as null; a set one has to become a nested object,
    // indented one level deeper and closed before the next key.
    WallpaperSetting s;
    s.overlay = OverlayConfig{true};
    EXPECT_NE(write_wallpaper_setting_json(s).value().find("  \"overlay\": {\n    \"time\": true\n  },\n"),
              std::string::npos);
}

// Builds a record that is hard to write correctly: a directory outside ASCII, and a title with
// quotes, a newline and a tab that JSON must escape. `dir` has to be set before `file_path`, which
// dereferences it.
Wallpaper item(const char* name, WallpaperType type) {
    Wallpaper w;
    w.dir = std::filesystem::path("/lib/壁纸");
    w.file_name = name;
    w.file_path = *w.dir / name;
    w.meta.id = std::string(name) + "-id";
    w.meta.title = std::string("\"") + name + "\"\n\ttitle";
    w.meta.type = type;
    w.meta.create_time = json::parse_rfc3339("2024-05-01T00:00:00Z").value();
    // With its +02:00 offset this is 2024-04-30T22:00:00.5Z. It is later written with another
    // offset, so the round trip holds only if times compare by instant and keep their fraction.
    w.meta.update_time = json::parse_rfc3339("2024-05-01T00:00:00.500+02:00").value();
    return w;
}

// A playlist whose second item is a playlist whose only item is a playlist of one image.
Wallpaper nested_playlist() {
    // Built from the innermost item outwards, because each list takes a copy: a change made to
    // `image` after it is put into `third` would not reach the playlist.
    Wallpaper image = item("d.png", WallpaperType::Img);
    image.setting.fit = FitMode::Span;
    image.cover_path = std::filesystem::path("/lib/.metadata/d.cover.jpg");
    Wallpaper third = item("c.playlist", WallpaperType::Playlist);
    third.meta.wallpapers = {image};
    Wallpaper second = item("b.playlist", WallpaperType::Playlist);
    second.meta.wallpapers = {third};
    second.meta.play_index = 0;
    // Most settings here differ from their defaults, so a reader or writer that drops one of them
    // makes the round trip unequal instead of passing by luck.
    Wallpaper video = item("a.mp4", WallpaperType::Video);
    video.file_url = "http://media.localhost/lib/a%2Emp4";
    video.setting.duration = "30s";
    video.setting.overlay = OverlayConfig{true};
    video.setting.video_player = VideoPlayer::Libmpv_Player;
    video.setting.play_mode = PlayMode::Random;
    video.setting.hardware_decoding = false;
    // The screen indexes are the two ends of the unsigned 32-bit range.
    video.running_info = RunningInfo{{0, 4294967295u}, true};
    video.meta.author = "作者";
    video.meta.author_id = "42";
    Wallpaper top = item("top.playlist", WallpaperType::Playlist);
    top.meta.wallpapers = {video, second};
    top.meta.play_index = 1;
    top.meta.description = "a \\ b / c";
    return top;
}

TEST(WallpaperRecordTest, PlaylistThreeLevelsDeepRoundTripsUnchangedInEveryForm) {
    // Times are written with the local offset, so the zone must be fixed for the golden text to
    // match on any machine. It has to stay in force until the last form has been written.
    LocalZone zone("Asia/Shanghai");
    const Wallpaper top = nested_playlist();

    const std::string pretty = write_wallpaper_json(top).value();
    EXPECT_EQ(pretty, read_file(data_file("wallpaper_playlist.json")));
    Result<Wallpaper> back = deserialize_wallpaper_json(pretty);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, top);
    // Writing the record that was read back must give the same text again, which also catches a
    // difference that the equality operator might not see.
    EXPECT_EQ(write_wallpaper_json(*back).value(), pretty);

    const std::vector<Wallpaper> list{top, Wallpaper{}};
    const std::string compact = serialize_wallpaper_list(list).value();
    // The titles do contain newlines, but JSON escapes them as a backslash and an n. A raw newline
    // could therefore come only from the layout.
    EXPECT_EQ(compact.find('\n'), std::string::npos);
    EXPECT_EQ(compact.find("\": "), std::string::npos);
    Result<std::vector<Wallpaper>> from_compact = json::from_text<std::vector<Wallpaper>>(compact);
    ASSERT_TRUE(from_compact);
    EXPECT_EQ(*from_compact, list);

    Result<boost::json::value> value = wallpapers_to_value(list);
    ASSERT_TRUE(value);
    // Ties the value form to the text form: the same keys in the same order with the same numbers,
    // since Boost.JSON serializes members in the order they were inserted.
    EXPECT_EQ(boost::json::serialize(*value), compact);
    const auto& items = value->as_array();
    Result<Wallpaper> from_value = deserialize_wallpaper_value(items.at(0));
    ASSERT_TRUE(from_value);
    EXPECT_EQ(*from_value, top);
}

TEST(WallpaperRecordTest, CompactListHasNoWhiteSpaceOutsideStrings) {
    Wallpaper w;
    w.file_name = "a b.mp4";
    // The file name holds a space on purpose: white space inside a string must survive while the
    // layout adds none. The expected text also fixes the key order of the whole record.
    EXPECT_EQ(serialize_wallpaper_list(std::vector<Wallpaper>{w}).value(),
              R"([{"dir":null,"fileName":"a b.mp4","fileUrl":null,"filePath":null,"coverUrl":null,"coverPath":null,)"
              R"("meta":{"id":null,"title":"","description":"","cover":null,"author":null,"authorID":null,)"
              R"("createTime":null,"updateTime":null,"type":0,"playIndex":0,"wallpapers":[]},)"
              R"("setting":{"duration":null,"overlay":null,"enableMouseEvent":true,"hardwareDecoding":true,)"
              R"("isPanScan":true,"videoPlayer":0,"playMode":0,"fit":4,"keepWallpaper":true,"embedDesktop":true},)"
              R"("runningInfo":{"screenIndexes":[],"isPaused":false}}])");
    EXPECT_EQ(serialize_wallpaper_list({}).value(), "[]");
}

TEST(WallpaperRecordTest, PathThatIsNotUtf8FailsEveryWriterEvenDeepInAPlaylist) {
    Wallpaper top = nested_playlist();
    // The indexes lead from the top list to `second`, `third` and then the image. The bytes ED A0
    // 80 would encode the surrogate U+D800, which UTF-8 does not allow.
    top.meta.wallpapers[1].meta.wallpapers[0].meta.wallpapers[0].cover_path = std::filesystem::path("/lib/\xED\xA0\x80.jpg");
    const std::vector<Wallpaper> list{top};
    std::vector<std::optional<std::string>> errors;
    // Success becomes nullopt, so a writer that wrongly accepts the path fails the comparison
    // below instead of being skipped.
    const auto error_of = [](const auto& r) { return r ? std::nullopt : std::optional(r.error().message()); };
    errors.push_back(error_of(write_wallpaper_json(top)));
    errors.push_back(error_of(write_wallpaper_meta_json(top.meta)));
    errors.push_back(error_of(serialize_wallpaper_list(list)));
    errors.push_back(error_of(wallpapers_to_value(list)));
    for (const auto& e : errors) EXPECT_EQ(e, "path contains invalid UTF-8 characters");

    // This overload writes into a TextWriter owned by the caller and reports failure through its
    // result, so only that result is checked.
    json::TextWriter into(json::Layout::pretty);
    EXPECT_FALSE(write_wallpaper_json(into, top));
}

TEST(WallpaperRecordTest, EveryEnumerationValueKeepsItsIntegerInEveryForm) {
    // The three loops cover 6 * 4 * 3 = 72 combinations. Their bounds repeat the lists in the
    // error texts above, so a new enumeration value needs a change in both places.
    for (int fit = 0; fit <= 5; ++fit) {
        for (int player = 0; player <= 3; ++player) {
            for (int mode = 0; mode <= 2; ++mode) {
                WallpaperSetting s;
                s.fit = static_cast<FitMode>(fit);
                s.video_player = static_cast<VideoPlayer>(player);
                s.play_mode = static_cast<PlayMode>(mode);
                // The three lines take the same record through pretty text, a parsed value and
                // compact text in turn.
                EXPECT_EQ(deserialize_wallpaper_setting_json(write_wallpaper_setting_json(s).value()).value(), s);
                EXPECT_EQ(deserialize_wallpaper_setting_value(json::to_value(s).value()).value(), s);
                EXPECT_EQ(json::from_text<WallpaperSetting>(json::to_compact(s).value()).value(), s);
            }
        }
    }
    for (int type = 0; type <= 6; ++type) {
        WallpaperMeta m;
        m.type = static_cast<WallpaperType>(type);
        // The comma in the search text marks the end of the number, so looking for 1 cannot match
        // a longer number that starts with 1.
        EXPECT_NE(write_wallpaper_meta_json(m).value().find(fmt::format("\"type\": {},", type)), std::string::npos);
        EXPECT_EQ(deserialize_wallpaper_meta_json(write_wallpaper_meta_json(m).value()).value(), m);
    }
}

TEST(WallpaperRecordTest, CoveredBehaviorReadsByTheSameRule) {
    EXPECT_EQ(json::from_text<CoveredBehavior>("2").value(), CoveredBehavior::Stop);
    EXPECT_EQ(json::to_compact(CoveredBehavior::Pause).value(), "1");
    // The single digit stands in column 1; the reported column is one past it.
    EXPECT_EQ(json::from_text<CoveredBehavior>("3").error().message(),
              "invalid value: 3, expected one of: 0, 1, 2 at line 1 column 2");
    // 2147483648 is 2^31, one more than a signed 32-bit integer holds. The integer's range is
    // checked before the list of allowed values, hence the different message from that for 3. A
    // value reader gives no position.
    EXPECT_EQ(json::from_value<CoveredBehavior>(boost::json::value(std::int64_t{2147483648})).error().message(),
              "invalid value: integer `2147483648`, expected a signed 32-bit integer");
    EXPECT_EQ(json::from_value<CoveredBehavior>(boost::json::value(nullptr)).error().message(),
              "invalid type: null, expected a signed 32-bit integer");
}

TEST(WallpaperRecordTest, CreateTimeIsWrittenInTheLocalZone) {
    const char* text = R"({"createTime":"2024-05-01T00:00:00Z","updateTime":"2024-05-01T00:00:00.123456700Z"})";
    {
        // Each zone has its own block, so the first is gone before the second is set. Midnight UTC
        // plus eight hours gives the 08:00 expected below.
        LocalZone zone("Asia/Shanghai");
        WallpaperMeta m = deserialize_wallpaper_meta_json(text).value();
        const std::string out = write_wallpaper_meta_json(m).value();
        EXPECT_NE(out.find(R"("createTime": "2024-05-01T08:00:00+08:00")"), std::string::npos) << out;
        // A fraction is written with all nine digits, including the trailing zeros, while a whole
        // second, as in createTime, gets no fraction at all.
        EXPECT_NE(out.find(R"("updateTime": "2024-05-01T08:00:00.123456700+08:00")"), std::string::npos) << out;
    }
    {
        // In UTC the offset is written as Z, not as +00:00.
        LocalZone zone("UTC");
        WallpaperMeta m = deserialize_wallpaper_meta_json(text).value();
        EXPECT_NE(write_wallpaper_meta_json(m).value().find(R"("createTime": "2024-05-01T00:00:00Z")"),
                  std::string::npos);
    }
}

}  // namespace
