#pragma once
// The calendar document: day plans for single dates, yearly rules on solar or
// Chinese lunar dates, weekly rules, and the stored rest hours. Plain values;
// each holder owns its copy.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace wallpaper_core::calendar {

// A library wallpaper; only `file_path` identifies it, the rest is kept for the pages.
struct WallpaperRef {
    std::filesystem::path file_path;
    std::optional<std::filesystem::path> dir;
    std::optional<std::string> file_name;

    friend bool operator==(const WallpaperRef&, const WallpaperRef&) = default;
};

struct TimeSegment {
    std::string start = "08:00";
    std::string end = "22:00";  // before `start`: crosses midnight; equal: the whole day
    WallpaperRef wallpaper;

    friend bool operator==(const TimeSegment&, const TimeSegment&) = default;
};

// The plan every day plan and rule carries; its keys stand in the holder's object.
struct CalendarPlan {
    std::optional<WallpaperRef> all_day;  // for the times no segment covers
    std::vector<TimeSegment> segments;    // in the user's order

    friend bool operator==(const CalendarPlan&, const CalendarPlan&) = default;
};

struct DayPlan {
    std::string date;  // "%Y-%m-%d", compared as text
    bool enabled = false;
    CalendarPlan plan;

    friend bool operator==(const DayPlan&, const DayPlan&) = default;
};

// The two kinds of yearly date. Declared outside YearlyDate: nested types with member
// initialisers are not yet default-constructible inside their enclosing class, which
// the variant member needs.
struct YearlySolarDate {
    std::uint32_t month = 0;
    std::uint32_t day = 0;
    friend bool operator==(const YearlySolarDate&, const YearlySolarDate&) = default;
};

struct YearlyLunarDate {
    std::uint32_t month = 0;  // Chinese lunar month 1 to 12
    std::uint32_t day = 0;    // 1 to 30
    bool leap = false;        // the intercalary month bearing that number
    friend bool operator==(const YearlyLunarDate&, const YearlyLunarDate&) = default;
};

struct YearlyDate {
    using Solar = YearlySolarDate;
    using Lunar = YearlyLunarDate;

    std::variant<Solar, Lunar> value;

    friend bool operator==(const YearlyDate&, const YearlyDate&) = default;
};

struct YearlyRule {
    std::string id;
    std::string name;
    bool enabled = false;
    std::optional<YearlyDate> date;  // none never matches
    CalendarPlan plan;

    friend bool operator==(const YearlyRule&, const YearlyRule&) = default;
};

struct WeeklyRule {
    std::string id;
    std::string name;
    bool enabled = false;
    std::vector<std::uint32_t> weekdays;  // 0 = Sunday ... 6 = Saturday
    CalendarPlan plan;

    friend bool operator==(const WeeklyRule&, const WeeklyRule&) = default;
};

struct RestRange {
    std::string start;
    std::string end;

    friend bool operator==(const RestRange&, const RestRange&) = default;
};

// Stored and returned only; nothing in evaluation reads it.
struct RestConfig {
    bool enabled = true;
    std::vector<RestRange> ranges{RestRange{"23:00", "07:00"}};

    friend bool operator==(const RestConfig&, const RestConfig&) = default;
};

inline RestConfig default_rest_config() { return RestConfig{}; }

struct CalendarDoc {
    bool enabled = false;  // the calendar's master switch
    std::vector<DayPlan> days;
    std::vector<YearlyRule> yearly;
    std::vector<WeeklyRule> weekly;
    RestConfig rest;

    friend bool operator==(const CalendarDoc&, const CalendarDoc&) = default;
};

// How pages pass a document to the calendar commands: {"doc": document}.
struct CalendarPayloadDoc {
    CalendarDoc doc;

    friend bool operator==(const CalendarPayloadDoc&, const CalendarPayloadDoc&) = default;
};

// One member of the preview map of the calendar payload.
struct CalendarPreviewInfo {
    std::string file_url;
    std::optional<std::string> cover_url;
    std::string title;
    std::int32_t wallpaper_type = 0;

    friend bool operator==(const CalendarPreviewInfo&, const CalendarPreviewInfo&) = default;
};

// The answer of get_calendar and save_calendar. A std::map keeps the preview
// members in byte order of their path texts, the order they are written in.
struct CalendarPayload {
    CalendarDoc doc;
    std::vector<std::string> invalid;
    std::map<std::string, CalendarPreviewInfo> previews;
};

}  // namespace wallpaper_core::calendar
