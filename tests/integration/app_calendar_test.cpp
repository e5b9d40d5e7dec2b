// The calendar in the real program on a private desktop (Xvfb, the desktop host, real mpv and
// Chromium): a calendar saved from the main page plays its video on every screen at once and its
// lunar rule decides the lunar new years, and a stored calendar plays again at every start,
// without waiting for its target to change, and follows a change of time zone.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>

#include <fmt/format.h>

#include "app/startup/app_main.hpp"
#include "app/commands/calendar_commands.hpp"
#include "app/commands/command_table.hpp"
#include "app/schemes/media_scheme.hpp"
#include "app/startup/runtime.hpp"
#include "app/schemes/schemes.hpp"
#include "app/startup/setup.hpp"
#include "app/startup/state.hpp"
#include "app/windows/tray.hpp"
#include "core/calendar/document_json.hpp"
#include "core/config/data_dir.hpp"
#include "tests/support/app_process.hpp"
#include "tests/support/local_zone.hpp"
#include "tests/support/webview_harness.hpp"
#include "tests/unit/mpv_test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace tw = tirvane_wallpaper_lib;
namespace cal = wallpaper_core::calendar;
using namespace std::chrono_literals;
using webview::Json;

constexpr std::uint32_t kWallpaperBlue = 0x0063B1;

std::string json_text(const fs::path& p) { return "\"" + p.string() + "\""; }

// Today's entry for the clip, and the same clip on every weekday.
std::string calendar_json(const fs::path& clip) {
    const auto today = cal::date_key(cal::local_date(cal::system_local_time()));
    const auto ref = R"({"filePath": )" + json_text(clip) + "}";
    return R"({"enabled": true, "days": [{"date": ")" + today + R"(", "enabled": true, "allDay": )" + ref +
           R"(}], "yearly": [{"id": "", "name": "正月初一", "enabled": true, )"
           R"("date": {"kind": "lunar", "month": 1, "day": 1, "leap": false}, "allDay": )" +
           ref + R"(}], "weekly": [{"id": "", "name": "every day", "enabled": true, "weekdays": [0,1,2,3,4,5,6], "allDay": )" +
           ref + "}]}";
}

// Every day: `morning` until noon, `evening` after it.
std::string half_day_calendar_json(const fs::path& morning, const fs::path& evening) {
    const auto ref = [](const fs::path& p) { return R"({"filePath": )" + json_text(p) + "}"; };
    return R"({"enabled": true, "weekly": [{"id": "", "name": "every day", "enabled": true, "weekdays": [0,1,2,3,4,5,6], )"
           R"("segments": [{"start": "00:00", "end": "12:00", "wallpaper": )" +
           ref(morning) + R"(}, {"start": "12:00", "end": "24:00", "wallpaper": )" + ref(evening) + "}]}]}";
}

// Two fixed zones twelve hours apart, the first at about 06:00 now, the second at about 18:00:
// far from noon and midnight, so that only a change of zone moves from one half-day to the other.
std::pair<int, int> half_days_apart_offsets() {
    const auto now = std::chrono::floor<std::chrono::hours>(std::chrono::system_clock::now());
    const int utc_hour = static_cast<int>((now - std::chrono::floor<std::chrono::days>(now)).count());
    int morning = ((6 - utc_hour) % 24 + 24) % 24;
    if (morning > 14) morning -= 24;
    return {morning, morning <= 2 ? morning + 12 : morning - 12};
}

// Puts the fixed zone of `hours` east of UTC at `zone` by a rename, as the tools replace a zone.
void put_zone(const fs::path& zone, int hours) {
    const auto name = hours == 0 ? std::string("GMT") : fmt::format("GMT{:+}", -hours);
    fs::copy_file(fs::path("/usr/share/zoneinfo/Etc") / name, zone.string() + ".next", fs::copy_options::overwrite_existing);
    fs::rename(zone.string() + ".next", zone);
}

bool both_screens_play(const tw_test::Screenshot& s) {
    return s.at(960, 540) != kWallpaperBlue && s.at(2880, 540) != kWallpaperBlue;
}

using tw_test::Reaper;

class CalendarApp : public ::testing::Test {
protected:
    tw_test::TempHome home;
    tw_test::DesktopFixture desk;
    tw_test::TempDir media{"tw-cal-media"};
    tw_test::TempDir shots{"tw-cal-shots"};
    fs::path clip = media / "clip.mp4";

