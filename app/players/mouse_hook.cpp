/*
 * Feeds desktop mouse input to web wallpaper pages through a table of targets and a hook thread
 * that exists for that table. Finding a target ties a screen's page window to its monitor, top
 * window and input window; storing it in the table starts the hook thread on the first entry and
 * ends it when none is left. That thread runs the hook procedure, which looks each event up in the
 * same table and posts a translated message. A mouse system must be set beforehand, since lookup,
 * hook start and event handling all give up without one.
 */
#include "app/players/mouse_hook.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/ascii.hpp"
#include "base/log.hpp"

namespace tirvane_wallpaper_lib {

namespace wlog = base::log;

namespace {

std::mutex system_mutex;  // guards `current_system`
std::shared_ptr<MouseSystem> current_system;

std::mutex targets_mutex;  // guards `targets`
std::vector<HookTarget> targets;

std::mutex hook_state_mutex;  // guards `hook_running` and `hook_thread_id`
bool hook_running = false;
std::uint32_t hook_thread_id = 0;

// Mask of the buttons now held, built from the press and release events the hook sees. Move and
// wheel events name no button, so their key flags start from this mask.
std::atomic<std::uint32_t> button_state{0};

std::mutex last_click_mutex;  // guards `last_click`
// The last press that did not complete a double click. The position is relative to the window the
// press was sent to, not to the screen.
struct LastClick {
    bool present = false;
    std::uint32_t button = 0;
    std::uint32_t time = 0;
    int x = 0, y = 0;
} last_click;

std::atomic<bool> first_forward{false};

std::uint32_t current_thread_id() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

// The hook thread: installs the hook, reports its thread id (0 on failure), runs the loop.
void mouse_hook_thread(std::shared_ptr<MouseSystem> system, std::function<void(std::uint32_t)> report) {
    if (auto st = system->install_hook(&mouse_hook_proc); !st) {
        wlog::warn(kMouseHookLogTarget, "安装鼠标钩子失败: {}", st.error().message());
        report(0);
        return;
    }
    // Reported before the loop is entered, because the loop keeps this thread until it is told to
    // quit while the starter waits for the id.
    report(current_thread_id());
    wlog::info(kMouseHookLogTarget, "鼠标交互钩子已安装");
    system->run_hook_loop();
    wlog::info(kMouseHookLogTarget, "鼠标交互钩子已卸载");
}

// Starts the hook thread and waits at most 2 s for its report. Called under the hook state lock.
bool start_hook_thread() {
    auto system = mouse_system();
    if (!system) return false;
    struct Channel {
        std::mutex m;
        std::condition_variable cv;
        std::optional<std::uint32_t> id;
    };
    // Shared with the thread's callback, so a report that comes after the wait below has ended
    // still writes to a live channel.
    auto channel = std::make_shared<Channel>();
    try {
        std::thread t(mouse_hook_thread, system, [channel](std::uint32_t id) {
            std::lock_guard lock(channel->m);
            channel->id = id;
            channel->cv.notify_all();
        });
        pthread_setname_np(t.native_handle(), "mouse-hook");
        t.detach();
    } catch (const std::system_error&) {
        return false;
    }
    std::unique_lock lock(channel->m);
    channel->cv.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::seconds(2),
                           [&] { return channel->id.has_value(); });
    // No report within the 2 s counts like a failed install: the id becomes 0 and the start is
    // reported as failed.
    hook_thread_id = channel->id.value_or(0);
    return hook_thread_id != 0;
}

}  // namespace

void set_mouse_system(std::shared_ptr<MouseSystem> system) {
    std::lock_guard lock(system_mutex);
    current_system = std::move(system);
}

std::shared_ptr<MouseSystem> mouse_system() {
    std::lock_guard lock(system_mutex);
    return current_system;
}

// The walk ends at a window without a parent or one that is its own parent. The step limit keeps a
// circular parent chain from hanging the caller, which may be the hook thread.
std::uint64_t top_ancestor(MouseSystem& system, std::uint64_t window) {
    for (int i = 0; i < 16; ++i) {
        auto p = system.parent(window);
        if (p == 0 || p == window) break;
        window = p;
    }
    return window;
}

std::uint64_t find_render_child(MouseSystem& system, std::uint64_t web_window, std::uint32_t thread) {
    std::uint64_t found = 0;
    for (auto child : system.descendants(web_window)) {
        if (system.window_thread(child) == thread) continue;
        auto name = system.class_name(child);
        if (base::ascii_iequals(name, "Chrome_RenderWidgetHostHWND")) return child;
        if (base::ascii_iequals(name, "Chrome_WidgetWin_1")) found = child;
        else if (found == 0) found = child;
    }
    return found;
}

