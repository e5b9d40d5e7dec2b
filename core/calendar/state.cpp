/*
 * Decides what the calendar wants on the screens, shows it and remembers it. A rebuild loads the
 * referenced wallpapers and publishes them with their document as one snapshot; an apply takes
 * that snapshot and one clock reading, resolves a target and shows it when it differs from the
 * last applied path or the call is forced. The tick loop repeats unforced applies, so that record
 * is what keeps a wallpaper from restarting at each tick. The snapshot and the record have a mutex
 * each, and neither is held during a show. The first rebuild has to finish before the first apply,
 * or the target is recorded without being shown.
 */
#include "core/calendar/state.hpp"

#include <sys/stat.h>
#include <time.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include "core/api/wallpaper_api.hpp"
#include "core/async/blocking.hpp"
#include "core/async/interval.hpp"
#include "core/calendar/evaluation.hpp"
#include "core/json/json.hpp"
#include "core/library/scan.hpp"
#include "core/library/sidecar.hpp"
#include "core/base_names.hpp"
#include "base/log.hpp"
#include "core/media_url.hpp"

namespace wallpaper_core::calendar {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// The state file's one object.
struct CalendarStateFile {
    std::optional<std::string> last_applied;
    std::string applied_at;
};

}  // namespace
}  // namespace wallpaper_core::calendar

namespace wallpaper_core::json {
// The JSON writer takes the key names from this specialization, so it has to be declared before
// write_calendar_state first uses it.
template <>
struct Record<calendar::CalendarStateFile> {
    using T = calendar::CalendarStateFile;
    static constexpr std::string_view name = "struct CalendarStateFile";
    static constexpr auto fields = std::tuple{
        field("lastApplied", &T::last_applied),
        field("appliedAt", &T::applied_at),
    };
};
}  // namespace wallpaper_core::json

