#pragma once
// The calendar at run time: the live snapshot (the document with its wallpapers loaded in
// advance), the path it last settled on, the apply that shows what the calendar selects now
// on every screen, and the 15-second tick.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/fifo_mutex.hpp"
#include "core/async/runtime.hpp"
#include "core/calendar/document.hpp"
#include "core/calendar/path_compare.hpp"
#include "core/library/wallpaper.hpp"
#include "core/base_names.hpp"
#include "base/result.hpp"

namespace wallpaper_core::api {
class WallpaperApi;
}

namespace wallpaper_core::calendar {

inline constexpr std::string_view kCalendarLogTarget = "wallpaper_core::calendar";

// Immutable once published; readers keep theirs while a rebuild publishes the next one.
struct CalendarSnapshot {
    CalendarDoc doc;
    std::map<std::filesystem::path, library::Wallpaper, PathLess> resolved;
    std::vector<std::filesystem::path> invalid;  // in reference order
};
using SnapshotPtr = std::shared_ptr<const CalendarSnapshot>;

// One reading of the local clock: the instant and the local offset from UTC at it.
struct LocalTime {
    std::chrono::sys_time<std::chrono::nanoseconds> utc;
    std::chrono::seconds offset{0};
};

using CalendarClock = std::function<LocalTime()>;

// The platform's clock and time zone.
LocalTime system_local_time();
std::chrono::year_month_day local_date(const LocalTime& t);
// (UTC second of the day + offset) mod 86400, fractions dropped.
std::uint32_t local_second_of_day(const LocalTime& t);
// RFC 3339 with a "+08:00"-style offset (never "Z"); the fraction left out when zero, else
// 3, 6 or 9 digits, the fewest that are exact.
std::string format_rfc3339(const LocalTime& t);

// Shows a wallpaper on the given screens (empty: every monitor attached now).
using ShowOnScreens = std::function<async::Task<Status>(library::Wallpaper, std::vector<std::uint32_t>)>;

class CalendarState {
public:
    // `show` and `clock` default to the API's show_on_screens and the system clock.
    CalendarState(std::filesystem::path state_path, std::shared_ptr<api::WallpaperApi> api, CalendarDoc doc,
                  ShowOnScreens show = {}, CalendarClock clock = {});
    CalendarState(const CalendarState&) = delete;
    CalendarState& operator=(const CalendarState&) = delete;

    const std::filesystem::path state_path;  // calendar-state.json
    const std::shared_ptr<api::WallpaperApi> api;
    const ShowOnScreens show;
    const CalendarClock clock;

    SnapshotPtr snapshot() const;
    void publish(SnapshotPtr next);

    std::optional<std::filesystem::path> last_applied() const;
    void set_last_applied(std::optional<std::filesystem::path> path);
    // Step 5 of the apply: true when the target equals the record (both none counts).
    bool same_as_last_applied(const std::optional<std::filesystem::path>& target) const;

    // Held by a save from storing the file to its apply, so that overlapping saves leave the
    // file, the snapshot and the screens from one and the same call.
    async::FifoMutex& save_mutex() noexcept { return save_mutex_; }

    // Completes once the first rebuild has published its snapshot (or ended abnormally):
    // an apply before it would find nothing resolved and keep the calendar off the screens.
    async::Task<void> first_rebuild_done();
    void mark_first_rebuild_done();

private:
    mutable std::shared_mutex snapshot_mutex_;  // guards snapshot_, held only to copy or swap
    SnapshotPtr snapshot_;
    mutable std::mutex last_applied_mutex_;  // guards last_applied_, never held across a show
    std::optional<std::filesystem::path> last_applied_;
    async::FifoMutex save_mutex_;
    // Locked from construction until the first rebuild ends; waiters lock and release it.
    async::FifoMutex first_rebuild_;
    async::FifoMutex::Guard first_rebuild_pending_;
    std::once_flag first_rebuild_once_;
};

using CalendarStatePtr = std::shared_ptr<CalendarState>;

// The current snapshot, shared.
inline SnapshotPtr calendar_snapshot(const CalendarState& state) { return state.snapshot(); }

// Appends the allDay path (when present, even empty), then every segment's path (even empty).
void collect_plan_refs(std::vector<std::filesystem::path>& refs, const CalendarPlan& plan);

// Loads every wallpaper the document refers to and publishes the new snapshot. Blocks (file
// access, cover making): run it on the blocking pool.
void rebuild_calendar_snapshot(CalendarState& state, CalendarDoc doc, const std::filesystem::path& mpv_exe,
                               const std::filesystem::path& default_cover);

// Starts the first rebuild, of the document the state was made with, on the blocking pool and
// returns at once. It holds the save lock until it has published, so that a save arriving
// meanwhile is not overwritten by the older document.
void start_first_rebuild(CalendarStatePtr state, async::Runtime runtime, std::filesystem::path mpv_exe,
                         std::filesystem::path default_cover);

// Shows what the calendar selects now on every screen; failures are logged, never returned.
// A wallpaper shown is saved in the running state and announced through the API's listener.
async::Task<void> apply_calendar_now(CalendarStatePtr state, bool force);

// Writes {"lastApplied", "appliedAt"} straight over the state file; failures are ignored.
void write_calendar_state(const CalendarState& state, const std::optional<std::filesystem::path>& path);

// A tick every `period` (the first at once, missed ticks skipped), each awaiting one unforced
// apply, until the core API's shut-down has begun.
async::Task<void> calendar_tick_loop(CalendarStatePtr state,
                                     std::chrono::steady_clock::duration period = std::chrono::seconds(15));

}  // namespace wallpaper_core::calendar
