// The real file picker (zenity) on a private display, answered the way a person would: the
// path typed into its location field. The command layer's filter and title reach it unchanged.
#include <gtest/gtest.h>

#include <future>

#include "app/commands/command_groups.hpp"
#include "platform/webview/dialog.hpp"
#include "tests/support/app_process.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/xvfb.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ZenityPicker, ATypedPathIsTheAnswer) {
    tw_test::TempHome home;
    tw_test::Xvfb x(1280, 800);
    const fs::path clip = home.root() / "videos" / "a clip.mp4";
    tw_test::write_text(clip, "not really a video");

    webview::dialog::Options options;
    options.title = "Pick a wallpaper";
    options.filters.push_back({"Media", tirvane_wallpaper_lib::commands::media_filter_extensions({".MP4", "webm"}).value()});
    auto picked = std::async(std::launch::async, [options] { return webview::dialog::pick_file(options); });
    // A failed step leaves the picker open, and the pending answer would hold the test until
    // ctest's timeout: its X client is ended instead.
    struct EndPicker {
        std::future<decltype(webview::dialog::pick_file(options))>& picked;
        ~EndPicker() {
            if (picked.valid() && picked.wait_for(0s) != std::future_status::ready)
                tw_test::run_output("xdotool search --name '^Pick a wallpaper$' windowkill 2>/dev/null");
        }
    } end_picker{picked};

    std::string id;
    ASSERT_TRUE(tw_test::wait_until(
        [&] {
            id = tw_test::run_output("xdotool search --name '^Pick a wallpaper$' 2>/dev/null | head -n 1");
            while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
            return !id.empty();
        },
        60s))
        << "the picker opened";
    // Ctrl+L opens the chooser's location field, Ctrl+A selects what an earlier try typed there,
    // and Return accepts the typed file.
    ASSERT_TRUE(tw_test::wait_until(
        [&] {
            tw_test::run_output("xdotool windowfocus --sync " + id + " 2>/dev/null; xdotool key ctrl+l; xdotool key ctrl+a; xdotool type --delay 20 '" +
                                clip.string() + "'; xdotool key Return");
            return picked.wait_for(3s) == std::future_status::ready;
        },
        120s))
        << "the picker answered";
    auto r = picked.get();
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(**r, clip);
}

}  // namespace
