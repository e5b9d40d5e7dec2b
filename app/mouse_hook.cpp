/*
 * Keeps a table with at most one hook target per screen, and a flag that tells whether the hook
 * runs. A loop wakes every 2 s, walks the page labels and feeds each interactive embedded web page
 * through the target lookup into the table. The table and the flag have a mutex each, taken one
 * after the other and never nested.
 */
#include "app/mouse_hook.hpp"

#include <atomic>
#include <charconv>
#include <mutex>
#include <thread>

#include "core/log.hpp"

namespace tirvane_wallpaper_lib {

namespace wlog = wallpaper_core::log;

namespace {

std::mutex targets_mutex;  // guards `targets`
std::vector<HookTarget> targets;

std::mutex hook_state_mutex;  // guards `hook_running`
bool hook_running = false;

}  // namespace

std::optional<HookTarget> find_hook_target(AppHost& host, std::uint32_t screen) {
    auto label = web_label(screen);
    if (auto page = host.page(label); page && !page->embed) return std::nullopt;
    auto window = host.app().window(label);
    if (!window) return std::nullopt;
    auto native = window->native_handle();
    if (!native) return std::nullopt;
    // The render window search needs the window layer; without it no target is found.
    return std::nullopt;
}

void update_hook_target(std::int32_t screen, std::optional<HookTarget> target) {
    std::size_t length = 0;
    {
        std::lock_guard lock(targets_mutex);
        auto it = std::find_if(targets.begin(), targets.end(), [&](const HookTarget& t) { return t.screen == screen; });
        if (!target) {
            // Removing an absent entry ends here, before the flag is looked at.
            if (it == targets.end()) return;
            std::erase_if(targets, [&](const HookTarget& t) { return t.screen == screen; });
        } else {
            // An unchanged target returns early, so the periodic refresh neither logs it again nor
            // moves it to the end of the table.
            if (it != targets.end() && *it == *target) return;
            std::erase_if(targets, [&](const HookTarget& t) { return t.screen == screen; });
            wlog::info(kMouseHookTarget, "mouse hook target: screen {} monitor={:#x} webview_top={:#x} input={:#x}",
                       screen, target->monitor, target->webview_top, target->input);
            targets.push_back(*target);
        }
        // The size is read under the table's lock, because that lock is released before the flag's
        // lock is taken.
        length = targets.size();
    }
    std::lock_guard lock(hook_state_mutex);
    if (length == 0 && hook_running) hook_running = false;
}

std::vector<HookTarget> hook_targets() {
    std::lock_guard lock(targets_mutex);
    // Returns a copy, so the caller can walk it without the lock while other threads change the
    // table.
    return targets;
}

bool mouse_hook_running() {
    std::lock_guard lock(hook_state_mutex);
    return hook_running;
}

std::vector<std::string> list_window_labels(const AppHost& host) { return host.page_labels(); }

void refresh_hook_targets(AppHost& host) {
    for (auto& label : list_window_labels(host)) {
        if (!label.starts_with("web-")) continue;
        std::string_view digits(label);
        digits.remove_prefix(4);
        std::uint32_t n = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        // The whole rest of the label must be a 32-bit number: "web-3" gives 3, while "web-",
        // "web-3x" and "web-4294967296" are skipped.
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) continue;
        auto page = host.page(label);
        if (!page || !page->mouse || !page->embed) continue;
        update_hook_target(static_cast<std::int32_t>(n), find_hook_target(host, n));
    }
}

void mouse_hook_refresh_loop(AppHostPtr host) {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        refresh_hook_targets(*host);
    }
}

}  // namespace tirvane_wallpaper_lib
