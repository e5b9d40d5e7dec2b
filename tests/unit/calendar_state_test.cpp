// The calendar's run-time side: snapshot rebuild, apply steps, state file, clock, tick.
#include "core/calendar/state.hpp"

#include <atomic>
#include <ctime>
#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/async/task.hpp"
#include "core/calendar/evaluation.hpp"
#include "tests/support/local_zone.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_runtime.hpp"

namespace {

namespace fs = std::filesystem;
namespace wc = wallpaper_core;
namespace cal = wallpaper_core::calendar;
using namespace std::chrono;
using testing::ElementsAre;
using testing::HasSubstr;

// 2025-03-07 (a Friday) at the given local time, UTC+8.
cal::LocalTime at_local(int h, int m, int s = 0, std::chrono::seconds offset = hours(8)) {
    cal::LocalTime t;
    // Takes the wall-clock time and subtracts the offset to get UTC: at_local(9, 0) is 01:00 UTC
    // on 7 March. With an hour smaller than the offset, the stored instant falls on the UTC day
    // before while the local date stays the 7th.
    t.utc = sys_days(2025y / March / 7) + hours(h) + minutes(m) + seconds(s) - offset;
    t.offset = offset;
    return t;
}

// Records every show; fails while `error` is set.
struct FakeScreens {
    // Shows run on the runtime's threads while the test body reads the records, so both sides take
    // this lock.
    std::mutex m;
    std::vector<fs::path> shown;
    std::vector<wc::library::RunningInfo> infos;
    std::optional<std::string> error;
    milliseconds delay{0};

    // The returned callable is a coroutine lambda that reaches this object through its captured
    // pointer, also after the sleep. So both the callable and this object must outlive a show in
    // progress.
    cal::ShowOnScreens show() {
        return [this](wc::library::Wallpaper wp, std::vector<std::uint32_t> screens) -> wc::async::Task<wc::Status> {
            // An apply passes an empty screen list; any index in it fails the test.
            EXPECT_TRUE(screens.empty());
            milliseconds d;
            {
                // The scope ends before the sleep: a std::mutex held across co_await could be
                // unlocked on another thread, which is undefined. The call is recorded here, ahead
                // of the outcome, so failed shows count in calls() too.
                std::lock_guard l(m);
                shown.push_back(wp.file_path.value_or(fs::path()));
                infos.push_back(wp.running_info);
                d = delay;
            }
            if (d.count() > 0) co_await wc::async::sleep_for(d);
            std::lock_guard l(m);
            // Read after the delay, so an error set or cleared during a slow show still decides
            // that show's result.
            if (error) co_return wc::fail(*error);
            co_return wc::Status{};
        };
    }
    std::vector<fs::path> calls() {
        std::lock_guard l(m);
        return shown;
    }
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The content does not matter: the rebuild resolves such a file all the same, so a path only has
// to exist to become a target.
void touch(const fs::path& p) { std::ofstream(p, std::ios::binary) << "not really a video"; }

cal::CalendarDoc all_day_doc(const fs::path& file, bool enabled = true) {
    cal::CalendarDoc doc;
    doc.enabled = enabled;
    cal::DayPlan day;
    // Same day as at_local(), so with the fixture's clock this plan is the one selected.
    day.date = "2025-03-07";
    day.enabled = true;
    day.plan.all_day = cal::WallpaperRef{file, {}, {}};
    doc.days.push_back(day);
    return doc;
}

// Each test builds a state over the fake screens and a fixed clock, runs applies on a real
// runtime, then checks the shows, the last applied path, the state file and the log.
class CalendarStateTest : public testing::Test {
protected:
    tw_test::TempDir dir{"tw-calendar"};
    // FirstRebuildIsAwaitedBeforeTheStartUpApply fills the blocking pool with exactly two waits,
    // so its size here and the count there must change together.
    tw_test::TestRuntime rt{2, 2};
    FakeScreens screens;
    cal::LocalTime now = at_local(9, 0);
    std::mutex clock_mutex;

    fs::path state_file() { return dir / "configs/calendar-state.json"; }

