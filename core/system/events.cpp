/*
 * Turns window messages into events and copies each one into a queue per receiver. The message
 * loop and the window procedure run on the thread that calls run_system_events_window, so
 * publishing from there happens on that thread too, while receivers pop from their own queue on
 * theirs. The subscriber list holds weak references and the Receiver owns its channel. Publishing
 * locks the list first and then one channel at a time; receiving locks only the channel, so the
 * two cannot deadlock.
 */
#include "core/system/events.hpp"

#include <cstring>
#include <vector>

#include "core/base_names.hpp"

namespace wallpaper_core::system::events {

namespace {

constexpr std::string_view kLogTarget = "wallpaper_core::system::events";
constexpr const char* kClassName = "TirvaneWallpaper4Events";

std::mutex g_subscribers_mutex;  // guards g_subscribers, held for a whole publication
std::vector<std::weak_ptr<detail::Channel>> g_subscribers;

bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence length: 0xE4 shifted right by 4 is 0xE, so 3 bytes. A
        // stray continuation byte such as 0x80 matches no pattern and yields 0, which rejects the
        // text.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

std::string os_error(win::DWORD code) { return fmt::format("{} (os error {})", win::error_text(code), code); }

win::LRESULT system_events_wndproc(win::HWND hwnd, win::UINT msg, win::WPARAM wparam, win::LPARAM lparam) {
    switch (msg) {
        // Makes GetMessageW return 0, which ends the loop in run_system_events_window.
        case win::WM_DESTROY: win::PostQuitMessage(0); break;
        case win::WM_SETTINGCHANGE:
            // The parameter may be null; otherwise it points to the name of the changed setting.
            // The message does not carry the new theme, so it is read again, and an event may
            // repeat the value of the one before.
            if (lparam != 0) {
                const char* text = reinterpret_cast<const char*>(lparam);
                std::string_view name(text, std::strlen(text));
                if (valid_utf8(name) && name == "ImmersiveColorSet")
                    publish_system_event(SystemEvent::theme_changed(read_system_dark_mode()));
            }
            break;
        case win::WM_DISPLAYCHANGE: publish_system_event(SystemEvent::display_changed()); break;
        // Arrives only if the session registration in run_system_events_window succeeded. Other
        // session changes are ignored.
        case win::WM_WTSSESSION_CHANGE:
            if (wparam == win::WTS_SESSION_LOCK) publish_system_event(SystemEvent::session_locked());
            else if (wparam == win::WTS_SESSION_UNLOCK) publish_system_event(SystemEvent::session_unlocked());
            break;
        default: break;
    }
    return win::DefWindowProcW(hwnd, msg, wparam, lparam);
}

}  // namespace

std::string to_string(const SystemEvent& e) {
    switch (e.kind) {
        case SystemEvent::Kind::DisplayChanged: return "DisplayChanged";
        case SystemEvent::Kind::ThemeChanged: return fmt::format("ThemeChanged {{ dark: {} }}", e.dark);
        case SystemEvent::Kind::SessionLocked: return "SessionLocked";
        case SystemEvent::Kind::SessionUnlocked: return "SessionUnlocked";
    }
    return "?";
}

SystemEvent Receiver::recv() {
    std::unique_lock lock(channel_->mutex);
    // The predicate covers spurious wakeups and also events queued before the call, which return
    // without waiting.
    channel_->ready.wait(lock, [&] { return !channel_->queue.empty(); });
    SystemEvent e = channel_->queue.front();
    channel_->queue.pop_front();
    return e;
}

std::optional<SystemEvent> Receiver::recv(std::stop_token stop) {
    std::unique_lock lock(channel_->mutex);
    // The wait returns the predicate's last value, so an event already queued is still handed out
    // after a stop request; the result is empty only when the queue is.
    if (!channel_->ready.wait(lock, stop, [&] { return !channel_->queue.empty(); })) return std::nullopt;
    SystemEvent e = channel_->queue.front();
    channel_->queue.pop_front();
    return e;
}

std::optional<SystemEvent> Receiver::recv_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(channel_->mutex);
    // A timeout also checks the queue one last time, so an event that arrived just at the limit is
    // not left behind.
    if (!channel_->ready.wait_for(lock, timeout, [&] { return !channel_->queue.empty(); })) return std::nullopt;
    SystemEvent e = channel_->queue.front();
    channel_->queue.pop_front();
    return e;
}