std::optional<HookTarget> find_hook_target(AppHost& host, std::uint32_t screen) {
    auto label = web_label(screen);
    // A page that is known but not embedded has no target. An unknown label passes this check and
    // is decided by whether its window exists.
    if (auto page = host.page(label); page && !page->embed) return std::nullopt;
    auto window = host.app().window(label);
    if (!window) return std::nullopt;
    auto native = window->native_handle();
    auto system = mouse_system();
    if (!native || !system) return std::nullopt;
    auto found = find_render_child(*system, *native, system->window_thread(*native));
    if (found == 0) return std::nullopt;
    return HookTarget{system->monitor_from_window(*native), top_ancestor(*system, found), found,
                      static_cast<std::int32_t>(screen)};
}

void update_hook_target(std::int32_t screen, std::optional<HookTarget> target) {
    std::size_t length = 0;
    {
        std::lock_guard lock(targets_mutex);
        auto it = std::find_if(targets.begin(), targets.end(), [&](const HookTarget& t) { return t.screen == screen; });
        // Removing an absent entry or storing an identical one returns here, so the periodic
        // refresh neither logs nor touches the hook thread while nothing has changed.
        if (!target) {
            if (it == targets.end()) return;
        } else if (it != targets.end() && *it == *target) {
            return;
        }
        std::erase_if(targets, [&](const HookTarget& t) { return t.screen == screen; });
        if (target) {
            wlog::info(kMouseHookLogTarget, "mouse hook target: screen {} monitor={:#x} webview_top={:#x} input={:#x}",
                       screen, target->monitor, target->webview_top, target->input);
            targets.push_back(*target);
        }
    }
    {
        std::lock_guard lock(targets_mutex);
        length = targets.size();
    }
    // Taken only after the table lock is released. Starting the hook can block for up to 2 s, and
    // the hook procedure needs the table lock for its events during that time.
    std::lock_guard lock(hook_state_mutex);
    if (length == 0 && hook_running) {
        if (auto system = mouse_system()) system->quit_hook_loop();
        hook_running = false;
    } else if (length > 0 && !hook_running) {
        hook_running = start_hook_thread();
        if (!hook_running) wlog::warn(kMouseHookLogTarget, "鼠标钩子线程启动失败，web 壁纸交互不可用");
    }
}

std::vector<HookTarget> hook_targets() {
    std::lock_guard lock(targets_mutex);
    return targets;
}

bool mouse_hook_running() {
    std::lock_guard lock(hook_state_mutex);
    return hook_running;
}

