#pragma once
// What the calendar selects for a local date and a second of that day. Pure: it
// reads the document only, touches no file, takes no lock and logs nothing.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/calendar/document.hpp"
#include "core/calendar/path_compare.hpp"

namespace wallpaper_core::calendar {

// A time of day written as hours and minutes ("07:30", " 7 : 30 ", "12:30:ignored")
// as a minute of day, 0 to 1440; 1440 (24:00) only makes sense as an end.
std::optional<std::uint32_t> parse_hhmm(std::string_view text);

// The wallpaper of the first segment that holds the whole minute of `second_of_day`
// on its own day (the evening part of a segment crossing midnight included).
const WallpaperRef* find_segment_at(const std::vector<TimeSegment>& segments, std::uint32_t second_of_day);

// The wallpaper of the first segment of yesterday's plan that crosses midnight and
// still holds now.
const WallpaperRef* find_carried_segment_at(const std::vector<TimeSegment>& segments, std::uint32_t second_of_day);

struct LunarDate {
    std::uint32_t month = 0;  // 1 to 12; in a leap month the number of the month it repeats
    bool leap = false;
    std::uint32_t day = 0;  // 1 to 30

    friend bool operator==(const LunarDate&, const LunarDate&) = default;
};

// The Chinese lunisolar date of a solar date; none outside 1901-02-19 .. 2101-01-28.
std::optional<LunarDate> solar_to_lunar(std::chrono::year_month_day date);

bool yearly_date_matches(const YearlyDate& rule_date, std::chrono::year_month_day date);

enum class CalendarSourceKind : std::uint8_t { day = 0, yearly = 1, weekly = 2 };

// Which entry selected a wallpaper; `id` and `name` are copies of the rule's and
// stay empty for a day entry.
struct CalendarSource {
    CalendarSourceKind kind = CalendarSourceKind::day;
    std::string id;
    std::string name;

    friend bool operator==(const CalendarSource&, const CalendarSource&) = default;
};

// The answer of resolve_calendar_target_at: `file_path` refers into the document and
// is valid while it lives; `segment_count` counts every segment of the plan that
// produced the target, parsable or not.
struct CalendarTargetView {
    CalendarSource source;
    std::reference_wrapper<const std::filesystem::path> file_path;
    std::size_t segment_count = 0;
};

// The answer of resolve_calendar_target, owning its path.
struct CalendarTarget {
    CalendarSource source;
    std::filesystem::path file_path;

    friend bool operator==(const CalendarTarget&, const CalendarTarget&) = default;
};

// Day entries, then yearly rules, then weekly rules; see the .cpp for the order
// inside each. `ignore_enabled` disregards the document's master switch only.
// A date that does not exist gives none.
std::optional<CalendarTargetView> resolve_calendar_target_at(const CalendarDoc& doc, std::chrono::year_month_day date,
                                                             std::uint32_t second_of_day, bool ignore_enabled);

std::optional<CalendarTarget> resolve_calendar_target(const CalendarDoc& doc, std::chrono::year_month_day date,
                                                      std::uint32_t second_of_day);

// What CalendarIndex answers: the same as a CalendarTargetView, pointing into the document
// instead of copying the rule's id and name.
struct CalendarHit {
    CalendarSourceKind kind = CalendarSourceKind::day;
    std::string_view id;
    std::string_view name;
    const std::filesystem::path* file_path = nullptr;
    std::size_t segment_count = 0;

    CalendarTargetView view() const {
        return {CalendarSource{kind, std::string(id), std::string(name)}, std::cref(*file_path), segment_count};
    }
    CalendarTarget target() const { return {CalendarSource{kind, std::string(id), std::string(name)}, *file_path}; }
};

// A document made ready for many queries (a year of minutes, a year's preview): its day
// entries found by date, every segment's times read once. It points into `doc`, which must
// outlive it unchanged. Its answers are those of resolve_calendar_target_at.
class CalendarIndex {
public:
    explicit CalendarIndex(const CalendarDoc& doc);
    CalendarIndex(const CalendarIndex&) = delete;
    CalendarIndex& operator=(const CalendarIndex&) = delete;

    std::optional<CalendarHit> resolve_at(std::chrono::year_month_day date, std::uint32_t second_of_day,
                                          bool ignore_enabled) const;
    // As resolve_calendar_target.
    std::optional<CalendarTarget> resolve(std::chrono::year_month_day date, std::uint32_t second_of_day) const;

    struct Segment {
        std::uint16_t start = 0;
        std::uint16_t end = 0;
        bool whole = false;    // both times read: the segment can hold a minute of its own day
        bool carries = false;  // read, and it crosses midnight
        const WallpaperRef* wallpaper = nullptr;
    };
    struct Plan {
        std::vector<Segment> segments;         // those with a wallpaper path, in order
        std::size_t segment_count = 0;         // every segment, as the answer counts them
        const WallpaperRef* all_day = nullptr; // when usable
    };
    template <class Rule>
    struct IndexedRule {
        const Rule* rule;
        Plan plan;
    };

private:
    const CalendarDoc& doc_;
    std::unordered_map<std::string_view, Plan> days_;  // the first enabled entry of each date
    std::vector<IndexedRule<YearlyRule>> yearly_;      // enabled, with a date
    std::vector<IndexedRule<WeeklyRule>> weekly_;      // enabled
    std::vector<std::uint8_t> weekly_days_;            // per weekly rule: a bit per weekday
};

// Inserts the `allDay` path (when present, even empty) and then every segment's
// wallpaper path (even empty) of one plan; equal paths are kept once.
void collect_plan_paths(const CalendarPlan& plan, PathSet& refs);

// For each plan in order, as collect_plan_paths. Call it with the plans of `days`,
// `yearly` and `weekly`, e.g. `doc.days | std::views::transform(&DayPlan::plan)`.
template <std::ranges::input_range Plans>
void collect_doc_refs(Plans&& plans, PathSet& refs) {
    for (const CalendarPlan& plan : plans) collect_plan_paths(plan, refs);
}

// The three calls in their order: days, yearly, weekly.
void collect_doc_refs(const CalendarDoc& doc, PathSet& refs);

// "%Y-%m-%d" of a date, the key day entries are compared with.
std::string date_key(std::chrono::year_month_day date);

}  // namespace wallpaper_core::calendar
