#pragma once
// Display, theme and session changes: one hidden top-level window on a thread of its own turns
// the window system's messages into SystemEvent values and hands each to every subscriber.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include <fmt/format.h>

#include "platform/win/window.hpp"

namespace wallpaper_core::system::events {

struct SystemEvent {
    enum class Kind { DisplayChanged, ThemeChanged, SessionLocked, SessionUnlocked };
    Kind kind = Kind::DisplayChanged;
    bool dark = false;  // ThemeChanged only

    static SystemEvent display_changed() { return {Kind::DisplayChanged, false}; }
    static SystemEvent theme_changed(bool dark) { return {Kind::ThemeChanged, dark}; }
    static SystemEvent session_locked() { return {Kind::SessionLocked, false}; }
    static SystemEvent session_unlocked() { return {Kind::SessionUnlocked, false}; }
    friend bool operator==(const SystemEvent&, const SystemEvent&) = default;
};

std::string to_string(const SystemEvent& e);

namespace detail {
struct Channel {
    std::mutex mutex;
    std::condition_variable_any ready;  // "_any": a wait may also end on a stop request
    std::deque<SystemEvent> queue;
};
}  // namespace detail

// The receiving end of one unbounded channel. Dropping it makes later sends to it fail (quietly).
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::Channel> channel) : channel_(std::move(channel)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;

    // Waits for the next event.
    SystemEvent recv();
    // Waits for the next event; none once `stop` is requested (at once, not at a poll).
    std::optional<SystemEvent> recv(std::stop_token stop);
    // The next event, or none after `timeout`.
    std::optional<SystemEvent> recv_for(std::chrono::milliseconds timeout);
    std::optional<SystemEvent> try_recv();

private:
    std::shared_ptr<detail::Channel> channel_;
};

// A new channel whose sending end joins the process-wide subscriber list; events published
// before this call never reach it.
Receiver subscribe();
// Sends `event` to every subscriber in the order they subscribed; never blocks.
void publish_system_event(const SystemEvent& event);
// The body of the "wp4-system-events" thread: returns only when the window's message loop ends
// or making the window failed (logged).
void run_system_events_window();
// Whether applications use the dark theme: false only when "AppsUseLightTheme" is read and
// not 0. The value is the desktop's own setting where the desktop has one, else the value under
// the current user's "Software\Microsoft\Windows\CurrentVersion\Themes\Personalize" key.
bool read_system_dark_mode();
// RegOpenKeyExW of `sub_key` under HKEY_CURRENT_USER for reading or writing; the caller closes it.
std::optional<win::HKEY> open_hkcu_key(const std::string& sub_key, bool write);

}  // namespace wallpaper_core::system::events

template <>
struct fmt::formatter<wallpaper_core::system::events::SystemEvent> : fmt::formatter<std::string> {
    auto format(const wallpaper_core::system::events::SystemEvent& e, format_context& ctx) const {
        return fmt::formatter<std::string>::format(wallpaper_core::system::events::to_string(e), ctx);
    }
};