    // Rebuilds on the calling thread, so the snapshot is ready on return. With rebuild false the
    // caller must start the rebuild itself before a target can resolve.
    cal::CalendarStatePtr make_state(cal::CalendarDoc doc, bool rebuild = true) {
        fs::create_directories(dir / "configs");
        auto state = std::make_shared<cal::CalendarState>(state_file(), nullptr, doc, screens.show(), [this] {
            std::lock_guard l(clock_mutex);
            return now;
        });
        if (rebuild) cal::rebuild_calendar_snapshot(*state, std::move(doc), {}, {});
        return state;
    }
    // The tests check results straight after this call, so it has to return only once the apply
    // has finished.
    void apply(const cal::CalendarStatePtr& s, bool force) { rt.run(cal::apply_calendar_now(s, force)); }
};

TEST_F(CalendarStateTest, DisabledClearsLastAppliedAndShowsNothing) {
    touch(dir / "a.mp4");
    auto s = make_state(all_day_doc(dir / "a.mp4", false));
    // Seeded so that the clearing can be seen; a state that never applied anything would hold
    // nullopt anyway.
    s->set_last_applied(dir / "a.mp4");
    tw_test::LogCapture log;
    // Forced, to show that even force does not get past a disabled calendar.
    apply(s, true);
    EXPECT_EQ(s->last_applied(), std::nullopt);
    EXPECT_TRUE(screens.calls().empty());
    EXPECT_FALSE(fs::exists(state_file()));
    EXPECT_TRUE(log.records().empty());
}

TEST_F(CalendarStateTest, ShowsTargetOnceAndAgainOnlyWhenForced) {
    touch(dir / "a.mp4");
    auto s = make_state(all_day_doc(dir / "a.mp4"));
    tw_test::LogCapture log;
    apply(s, false);
    ASSERT_THAT(screens.calls(), ElementsAre(dir / "a.mp4"));
    EXPECT_EQ(screens.infos[0], wc::library::RunningInfo{});
    EXPECT_EQ(s->last_applied(), dir / "a.mp4");
    EXPECT_TRUE(log.contains("calendar applied wallpaper: " + (dir / "a.mp4").string()));
    const std::string text = read_file(state_file());
    // Compares the whole file: key order, two-space indent, no newline at the end. The time is the
    // fixture's 09:00 with its own offset, not UTC.
    EXPECT_EQ(text, "{\n  \"lastApplied\": \"" + (dir / "a.mp4").string() +
                        "\",\n  \"appliedAt\": \"2025-03-07T09:00:00+08:00\"\n}");

    // Removed so that its presence afterwards tells whether an apply wrote it again.
    fs::remove(state_file());
    apply(s, false);  // unchanged target, by path alone
    EXPECT_EQ(screens.calls().size(), 1u);
    EXPECT_FALSE(fs::exists(state_file()));

    apply(s, true);
    EXPECT_EQ(screens.calls().size(), 2u);
    EXPECT_TRUE(fs::exists(state_file()));
}

TEST_F(CalendarStateTest, NothingSelectedRecordsNullAndLeavesScreens) {
    touch(dir / "a.mp4");
    auto doc = all_day_doc(dir / "a.mp4");
    // Moves the only plan to the day after the fixture's clock, so no entry matches.
    doc.days[0].date = "2025-03-08";
    auto s = make_state(doc);
    s->set_last_applied(dir / "a.mp4");
    apply(s, false);
    EXPECT_TRUE(screens.calls().empty());
    EXPECT_EQ(s->last_applied(), std::nullopt);
    // Having no target is a recorded result: the file is written with null, unlike after an
    // unresolved target or a failed show, which write no file.
    EXPECT_THAT(read_file(state_file()), HasSubstr("\"lastApplied\": null,"));
}

TEST_F(CalendarStateTest, UnresolvedTargetWarnsOnceAndRecordsPathWithoutStateFile) {
    auto missing = dir / "gone.mp4";
    tw_test::LogCapture log;
    // Built after the log capture starts, because the invalid reference is reported during the
    // rebuild, not by an apply.
    auto s = make_state(all_day_doc(missing));
    EXPECT_TRUE(log.contains("calendar ref invalid: " + missing.string()));
    EXPECT_THAT(s->snapshot()->invalid, ElementsAre(missing));
    apply(s, false);
    apply(s, false);  // the recorded path stops unforced retries
    EXPECT_TRUE(screens.calls().empty());
    // The path is recorded although nothing was shown. That is what makes the second apply see an
    // unchanged target and return before it warns again.
    EXPECT_EQ(s->last_applied(), missing);
    EXPECT_FALSE(fs::exists(state_file()));
    auto warnings = 0;
    for (auto& m : log.messages())
        if (m == "calendar target not resolved, skip apply: " + missing.string()) ++warnings;
    EXPECT_EQ(warnings, 1);
}

TEST_F(CalendarStateTest, FailedShowIsRetriedByTheNextUnforcedApply) {
    touch(dir / "a.mp4");
    auto s = make_state(all_day_doc(dir / "a.mp4"));
    screens.error = "屏幕 0: no player";
    tw_test::LogCapture log;
    apply(s, false);
    // Unlike an unresolved target, a failed show records nothing, so the target still counts as
    // new at the next apply.
    EXPECT_EQ(s->last_applied(), std::nullopt);
    EXPECT_FALSE(fs::exists(state_file()));
    EXPECT_TRUE(log.contains("calendar apply failed: 屏幕 0: no player"));
    apply(s, false);
    EXPECT_EQ(screens.calls().size(), 2u);
    screens.error.reset();
    apply(s, false);
    EXPECT_EQ(s->last_applied(), dir / "a.mp4");
    EXPECT_TRUE(fs::exists(state_file()));
    apply(s, false);
    // Two failures and one success make three; the fourth apply finds the path recorded and adds
    // none.
    EXPECT_EQ(screens.calls().size(), 3u);
}

TEST_F(CalendarStateTest, SameWallpaperFromAnotherEntryAppliesNothing) {
    touch(dir / "a.mp4");
    auto doc = all_day_doc(dir / "a.mp4");
    cal::WeeklyRule w;
    w.enabled = true;
    w.weekdays = {5};  // Friday
    // The extra "." makes this a different fs::path by comparison, though it names the same file.
    // The test holds only if paths are normalised before they are compared.
    w.plan.all_day = cal::WallpaperRef{dir / "." / "a.mp4", {}, {}};
    doc.weekly.push_back(w);
    auto s = make_state(doc);
    apply(s, false);
    // Now the day entry goes away: the weekly rule names the same file.
    auto doc2 = doc;
    doc2.days.clear();
    cal::rebuild_calendar_snapshot(*s, doc2, {}, {});
    apply(s, false);
    EXPECT_EQ(screens.calls().size(), 1u);
}

TEST_F(CalendarStateTest, RebuildGathersEachPathOnceAndListsEmptyAllDayAsInvalid) {
    touch(dir / "a.mp4");
    cal::CalendarDoc doc;
    cal::DayPlan d;
    // An empty path still counts as a reference: it is logged, and listed as invalid, as an empty
    // path.
    d.plan.all_day = cal::WallpaperRef{};
    d.plan.segments.push_back(cal::TimeSegment{"08:00", "09:00", {dir / "a.mp4", {}, {}}});
    doc.days.push_back(d);
    cal::YearlyRule y;
    y.plan.all_day = cal::WallpaperRef{dir.path().string() + "//./a.mp4", {}, {}};
    doc.yearly.push_back(y);
    tw_test::LogCapture log;
    auto s = make_state(doc);
    EXPECT_TRUE(log.contains("calendar ref invalid: "));
    // Two references, not three: the empty path, and a.mp4, which the segment and the yearly rule
    // spell differently.
    EXPECT_TRUE(log.contains("calendar snapshot rebuilt: refs=2 resolved=1 invalid=1"));
    auto snap = s->snapshot();
    ASSERT_EQ(snap->resolved.size(), 1u);
    EXPECT_EQ(snap->resolved.begin()->first, dir / "a.mp4");
    EXPECT_THAT(snap->invalid, ElementsAre(fs::path()));
    // Only the resolved keys are normalised; the document in the snapshot keeps its paths as
    // given.
    EXPECT_EQ(snap->doc, doc);
}

TEST(CalendarClock, Rfc3339UsesNumericOffsetAndFewestExactFractionDigits) {
    struct Case {
        nanoseconds sub;
        seconds offset;
        std::string want;
    };
    const sys_seconds base = sys_days(2025y / March / 7) + hours(0) + minutes(0) + seconds(15);
    // The fraction grows in steps of three digits, none, 3, 6 or 9, to the first that is exact:
    // 120 microseconds need six, ".000120". Zero offset is written "+00:00", not "Z". In the last
    // case 00:00:15 less 5:30 is 18:30:15 on the day before, so the date must shift too.
    const Case cases[] = {
        {milliseconds(123), hours(8), "2025-03-07T08:00:15.123+08:00"},
        {nanoseconds(0), seconds(0), "2025-03-07T00:00:15+00:00"},
        {microseconds(120), seconds(0), "2025-03-07T00:00:15.000120+00:00"},
        {nanoseconds(1), seconds(0), "2025-03-07T00:00:15.000000001+00:00"},
        {milliseconds(500), -(hours(5) + minutes(30)), "2025-03-06T18:30:15.500-05:30"},
    };
    for (const auto& c : cases) {
        cal::LocalTime t{base + c.sub, c.offset};
        EXPECT_EQ(cal::format_rfc3339(t), c.want);
    }
}

TEST(CalendarClock, LocalDateAndSecondFollowTheOffset) {
    // 23:30 UTC plus 8 hours is 07:30 on the 8th, so both the date and the second of day roll
    // over.
    cal::LocalTime t{sys_days(2025y / March / 7) + hours(23) + minutes(30), hours(8)};
    EXPECT_EQ(cal::local_date(t), 2025y / March / 8);
    EXPECT_EQ(cal::local_second_of_day(t), 7u * 3600 + 30 * 60);
    // The other direction: 01:00 UTC less 5 hours is 20:00 on the 6th.
    cal::LocalTime w{sys_days(2025y / March / 7) + hours(1), -hours(5)};
    EXPECT_EQ(cal::local_date(w), 2025y / March / 6);
    EXPECT_EQ(cal::local_second_of_day(w), 20u * 3600);
}

// The zone is read afresh at each reading: a zone file that TZ names replaced (as the tools
// replace /etc/localtime), and TZ itself changed, both without anyone calling tzset().
TEST(CalendarClock, SystemLocalTimeFollowsTheZoneAsItChanges) {
    tw_test::TempDir dir;
    const fs::path zone = dir / "zone";
    const auto put_zone = [&](const char* name) {
        // Copied beside the target, then renamed over it, so the zone path changes to a new file
        // in one step and is never seen half written.
        fs::copy_file(fs::path("/usr/share/zoneinfo/Etc") / name, dir / "next", fs::copy_options::overwrite_existing);
        fs::rename(dir / "next", zone);
    };
    // localtime_r is not required to reread TZ, so this shows the zone the process has loaded at
    // that moment.
    const auto libc_offset = [] {
        const std::time_t now = std::time(nullptr);
        std::tm tm{};
        ::localtime_r(&now, &tm);
        return seconds(tm.tm_gmtoff);
    };
    // The Etc names have their sign reversed: GMT-8 is eight hours east of UTC, GMT+5 five hours
    // west.
    put_zone("GMT-8");
    tw_test::LocalZone local(zone.c_str());
    EXPECT_EQ(cal::system_local_time().offset, hours(8));
    put_zone("GMT+5");
    const auto west = cal::system_local_time();
    EXPECT_EQ(west.offset, -hours(5));
    EXPECT_THAT(cal::format_rfc3339(west), testing::EndsWith("-05:00"));
    EXPECT_EQ(libc_offset(), -hours(5)) << "other readers of the zone (the log) follow too";
    put_zone("GMT-14");
    EXPECT_EQ(cal::system_local_time().offset, hours(14));
    EXPECT_EQ(cal::system_local_time().offset, hours(14));
    ::setenv("TZ", "/usr/share/zoneinfo/Etc/GMT+12", 1);
    EXPECT_EQ(cal::system_local_time().offset, -hours(12));
    ::setenv("TZ", ":UTC", 1);
    EXPECT_EQ(cal::system_local_time().offset, seconds(0));
}

TEST_F(CalendarStateTest, TickAfterALongApplySkipsMissedTicks) {
    touch(dir / "a.mp4");
    auto s = make_state(all_day_doc(dir / "a.mp4"));
    screens.error = "still failing";  // every tick then shows again
    screens.delay = milliseconds(300);
    std::vector<steady_clock::time_point> starts;
    std::mutex m;
    // A plain function, not a coroutine: it notes the time at the call and hands on the inner
    // task, whose delay therefore comes after the noted start.
    auto recorder = [&, inner = screens.show()](wc::library::Wallpaper wp,
                                                 std::vector<std::uint32_t> idx) -> wc::async::Task<wc::Status> {
        {
            std::lock_guard l(m);
            starts.push_back(steady_clock::now());
        }
        return inner(std::move(wp), std::move(idx));
    };
    // The show function is fixed at construction, so the recorder needs a state of its own with
    // the same document.
    auto ticking = std::make_shared<cal::CalendarState>(state_file(), nullptr, s->snapshot()->doc, recorder,
                                                        [this] { return now; });
    cal::rebuild_calendar_snapshot(*ticking, s->snapshot()->doc, {}, {});
    auto task = wc::async::spawn_task(rt.executor(), cal::calendar_tick_loop(ticking, milliseconds(30)));
    // The first show takes ten periods; afterwards make them quick.
    const auto deadline = steady_clock::now() + seconds(20);
    for (;;) {
        {
            std::lock_guard l(m);
            if (starts.size() >= 1) break;
        }
        ASSERT_LT(steady_clock::now(), deadline);
        std::this_thread::sleep_for(milliseconds(5));
    }
    {
        std::lock_guard l(screens.m);
        screens.delay = milliseconds(0);
    }
    for (;;) {
        {
            std::lock_guard l(m);
            if (starts.size() >= 4) break;
        }
        ASSERT_LT(steady_clock::now(), deadline);
        std::this_thread::sleep_for(milliseconds(5));
    }
    task.abort();
    std::lock_guard l(m);
    // The earliest moment the first show can end, counted from its start.
    const auto after_long = starts[0] + milliseconds(300);
    int within_two_periods = 0;
    for (auto t : starts)
        if (t >= after_long && t < after_long + milliseconds(60)) ++within_two_periods;
    // Ten 30 ms periods pass during the first show. With the missed ticks skipped, a 60 ms window
    // holds two or three starts.
    EXPECT_LE(within_two_periods, 3) << "missed ticks came in a burst";
}

TEST_F(CalendarStateTest, FirstRebuildIsAwaitedBeforeTheStartUpApply) {
    touch(dir / "a.mp4");
    auto s = make_state(all_day_doc(dir / "a.mp4"), false);
    // Hold both blocking threads so that the first rebuild cannot run yet.
    std::promise<void> gate;
    // Shared, because both blocked threads wait on the same gate.
    std::shared_future<void> open = gate.get_future().share();
    for (int i = 0; i < 2; ++i) boost::asio::post(rt.runtime().blocking, [open] { open.wait(); });
    // Queued behind the two waits, so it cannot begin before the gate opens.
    cal::start_first_rebuild(s, rt.runtime(), {}, {});
    std::atomic<bool> applied{false};
    // State and flag are parameters, not captures: parameters are kept in the coroutine frame,
    // while captures would be lost with the lambda object.
    auto startup = [](cal::CalendarStatePtr s, std::atomic<bool>* applied) -> wc::async::Task<void> {
        // Without this wait the apply could meet a target not yet resolved, record its path and
        // show nothing, and later unforced applies would then take it as done.
        co_await s->first_rebuild_done();
        co_await cal::apply_calendar_now(s, true);
        *applied = true;
    };
    boost::asio::co_spawn(rt.executor(), startup(s, &applied), boost::asio::detached);
    // A round trip through the io threads: the start-up task has had its chance to run.
    rt.run([]() -> wc::async::Task<void> { co_return; }());
    EXPECT_FALSE(applied.load());
    // Starts before the gate opens, so a warning from the start-up apply would be caught.
    tw_test::LogCapture log;
    gate.set_value();
    const auto deadline = steady_clock::now() + seconds(20);
    while (!applied.load()) {
        ASSERT_LT(steady_clock::now(), deadline);
        std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_THAT(screens.calls(), ElementsAre(dir / "a.mp4"));
    EXPECT_FALSE(log.contains("calendar target not resolved, skip apply: " + (dir / "a.mp4").string()));
}

}  // namespace
