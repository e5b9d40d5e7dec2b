/*
 * Carries events from any thread to the pages through a ring of limited size. Publishers append
 * under one mutex and wake the receivers; each receiver keeps its own position and reads at its
 * own pace, and one that falls too far behind is told how many events it missed. event_forwarder
 * emits what it receives to the app and records its progress, which wait_pages_heard uses to hold
 * a caller back until earlier events have gone out. A separate thread turns system events into
 * core calls whose hooks publish into the same hub.
 */
#include "app/startup/event_hub.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include "app/startup/runtime.hpp"
#include "app/startup/state.hpp"
#include "base/log.hpp"

namespace tirvane_wallpaper_lib {

namespace wlog = base::log;
using WakeChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct HubReceiver::Waker {
    explicit Waker(wallpaper_core::async::Executor ex) : channel(ex, 1) {}
    WakeChannel channel;
};

// Held by the hub and its receivers alike, so a receiver can still read the remaining events after
// the hub is gone. With 4 slots and next at 10, the ring holds events 6 to 9.
struct HubShared {
    explicit HubShared(std::size_t n) : slots(n) {}
    std::mutex mutex;  // guards everything below
    const std::size_t slots;
    std::deque<HubEvent> ring;  // the last `slots` events; ring.front() has sequence next - ring.size()
    std::uint64_t next = 0;     // sequence number of the next event published
    std::uint64_t forwarded = 0;  // events before this one have reached the pages
    std::condition_variable forwarded_changed;
    bool closed = false;
    std::vector<std::weak_ptr<HubReceiver::Waker>> wakers;

    // The caller holds the mutex. try_send does not wait: when the slot is full a wake is already
    // pending, and one is enough because the receiver reads until the ring has nothing new.
    void wake_all_locked() {
        std::erase_if(wakers, [](const auto& w) { return w.expired(); });
        for (auto& w : wakers)
            if (auto k = w.lock()) k->channel.try_send(boost::system::error_code{});
    }
};

HubReceiver::HubReceiver(std::shared_ptr<HubShared> shared, std::uint64_t position)
    : shared_(std::move(shared)), waker_(std::make_shared<Waker>(app_runtime().io)), position_(position) {
    std::lock_guard lock(shared_->mutex);
    shared_->wakers.push_back(waker_);
}

HubReceiver::~HubReceiver() = default;

// Takes the next event without waiting. At position 3 with the oldest event at 6 it reports a lag
// of 3 and moves to 6, so the following call returns event 6.
HubReceived HubReceiver::try_recv() {
    std::lock_guard lock(shared_->mutex);
    const std::uint64_t oldest = shared_->next - shared_->ring.size();
    if (position_ < oldest) {
        HubReceived r{HubReceived::Kind::Lagged, {}, oldest - position_};
        position_ = oldest;
        return r;
    }
    if (position_ < shared_->next) {
        HubReceived r{HubReceived::Kind::Event, shared_->ring[position_ - oldest], 0};
        ++position_;
        return r;
    }
    // Reached only when everything in the ring has been read, so closing the hub does not cut off
    // events already published.
    return {shared_->closed ? HubReceived::Kind::Closed : HubReceived::Kind::Empty, {}, 0};
}

void HubReceiver::mark_forwarded() {
    {
        std::lock_guard lock(shared_->mutex);
        // The position is one past the last event taken, the same scale as next. The maximum keeps
        // a slower receiver from moving the mark back.
        shared_->forwarded = std::max(shared_->forwarded, position_);
    }
    shared_->forwarded_changed.notify_all();
}

wallpaper_core::async::Task<HubReceived> HubReceiver::recv() {
    // A wake is only a hint: one left over from an event already read leads to Empty and another
    // wait, so the result of the receive is not looked at.
    for (;;) {
        auto r = try_recv();
        if (r.kind != HubReceived::Kind::Empty) co_return r;
        // A wake sent between the check and this wait stays in the channel's one slot.
        co_await waker_->channel.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
}

EventHub::EventHub(std::size_t slots) : shared_(std::make_shared<HubShared>(slots)) {}

// Wakes both kinds of waiters, the receivers through their channels and the threads in
// wait_forwarded through the condition variable; otherwise they would sleep on with nothing more
// to come.
EventHub::~EventHub() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->closed = true;
        shared_->wake_all_locked();
    }
    shared_->forwarded_changed.notify_all();
}

bool EventHub::wait_forwarded(std::chrono::milliseconds limit) {
    std::unique_lock lock(shared_->mutex);
    // The goal is fixed on entry, so events published during the wait do not prolong it. A closed
    // hub also ends the wait with true; false means the limit ran out.
    const std::uint64_t upto = shared_->next;
    return shared_->forwarded_changed.wait_for(lock, limit,
                                               [&] { return shared_->closed || shared_->forwarded >= upto; });
}

// Does not wait for slow receivers: a full ring drops its oldest event. The ring and next change
// under one lock, since the sequence of the front is computed from both.
void EventHub::publish(HubEvent event) {
    std::lock_guard lock(shared_->mutex);
    shared_->ring.push_back(std::move(event));
    if (shared_->ring.size() > shared_->slots) shared_->ring.pop_front();
    ++shared_->next;
    shared_->wake_all_locked();
}

