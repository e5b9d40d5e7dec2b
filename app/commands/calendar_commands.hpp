#pragma once
// The bodies of the calendar page commands, callable without a page: the payload and preview
// map, the save (normalise, store, rebuild, apply), the check of references, "now" and the
// year preview.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/async/runtime.hpp"
#include "core/calendar/document.hpp"
#include "core/calendar/evaluation.hpp"
#include "core/calendar/follow.hpp"
#include "core/calendar/state.hpp"
#include "base/result.hpp"

namespace tirvane_wallpaper_lib {
struct AppState;
}

namespace tirvane_wallpaper_lib::commands {

namespace cal = wallpaper_core::calendar;

// One member per resolved wallpaper, keyed by its path text (byte order).
std::map<std::string, cal::CalendarPreviewInfo> calendar_preview_map(const cal::CalendarSnapshot& snapshot);
cal::CalendarPayload calendar_payload(const cal::CalendarSnapshot& snapshot);

// Trims day dates, gives blank rule ids a new UUID, keeps weekdays 0 to 6 sorted and once,
// drops segments without a wallpaper path; nothing else changes.
void normalize_calendar_doc(cal::CalendarDoc& doc, const std::function<std::string()>& new_id);
void normalize_calendar_doc(cal::CalendarDoc& doc);

// Writes the file form of `doc` to `target` through "<target>.tmp" and a rename. The error is
// the bare text of the failed file operation or of the JSON writer.
base::Status store_calendar_doc(const std::filesystem::path& target, const cal::CalendarDoc& doc);

struct SaveCalendarContext {
    std::filesystem::path calendar_file;  // calendar.json
    std::filesystem::path mpv_exe;
    std::filesystem::path default_cover;
    wallpaper_core::async::Executor blocking;  // runs the rebuild
};

// normalise, store, rebuild (awaited on the blocking pool), forced apply, then the payload of
// the current snapshot. One save at a time per state, from the store to the apply.
wallpaper_core::async::Task<base::Result<cal::CalendarPayload>> save_calendar_doc(
    cal::CalendarStatePtr state, cal::CalendarDoc doc, SaveCalendarContext context);

// The calendar file, the cover tools and the blocking pool of the running program.
SaveCalendarContext save_context_of(const AppState& app);

// The calendar's references follow a moved or removed wallpaper or folder: when any did, the
// document is stored and its snapshot rebuilt, and a record of the last applied wallpaper
// follows a move, so that the screens keep what they show. One at a time with the saves.
wallpaper_core::async::Task<base::Result<cal::CalendarFollowed>> follow_calendar_change(
    cal::CalendarStatePtr state, wallpaper_core::library::PathChange change, SaveCalendarContext context);

// The referenced paths (path order, each once) that are not playable; an empty path is a text
// that says so, since a blank line would tell nothing.
std::vector<std::string> validate_calendar_doc(const cal::CalendarDoc& doc);
// What keeps a page's {doc} wrapper from the calendar's whole shape ("days[0]: missing field
// `date`"), or nothing; only for a wrapper the reader took.
std::optional<std::string> calendar_shape_problem(const boost::json::value& wrapper);

// The answer of get_calendar_now for one clock reading.
boost::json::value calendar_now_value(const cal::CalendarSnapshot& snapshot, const cal::LocalTime& now);

struct Festival {
    std::string_view id;
    bool lunar = false;
    bool leap = false;
    std::uint32_t month = 0;
    std::uint32_t day = 0;
};
extern const std::array<Festival, 13> FESTIVALS;
extern const std::array<std::string_view, 12> LUNAR_MONTH_NAMES;
extern const std::array<std::string_view, 12> LUNAR_LEAP_MONTH_NAMES;
extern const std::array<std::string_view, 30> LUNAR_DAY_NAMES;

bool festival_matches(std::chrono::year_month_day date, const std::optional<cal::LunarDate>& lunar,
                      const Festival& festival);
// The month's name on lunar day 1 (the leap name in a leap month), else the day's name.
std::string lunar_text(const std::optional<cal::LunarDate>& lunar);

// The answer of get_calendar_preview: a record per day of `year` and the preview map. A year
// outside what std::chrono::year holds (beyond ±32767) has no days.
boost::json::value calendar_preview_value(const cal::CalendarSnapshot& snapshot, std::int32_t year);

}  // namespace tirvane_wallpaper_lib::commands
