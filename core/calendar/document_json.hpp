#pragma once
// The JSON forms of the calendar document: the field tables of its records, the
// readers (text of calendar.json, a command's parsed argument) and the writers (the
// pretty file form, the compact payload of get_calendar and save_calendar).
#include <boost/json/value.hpp>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>

#include "core/calendar/document.hpp"
#include "core/json/flatten.hpp"
#include "core/json/json.hpp"
#include "core/json/sorted_map.hpp"
#include "core/json/tagged.hpp"
#include "core/base_names.hpp"

namespace wallpaper_core::calendar {

// calendar.json as text: one document, then white space only.
Result<CalendarDoc> calendar_doc_from_text(std::string_view text);
// A command's already parsed argument, by the same rules.
Result<CalendarDoc> calendar_doc_from_value(const boost::json::value& value);
// The `doc` argument of the commands that take a document: {"doc": document}.
Result<CalendarPayloadDoc> calendar_payload_doc_from_value(const boost::json::value& value);

// The text of calendar.json: two-space indentation, no final line break.
Result<std::string> calendar_doc_to_pretty(const CalendarDoc& doc);
// {"doc":...,"invalid":[...],"previews":{...}} without white space.
Result<std::string> write_calendar_payload(const CalendarPayload& payload);

// Reads calendar.json at start; never fails and writes nothing. A file that cannot be
// read as UTF-8 text gives the default document silently; one that does not read as a
// document logs "解析配置失败 {}: {}" (target "wallpaper_core::config") and gives the default.
CalendarDoc load_calendar_file(const std::filesystem::path& file);
// The same for calendar.json of the data folder `data_root` (config_file_path, "calendar").
CalendarDoc load_calendar_doc(const std::filesystem::path& data_root);

}  // namespace wallpaper_core::calendar

namespace wallpaper_core::json {

template <>
struct Record<calendar::WallpaperRef> {
    using T = calendar::WallpaperRef;
    static constexpr std::string_view name = "struct WallpaperRef";
    static constexpr auto fields = std::tuple{
        field("filePath", &T::file_path),
        field("dir", &T::dir),
        field("fileName", &T::file_name),
    };
};

template <>
struct Record<calendar::TimeSegment> {
    using T = calendar::TimeSegment;
    static constexpr std::string_view name = "struct TimeSegment";
    static constexpr auto fields = std::tuple{
        field("start", &T::start),
        field("end", &T::end),
        field("wallpaper", &T::wallpaper),
    };
};

template <>
struct Record<calendar::CalendarPlan> {
    using T = calendar::CalendarPlan;
    static constexpr std::string_view name = "struct CalendarPlan";
    static constexpr auto fields = std::tuple{
        field("allDay", &T::all_day),
        field("segments", &T::segments),
    };
};

template <>
struct Record<calendar::DayPlan> {
    using T = calendar::DayPlan;
    static constexpr std::string_view name = "struct DayPlan";
    static constexpr auto fields = std::tuple{
        field("date", &T::date),
        field("enabled", &T::enabled),
    };
    static constexpr auto flatten = &T::plan;
};

template <>
struct Record<calendar::YearlyDate::Solar> {
    using T = calendar::YearlyDate::Solar;
    static constexpr std::string_view name = "struct variant YearlyDate::Solar";
    static constexpr auto fields = std::tuple{
        field("month", &T::month).required(),
        field("day", &T::day).required(),
    };
};

template <>
struct Record<calendar::YearlyDate::Lunar> {
    using T = calendar::YearlyDate::Lunar;
    static constexpr std::string_view name = "struct variant YearlyDate::Lunar";
    static constexpr auto fields = std::tuple{
        field("month", &T::month).required(),
        field("day", &T::day).required(),
        field("leap", &T::leap).required(),
    };
};

template <>
struct TaggedVariant<calendar::YearlyDate> {
    static constexpr std::string_view name = "internally tagged enum YearlyDate";
    static constexpr std::string_view tag = "kind";
    static constexpr auto member = &calendar::YearlyDate::value;
    static constexpr std::array<std::string_view, 2> names{"solar", "lunar"};
};

template <>
struct Record<calendar::YearlyRule> {
    using T = calendar::YearlyRule;
    static constexpr std::string_view name = "struct YearlyRule";
    static constexpr auto fields = std::tuple{
        field("id", &T::id),
        field("name", &T::name),
        field("enabled", &T::enabled),
        field("date", &T::date),
    };
    static constexpr auto flatten = &T::plan;
};

template <>
struct Record<calendar::WeeklyRule> {
    using T = calendar::WeeklyRule;
    static constexpr std::string_view name = "struct WeeklyRule";
    static constexpr auto fields = std::tuple{
        field("id", &T::id),
        field("name", &T::name),
        field("enabled", &T::enabled),
        field("weekdays", &T::weekdays),
    };
    static constexpr auto flatten = &T::plan;
};

template <>
struct Record<calendar::RestRange> {
    using T = calendar::RestRange;
    static constexpr std::string_view name = "struct RestRange";
    static constexpr auto fields = std::tuple{
        field("start", &T::start),
        field("end", &T::end),
    };
};

// A present `rest` object starts from default_rest_config, so a missing key keeps
// that value's field (only `enabled`: the default range stays).
template <>
struct Record<calendar::RestConfig> {
    using T = calendar::RestConfig;
    static constexpr std::string_view name = "struct RestConfig";
    static constexpr auto fields = std::tuple{
        field("enabled", &T::enabled),
        field("ranges", &T::ranges),
    };
    static T make_default() { return calendar::default_rest_config(); }
};

template <>
struct Record<calendar::CalendarDoc> {
    using T = calendar::CalendarDoc;
    static constexpr std::string_view name = "struct CalendarDoc";
    static constexpr auto fields = std::tuple{
        field("enabled", &T::enabled), field("days", &T::days), field("yearly", &T::yearly),
        field("weekly", &T::weekly),   field("rest", &T::rest),
    };
};

template <>
struct Record<calendar::CalendarPayloadDoc> {
    using T = calendar::CalendarPayloadDoc;
    static constexpr std::string_view name = "struct CalendarPayloadDoc";
    static constexpr auto fields = std::tuple{
        field("doc", &T::doc).required(),
    };
};

template <>
struct Record<calendar::CalendarPreviewInfo> {
    using T = calendar::CalendarPreviewInfo;
    static constexpr std::string_view name = "struct CalendarPreviewInfo";
    static constexpr auto fields = std::tuple{
        field("fileUrl", &T::file_url),
        field("coverUrl", &T::cover_url),
        field("title", &T::title),
        field("wallpaperType", &T::wallpaper_type),
    };
};

template <>
struct Record<calendar::CalendarPayload> {
    using T = calendar::CalendarPayload;
    static constexpr std::string_view name = "struct CalendarPayload";
    static constexpr auto fields = std::tuple{
        field("doc", &T::doc),
        field("invalid", &T::invalid),
        field("previews", &T::previews),
    };
};

}  // namespace wallpaper_core::json
