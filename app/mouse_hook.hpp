#pragma once
// Mouse forwarding to interactive web wallpapers: a process-wide low-level mouse hook that, while
// the pointer is over the desktop of a monitor showing such a wallpaper (or over the wallpaper's
// own windows), posts matching mouse messages to the page's render window. The event itself is
// always passed on.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_host.hpp"

namespace tirvane_wallpaper_lib {

inline constexpr std::string_view kMouseHookTarget = "tirvane_wallpaper_lib::mouse_hook";

// Native handles as numbers (X window ids; the monitor handle of the window layer).
struct HookTarget {
    std::uint64_t monitor = 0;
    std::uint64_t webview_top = 0;
    std::uint64_t input = 0;
    std::int32_t screen = 0;
    friend bool operator==(const HookTarget&, const HookTarget&) = default;
};

// Mouse messages as the hook classifies and posts them.
inline constexpr std::uint32_t WM_MOUSEMOVE = 0x0200;
inline constexpr std::uint32_t WM_LBUTTONDOWN = 0x0201;
inline constexpr std::uint32_t WM_LBUTTONUP = 0x0202;
inline constexpr std::uint32_t WM_LBUTTONDBLCLK = 0x0203;
inline constexpr std::uint32_t WM_RBUTTONDOWN = 0x0204;
inline constexpr std::uint32_t WM_RBUTTONUP = 0x0205;
inline constexpr std::uint32_t WM_RBUTTONDBLCLK = 0x0206;
inline constexpr std::uint32_t WM_MBUTTONDOWN = 0x0207;
inline constexpr std::uint32_t WM_MBUTTONUP = 0x0208;
inline constexpr std::uint32_t WM_MBUTTONDBLCLK = 0x0209;
inline constexpr std::uint32_t WM_MOUSEWHEEL = 0x020A;
inline constexpr std::uint32_t WM_XBUTTONDOWN = 0x020B;
inline constexpr std::uint32_t WM_MOUSEHWHEEL = 0x020E;
inline constexpr std::uint32_t MK_LBUTTON = 0x0001;
inline constexpr std::uint32_t MK_RBUTTON = 0x0002;
inline constexpr std::uint32_t MK_SHIFT = 0x0004;
inline constexpr std::uint32_t MK_CONTROL = 0x0008;
inline constexpr std::uint32_t MK_MBUTTON = 0x0010;
inline constexpr int VK_SHIFT = 0x10;
inline constexpr int VK_CONTROL = 0x11;

// One low-level mouse event (MSLLHOOKSTRUCT): the screen point, the wheel delta in the high
// word of `mouse_data`, the event time in milliseconds.
struct MouseEvent {
    std::uint32_t message = 0;
    int x = 0, y = 0;
    std::uint32_t mouse_data = 0;
    std::uint32_t time = 0;
};

struct WindowRect {
    int left = 0, top = 0, right = 0, bottom = 0;
};

// What mouse forwarding needs of the window system: the window tree, monitors, a process-wide
// low-level mouse hook with its thread's loop, message posting, key state and double-click
// settings. Handles are numbers; 0 is none.
class MouseSystem {
public:
    virtual ~MouseSystem() = default;
    virtual std::uint64_t window_from_point(int x, int y) = 0;
    virtual std::uint64_t parent(std::uint64_t window) = 0;
    virtual std::string class_name(std::uint64_t window) = 0;
    // Every descendant, in enumeration order (EnumChildWindows).
    virtual std::vector<std::uint64_t> descendants(std::uint64_t window) = 0;
    // The creating thread (GetWindowThreadProcessId); 0 on failure.
    virtual std::uint32_t window_thread(std::uint64_t window) = 0;
    virtual std::optional<WindowRect> window_rect(std::uint64_t window) = 0;
    virtual std::uint64_t monitor_from_window(std::uint64_t window) = 0;  // nearest
    virtual std::uint64_t monitor_from_point(int x, int y) = 0;           // nearest
    // Installs the hook for the calling thread; `proc` then runs on it inside `run_hook_loop`.
    virtual wallpaper_core::Status install_hook(std::function<void(const MouseEvent&)> proc) = 0;
    // Runs until `quit_hook_loop` (callable from any thread), then the hook is removed.
    virtual void run_hook_loop() = 0;
    virtual void quit_hook_loop() = 0;
    // Posts a mouse message to a window as its input; never waits for the window.
    virtual bool post_mouse(std::uint64_t window, std::uint32_t message, std::uint64_t wparam, std::int64_t lparam) = 0;
    virtual bool key_down(int virtual_key) = 0;
    virtual std::uint32_t double_click_time() = 0;
    virtual std::pair<int, int> double_click_size() = 0;  // SM_CXDOUBLECLK, SM_CYDOUBLECLK
};

// The process's mouse system (none: forwarding finds no targets and installs no hook).
void set_mouse_system(std::shared_ptr<MouseSystem> system);
std::shared_ptr<MouseSystem> mouse_system();

// The window reached by following the parent at most 16 times.
std::uint64_t top_ancestor(MouseSystem& system, std::uint64_t window);
// The render window among the descendants of `web_window` not made by `thread`: the first
// "Chrome_RenderWidgetHostHWND", else the last "Chrome_WidgetWin_1", else the first other one.
std::uint64_t find_render_child(MouseSystem& system, std::uint64_t web_window, std::uint32_t thread);
// The hook procedure for one event; the event itself always goes on.
void mouse_hook_proc(const MouseEvent& event);

std::optional<HookTarget> find_hook_target(AppHost& host, std::uint32_t screen);
// Adds, replaces or removes the screen's entry; starts the hook thread when the table gains its
// first entry and stops it when the table empties.
void update_hook_target(std::int32_t screen, std::optional<HookTarget> target);
// The current table, in insertion order.
std::vector<HookTarget> hook_targets();
bool mouse_hook_running();

std::vector<std::string> list_window_labels(const AppHost& host);
// Re-computes the targets of the interactive embedded web wallpapers once.
void refresh_hook_targets(AppHost& host);
// Never returns: every 2 s `refresh_hook_targets`. The body of the thread "mouse-hook-refresh".
[[noreturn]] void mouse_hook_refresh_loop(AppHostPtr host);

}  // namespace tirvane_wallpaper_lib

namespace tirvane_wallpaper_lib {
// The X11 mouse system: XInput2 raw events on the root window for the hook, the X window tree,
// RandR monitors, and posted mouse messages delivered as pointer events to the window. None
// when no X display can be opened.
std::shared_ptr<MouseSystem> make_x11_mouse_system();
}  // namespace tirvane_wallpaper_lib
