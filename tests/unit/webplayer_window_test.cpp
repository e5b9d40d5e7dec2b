// Player page windows on the in-process engine: the window factory, its waits and the embedding.
#include <gtest/gtest.h>

#include <future>

#include "app/players/internal_player.hpp"
#include "platform/webview/internal.hpp"  // the builder a window was made from
#include "tests/support/log_capture.hpp"
#include "tests/support/webplayer_support.hpp"

namespace tw = tirvane_wallpaper_lib;

namespace {

TEST(WebplayerWindow, BuildsAHiddenPlainWindowWithTheExactArgumentsAndWaitsForItsPage) {
    tw_test::LogCapture logs;
    tw_test::PlayerApp p;
    EXPECT_EQ(tw::kPlayerBrowserArgs.size(), 105u);
    auto made = tw::create_player_window(*p.host(), "web-0", "http://127.0.0.1:9/a.html");
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_FALSE(made->reused);
    auto page = p.host()->page("web-0");
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->ready->load()) << "the page finished loading";
    EXPECT_TRUE(page->embed) << "defaults: embed on, mouse and paused off";
    EXPECT_FALSE(page->mouse);
    EXPECT_FALSE(page->paused);
    auto& b = made->window.core()->builder;
    EXPECT_FALSE(b.visible);
    EXPECT_FALSE(b.decorations);
    EXPECT_FALSE(b.resizable);
    EXPECT_TRUE(b.skip_taskbar);
    EXPECT_FALSE(b.shadow);
    EXPECT_EQ(b.browser_args, tw::kPlayerBrowserArgs);
    EXPECT_TRUE(logs.contains("[player:web-0] creating window"));
    EXPECT_TRUE(logs.contains("[player:web-0] window ready=true"));
}

TEST(WebplayerWindow, AnExistingWindowIsReturnedUnchangedAndSaysSo) {
    tw_test::LogCapture logs;
    tw_test::PlayerApp p;
    ASSERT_TRUE(tw::create_player_window(*p.host(), "web-1", "http://127.0.0.1:9/a.html"));
    p.host()->page("web-1")->mouse = true;
    auto again = tw::create_player_window(*p.host(), "web-1", "http://127.0.0.1:9/b.html");
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->reused);
    EXPECT_EQ(p.engine().page("web-1").url, "http://127.0.0.1:9/a.html") << "neither navigated nor rebuilt";
    EXPECT_TRUE(p.host()->page("web-1")->mouse) << "the entry keeps its flags";
    EXPECT_TRUE(logs.contains("[player:web-1] reuse existing window"));
}

TEST(WebplayerWindow, ABuildFailureNamesItsCause) {
    tw_test::PlayerApp p;
    p.engine().fail_next_build("no browser");
    auto made = tw::create_player_window(*p.host(), "player-0", "player.html");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), "创建窗口失败: no browser");
}

TEST(WebplayerWindow, APageThatNeverLoadsIsUsedAfterAboutFifteenSeconds) {
    tw_test::LogCapture logs;
    tw_test::PlayerApp p;
    p.engine().set_auto_load(false);
    auto start = std::chrono::steady_clock::now();
    auto made = tw::create_player_window(*p.host(), "web-2", "http://127.0.0.1:9/never.html");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(made);
    EXPECT_GE(took, std::chrono::milliseconds(14000));
    EXPECT_FALSE(p.host()->page("web-2")->ready->load());
    EXPECT_TRUE(logs.contains("[player:web-2] window ready=false"));
}

TEST(WebplayerWindow, AttachHandsTheNativeHandleAndScreenToTheEmbedding) {
    tw_test::PlayerApp p;
    auto made = tw::create_player_window(*p.host(), "web-1", "http://127.0.0.1:9/a.html");
    ASSERT_TRUE(made);
    ASSERT_TRUE(tw::attach_window_to_desktop(*p.host(), made->window, 1));
    auto native = made->window.native_handle();
    ASSERT_TRUE(native);
    ASSERT_EQ(p.attaches().size(), 1u);
    EXPECT_EQ(p.attaches()[0], std::pair(*native, 1u));
    p.attach_result = false;
    auto st = tw::attach_window_to_desktop(*p.host(), made->window, 1);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "挂载到桌面失败（WorkerW 不可用）");
}

// The native handle is waited for while the window lives: one that comes late still attaches,
// a window that goes away fails at once, and the wait has an end.
TEST(WebplayerWindow, TheHandleWaitLastsWhileTheWindowLives) {
    tw_test::PlayerApp p;
    p.engine().set_native_delay(std::chrono::milliseconds(1500));
    auto late = tw::create_player_window(*p.host(), "web-0", "http://127.0.0.1:9/a.html");
    ASSERT_TRUE(late);
    EXPECT_TRUE(tw::attach_window_to_desktop(*p.host(), late->window, 0, std::chrono::seconds(30)));

    p.engine().set_native_delay(std::chrono::seconds(3));
    auto slow = tw::create_player_window(*p.host(), "web-1", "http://127.0.0.1:9/a.html");
    ASSERT_TRUE(slow);
    auto timed_out = tw::attach_window_to_desktop(*p.host(), slow->window, 1, std::chrono::milliseconds(300));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().message(), "获取窗口句柄超时");

    auto closing = tw::create_player_window(*p.host(), "web-2", "http://127.0.0.1:9/a.html");
    ASSERT_TRUE(closing);
    auto waiter = std::async(std::launch::async, [&] {
        return tw::attach_window_to_desktop(*p.host(), closing->window, 2, std::chrono::seconds(60));
    });
    ASSERT_TRUE(closing->window.destroy());
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "no wait for a closed window";
    auto gone = waiter.get();
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "获取窗口句柄失败: 窗口已关闭");
    EXPECT_EQ(p.attaches().size(), 1u);
}

TEST(WebplayerWindow, LogLinesShowUrlsWithoutTheirQuery) {
    EXPECT_EQ(tw::url_for_log("https://x.example/p/a.html?token=s3cret#frag"), "https://x.example/p/a.html");
    EXPECT_EQ(tw::url_for_log("http://media.localhost//v/a%2Emp4"), "http://media.localhost//v/a%2Emp4");
}

TEST(WebplayerWindow, LogLinesShowUrlsWithoutTheirUserInfo) {
    EXPECT_EQ(tw::url_for_log("http://alice:hunter2@cam.example/live.mp4?k=1"), "http://cam.example/live.mp4");
    EXPECT_EQ(tw::url_for_log("https://bob@h.example:8443/a@b"), "https://h.example:8443/a@b");
    EXPECT_EQ(tw::url_for_log("https://h.example/x?u=a@b"), "https://h.example/x");
}

}  // namespace
