// Resolving the calendar for every minute of a year over a large document, by scanning the
// document and through a CalendarIndex. Goal: the year (counter year_s, seconds per pass)
// under 1 s; the closing line prints both side by side.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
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

// Every minute of the year through `resolve(date, second)`; counter year_s, wall seconds a pass
// (a rate counter would be wrong past one iteration).
template <class Resolve>
std::int64_t one_year(Resolve& resolve) {
    const sys_days first = year(kYear) / 1 / 1;
    std::int64_t hits = 0;
    for (int d = 0; d < 365; ++d) {
        const year_month_day date(first + days(d));
        for (std::uint32_t minute = 0; minute < 24 * 60; ++minute) hits += resolve(date, minute * 60) ? 1 : 0;
    }
    return hits;
}

template <class Resolve>
void every_minute_of_the_year(benchmark::State& state, Resolve resolve) {
    double seconds = 0;
    for (auto _ : state) {
        const auto start = steady_clock::now();
        benchmark::DoNotOptimize(one_year(resolve));
        seconds += duration<double>(steady_clock::now() - start).count();
    }
    state.counters["year_s"] = seconds / static_cast<double>(state.iterations());
    state.counters["queries_per_second"] =
        benchmark::Counter(static_cast<double>(kMinutesPerYear), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ResolveCalendarTarget(benchmark::State& state) {
    const cal::CalendarDoc doc = big_document();
    every_minute_of_the_year(state, [&](year_month_day date, std::uint32_t second) {
        return cal::resolve_calendar_target(doc, date, second).has_value();
    });
}

void BM_ResolveCalendarTargetAt(benchmark::State& state) {
    const cal::CalendarDoc doc = big_document();
    every_minute_of_the_year(state, [&](year_month_day date, std::uint32_t second) {
        return cal::resolve_calendar_target_at(doc, date, second, true).has_value();
    });
}

// The same year through a CalendarIndex built once, as a tick loop or a year's preview holds it.
void BM_IndexResolve(benchmark::State& state) {
    const cal::CalendarDoc doc = big_document();
    const cal::CalendarIndex index(doc);
    every_minute_of_the_year(state, [&](year_month_day date, std::uint32_t second) {
        return index.resolve(date, second).has_value();
    });
}

void BM_IndexResolveAt(benchmark::State& state) {
    const cal::CalendarDoc doc = big_document();
    const cal::CalendarIndex index(doc);
    every_minute_of_the_year(state, [&](year_month_day date, std::uint32_t second) {
        return index.resolve_at(date, second, true).has_value();
    });
}

// Seconds of one year of minute queries: min / median / max of three passes.
template <class Pass>
std::array<double, 3> three_passes(Pass pass) {
    std::array<double, 3> s{};
    for (double& t : s) {
        const auto start = steady_clock::now();
        pass();
        t = duration<double>(steady_clock::now() - start).count();
    }
    std::sort(s.begin(), s.end());
    return s;
}

// The document resolver (the baseline) beside the index in one run, with the goal.
void print_year_figures() {
    const cal::CalendarDoc doc = big_document();
    const cal::CalendarIndex index(doc);
    auto plain = [&](year_month_day date, std::uint32_t second) {
        return cal::resolve_calendar_target(doc, date, second).has_value();
    };
    auto indexed = [&](year_month_day date, std::uint32_t second) { return index.resolve(date, second).has_value(); };
    const auto p = three_passes([&] { benchmark::DoNotOptimize(one_year(plain)); });
    const auto x = three_passes([&] { benchmark::DoNotOptimize(one_year(indexed)); });
    std::printf("calendar year of minute queries: index %.3f / %.3f / %.3f s, document scan %.3f / %.3f / %.3f s "
                "(min/median/max); ratio %.2fx (goal: under 1 s)\n",
                x[0], x[1], x[2], p[0], p[1], p[2], x[1] / p[1]);
}

}  // namespace

BENCHMARK(BM_ResolveCalendarTarget)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResolveCalendarTargetAt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexResolve)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexResolveAt)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_year_figures();
    return 0;
}