std::unique_ptr<HubReceiver> EventHub::subscribe() {
    std::uint64_t position;
    {
        std::lock_guard lock(shared_->mutex);
        // A new receiver hears later events only. One published before the constructor registers
        // the waker is not lost, because recv looks in the ring before it waits.
        position = shared_->next;
    }
    return std::make_unique<HubReceiver>(shared_, position);
}

void publish_event(EventHub& hub, std::string_view name, boost::json::value payload) {
    hub.publish(HubEvent{std::string(name), std::move(payload)});
}

void publish_signal(EventHub& hub, std::string_view name) { publish_event(hub, name, nullptr); }

void publish_system_theme(EventHub& hub, bool dark) {
    publish_event(hub, "system-theme-changed", boost::json::object{{"mode", dark ? "dark" : "light"}});
}

wallpaper_core::async::Task<void> event_forwarder(webview::AppHandle app, std::shared_ptr<HubReceiver> rx) {
    // Weak while it waits: the hub may outlive the app, and the wait must not keep the app.
    std::weak_ptr<webview::AppCore> weak = app.core();
    app = {};
    for (;;) {
        auto r = co_await rx->recv();
        switch (r.kind) {
            case HubReceived::Kind::Event: {
                auto core = weak.lock();
                if (!core) co_return;  // the app has ended: no page is left to tell
                (void)webview::AppHandle(std::move(core)).emit(r.event.name, std::move(r.event.payload));
                // Marked after the emit, so a caller released by wait_forwarded knows the event
                // has been handed to the app.
                rx->mark_forwarded();
                break;
            }
            case HubReceived::Kind::Lagged:
                wlog::warn(kEventsLogTarget, "event hub lagged, dropped {} events", r.lagged);
                // Dropped events will not come any more; counting them as forwarded keeps waiters
                // from sitting out their whole limit.
                rx->mark_forwarded();
                break;
            case HubReceived::Kind::Closed:
                co_return;
            case HubReceived::Kind::Empty:
                break;
        }
    }
}

// Goes through the hub when the state has one, which keeps the order with other published events,
// and straight to the app otherwise.
void emit_page_event(const webview::AppHandle& app, std::string_view name, boost::json::value payload) {
    if (auto state = app.try_state<AppState>(); state && state->events) {
        publish_event(*state->events, name, std::move(payload));
        return;
    }
    (void)app.emit(name, std::move(payload));
}

void emit_navigate(const webview::AppHandle& app, boost::json::value payload) {
    emit_page_event(app, "navigate", std::move(payload));
}

void emit_app_event(const webview::AppHandle& app, std::string_view name) { emit_page_event(app, name, nullptr); }

// Blocks the calling thread, so it must not run where the forwarder needs that thread to make
// progress. A timeout is only logged and the caller goes on.
void wait_pages_heard(const webview::AppHandle& app, std::chrono::milliseconds limit) {
    if (auto state = app.try_state<AppState>(); state && state->events)
        if (!state->events->wait_forwarded(limit))
            wlog::warn(kEventsLogTarget, "events not yet forwarded to the pages after {} ms", limit.count());
}

namespace {

wallpaper_core::api::SystemEvent to_core_event(const wallpaper_core::system::events::SystemEvent& e) {
    using From = wallpaper_core::system::events::SystemEvent::Kind;
    using To = wallpaper_core::api::SystemEvent::Kind;
    To kind = To::DisplayChanged;
    switch (e.kind) {
        case From::DisplayChanged: kind = To::DisplayChanged; break;
        case From::ThemeChanged: kind = To::ThemeChanged; break;
        case From::SessionLocked: kind = To::SessionLocked; break;
        case From::SessionUnlocked: kind = To::SessionUnlocked; break;
    }
    return {kind, e.dark};
}

}  // namespace

void system_event_forward_thread(wallpaper_core::system::events::Receiver rx,
                                 std::shared_ptr<wallpaper_core::api::WallpaperApi> api, EventHubPtr hub,
                                 std::shared_ptr<wallpaper_core::calendar::CalendarState> calendar,
                                 std::stop_token stop) {
    while (!stop.stop_requested()) {
        // The stop ends the wait at once: quitting never waits out a poll here.
        auto received = rx.recv(stop);
        if (!received) break;
        const auto& event = *received;
        wallpaper_core::api::SystemEventHooks hooks;
        // The hooks hold shared pointers by value because the coroutine may run after this loop
        // has moved on or ended. Without a calendar an empty task is returned, so there is still
        // something to await.
        hooks.apply_calendar_now = [calendar](bool force) -> wallpaper_core::async::Task<void> {
            if (calendar) return wallpaper_core::calendar::apply_calendar_now(calendar, force);
            return []() -> wallpaper_core::async::Task<void> { co_return; }();
        };
        hooks.publish_system_theme = [hub](bool dark) { publish_system_theme(*hub, dark); };
        hooks.publish_signal = [hub](std::string_view name) { publish_signal(*hub, name); };
        // Detached: the loop goes back to waiting at once, and the next event may be taken before
        // this one is finished.
        boost::asio::co_spawn(app_runtime().io, wallpaper_core::api::on_system_event(to_core_event(event), api, hooks),
                              boost::asio::detached);
    }
}

}  // namespace tirvane_wallpaper_lib
