// The event hub: a slow receiver loses the oldest events and is told how many.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "app/startup/event_hub.hpp"
#include "app/startup/host_services.hpp"
#include "app/startup/runtime.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/webview_harness.hpp"

namespace {

using namespace tirvane_wallpaper_lib;

// The receiver keeps 256 events, so after 300 publishes the oldest 300 - 256 = 44 are gone. The
// loss is reported once, ahead of the kept events, and the next receive returns number 45.
TEST(EventHub, SlowReceiverReadsTheLagThenTheLast256InOrder) {
    EventHub hub;
    auto early = hub.subscribe();
    // The payload is the publish number, so each value read later shows exactly which event
    // survived.
    for (int i = 1; i <= 300; ++i) publish_event(hub, "n", i);
    // Subscribed after the last publish: a receiver starts at the present and gets neither old
    // events nor a lag report.
    auto late = hub.subscribe();

    auto first = early->try_recv();
    ASSERT_EQ(first.kind, HubReceived::Kind::Lagged);
    EXPECT_EQ(first.lagged, 44u);
    for (int i = 45; i <= 300; ++i) {
        auto r = early->try_recv();
        ASSERT_EQ(r.kind, HubReceived::Kind::Event);
        EXPECT_EQ(r.event.payload.as_int64(), i);
    }
    EXPECT_EQ(early->try_recv().kind, HubReceived::Kind::Empty);
    EXPECT_EQ(late->try_recv().kind, HubReceived::Kind::Empty) << "a later subscriber sees none of them";
}

// Follows one receiver through two waits on the app runtime: the first ends with an event, the
// second with the end of the hub.
TEST(EventHub, AsyncReceiveWakesOnPublishAndEndsWhenTheHubGoes) {
    auto hub = std::make_shared<EventHub>();
    std::shared_ptr<HubReceiver> rx = hub->subscribe();
    auto got = boost::asio::co_spawn(app_runtime().io, rx->recv(), boost::asio::use_future);
    // Gives the runtime time to enter recv() and wait, so that the publish has to wake it. If the
    // coroutine starts later than that, the result is the same, because the subscription already
    // exists.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    publish_system_theme(*hub, false);
    auto r = got.get();
    ASSERT_EQ(r.kind, HubReceived::Kind::Event);
    EXPECT_EQ(r.event.name, "system-theme-changed");
    EXPECT_EQ(boost::json::serialize(r.event.payload), R"({"mode":"light"})");
    auto closed = boost::asio::co_spawn(app_runtime().io, rx->recv(), boost::asio::use_future);
    // This is the only owner, so the hub is destroyed here. There is no pause before it: recv()
    // may already be waiting or may not have started yet, and it has to report Closed in both
    // cases.
    hub.reset();
    EXPECT_EQ(closed.get().kind, HubReceived::Kind::Closed);
}

TEST(EventHub, ForwarderLogsTheLagAndEmitsToThePages) {
    tw_test::LogCapture logs;
    webview::Builder builder;
    tw_test::WebviewHarness harness;
    auto app = harness.start(builder, webview::Context{}, webview::EngineKind::Test);
    // Atomic because the page listener counts while the test thread polls the value.
    std::atomic<int> seen{0};
    app.listen("n", [&](const webview::Event&) { ++seen; });

    auto hub = std::make_shared<EventHub>();
    std::shared_ptr<HubReceiver> rx = hub->subscribe();
    // All 300 events are published before the forwarder starts, which makes the lag certain: 44
    // are dropped and 256 reach the listener.
    for (int i = 0; i < 300; ++i) publish_event(*hub, "n", i);
    boost::asio::co_spawn(app_runtime().io, event_forwarder(app, rx), boost::asio::detached);
    // The forwarder runs detached and gives no future to wait on, so the test polls the count. The
    // lag is read before the kept events, so its log line is due by the time the count is full.
    ASSERT_TRUE(tw_test::eventually([&] { return seen.load() == 256; }));
    auto messages = logs.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "event hub lagged, dropped 44 events"), messages.end());
    for (const auto& r : logs.records())
        if (r.message.starts_with("event hub lagged")) {
            EXPECT_EQ(r.target, "tirvane_wallpaper_lib::events");
        }
    // Closes the receiver the detached forwarder is still reading from.
    hub.reset();
}

// The status listener tells pages and pipe clients which plays failed; a plain change has no payload.
TEST(EventHub, TheStatusListenerPublishesFailedPlaysWithTheChange) {
    auto hub = std::make_shared<EventHub>();
    auto rx = hub->subscribe();
    auto listener = status_listener(hub, {});
    // An empty failure list still publishes the event, with a null payload. The next call passes
    // one failure, which becomes one entry in the "failed" array.
    listener({});
    listener({{1, "clip", "媒体无法播放: media error code=4"}});
    auto plain = rx->try_recv();
    ASSERT_EQ(plain.kind, HubReceived::Kind::Event);
    EXPECT_EQ(plain.event.name, "playing-status-changed");
    EXPECT_TRUE(plain.event.payload.is_null());
    auto failed = rx->try_recv();
    ASSERT_EQ(failed.kind, HubReceived::Kind::Event);
    EXPECT_EQ(failed.event.name, "playing-status-changed");
    EXPECT_EQ(boost::json::serialize(failed.event.payload),
              R"({"failed":[{"screen":1,"title":"clip","error":"媒体无法播放: media error code=4","errorCode":"media-error"}]})");
}

TEST(StatusPayload, EachFailureHasAStableCodeBesideItsText) {
    // The code is derived from the error text. Two different texts can share a code, as both exit
    // messages give "player-exited", and text that matches no known form gives "other". Changing
    // the wording of an error can therefore change its code.
    const std::pair<const char*, const char*> cases[] = {
        {"媒体无法播放: media error code=4", "media-error"}, {"页面无法加载: net::ERR_NAME_NOT_RESOLVED", "page-error"},
        {"播放器多次意外退出", "player-crashed"},            {"mpv 退出码 2", "player-exited"},
        {"引擎已退出", "player-exited"},                      {"播放失败: no", "play-failed"},
        {"something new", "other"},
    };
    for (const auto& [error, code] : cases) {
        auto v = status_change_payload({{0, "t", error}});
        EXPECT_EQ(v.at("failed").at(0).at("errorCode"), code) << error;
        EXPECT_EQ(v.at("failed").at(0).at("error"), error) << "the text stays";
    }
}

}  // namespace
