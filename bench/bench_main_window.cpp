// The main window of the real program over the 10,000-wallpaper library of the listing
// benchmark: the time from the window's navigation to the library grid painted, beside the time
// the page's get_wallpapers call took in the same load, then how scrolling through the grid keeps
// up. The program's set-up runs in this process with real Chromium on a private X display (with
// the desktop host), as the integration tests run it. Goal: painted under 1 s.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include <boost/json.hpp>

#include "bench/listing_library.hpp"
#include "app/startup/app_main.hpp"
#include "app/commands/command_table.hpp"
#include "app/schemes/media_scheme.hpp"
#include "app/schemes/schemes.hpp"
#include "app/startup/setup.hpp"
#include "app/startup/state.hpp"
#include "core/config/data_dir.hpp"
#include "tests/support/app_process.hpp"
#include "tests/support/desktop_fixture.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/webview_harness.hpp"

namespace fs = std::filesystem;
namespace tw = tirvane_wallpaper_lib;
using namespace std::chrono_literals;

namespace {

constexpr int kLoads = 5;
// One frame at 60 Hz: scrolling keeps up when the median frame takes no longer and the worst no
// more than two of them. A page reads its clock to 0.1 ms (the browser coarsens it), so frames
// met every time still read 16.6 to 16.8 ms, and one missed frame 33.3 to 33.4: both goals hold
// to within that step.
constexpr double kFrameMs = 1000.0 / 60.0;
constexpr double kClockStepMs = 0.1;
constexpr double kMedianGoalMs = 16.7;

std::string js_text(std::string_view text) { return boost::json::serialize(boost::json::value(text)); }

double number(const boost::json::value& v, std::string_view key) {
    const auto* f = v.as_object().if_contains(key);
    return f && f->is_number() ? f->to_number<double>() : -1;
}

struct ScrollFigure {
    int steps = 0;
    double median = -1, worst = -1;
    int blank = 0;  // frames in which no card met the view
    int cards = 0;  // the most cards in the page at once
};

// Scrolls the grid one screen a frame, up to 120 screens or its end, and times the frames: whether
// drawing keeps up, and whether every frame had cards in view.
ScrollFigure scroll_through(const webview::Window& main) {
    auto r = tw_test::evaluate(main, R"(new Promise((resolve) => {
      const g = document.getElementById('grid');
      const frames = [];
      // Timed by each frame's own start, which the browser hands its callbacks: the moment a
      // callback happens to run within its frame is no part of the frame rate.
      let last = -1, most = 0, blank = 0;
      const step = (now) => {
        if (last >= 0) frames.push(now - last);
        last = now;
        const cards = g.querySelectorAll('.card');
        most = Math.max(most, cards.length);
        const view = g.getBoundingClientRect();
        if (![...cards].some((c) => { const b = c.getBoundingClientRect(); return b.bottom > view.top && b.top < view.bottom; })) blank++;
        if (frames.length >= 120 || g.scrollTop + g.clientHeight >= g.scrollHeight - 2) {
          frames.sort((a, b) => a - b);
          resolve(JSON.stringify({ steps: frames.length, median: frames[Math.floor(frames.length / 2)],
            worst: frames[frames.length - 1], blank, cards: most }));
          return;
        }
        g.scrollTop += g.clientHeight;
        requestAnimationFrame(step);
      };
      // From a page at rest, as a person's first scroll comes after the page has shown: the
      // load's last work (the first screen's covers, the first answers) is no part of scrolling.
      requestIdleCallback(() => requestAnimationFrame(step), { timeout: 2000 });
    }))",
                                 120s);
    ScrollFigure f;
    if (!r.is_string()) return f;
    auto v = boost::json::parse(r.as_string());
    f.steps = static_cast<int>(number(v, "steps"));
    f.median = number(v, "median");
    f.worst = number(v, "worst");
    f.blank = static_cast<int>(number(v, "blank"));
    f.cards = static_cast<int>(number(v, "cards"));
    return f;
}

}  // namespace