std::optional<SystemEvent> Receiver::try_recv() {
    // Not a wait of no length: that goes into the kernel, and the screen cache looks here on every status.
    std::lock_guard lock(channel_->mutex);
    if (channel_->queue.empty()) return std::nullopt;
    SystemEvent e = channel_->queue.front();
    channel_->queue.pop_front();
    return e;
}

Receiver subscribe() {
    auto channel = std::make_shared<detail::Channel>();
    std::lock_guard lock(g_subscribers_mutex);
    // Stored as a weak reference: the Receiver returned below is the owner that keeps the channel
    // alive.
    g_subscribers.push_back(channel);
    return Receiver(channel);
}

void publish_system_event(const SystemEvent& event) {
    std::lock_guard lock(g_subscribers_mutex);
    for (auto& weak : g_subscribers) {
        // The strong reference keeps the channel alive through the push and the notification, even
        // if its receiver is dropped meanwhile.
        auto channel = weak.lock();
        if (!channel) continue;  // its receiver is gone; the entry stays
        {
            std::lock_guard q(channel->mutex);
            channel->queue.push_back(event);
        }
        // Sent after the queue lock is released, so a woken receiver does not block on it at once.
        channel->ready.notify_all();
    }
}

std::optional<win::HKEY> open_hkcu_key(const std::string& sub_key, bool write) {
    auto path = win::registry_utf16(sub_key);
    if (!path) return std::nullopt;
    win::HKEY key = nullptr;
    if (win::RegOpenKeyExW(win::HKEY_CURRENT_USER, path->c_str(), 0, write ? win::KEY_WRITE : win::KEY_READ, &key) !=
        win::ERROR_SUCCESS)
        return std::nullopt;
    return key;
}

bool read_system_dark_mode() {
    win::DWORD light = 0;
    win::LSTATUS desktop = win::GetAppsUseLightTheme(&light);
    // Only a missing desktop setting leads on to the registry. Success with 1 means light and
    // returns false; success with 0, or another error, returns true.
    if (desktop != win::ERROR_FILE_NOT_FOUND) return !(desktop == win::ERROR_SUCCESS && light != 0);
    auto key = open_hkcu_key("Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize", false);
    if (!key) return true;
    win::DWORD size = sizeof light;
    // The type filter makes a value that is not a DWORD an error, which counts as dark like a
    // missing one.
    win::LSTATUS s = win::RegGetValueW(*key, nullptr, u"AppsUseLightTheme", win::RRF_RT_REG_DWORD, nullptr, &light, &size);
    win::RegCloseKey(*key);
    return !(s == win::ERROR_SUCCESS && light != 0);
}

void run_system_events_window() {
    win::HMODULE module = win::GetModuleHandleW(nullptr);
    if (!module) {
        log::error(kLogTarget, "system event window failed: {}", os_error(win::GetLastError()));
        return;
    }
    win::WNDCLASSW wc{};
    wc.lpfnWndProc = system_events_wndproc;
    wc.hInstance = module;
    wc.lpszClassName = kClassName;
    if (!win::RegisterClassW(&wc)) {
        log::error(kLogTarget, "system event window failed: {}", "RegisterClassW failed");
        return;
    }
    // A top-level window without a parent, never shown: message-only windows do not receive
    // broadcasts such as WM_SETTINGCHANGE and WM_DISPLAYCHANGE.
    win::HWND hwnd = win::CreateWindowExW(0, kClassName, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, module, nullptr);
    if (!hwnd) {
        log::error(kLogTarget, "system event window failed: {}", os_error(win::GetLastError()));
        return;
    }
    // A failure here costs only the lock and unlock events, so the loop still starts for display
    // and theme changes.
    if (!win::WTSRegisterSessionNotification(hwnd, win::NOTIFY_FOR_THIS_SESSION))
        log::warn(kLogTarget, "WTSRegisterSessionNotification failed: {}", os_error(win::GetLastError()));
    win::MSG msg;
    // > 0: a failing GetMessageW (-1) ends the loop instead of spinning.
    while (win::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        win::TranslateMessage(&msg);
        win::DispatchMessageW(&msg);
    }
}

}  // namespace wallpaper_core::system::events