void mouse_hook_proc(const MouseEvent& event) {
    auto system = mouse_system();
    if (!system) return;
    std::uint32_t bit = 0;
    bool press = false;
    switch (event.message) {
        case WM_MOUSEMOVE:
        case WM_MOUSEWHEEL:
        case WM_MOUSEHWHEEL: break;
        case WM_LBUTTONDOWN:
        case WM_LBUTTONUP: bit = MK_LBUTTON; break;
        case WM_RBUTTONDOWN:
        case WM_RBUTTONUP: bit = MK_RBUTTON; break;
        case WM_MBUTTONDOWN:
        case WM_MBUTTONUP: bit = MK_MBUTTON; break;
        default: return;  // extra buttons and the rest are not forwarded
    }
    press = event.message == WM_LBUTTONDOWN || event.message == WM_RBUTTONDOWN || event.message == WM_MBUTTONDOWN;
    std::uint32_t keys;
    if (bit == 0) {
        keys = button_state.load();
    } else if (press) {
        // The mask is updated before any target is looked up, so presses outside the wallpaper
        // count too. With left (1) held, pressing right (2) gives keys 3.
        std::uint32_t old = button_state.load();
        // A failed exchange reloads `old`, so the loop retries with the current mask and `keys`
        // matches the value really stored.
        while (!button_state.compare_exchange_weak(old, old | bit)) {
        }
        keys = old | bit;
    } else {
        std::uint32_t old = button_state.load();
        while (!button_state.compare_exchange_weak(old, old & ~bit)) {
        }
        keys = old;  // the released button's bit still set
    }
    if (system->key_down(VK_SHIFT)) keys |= MK_SHIFT;
    if (system->key_down(VK_CONTROL)) keys |= MK_CONTROL;

    auto under = system->window_from_point(event.x, event.y);
    if (under == 0) return;
    auto ancestor = top_ancestor(*system, under);
    std::uint64_t target = 0;
    {
        std::lock_guard lock(targets_mutex);
        // Over the wallpaper's own windows the message goes to the exact window under the pointer,
        // not to the stored input window.
        for (auto& t : targets)
            if (t.webview_top == ancestor) target = under;
        // Otherwise only the desktop's own windows qualify, and the monitor under the pointer
        // picks the wallpaper. Any other window covering the desktop leaves the target 0, and
        // nothing is posted.
        if (target == 0) {
            auto name = system->class_name(ancestor);
            if (base::ascii_iequals(name, "Progman") || base::ascii_iequals(name, "WorkerW")) {
                auto monitor = system->monitor_from_point(event.x, event.y);
                for (auto& t : targets)
                    if (t.monitor == monitor) {
                        target = t.input;
                        break;
                    }
            }
        }
    }
    if (target == 0) return;
    if (!first_forward.exchange(true))
        wlog::info(kMouseHookLogTarget, "web 壁纸鼠标交互已生效（首次转发 msg={:#x}）", event.message);

    // Wheel messages carry screen coordinates, so they skip the conversion below. The wheel
    // distance sits in the upper 16 bits of both words: 120 (0x78) with Control (8) gives wparam
    // 0x00780008.
    if (event.message == WM_MOUSEWHEEL || event.message == WM_MOUSEHWHEEL) {
        std::uint64_t wparam = (keys & 0xFFFF) | (static_cast<std::uint64_t>(event.mouse_data >> 16) << 16);
        std::int64_t lparam = (event.x & 0xFFFF) | (static_cast<std::int64_t>(event.y & 0xFFFF) << 16);
        (void)system->post_mouse(target, event.message, wparam, lparam);
        return;
    }
    auto rect = system->window_rect(target);
    if (!rect) return;
    // Button and move messages need positions relative to the target: with the window's left edge
    // at 1920, a pointer at 2000 becomes x = 80.
    int x = event.x - rect->left, y = event.y - rect->top;
    std::uint32_t message = event.message;
    if (press) {
        auto [cx, cy] = system->double_click_size();
        std::lock_guard lock(last_click_mutex);
        // The unsigned time difference stays right when the 32-bit clock wraps: 5 - 0xFFFFFFFE is
        // 7 ms. The distance allowed is half the double-click size each way, at least 1 pixel, so
        // a width of 4 accepts 2 pixels.
        bool dbl = last_click.present && last_click.button == bit &&
                   static_cast<std::uint32_t>(event.time - last_click.time) <= system->double_click_time() &&
                   std::abs(x - last_click.x) <= std::max(cx / 2, 1) && std::abs(y - last_click.y) <= std::max(cy / 2, 1);
        if (dbl) {
            message = bit == MK_LBUTTON ? WM_LBUTTONDBLCLK : bit == MK_RBUTTON ? WM_RBUTTONDBLCLK : WM_MBUTTONDBLCLK;
            // Forgetting the click makes a third quick press a plain one, rather than a second
            // double click.
            last_click = {};
        } else {
            last_click = {true, bit, event.time, x, y};
        }
    }
    // Packs x into the low and y into the high 16 bits: (80, 50) becomes 0x00320050. The mask
    // keeps a negative coordinate from spilling into the other half.
    std::int64_t lparam = (x & 0xFFFF) | (static_cast<std::int64_t>(y & 0xFFFF) << 16);
    (void)system->post_mouse(target, message, keys, lparam);
}

std::vector<std::string> list_window_labels(const AppHost& host) { return host.page_labels(); }

void refresh_hook_targets(AppHost& host) {
    for (auto& label : list_window_labels(host)) {
        if (!label.starts_with("web-")) continue;
        std::string_view digits(label);
        digits.remove_prefix(4);
        std::uint32_t n = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        // The whole rest of the label must be a number that fits: "web-12" gives 12, while "web-",
        // "web-12a" and an overflowing number are skipped.
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) continue;
        auto page = host.page(label);
        if (!page || !page->mouse || !page->embed) continue;
        // An empty result is passed on as well, so a wallpaper whose window or render child has
        // gone loses its entry.
        update_hook_target(static_cast<std::int32_t>(n), find_hook_target(host, n));
    }
}

void clear_hook_targets() {
    std::vector<std::int32_t> screens;
    // Works on a copy, because each removal below locks and changes the table itself.
    for (const auto& t : hook_targets()) screens.push_back(t.screen);
    for (auto screen : screens) update_hook_target(screen, std::nullopt);
}

void mouse_hook_refresh_loop(AppHostPtr host, std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any wake;
    for (;;) {
        {
            std::unique_lock lock(m);
            // The predicate is never true, so the wait ends only after 2 s or on a stop request,
            // which wakes it at once. The local mutex guards nothing; the condition variable just
            // needs one.
            wake.wait_for(lock, stop, std::chrono::seconds(2), [] { return false; });
            if (stop.stop_requested()) break;
        }
        refresh_hook_targets(*host);
    }
    clear_hook_targets();
}

}  // namespace tirvane_wallpaper_lib
