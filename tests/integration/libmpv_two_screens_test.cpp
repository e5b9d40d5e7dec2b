// The program itself with the libmpv engine on the private two-monitor desktop: one clip
// started on both monitors at once makes two players in one process, and both play while the
// program lives on.

#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "tests/support/app_process.hpp"
#include "tests/unit/mpv_test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// The settings and the clip are on disk before the program starts. From then on the test only
// talks to it through control calls, reads its log and takes pictures of the desktop.
TEST(LibmpvTwoScreens, OneClipOnBothMonitorsPlaysOnEachAndTheProgramLivesOn) {
    tw_test::TempHome home;
    tw_test::DesktopFixture desk;
    tw_test::TempDir media{"tw-libmpv2-media"}, shots{"tw-libmpv2-shots"};
    ASSERT_TRUE(mpv_test::make_test_video(media / "clip.mp4", 60));
    const fs::path data = tw_test::program_data_dir(home), log = data / "logs/log.txt";
    tw_test::write_text(data / "configs/wallpaper.json",
                        "{\"directories\": [\"" + media.path().string() + "\"], \"defaultVideoPlayer\": 3}");

    tw_test::ChildProcess app({tw_test::program().string(), "--headless"});
    // This log line is the sign that a control call can be answered; a call sent right after the
    // start could come before the pipe exists.
    ASSERT_TRUE(tw_test::wait_until(
        [&] { return tw_test::slurp(log).find("control pipe listening: ") != std::string::npos; }, 90s))
        << tw_test::slurp(log);
    auto wallpapers = tw_test::control_call("get_wallpapers");
    ASSERT_TRUE(wallpapers.is_array() && !wallpapers.as_array().empty()) << wallpapers;

    // Taken before the wallpaper is shown, as the reference both monitors are later compared with.
    const auto before = desk.capture(shots / "before.png");
    ASSERT_TRUE(before);
    json::value item = wallpapers.at(0);
    item.as_object()["setting"].as_object()["videoPlayer"] = 3;
    // Both screen indexes go into one request, so the two players come from a single call and not
    // from two calls in turn.
    item.as_object()["runningInfo"] = json::object{{"screenIndexes", json::array{0, 1}}, {"isPaused", false}};
    auto shown = tw_test::control_call("show_wallpaper", {{"wallpaper", item}});
    // A null reply and an object with an "error" key both count as a refusal.
    ASSERT_FALSE(shown.is_null() || (shown.is_object() && shown.as_object().contains("error")))
        << shown << tw_test::slurp(log);

    // Each monitor is no longer the desktop it was, and two of its pictures differ.
    struct Half {
        int x0, x1;
    };
    for (Half m : {Half{0, 1920}, Half{1920, 3840}}) {
        SCOPED_TRACE(m.x0);
        tw_test::Screenshot a, b;
        bool playing = false;
        (void)tw_test::wait_until([&] {
            // A dead program ends the wait at once instead of using up the 60 seconds; playing is
            // then still false, and the check after the loop reports the exit first.
            if (!app.running()) return true;
            a = desk.capture(shots / "a.png");
            std::this_thread::sleep_for(200ms);
            b = desk.capture(shots / "b.png");
            // The first count shows the desktop was covered, the second that the picture moves: a
            // frozen frame would pass the first and fail the second. For the second monitor, x
            // runs from 1920 up to 3840.
            return playing = a && b && tw_test::changed_pixels(before, b, m.x0, 0, m.x1, 1000) > 5000 &&
                             tw_test::changed_pixels(a, b, m.x0, 0, m.x1, 1000) > 500;
        }, 60s);
        ASSERT_TRUE(app.running()) << "the program ended\n" << tw_test::slurp(log);
        EXPECT_TRUE(playing) << tw_test::slurp(log);
    }
    tw_test::keep_screenshot(shots / "b.png", "libmpv-two-screens.png");
    EXPECT_NE(tw_test::slurp(log).find("libmpv[0] launched"), std::string::npos);
    EXPECT_NE(tw_test::slurp(log).find("libmpv[1] launched"), std::string::npos);

    (void)tw_test::control_call("app.quit");
    EXPECT_EQ(app.wait(60000), 0) << tw_test::slurp(log);
}

}  // namespace
