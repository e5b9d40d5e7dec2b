// Chinese lunisolar dates through ICU's Chinese calendar ("@calendar=chinese").
// ICU has no public ChineseCalendar header, so the instance comes from the
// calendar keyword of the locale.
#include <array>
#include <memory>
#include <string_view>

#include <unicode/calendar.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include "core/calendar/evaluation.hpp"

namespace wallpaper_core::calendar {
namespace {

using std::chrono::sys_days;

// The range the converter is trusted for; ICU answers outside it too, but there
// its answers are not the published calendar's.
constexpr sys_days first_day = std::chrono::year(1901) / 2 / 19;
constexpr sys_days last_day = std::chrono::year(2101) / 1 / 28;

std::unique_ptr<icu::Calendar> make_chinese_calendar() {
    UErrorCode status = U_ZERO_ERROR;
    // Both the given day and the calendar's fields are read in UTC, so the solar
    // date handed in is the day the fields describe.
    std::unique_ptr<icu::Calendar> calendar(
        icu::Calendar::createInstance(icu::TimeZone::getGMT()->clone(), icu::Locale("zh_CN@calendar=chinese"), status));
    if (U_FAILURE(status) || !calendar || std::string_view(calendar->getType()) != "chinese") return nullptr;
    return calendar;
}

std::optional<LunarDate> convert(sys_days day) {
    // Calendar objects are not thread-safe: one per thread.
    thread_local std::unique_ptr<icu::Calendar> calendar = make_chinese_calendar();
    if (!calendar) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    const double noon_ms = (static_cast<double>(day.time_since_epoch().count()) * 86400.0 + 43200.0) * 1000.0;
    calendar->setTime(noon_ms, status);
    const std::int32_t month = calendar->get(UCAL_MONTH, status);
    const std::int32_t leap = calendar->get(UCAL_IS_LEAP_MONTH, status);
    const std::int32_t date = calendar->get(UCAL_DATE, status);
    if (U_FAILURE(status) || month < 0 || month > 11 || date < 1 || date > 30) return std::nullopt;
    return LunarDate{static_cast<std::uint32_t>(month + 1), leap != 0, static_cast<std::uint32_t>(date)};
}

}  // namespace

std::optional<LunarDate> solar_to_lunar(std::chrono::year_month_day date) {
    if (!date.ok()) return std::nullopt;
    const int year = static_cast<int>(date.year());
    if (year < 1901 || year > 2101) return std::nullopt;
    const sys_days day(date);
    if (day < first_day || day > last_day) return std::nullopt;

    // ICU's conversion costs tens of microseconds; callers ask about the same few
    // days over and over (every tick, every rule), so keep the last answers.
    struct Entry {
        std::int64_t day = 0;
        std::optional<LunarDate> lunar;
        bool filled = false;
    };
    thread_local std::array<Entry, 4> recent;
    thread_local std::size_t next_slot = 0;
    const std::int64_t key = day.time_since_epoch().count();
    for (const Entry& entry : recent) {
        if (entry.filled && entry.day == key) return entry.lunar;
    }
    Entry& slot = recent[next_slot];
    next_slot = (next_slot + 1) % recent.size();
    slot = Entry{key, convert(day), true};
    return slot.lunar;
}

}  // namespace wallpaper_core::calendar
