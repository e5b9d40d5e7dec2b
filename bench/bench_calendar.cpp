// Resolving the calendar for every minute of a year over a large document.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <string>

#include "core/calendar/evaluation.hpp"

namespace cal = wallpaper_core::calendar;
using namespace std::chrono;

namespace {

constexpr int kYear = 2025;
constexpr std::int64_t kMinutesPerYear = 365 * 24 * 60;  // 525,600 queries

cal::WallpaperRef ref(std::string path) { return cal::WallpaperRef{std::move(path), std::nullopt, std::nullopt}; }

// 366 day entries (the year and the eve before it) with a lunch segment and an
// evening segment crossing midnight; 50 yearly rules, half of them lunar, and 50
// weekly rules, so most minutes fall through to the rules.
cal::CalendarDoc big_document() {
    cal::CalendarDoc doc;
    doc.enabled = true;
    const sys_days first = sys_days(year(kYear) / 1 / 1) - days(1);
    for (int i = 0; i < 366; ++i) {
        const year_month_day date(first + days(i));
        cal::DayPlan day{cal::date_key(date), i % 3 != 0, {}};
        day.plan.segments.push_back({"12:00", "13:00", ref(fmt::format("/media/day/{}-lunch.mp4", i))});
        day.plan.segments.push_back({"23:30", "00:30", ref(fmt::format("/media/day/{}-night.mp4", i))});
        doc.days.push_back(std::move(day));
    }
    for (int i = 0; i < 50; ++i) {
        cal::YearlyRule rule{fmt::format("yearly-{:08}-0000-4000-8000-000000000000", i),
                             fmt::format("Yearly {}", i),
                             true,
                             std::nullopt,
                             {}};
        if (i % 2 == 0)
            rule.date = cal::YearlyDate{cal::YearlyDate::Solar{std::uint32_t(i % 12 + 1), std::uint32_t(i % 28 + 1)}};
        else
            rule.date = cal::YearlyDate{
                cal::YearlyDate::Lunar{std::uint32_t(i % 12 + 1), std::uint32_t(i % 30 + 1), i % 10 == 9}};
        rule.plan.segments.push_back({"18:00", "20:00", ref(fmt::format("/media/yearly/{}.mp4", i))});
        rule.plan.segments.push_back({"22:00", "01:00", ref(fmt::format("/media/yearly/{}-late.mp4", i))});
        if (i % 5 == 0) rule.plan.all_day = ref(fmt::format("/media/yearly/{}-all.mp4", i));
        doc.yearly.push_back(std::move(rule));
    }
    for (int i = 0; i < 50; ++i) {
        cal::WeeklyRule rule{fmt::format("weekly-{:08}-0000-4000-8000-000000000000", i),
                             fmt::format("Weekly {}", i),
                             true,
                             {std::uint32_t(i % 7), std::uint32_t((i + 3) % 7)},
                             {}};
        rule.plan.segments.push_back({fmt::format("{:02}:00", 6 + i % 12), fmt::format("{:02}:30", 6 + i % 12),
                                      ref(fmt::format("/media/weekly/{}.mp4", i))});
        if (i >= 45) rule.plan.all_day = ref(fmt::format("/media/weekly/{}-all.mp4", i));
        doc.weekly.push_back(std::move(rule));
    }
    return doc;
}

template <class Resolve>
void every_minute_of_the_year(benchmark::State& state, Resolve resolve) {
    const cal::CalendarDoc doc = big_document();
    const sys_days first = year(kYear) / 1 / 1;
    for (auto _ : state) {
        std::int64_t hits = 0;
        for (int d = 0; d < 365; ++d) {
            const year_month_day date(first + days(d));
            for (std::uint32_t minute = 0; minute < 24 * 60; ++minute) hits += resolve(doc, date, minute * 60) ? 1 : 0;
        }
        benchmark::DoNotOptimize(hits);
    }
    state.counters["queries_per_second"] =
        benchmark::Counter(static_cast<double>(kMinutesPerYear), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ResolveCalendarTarget(benchmark::State& state) {
    every_minute_of_the_year(state, [](const cal::CalendarDoc& doc, year_month_day date, std::uint32_t second) {
        return cal::resolve_calendar_target(doc, date, second).has_value();
    });
}

void BM_ResolveCalendarTargetAt(benchmark::State& state) {
    every_minute_of_the_year(state, [](const cal::CalendarDoc& doc, year_month_day date, std::uint32_t second) {
        return cal::resolve_calendar_target_at(doc, date, second, true).has_value();
    });
}

}  // namespace

BENCHMARK(BM_ResolveCalendarTarget)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResolveCalendarTargetAt)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