    void write_wallpaper_config(const fs::path& data) {
        // keepWallpaper off: a quit removes snapshot.json, so only the calendar plays at the next start.
        tw_test::write_text(data / "configs/wallpaper.json", "{\"directories\": [" + json_text(media.path()) +
                                                                 "], \"keepWallpaper\": false, \"defaultVideoPlayer\": 1}");
    }
};

TEST_F(CalendarApp, SavedFromThePageItPlaysOnEveryScreenAtOnce) {
    ASSERT_TRUE(mpv_test::make_test_video(clip, 30));
    const fs::path data = wallpaper_core::data_root();
    ASSERT_TRUE(wallpaper_core::create_data_dirs(data));
    write_wallpaper_config(data);

    tw_test::WebviewHarness harness;
    webview::Builder builder;
    builder.register_uri_scheme("media", tw::media_scheme_handler({[d = data] { return d; }, {}}));
    tw::register_program(builder, data, /*headless=*/false);
    auto app = harness.start(builder, tw::build_context());
    std::shared_ptr<tw::AppState> state;
    ASSERT_TRUE(tw_test::eventually([&] { return (state = app.try_state<tw::AppState>()) != nullptr; }));
    std::optional<webview::Window> main;
    ASSERT_TRUE(tw_test::eventually([&] { return (main = app.window("main")).has_value(); }));
    ASSERT_TRUE(tw_test::eventually([&] { return tw_test::evaluate(*main, "typeof __TW__ === 'object'") == Json(true); }));

    ASSERT_NE(tw_test::evaluate(*main, "window.__saved = null; __TW__.invoke('save_calendar', {doc: {doc: " +
                                           calendar_json(clip) +
                                           "}}).then(v => window.__saved = JSON.stringify(v), e => window.__saved = "
                                           "'error: ' + e); true"),
              Json(nullptr));
    Json saved;
    ASSERT_TRUE(tw_test::eventually([&] { return (saved = tw_test::evaluate(*main, "window.__saved")).is_string(); }, 90s));
    const std::string answer(saved.as_string());
    ASSERT_EQ(answer.find("error: "), std::string::npos) << answer;
    EXPECT_NE(answer.find("\"invalid\":[]"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\"previews\":{" + json_text(clip) + ":{\"fileUrl\""), std::string::npos) << answer;

    // The "正月初一" rule decides the lunar new years that ICU's conversion put a day off.
    ASSERT_NE(tw_test::evaluate(*main, R"(window.__lunar = null;
        Promise.all([2027, 2030].map(year => __TW__.invoke('get_calendar_preview', {year})))
          .then(ps => window.__lunar = JSON.stringify(ps.flatMap(p => p.days
            .filter(d => ['2027-02-05', '2027-02-06', '2027-02-07', '2030-02-02', '2030-02-03', '2030-02-04']
              .includes(d.date))
            .map(d => [d.date, d.source && d.source.name, d.lunar, d.festivals]))), e => window.__lunar = 'error: ' + e);
        true)"),
              Json(nullptr));
    Json lunar;
    ASSERT_TRUE(tw_test::eventually([&] { return (lunar = tw_test::evaluate(*main, "window.__lunar")).is_string(); }, 30s));
    EXPECT_EQ(std::string(lunar.as_string()),
              R"([["2027-02-05","every day","廿九",[]],["2027-02-06","正月初一","正月",["spring"]],)"
              R"(["2027-02-07","every day","初二",[]],["2030-02-02","every day","三十",[]],)"
              R"(["2030-02-03","正月初一","正月",["spring"]],["2030-02-04","every day","初二",[]]])");

    auto playing = desk.capture_until(shots / "saved.png", both_screens_play, 150000);
    tw_test::keep_screenshot(shots / "saved.png", "app-calendar-saved.png");
    ASSERT_TRUE(both_screens_play(playing)) << "the save's own apply shows it on every screen";
    EXPECT_NE(tw_test::slurp(data / "configs/calendar-state.json").find("\"lastApplied\": " + json_text(clip)),
              std::string::npos);
    auto stored = cal::calendar_doc_from_text(tw_test::slurp(data / "configs/calendar.json"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->weekly.at(0).id.size(), 36u) << "a blank id gets a UUID";

    app.run_on_main_thread([a = app] { tw::quit_app(a); });
    ASSERT_TRUE(tw_test::eventually([&] { return !harness.running(); }, 30s));
}

// The program runs in a zone named by TZ; in the second run that zone file is replaced by one
// twelve hours away, which the calendar, its state file and the log follow within a tick.
TEST_F(CalendarApp, StoredCalendarPlaysAgainAfterEveryStartAndFollowsTheZone) {
    ASSERT_TRUE(mpv_test::make_test_video(clip, 30));
    const fs::path evening = media / "evening.mp4";
    ASSERT_TRUE(mpv_test::make_test_video(evening, 30));
    const fs::path data = tw_test::program_data_dir(home);
    const fs::path log = data / "logs/log.txt";
    write_wallpaper_config(data);
    tw_test::TempDir zones{"tw-cal-zone"};
    const fs::path zone = zones / "zone";
    const auto [first_zone, second_zone] = half_days_apart_offsets();
    put_zone(zone, first_zone);
    tw_test::LocalZone local_zone(zone.c_str());  // the program inherits TZ
    // The file as a save from the page leaves it.
    auto doc = cal::calendar_doc_from_text(half_day_calendar_json(clip, evening));
    ASSERT_TRUE(doc) << doc.error().message();
    tw::commands::normalize_calendar_doc(*doc);
    ASSERT_TRUE(tw::commands::store_calendar_doc(wallpaper_core::config_file_path(data, "calendar"), *doc));
    Reaper reaper;

    for (int run = 1; run <= 2; ++run) {
        const auto before = tw_test::slurp(log).size();
        tw_test::ChildProcess app({tw_test::program().string(), "--headless"});
        ASSERT_TRUE(tw_test::wait_until(
            [&] { return tw_test::slurp(log).find("setup done", before) != std::string::npos; }, 60s));
        const auto name = "run-" + std::to_string(run);
        // A loaded machine can miss the player's window once; the next ticks retry the show.
        auto playing = desk.capture_until(shots / (name + ".png"), both_screens_play, 150000);
        tw_test::keep_screenshot(shots / (name + ".png"), "app-calendar-" + name + ".png");
        const auto lines = tw_test::slurp(log).substr(before);
        ASSERT_TRUE(both_screens_play(playing)) << name << ": the calendar plays on every screen\n" << lines;
        EXPECT_NE(lines.find("calendar applied wallpaper: " + clip.string()), std::string::npos) << lines;
        EXPECT_EQ(lines.find("calendar target not resolved"), std::string::npos) << lines;
        for (auto pid : tw_test::children_named(app.pid(), "mpv")) reaper.pids.push_back(pid);

        if (run == 2) {
            const auto changed = tw_test::slurp(log).size();
            put_zone(zone, second_zone);
            const auto applied = "calendar applied wallpaper: " + evening.string();
            ASSERT_TRUE(tw_test::wait_until(
                [&] { return tw_test::slurp(log).find(applied, changed) != std::string::npos; }, 60s))
                << "the next tick selects the evening of the new zone\n" << tw_test::slurp(log).substr(changed);
            // The state file is written just after the log line.
            const auto offset = fmt::format("{:+03}:00\"", second_zone);
            EXPECT_TRUE(tw_test::wait_until(
                [&] { return tw_test::slurp(data / "configs/calendar-state.json").find(offset) != std::string::npos; }, 10s))
                << tw_test::slurp(data / "configs/calendar-state.json");
            // The log's time of that line is the new zone's local time.
            const auto text = tw_test::slurp(log);
            const auto line = text.rfind('\n', text.find(applied, changed)) + 1;
            int y = 0;
            unsigned mo = 0, d = 0, h = 0, mi = 0, sec = 0;
            ASSERT_EQ(std::sscanf(text.c_str() + line, "[%d-%u-%u %u:%u:%u", &y, &mo, &d, &h, &mi, &sec), 6)
                << text.substr(line, 40);
            const auto logged_utc = std::chrono::sys_days(std::chrono::year(y) / mo / d) + std::chrono::hours(h) +
                                    std::chrono::minutes(mi) + std::chrono::seconds(sec) - std::chrono::hours(second_zone);
            EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - logged_utc), std::chrono::minutes(5))
                << text.substr(line, 60);
            for (auto pid : tw_test::children_named(app.pid(), "mpv")) reaper.pids.push_back(pid);
        }

        std::string icon;
        ASSERT_TRUE(tw_test::wait_until([&] { return !(icon = tw_test::tray_icon_window()).empty(); }, 30s));
        tw_test::choose_tray_item(icon, 4);
        ASSERT_EQ(app.wait(20000), 0);
        ASSERT_FALSE(fs::exists(data / "snapshot.json")) << "nothing but the calendar plays at the next start";
        EXPECT_EQ(desk.capture(shots / (name + "-after.png")).at(960, 540), kWallpaperBlue);
    }
}

}  // namespace
