/*
 * Checks the way from a desktop change to a subscriber. Published events go to the receivers
 * subscribed at that moment, and a wait on a receiver ends with an event, a timeout or a stop
 * request. Dark mode is read from the desktop setting first and the registry value second, and is
 * on unless a readable non-zero number says light. The window tests run the message loop on a
 * thread of its own against an in-memory window system and expect its broadcasts as events, so the
 * receiver must exist before the broadcast.
 */
#include "core/system/events.hpp"

#include <optional>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "platform/win/window_memory.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"

using namespace wallpaper_core::system::events;
using namespace std::chrono_literals;

TEST(SystemEvents, TwoSubscribersGetEveryEventInOrder) {
    publish_system_event(SystemEvent::session_locked());  // before anyone listens: lost
    auto a = subscribe();
    auto b = subscribe();
    std::vector<SystemEvent> sent = {SystemEvent::theme_changed(true), SystemEvent::display_changed(),
                                     SystemEvent::session_unlocked()};
    for (auto& e : sent) publish_system_event(e);
    for (auto* r : {&a, &b}) {
        for (auto& e : sent) EXPECT_EQ(r->recv_for(1s), e);
        // An empty queue here also shows that session_locked, published before subscribe(), was
        // not kept for late listeners.
        EXPECT_EQ(r->try_recv(), std::nullopt);
    }
}

TEST(SystemEvents, DroppedSubscriberDoesNotStopTheOthers) {
    auto kept = subscribe();
    { auto dropped = subscribe(); }
    publish_system_event(SystemEvent::display_changed());
    EXPECT_EQ(kept.recv_for(1s), SystemEvent::display_changed());
}

// A waiting receiver takes the next event, and a stop request ends its wait without one.
TEST(SystemEvents, AWaitEndsWithTheNextEventOrTheStop) {
    auto rx = subscribe();
    std::stop_source stop;
    // The receiver exists already, so the event is kept whether it is published before or during
    // the wait.
    std::thread publisher([] { publish_system_event(SystemEvent::theme_changed(true)); });
    EXPECT_EQ(rx.recv(stop.get_token()), SystemEvent::theme_changed(true));
    publisher.join();
    // The outer optional tells whether the waiter stored a result at all, the inner one is what
    // recv returned.
    std::optional<std::optional<SystemEvent>> got;
    std::thread waiter([&] { got = rx.recv(stop.get_token()); });
    stop.request_stop();
    waiter.join();
    ASSERT_TRUE(got.has_value()) << "the wait ended";
    EXPECT_EQ(*got, std::nullopt);
}

TEST(SystemEvents, DarkModeUnlessLightThemeIsReadAndNotZero) {
    auto desk = std::make_shared<win::MemoryWindowSystem>();
    win::ScopedWindowSystem use(desk);
    desk->set_apps_use_light_theme(1);
    EXPECT_FALSE(read_system_dark_mode());
    desk->set_apps_use_light_theme(0);
    EXPECT_TRUE(read_system_dark_mode());
    desk->set_apps_use_light_theme(std::nullopt);
    EXPECT_TRUE(read_system_dark_mode());
    desk->set_apps_use_light_theme_wrong_type();
    EXPECT_TRUE(read_system_dark_mode());
}