namespace wallpaper_core::calendar {

// ---- clock

namespace {

// TZ with the file it names spelt another way: "./" put before or taken from the last part.
std::string respelt_zone(std::string tz) {
    // Calling this twice gives back the first text: "/etc/zone" becomes "/etc/./zone", and that
    // becomes "/etc/zone" again. TZ therefore never grows, however often the file is replaced.
    const auto slash = tz.rfind('/');
    const std::size_t last = slash == std::string::npos ? 0 : slash + 1;
    // The character before "./" must be a slash or the start of the text, otherwise the dot
    // belongs to a directory name. In "../zone" last is 3 and tz[0] is '.', so nothing is taken
    // out and the result is ".././zone".
    if (last >= 2 && tz.compare(last - 2, 2, "./") == 0 && (last == 2 || tz[last - 3] == '/'))
        tz.erase(last - 2, 2);
    else
        tz.insert(last, "./");
    return tz;
}

// glibc's localtime_r keeps the zone it read first. tzset() takes up a changed TZ and, with TZ
// unset, a replaced /etc/localtime (it stats the file each time); but a TZ naming a zone file
// is read again only when the text of TZ changes. So a replaced file named by TZ is noticed
// here and handed to glibc under another spelling of the same name.
void follow_local_zone() {
    // Device and inode change when a new file is renamed into place; size and modification time
    // catch a file rewritten under the same inode.
    struct FileId {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        struct timespec mtime {};
        bool operator==(const FileId& o) const {
            return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
                   mtime.tv_nsec == o.mtime.tv_nsec;
        }
    };
    // One lock covers comparing, respelling and tzset. Were they separate, two threads could both
    // notice the same replacement and respell twice, which restores the old text and hides the
    // change from glibc.
    static std::mutex mutex;
    static std::optional<std::string> seen_tz;
    static std::optional<FileId> seen_file;
    const std::lock_guard lock(mutex);

    const char* env = std::getenv("TZ");
    std::optional<FileId> file;
    if (env != nullptr) {
        // A leading ':' only marks what follows as a zone name and is not part of the file's path.
        std::string name(env[0] == ':' ? env + 1 : env);
        // Relative names are looked up where glibc looks for them. A rule such as "CET-1CEST"
        // normally names no file there, so file stays empty and TZ is left alone.
        if (!name.empty() && name[0] != '/') {
            const char* dir = std::getenv("TZDIR");
            name = std::string(dir && *dir ? dir : "/usr/share/zoneinfo") + "/" + name;
        }
        struct stat st {};
        if (!name.empty() && ::stat(name.c_str(), &st) == 0) file = FileId{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
        // Respelling needs the same text as last time with a different file behind it. When the
        // text itself has changed, tzset reads the zone anyway, and on the first call there is
        // nothing to compare with.
        if (file && seen_file && seen_tz == env && !(*file == *seen_file)) ::setenv("TZ", respelt_zone(env).c_str(), 1);
    }
    ::tzset();
    // Read again because setenv may have replaced the text env pointed to. Remembering the old
    // spelling would make the next call see a changed TZ and miss a file replaced in between.
    const char* now = std::getenv("TZ");
    seen_tz = now ? std::optional<std::string>(now) : std::nullopt;
    seen_file = file;
}

}  // namespace

LocalTime system_local_time() {
    follow_local_zone();
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    struct tm local {};
    const time_t secs = ts.tv_sec;
    ::localtime_r(&secs, &local);
    LocalTime t;
    t.utc = sys_time<nanoseconds>(seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec));
    // The offset in force at this instant, daylight saving included, which is why it travels with
    // the reading and is not kept for later ones.
    t.offset = seconds(local.tm_gmtoff);
    return t;
}

// The offset is added before rounding down, so the day changes at local midnight: 20:00 UTC on 1
// May at +08:00 is 2 May.
year_month_day local_date(const LocalTime& t) { return year_month_day(floor<days>(t.utc + t.offset)); }

std::uint32_t local_second_of_day(const LocalTime& t) {
    const auto utc_secs = floor<seconds>(t.utc);
    // The sum can leave the day on either side. 23:00 UTC at +08:00 is 82800 + 28800 = 111600,
    // which wraps to 25200 (07:00). 01:00 UTC at -05:00 is 3600 - 18000 = -14400; % keeps the
    // minus sign, so a day is added to reach 72000 (20:00).
    const auto of_day = (utc_secs - floor<days>(utc_secs)).count() + t.offset.count();
    return static_cast<std::uint32_t>(((of_day % 86400) + 86400) % 86400);
}

std::string format_rfc3339(const LocalTime& t) {
    const auto local = t.utc + t.offset;
    const auto day = floor<days>(local);
    const year_month_day ymd(day);
    const hh_mm_ss<nanoseconds> tod(local - day);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                  tod.hours().count(), tod.minutes().count(), tod.seconds().count());
    const auto ns = tod.subseconds().count();
    if (ns != 0) {
        // Coarsest unit first: 250000000 ns gives ".250", 250500000 ns gives ".250500", and only a
        // remainder below a microsecond needs nine digits.
        if (ns % 1'000'000 == 0)
            out += fmt::format(".{:03}", ns / 1'000'000);
        else if (ns % 1'000 == 0)
            out += fmt::format(".{:06}", ns / 1'000);
        else
            out += fmt::format(".{:09}", ns);
    }
    const auto off = t.offset.count();
    // The sign is set aside so that both parts stay positive: -12600 s gives 210 minutes and
    // prints as "-03:30". Odd seconds in an offset are dropped.
    const auto abs_min = (off < 0 ? -off : off) / 60;
    out += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', abs_min / 60, abs_min % 60);
    return out;
}

// ---- state

namespace {

// A named coroutine: g++ 12 loses by-value parameters of coroutine lambdas with such captures.
async::Task<Status> show_through_api(std::shared_ptr<api::WallpaperApi> api, library::Wallpaper wallpaper,
                                     std::vector<std::uint32_t> screens) {
    // Null when the state was made without an API, or when a copy of the default show outlives it.
    if (!api) co_return fail("wallpaper api is gone");
    co_return co_await api->show_on_screens(std::move(wallpaper), std::move(screens));
}

}  // namespace

// The order of the members in the class matters here. api is set before show, whose default
// captures it weakly, and first_rebuild_ exists before first_rebuild_pending_ locks it, so no
// waiter can get through before the first rebuild. The starting snapshot has the document but no
// loaded wallpapers.
CalendarState::CalendarState(fs::path state_path_, std::shared_ptr<api::WallpaperApi> api_, CalendarDoc doc,
                             ShowOnScreens show_, CalendarClock clock_)
    : state_path(std::move(state_path_)),
      api(std::move(api_)),
      show(show_ ? std::move(show_)
                 : ShowOnScreens([weak = std::weak_ptr<api::WallpaperApi>(api)](library::Wallpaper wp,
                                                                               std::vector<std::uint32_t> screens) {
                       return show_through_api(weak.lock(), std::move(wp), std::move(screens));
                   })),
      clock(clock_ ? std::move(clock_) : CalendarClock(system_local_time)),
      snapshot_(std::make_shared<const CalendarSnapshot>(CalendarSnapshot{std::move(doc), {}, {}})),
      first_rebuild_pending_(first_rebuild_.try_lock()) {}

SnapshotPtr CalendarState::snapshot() const {
    std::shared_lock lock(snapshot_mutex_);
    return snapshot_;
}

void CalendarState::publish(SnapshotPtr next) {
    SnapshotPtr previous;  // freed outside the lock
    // Locals are destroyed in reverse order, so previous must stay declared above the lock.
    std::unique_lock lock(snapshot_mutex_);
    previous = std::exchange(snapshot_, std::move(next));
}

std::optional<fs::path> CalendarState::last_applied() const {
    std::lock_guard lock(last_applied_mutex_);
    return last_applied_;
}

void CalendarState::set_last_applied(std::optional<fs::path> path) {
    std::lock_guard lock(last_applied_mutex_);
    last_applied_ = std::move(path);
}

bool CalendarState::same_as_last_applied(const std::optional<fs::path>& target) const {
    std::lock_guard lock(last_applied_mutex_);
    if (!last_applied_ || !target) return !last_applied_ && !target;
    // A change of separators alone is no change of target: "C:\w\a.jpg" on record and "C:/w/a.jpg"
    // selected leave the screens as they are.
    return paths_equal(*last_applied_, *target);
}

// Waits for the guard taken in the constructor, then releases its own at the end of the body so
// that the next waiter gets through.
async::Task<void> CalendarState::first_rebuild_done() {
    auto guard = co_await first_rebuild_.lock();
}

// The first rebuild reaches this twice, from inside the job and from the task around it. call_once
// makes the second call do nothing and keeps two threads from resetting the guard together.
void CalendarState::mark_first_rebuild_done() {
    std::call_once(first_rebuild_once_, [this] { first_rebuild_pending_.reset(); });
}

// ---- rebuild

void collect_plan_refs(std::vector<fs::path>& refs, const CalendarPlan& plan) {
    if (plan.all_day) refs.push_back(plan.all_day->file_path);
    for (const auto& segment : plan.segments) refs.push_back(segment.wallpaper.file_path);
}

void rebuild_calendar_snapshot(CalendarState& state, CalendarDoc doc, const fs::path& mpv_exe,
                               const fs::path& default_cover) {
    // Also when loading throws: waiters for the first rebuild must not wait forever.
    struct Done {
        CalendarState& s;
        // On the normal path this runs after publish, so waiters wake up to the new snapshot.
        ~Done() { s.mark_first_rebuild_done(); }
    } done{state};

    std::vector<fs::path> gathered;
    for (const auto& d : doc.days) collect_plan_refs(gathered, d.plan);
    for (const auto& y : doc.yearly) collect_plan_refs(gathered, y.plan);
    for (const auto& w : doc.weekly) collect_plan_refs(gathered, w.plan);

    // Each path is loaded once however many plans name it. The linear search keeps the order of
    // reference, which invalid promises, and the first spelling met is the one kept.
    std::vector<fs::path> refs;
    for (auto& p : gathered) {
        bool seen = false;
        for (const auto& k : refs)
            if (paths_equal(k, p)) {
                seen = true;
                break;
            }
        if (!seen) refs.push_back(std::move(p));
    }

    CalendarSnapshot next;
    for (const auto& path : refs) {
        if (!library::is_playable_file(path)) {
            log::warn(kCalendarLogTarget, "calendar ref invalid: {}", path_text_lossy(path));
            next.invalid.push_back(path);
            continue;
        }
        // A wallpaper that fails to load costs only itself; it is listed as invalid and the rest
        // still load.
        try {
            next.resolved.emplace(path, library::load_wallpaper(path, mpv_exe, default_cover));
        } catch (const std::exception& e) {
            log::warn(kCalendarLogTarget, "calendar ref load failed {}: {}", path_text_lossy(path), e.what());
            next.invalid.push_back(path);
        }
    }
    log::info(kCalendarLogTarget, "calendar snapshot rebuilt: refs={} resolved={} invalid={}",
              next.resolved.size() + next.invalid.size(), next.resolved.size(), next.invalid.size());
    next.doc = std::move(doc);
    // Published in one step when complete, so no reader sees a half-filled map.
    state.publish(std::make_shared<const CalendarSnapshot>(std::move(next)));
}

namespace {

async::Task<void> first_rebuild_task(CalendarStatePtr state, async::FifoMutex::Guard guard, async::Executor blocking,
                                     fs::path mpv_exe, fs::path default_cover) {
    auto doc = state->snapshot()->doc;
    // Named first: g++ 12 destroys a lambda temporary handed to a coroutine twice.
    auto job = [state, doc = std::move(doc), mpv_exe, default_cover]() mutable {
        rebuild_calendar_snapshot(*state, std::move(doc), mpv_exe, default_cover);
        return true;
    };
    auto done = co_await async::run_job(blocking, std::move(job));
    if (!done) log::warn(kCalendarLogTarget, "calendar snapshot rebuild failed: {}", done.error().message());
    // Needed for a job that ended before rebuild_calendar_snapshot was entered, since its own
    // release would not have run.
    state->mark_first_rebuild_done();
    guard.reset();
}

}  // namespace

void start_first_rebuild(CalendarStatePtr state, async::Runtime runtime, fs::path mpv_exe, fs::path default_cover) {
    // Taken here, before any command can run, and handed to the task.
    auto guard = state->save_mutex().try_lock();
    boost::asio::co_spawn(runtime.io,
                          first_rebuild_task(std::move(state), std::move(guard), runtime.blocking, std::move(mpv_exe),
                                             std::move(default_cover)),
                          boost::asio::detached);
}

// ---- apply

void write_calendar_state(const CalendarState& state, const std::optional<fs::path>& path) {
    CalendarStateFile file;
    if (path) file.last_applied = path_text_lossy(*path);
    file.applied_at = format_rfc3339(state.clock());
    // Converted before the file is opened, because opening truncates it: a failed conversion
    // leaves the old state in place.
    auto text = json::to_pretty(file);
    if (!text) return;
    std::ofstream out(state.state_path, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out.write(text->data(), static_cast<std::streamsize>(text->size()));
}

namespace {

struct PlannedShow {
    fs::path target;
    library::Wallpaper wallpaper;
};

// Steps 1 to 7 of the apply: what to show, if anything.
std::optional<PlannedShow> plan_apply(CalendarState& state, bool force) {
    // One snapshot serves the whole plan, so a target from one document is never looked up among
    // the wallpapers of another.
    const SnapshotPtr snap = state.snapshot();
    if (!snap->doc.enabled) {
        // Forgetting the record makes enabling the calendar again count as a change, so its target
        // is shown even if it was the last one applied. The state file is left as it is.
        state.set_last_applied(std::nullopt);
        return std::nullopt;
    }
    // Read once for both date and second of day; two readings could fall on either side of
    // midnight.
    const LocalTime now = state.clock();
    std::optional<fs::path> target;
    if (auto t = resolve_calendar_target(snap->doc, local_date(now), local_second_of_day(now)))
        target = std::move(t->file_path);

    if (!force && state.same_as_last_applied(target)) return std::nullopt;

    // Nothing is selected, so the screens keep what they show. With the record now empty, later
    // unforced applies stop at the comparison above and the file is not rewritten on each tick.
    if (!target) {
        state.set_last_applied(std::nullopt);
        write_calendar_state(state, std::nullopt);
        return std::nullopt;
    }
    // The map orders by PathLess, so the target is found even if it is spelt with other separators
    // than the reference that was loaded.
    auto found = snap->resolved.find(*target);
    // Recording the target keeps this warning from repeating on each tick. If a later rebuild does
    // load it, a forced apply is needed to show it while the target stays the same.
    if (found == snap->resolved.end()) {
        log::warn(kCalendarLogTarget, "calendar target not resolved, skip apply: {}", path_text_lossy(*target));
        // Unforced applies leave it alone until the target changes.
        state.set_last_applied(target);
        return std::nullopt;
    }
    PlannedShow planned{*target, found->second};
    // Set on the copy, since the snapshot's own wallpaper is shared and must not change.
    planned.wallpaper.running_info = library::RunningInfo{};
    return planned;
}

// Steps 9 and 10: a failed show leaves the record, so the next tick tries again.
void finish_apply(CalendarState& state, const fs::path& target, const Status& shown) {
    if (!shown) {
        log::warn(kCalendarLogTarget, "calendar apply failed: {}", shown.error().message());
        return;
    }
    log::info(kCalendarLogTarget, "calendar applied wallpaper: {}", path_text_lossy(target));
    state.set_last_applied(target);
    write_calendar_state(state, target);
}

}  // namespace

async::Task<void> apply_calendar_now(CalendarStatePtr state, bool force) {
    auto planned = plan_apply(*state, force);
    if (!planned) co_return;
    std::vector<std::uint32_t> every_screen;
    const Status shown = co_await state->show(std::move(planned->wallpaper), std::move(every_screen));
    finish_apply(*state, planned->target, shown);
    // As after a page's play: the next start and a display change restore what the calendar
    // shows, and the pages stop saying nothing plays.
    if (shown && state->api) {
        co_await state->api->save_snapshot();
        state->api->notify_status_changed();
    }
}

async::Task<void> calendar_tick_loop(CalendarStatePtr state, steady_clock::duration period) {
    async::Interval interval(co_await boost::asio::this_coro::executor, period);
    for (;;) {
        co_await interval.tick();
        // The core's shut-down ends the schedule: nothing more may start, and the loop would
        // otherwise keep the core (and the app behind it) alive for good.
        if (state->api && state->api->shutting_down.load()) co_return;
        // Awaited, so applies started by this loop never overlap; a slow show holds back the next
        // tick.
        co_await apply_calendar_now(state, false);
    }
}

}  // namespace wallpaper_core::calendar