int main() {
    const fs::path root = bench::make_listing_library();
    int status = 0;
    {
        tw_test::TempHome home;
        tw_test::DesktopFixture desk;
        const fs::path data = wallpaper_core::data_root();
        if (!wallpaper_core::create_data_dirs(data)) return 1;
        std::string dirs;
        for (auto& f : bench::listing_library_folders(root)) dirs += (dirs.empty() ? "" : ", ") + js_text(f.string());
        tw_test::write_text(data / "configs/wallpaper.json", "{\"directories\": [" + dirs + "], \"keepWallpaper\": false}");

        tw_test::WebviewHarness harness;
        webview::Builder builder;
        builder.register_uri_scheme("media", tw::media_scheme_handler({[data] { return data; }, {}}));
        tw::register_skin_protocol(builder);
        tw::register_appres_protocol(builder);
        tw::register_ui_protocol(builder);
        tw::register_setup(builder, data, /*headless=*/false);
        tw::commands::install_invoke_handler(builder);
        auto app = harness.start(builder, tw::build_context());
        std::optional<webview::Window> main;
        if (!tw_test::eventually([&] { return (main = app.window("main")).has_value(); }, 120s)) {
            std::fprintf(stderr, "no main window\n");
            return 1;
        }
        const auto painted = [&] {
            return tw_test::evaluate(*main,
                                     "performance.getEntriesByName('tw-grid-painted').length > 0 && "
                                     "document.querySelectorAll('#grid .card').length > 0") == webview::Json(true);
        };
        // The first load warms the program's caches (the listing's thumbnail queue, the skin files).
        if (!tw_test::eventually(painted, 180s)) {
            std::fprintf(stderr, "the grid was never painted\n");
            return 1;
        }
        std::vector<double> paints, calls;
        std::size_t items = 0;
        for (int i = 0; i < kLoads; ++i) {
            if (!main->reload()) return 1;
            // The old document is gone once its mark is.
            tw_test::eventually([&] { return !painted(); }, 30s);
            if (!tw_test::eventually(painted, 120s)) {
                std::fprintf(stderr, "load %d: the grid was never painted\n", i + 1);
                return 1;
            }
            auto r = tw_test::evaluate(*main, R"(JSON.stringify({
              painted: performance.getEntriesByName('tw-grid-painted')[0].startTime,
              call: TwCore.state.libraryCallMs, items: TwCore.state.wallpapers.length }))");
            if (!r.is_string()) return 1;
            auto v = boost::json::parse(r.as_string());
            paints.push_back(number(v, "painted"));
            calls.push_back(number(v, "call"));
            items = static_cast<std::size_t>(number(v, "items"));
            std::printf("load %d: navigation to grid painted %8.1f ms   get_wallpapers answered in %8.1f ms\n", i + 1,
                        paints.back(), calls.back());
        }
        const ScrollFigure scroll = scroll_through(*main);
        auto sorted = paints;
        std::sort(sorted.begin(), sorted.end());
        auto sorted_calls = calls;
        std::sort(sorted_calls.begin(), sorted_calls.end());
        const double median = sorted[sorted.size() / 2];
        std::printf("library items:  %zu\n", items);
        std::printf("median: navigation to grid painted %8.1f ms   get_wallpapers answered in %8.1f ms\n", median,
                    sorted_calls[sorted_calls.size() / 2]);
        std::printf("goal: grid painted under 1000 ms -> %s\n", median < 1000 ? "met" : "NOT met");
        if (scroll.steps > 0) {
            std::printf("scrolling %d screens: median frame %.1f ms, worst %.1f ms, %d frames with the view blank, "
                        "at most %d cards in the page\n",
                        scroll.steps, scroll.median, scroll.worst, scroll.blank, scroll.cards);
            std::printf("baseline: one frame at 60 Hz %.1f ms; median %.2fx it (goal: <= 1.00x, %.1f ms to the page "
                        "clock's %.1f ms step), worst %.2fx it (goal: <= 2.00x, %.1f ms, to the same step) -> %s\n",
                        kFrameMs, scroll.median / kFrameMs, kMedianGoalMs, kClockStepMs, scroll.worst / kFrameMs, 2 * kFrameMs,
                        scroll.median <= kMedianGoalMs + kClockStepMs + 1e-9 && scroll.worst <= 2 * kFrameMs + kClockStepMs
                            ? "met"
                            : "NOT met");
        } else {
            std::printf("scrolling: no answer\n");
            status = 1;
        }
        harness.stop();
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return status;
}
