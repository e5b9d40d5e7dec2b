// The video page in real Chromium: a generated video plays from its media URL, reports its time,
// seeks and pauses; an image shows; a broken source retries; the media scheme answers ranges.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "app/players/internal_player.hpp"
#include "core/media_url.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/webplayer_fixture.hpp"

namespace tw = tirvane_wallpaper_lib;
namespace fs = std::filesystem;
using webview::Json;
using wallpaper_core::player::PlayMedia;

namespace {

// Limit for one polled wait. The video has to start, loop and retry in real time, so a loaded
// machine needs room.
constexpr auto kSlow = std::chrono::seconds(45);

bool has_log(const tw_test::LogCapture& logs, std::string_view needle) {
    for (auto& m : logs.messages())
        if (m.find(needle) != std::string::npos) return true;
    return false;
}

// Counts messages, not occurrences: a message that holds the text twice adds one. Used where the
// number of page events matters and has_log would not be enough.
std::size_t count_log(const tw_test::LogCapture& logs, std::string_view needle) {
    std::size_t n = 0;
    for (auto& m : logs.messages())
        if (m.find(needle) != std::string::npos) ++n;
    return n;
}

TEST(WebplayerVideo, TheVideoPagePlaysSeeksPausesShowsImagesAndRetries) {
    tw_test::WebplayerFolders f{"tw-webplayer-video"};
    const auto& lib = f.lib;
    ASSERT_TRUE(f.make_clip());
    tw_test::ChildProcess img({"convert", "-size", "64x64", "xc:#ff0000", (lib / "red.png").string()});
    ASSERT_EQ(img.wait(30000), 0);
    // 4096 bytes of the letter z under a video name: the file exists and is served, but cannot be
    // decoded. That leads to a media error rather than a 404.
    tw_test::write_file(lib / "broken.mp4", std::string(4096, 'z'));

    tw_test::LogCapture logs;
    tw_test::PlayerApp p(f.chromium_options());
    tw::WebviewEngine engine(p.host());

    auto launched = p.rt().run(engine.launch(PlayMedia{f.clip(), std::nullopt},
                                             {.screen = 0, .volume = 0, .embed_desktop = false}));
    ASSERT_TRUE(launched) << launched.error().message();
    auto player = *launched;
    ASSERT_TRUE(p.rt().run(player->attach()));
    auto w = *p.app().window("player-0");

    // The page asked for its load and got it: time reports arrive.
    ASSERT_TRUE(tw_test::eventually([&] { return p.rt().run(player->playback_time()).second > 0.2; }, kSlow));
    EXPECT_NEAR(p.rt().run(player->playback_time()).first, 6.0, 0.5);
    EXPECT_TRUE(has_log(logs, "[player-0] page: canplay"));
    EXPECT_EQ(tw_test::evaluate(w, "document.getElementById('media').className"), Json("contain"));
    auto shot = (f.root / "video.png").string();
    ASSERT_TRUE(f.xvfb.screenshot(shot));
    tw_test::keep_screenshot(shot, "webplayer-video.png");

    // A reloaded page asks again and gets the stored load.
    ASSERT_TRUE(w.reload());
    ASSERT_TRUE(tw_test::eventually([&] { return has_log(logs, "[player-0] replayed load on wp-ready (paused=false)"); },
                                    kSlow));
    ASSERT_TRUE(tw_test::eventually([&] {
        return tw_test::evaluate(w, "(function(){const m=document.getElementById('media');"
                                    "return !!m && m.currentTime > 0.2})()") == Json(true);
    }, kSlow));

    // Seek and pause act on the element.
    ASSERT_TRUE(p.rt().run(player->set_paused(true)));
    ASSERT_TRUE(tw_test::eventually(
        [&] { return tw_test::evaluate(w, "document.getElementById('media').paused") == Json(true); }, kSlow));
    // The seek takes a percentage: 75 percent of 6 seconds is 4.5, the value expected both on the
    // element and in the reported time.
    ASSERT_TRUE(p.rt().run(player->seek(75)));
    ASSERT_TRUE(tw_test::eventually([&] {
        auto t = tw_test::evaluate(w, "document.getElementById('media').currentTime");
        return t.is_number() && std::abs(t.to_number<double>() - 4.5) < 0.3;
    }, kSlow));
    ASSERT_TRUE(tw_test::eventually([&] { return std::abs(p.rt().run(player->playback_time()).second - 4.5) < 0.3; },
                                    kSlow))
        << "the seek went through the media scheme's ranges and was reported";
    ASSERT_TRUE(p.rt().run(player->set_paused(false)));
    ASSERT_TRUE(tw_test::eventually(
        [&] { return tw_test::evaluate(w, "document.getElementById('media').paused") == Json(false); }, kSlow));
    // A seek and a loop back to the start happened too: still one "canplay" line per load.
    ASSERT_TRUE(tw_test::eventually([&] { return p.rt().run(player->playback_time()).second < 1.0; }, kSlow));
    EXPECT_GE(count_log(logs, "[player-0] page: loadeddata"), 1u);
    // Browsers fire canplay again after a seek, so the two counts match only if the page reports
    // it once per load.
    EXPECT_EQ(count_log(logs, "[player-0] page: canplay"), count_log(logs, "[player-0] page: loadeddata"));

    // The media scheme through the browser: ranges, a missing file, an escape from tmp.
    auto status = [&](const std::string& url, const std::string& range) {
        auto v = tw_test::evaluate(w, "fetch(" + boost::json::serialize(Json(url)) + ", {headers: {Range: '" + range +
                                          "'}}).then(r => r.arrayBuffer().then(b => r.status + ':' + b.byteLength))"
                                          ".catch(e => 'failed ' + e)",
                                   std::chrono::seconds(30));
        return v.is_string() ? std::string(v.as_string()) : boost::json::serialize(v);
    };
    // Both ends of a byte range are included, so 100-199 is 100 bytes.
    EXPECT_EQ(status(wallpaper_core::to_media_url(f.clip()), "bytes=100-199"), "206:100");
    EXPECT_EQ(status(wallpaper_core::to_media_url(lib / "nothing.webm"), "bytes=0-"), "404:5");
    // %2E%2E is an encoded "..", which would lead from tmp to the configs folder. The answer must
    // be the same 404 as for a missing file.
    EXPECT_EQ(status("http://media.localhost/tmp/%2E%2E/configs/wallpaper.json", "bytes=0-"), "404:5");

    // An image source shows an image and reports (-1, -1).
    ASSERT_TRUE(p.rt().run(player->load(PlayMedia{lib / "red.png", std::nullopt}, {.screen = 0})));
    // The && chain ends in naturalWidth, so success is the number 64, the width of red.png, and
    // not true. This also proves that the video element was replaced by an image.
    ASSERT_TRUE(tw_test::eventually([&] {
        return tw_test::evaluate(w, "(function(){const m=document.getElementById('media');"
                                    "return m instanceof HTMLImageElement && m.complete && m.naturalWidth})()") ==
               Json(64);
    }, kSlow));
    // An image has neither length nor position, so the last times of the video must not linger.
    ASSERT_TRUE(tw_test::eventually([&] { return p.rt().run(player->playback_time()) == std::pair(-1.0, -1.0); }, kSlow));

    // A broken source: five retries, each logged with its delay.
    ASSERT_TRUE(p.rt().run(player->load(PlayMedia{lib / "broken.mp4", std::nullopt}, {.screen = 0})));
    // The delay grows by 300 ms per try: 300, 600, 900, 1200, 1500. Waiting for the fifth line
    // first means that the earlier four are already in the log when the loop looks for them.
    ASSERT_TRUE(tw_test::eventually([&] { return has_log(logs, "[player-0] page: retry 5 in 1500ms"); }, kSlow));
    for (int k = 1; k <= 5; ++k)
        EXPECT_TRUE(has_log(logs, fmt::format("[player-0] page: retry {} in {}ms", k, 300 * k))) << k;
    EXPECT_TRUE(has_log(logs, "[player-0] page: media error code="));
    EXPECT_TRUE(tw_test::eventually([&] { return has_log(logs, "retries=5"); }, kSlow));
    // At the same step a sixth retry would wait 1800 ms, so two seconds are enough for it to show
    // up if there were one.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_FALSE(has_log(logs, "retry 6 in")) << "no more than five";

    p.rt().run(player->quit());
    // The window goes away after quit has returned, so it is polled; the host's page entry must be
    // gone by then.
    EXPECT_TRUE(tw_test::eventually([&] { return !p.app().window("player-0"); }, kSlow));
    EXPECT_FALSE(p.host()->page("player-0"));
}

}  // namespace
