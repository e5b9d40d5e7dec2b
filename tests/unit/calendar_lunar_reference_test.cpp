// The lunar conversion against two independent Chinese calendars, every day it serves. The
// references are installed by scripts/install-deps.sh and print one line a day (see
// tests/reference/): lunar-javascript from npm, python3-lunardate from Debian.
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/calendar/evaluation.hpp"
#include "tests/support/spawn.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace cal = wallpaper_core::calendar;
using namespace std::chrono;

constexpr sys_days lunar_first_day = 1901y / February / 19;
constexpr sys_days lunar_last_day = 2101y / January / 28;

struct ReferenceDay {
    sys_days day;
    cal::LunarDate lunar;
};

// Runs a reference printer and reads its "YYYY-MM-DD month leap day" lines.
std::vector<ReferenceDay> reference_days(const std::vector<std::string>& argv) {
    tw_test::TempDir dir;
    const auto out = dir.path() / "days.txt";
    const pid_t pid = tw_test::spawn_process(argv, {.quiet = false, .output = out});
    const auto deadline = steady_clock::now() + minutes(3);
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(50));
    if (done != pid) {
        tw_test::end_group(pid);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        ADD_FAILURE() << argv[1] << " did not finish in time";
        return {};
    }
    tw_test::end_group(pid);
    std::ifstream in(out);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::stringstream text;
        text << in.rdbuf();
        ADD_FAILURE() << argv[1] << " failed (is scripts/install-deps.sh run?): " << text.str();
        return {};
    }
    std::vector<ReferenceDay> days;
    std::string line;
    while (std::getline(in, line)) {
        int y = 0;
        unsigned m = 0, d = 0, month = 0, leap = 0, day = 0;
        if (std::sscanf(line.c_str(), "%d-%u-%u %u %u %u", &y, &m, &d, &month, &leap, &day) != 6) {
            ADD_FAILURE() << argv[1] << " printed an unreadable line: " << line;
            return {};
        }
        days.push_back({sys_days(year(y) / m / d), cal::LunarDate{month, leap != 0, day}});
    }
    return days;
}

std::string lunar_text(const std::optional<cal::LunarDate>& l) {
    return l ? fmt::format("{}{}/{}", l->leap ? "leap " : "", l->month, l->day) : "none";
}

TEST(CalendarLunarReference, EveryDayAgreesWithLunarJavascript) {
    const auto days =
        reference_days({"node", std::string(TW_SOURCE_DIR) + "/tests/reference/lunar_days.js", "1901-02-19", "2101-01-28"});
    ASSERT_EQ(days.size(), static_cast<std::size_t>((lunar_last_day - lunar_first_day).count() + 1));
    int wrong = 0;
    for (std::size_t i = 0; i < days.size(); ++i) {
        ASSERT_EQ(days[i].day, lunar_first_day + std::chrono::days(i));
        const auto ours = cal::solar_to_lunar(year_month_day(days[i].day));
        if (ours != days[i].lunar && ++wrong <= 20)
            ADD_FAILURE() << cal::date_key(year_month_day(days[i].day)) << ": " << lunar_text(ours) << ", reference "
                          << lunar_text(days[i].lunar);
    }
    EXPECT_EQ(wrong, 0);
}

// Where python3-lunardate leaves the published calendar: each time one month starts a day
// early or late, so 30 days differ from the day given. The published tables (and astronomy:
// the new moon lies after Beijing midnight, or in 2057 within seconds of it) are on our side.
struct SettledMonth {
    year_month_day from;
    cal::LunarDate published;
    cal::LunarDate lunardate;
};
const SettledMonth settled_months[] = {
    {1933y / July / 22, {5, true, 30}, {6, false, 1}},        // new moon 07-23 00:03 Beijing
    {1954y / November / 25, {11, false, 1}, {10, false, 30}},  // new moon 11-25 20:30
    {1956y / December / 2, {11, false, 1}, {10, false, 30}},   // new moon 12-02 16:12
    {1978y / September / 2, {7, false, 30}, {8, false, 1}},    // new moon 09-03 00:09
    {2057y / September / 28, {8, false, 30}, {9, false, 1}},   // new moon at midnight, to the second
};

TEST(CalendarLunarReference, EveryDayAgreesWithLunardateBesideTheSettledMonths) {
    const auto days = reference_days(
        {"/usr/bin/python3", std::string(TW_SOURCE_DIR) + "/tests/reference/lunar_days.py", "1901-02-19", "2101-01-28"});
    // Its table ends with the lunar year 2099.
    ASSERT_GE(days.size(), static_cast<std::size_t>((sys_days(2100y / January / 1) - lunar_first_day).count()));
    int wrong = 0;
    for (const auto& ref : days) {
        const auto ours = cal::solar_to_lunar(year_month_day(ref.day));
        if (ours == ref.lunar) continue;
        bool settled = false;
        for (const auto& s : settled_months)
            settled = settled || (ref.day >= sys_days(s.from) && ref.day < sys_days(s.from) + std::chrono::days(30));
        if (!settled && ++wrong <= 20)
            ADD_FAILURE() << cal::date_key(year_month_day(ref.day)) << ": " << lunar_text(ours) << ", lunardate "
                          << lunar_text(ref.lunar);
    }
    EXPECT_EQ(wrong, 0);
    for (const auto& s : settled_months) {
        EXPECT_EQ(cal::solar_to_lunar(s.from), s.published) << cal::date_key(s.from);
        for (const auto& ref : days) {
            if (ref.day == sys_days(s.from)) {
                EXPECT_EQ(ref.lunar, s.lunardate) << cal::date_key(s.from);
            }
        }
    }
}

}  // namespace
