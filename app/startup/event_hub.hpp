#pragma once
// The event hub: one in-process broadcast channel of 256 slots that carries every back-end
// event to the pages (through the forwarder) and to control-pipe clients. Publishing never
// waits; each receiver reads at its own pace and a receiver that falls more than 256 events
// behind loses the oldest and learns how many on its next read.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/api/system_events.hpp"
#include "core/api/wallpaper_api.hpp"
#include "core/async/runtime.hpp"
#include "core/calendar/state.hpp"
#include "core/system/events.hpp"
#include "platform/webview/webview.hpp"

namespace tirvane_wallpaper_lib {

inline constexpr std::size_t kHubSlots = 256;
inline constexpr std::string_view kEventsLogTarget = "tirvane_wallpaper_lib::events";

struct HubEvent {
    std::string name;
    boost::json::value payload;
};

struct HubShared;

// What one read gives: an event, the count of events lost, nothing yet, or the end.
struct HubReceived {
    enum class Kind { Event, Lagged, Empty, Closed };
    Kind kind = Kind::Empty;
    HubEvent event;
    std::uint64_t lagged = 0;
};

class HubReceiver {
public:
    explicit HubReceiver(std::shared_ptr<HubShared> shared, std::uint64_t position);
    ~HubReceiver();
    HubReceiver(const HubReceiver&) = delete;
    HubReceiver& operator=(const HubReceiver&) = delete;

    HubReceived try_recv();
    // Waits (without blocking a thread) for an event, a lag report or the end.
    wallpaper_core::async::Task<HubReceived> recv();
    // The page forwarder's mark: every event this receiver has read so far reached the pages.
    void mark_forwarded();

    struct Waker;

private:
    std::shared_ptr<HubShared> shared_;
    std::shared_ptr<Waker> waker_;
    std::uint64_t position_;
};

// The sending side; the channel closes when the hub is destroyed.
class EventHub {
public:
    explicit EventHub(std::size_t slots = kHubSlots);
    ~EventHub();
    EventHub(const EventHub&) = delete;
    EventHub& operator=(const EventHub&) = delete;

    void publish(HubEvent event);
    // A receiver that sees every event published after this call.
    std::unique_ptr<HubReceiver> subscribe();
    // Waits until the page forwarder has handed every event published before this call to the
    // pages (or the hub closed); false when `limit` passed first.
    bool wait_forwarded(std::chrono::milliseconds limit);

private:
    std::shared_ptr<HubShared> shared_;
};
using EventHubPtr = std::shared_ptr<EventHub>;

void publish_event(EventHub& hub, std::string_view name, boost::json::value payload);
void publish_signal(EventHub& hub, std::string_view name);
void publish_system_theme(EventHub& hub, bool dark);

// Emits every event of `rx` to all web views, in channel order, until the channel closes or
// the app has ended (it holds the app only while it emits).
wallpaper_core::async::Task<void> event_forwarder(webview::AppHandle app, std::shared_ptr<HubReceiver> rx);

// Through the hub of the registered application state, else straight to the web views.
void emit_page_event(const webview::AppHandle& app, std::string_view name, boost::json::value payload);
void emit_navigate(const webview::AppHandle& app, boost::json::value payload);
void emit_app_event(const webview::AppHandle& app, std::string_view name);
// Waits (bounded) until the events emitted so far reached the pages, so that an action which
// follows them, such as a reload, does not overtake them.
void wait_pages_heard(const webview::AppHandle& app, std::chrono::milliseconds limit);

// Body of the "wp4-event-forward" thread: one core task per system event, not awaited, until
// `stop` is requested (the set-up owns and joins the thread). A display change re-applies
// `calendar` with force (none: no calendar).
void system_event_forward_thread(wallpaper_core::system::events::Receiver rx,
                                 std::shared_ptr<wallpaper_core::api::WallpaperApi> api, EventHubPtr hub,
                                 std::shared_ptr<wallpaper_core::calendar::CalendarState> calendar,
                                 std::stop_token stop);

}  // namespace tirvane_wallpaper_lib
