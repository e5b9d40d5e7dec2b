#pragma once
// Mouse forwarding to interactive web wallpapers: a process-wide low-level mouse hook that, while
// the pointer is over the desktop of a monitor showing such a wallpaper (or over the wallpaper's
// own windows), posts matching mouse messages to the page's render window. The event itself is
// always passed on.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/players/player_pages.hpp"
#include "platform/win/mouse_system.hpp"

namespace tirvane_wallpaper_lib {

inline constexpr std::string_view kMouseHookLogTarget = "tirvane_wallpaper_lib::mouse_hook";

// Native handles as numbers (X window ids; the monitor handle of the window layer).
struct HookTarget {
    std::uint64_t monitor = 0;
    std::uint64_t webview_top = 0;
    std::uint64_t input = 0;
    std::int32_t screen = 0;
    friend bool operator==(const HookTarget&, const HookTarget&) = default;
};

using win::MouseEvent;
using win::MouseSystem;
using win::WindowRect;
using namespace win::mouse_messages;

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
// Every 2 s `refresh_hook_targets` until `stop` is requested; then the table is emptied, which
// ends the hook thread. The body of the thread "mouse-hook-refresh".
void mouse_hook_refresh_loop(AppHostPtr host, std::stop_token stop);
// Empties the table and ends the hook thread.
void clear_hook_targets();

}  // namespace tirvane_wallpaper_lib

namespace tirvane_wallpaper_lib {
using win::make_x11_mouse_system;
}  // namespace tirvane_wallpaper_lib