TEST(SystemEvents, WithoutADesktopSettingTheRegistryValueDecides) {
    tw_test::TempHome home;
    auto desk = std::make_shared<win::MemoryWindowSystem>();  // no desktop setting
    win::ScopedWindowSystem use(desk);
    EXPECT_TRUE(read_system_dark_mode()) << "no key";
    win::HKEY key = nullptr;
    ASSERT_EQ(win::RegCreateKeyW(win::HKEY_CURRENT_USER, u"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                                 &key),
              win::ERROR_SUCCESS);
    auto set_dword = [&](win::DWORD v) {
        return win::RegSetValueExW(key, u"AppsUseLightTheme", 0, win::REG_DWORD, reinterpret_cast<const win::BYTE*>(&v),
                                   sizeof v);
    };
    ASSERT_EQ(set_dword(1), win::ERROR_SUCCESS);
    EXPECT_FALSE(read_system_dark_mode());
    ASSERT_EQ(set_dword(0), win::ERROR_SUCCESS);
    EXPECT_TRUE(read_system_dark_mode());
    const char16_t text[] = u"1";
    ASSERT_EQ(win::RegSetValueExW(key, u"AppsUseLightTheme", 0, win::REG_SZ, reinterpret_cast<const win::BYTE*>(text),
                                  sizeof text),
              win::ERROR_SUCCESS);
    EXPECT_TRUE(read_system_dark_mode()) << "a string value";
    ASSERT_EQ(set_dword(1), win::ERROR_SUCCESS);
    // The registry says light (1) and the desktop says dark (0), so true can only come from the
    // desktop.
    desk->set_apps_use_light_theme(0);
    EXPECT_TRUE(read_system_dark_mode()) << "the desktop's own setting comes first";
    desk->set_apps_use_light_theme(std::nullopt);
    ASSERT_EQ(win::RegDeleteValueW(key, u"AppsUseLightTheme"), win::ERROR_SUCCESS);
    EXPECT_TRUE(read_system_dark_mode()) << "value deleted";
    win::RegCloseKey(key);
    EXPECT_FALSE(open_hkcu_key("Software\\NoSuchKey", false).has_value());
}

namespace {

// The loop runs on `thread`, and its window is found by polling, up to 500 tries of 10 ms, about 5
// s. TearDown has to join before the members go, because destroying a joinable std::thread
// terminates the process.
class EventsWindowTest : public ::testing::Test {
protected:
    void start() {
        thread = std::thread(run_system_events_window);
        for (int i = 0; i < 500 && !window; ++i) {
            window = win::FindWindowW("TirvaneWallpaper4Events", nullptr);
            if (!window) std::this_thread::sleep_for(10ms);
        }
        ASSERT_NE(window, nullptr);
    }
    void TearDown() override {
        // A test that joined the thread itself leaves nothing to close here.
        if (thread.joinable()) {
            win::PostMessageW(window, win::WM_CLOSE, 0, 0);
            thread.join();
        }
    }
    std::shared_ptr<win::MemoryWindowSystem> desk = std::make_shared<win::MemoryWindowSystem>();
    win::ScopedWindowSystem use{desk};
    win::HWND window = nullptr;
    std::thread thread;
};

}  // namespace

TEST_F(EventsWindowTest, MessagesBecomeEvents) {
    auto rx = subscribe();
    start();
    EXPECT_FALSE(win::IsWindowVisible(window)) << "never shown";
    EXPECT_EQ(win::GetParent(window), nullptr) << "a top-level window";

    // The setting goes in before the broadcast because the event carries the mode read when the
    // message is handled: 1 gives theme_changed(false), 0 gives theme_changed(true).
    desk->set_apps_use_light_theme(1);
    desk->broadcast_setting_change("ImmersiveColorSet");
    EXPECT_EQ(rx.recv_for(2s), SystemEvent::theme_changed(false));
    desk->set_apps_use_light_theme(0);
    desk->broadcast_setting_change("ImmersiveColorSet");
    EXPECT_EQ(rx.recv_for(2s), SystemEvent::theme_changed(true));

    // Had either of these two published anything, it would arrive ahead of display_changed in the
    // next receive.
    desk->broadcast_setting_change("Policy");
    desk->broadcast_setting_change(nullptr);
    desk->broadcast_display_change();
    EXPECT_EQ(rx.recv_for(2s), SystemEvent::display_changed()) << "other settings publish nothing";

    desk->session_change(win::WTS_SESSION_LOCK);
    desk->session_change(1);  // a remote connect
    desk->session_change(win::WTS_SESSION_UNLOCK);
    EXPECT_EQ(rx.recv_for(2s), SystemEvent::session_locked());
    EXPECT_EQ(rx.recv_for(2s), SystemEvent::session_unlocked());
    // The code 1 sent in between must publish nothing, and nothing may follow the unlock.
    EXPECT_EQ(rx.recv_for(100ms), std::nullopt);
}

TEST_F(EventsWindowTest, CloseEndsTheLoop) {
    start();
    ASSERT_TRUE(win::PostMessageW(window, win::WM_CLOSE, 0, 0));
    thread.join();
    EXPECT_FALSE(win::IsWindow(window));
}

// Taking the class name first makes the loop's own registration fail, so the call returns on this
// thread instead of blocking; start() is not used and TearDown has nothing to join.
TEST_F(EventsWindowTest, FailingClassRegistrationIsLogged) {
    win::WNDCLASSW wc{};
    wc.lpfnWndProc = win::DefWindowProcW;
    wc.lpszClassName = "TirvaneWallpaper4Events";
    ASSERT_NE(win::RegisterClassW(&wc), 0);
    tw_test::LogCapture logs;
    run_system_events_window();
    auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, base::log::Level::Error);
    EXPECT_EQ(records[0].target, "wallpaper_core::system::events");
    EXPECT_EQ(records[0].message, "system event window failed: RegisterClassW failed");
}
