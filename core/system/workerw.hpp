#pragma once
// Embedding a window behind the desktop icons: the window becomes a child of the shell's
// "WorkerW" window and covers one monitor.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/win/window.hpp"

namespace wallpaper_core::system::workerw {

// True when `hwnd` now lies behind the desktop icons of the screen. Blocks the calling thread
// for up to about six seconds (1 s for the message to Progman, 5 s of reparenting attempts).
bool attach_to_desktop(win::HWND hwnd, std::uint32_t screen_index);

// Why no window can go behind the desktop in this session, as the person is told it; none
// where it can. A Wayland session (WAYLAND_DISPLAY beside DISPLAY, or XDG_SESSION_TYPE
// "wayland") draws its desktop itself: the X windows of Xwayland never lie behind it.
std::optional<std::string> desktop_unavailable();
inline constexpr std::string_view kWaylandDesktop = "Wayland 会话不能把壁纸放到桌面后面（请登录 X11 会话）";

// What this session's desktop means for wallpapers, as the interface tells the person at its
// first start: in a Wayland session none can be placed; beside another program's desktop window
// (pcmanfm, xfdesktop, caja, nemo...) its icons are hidden where a wallpaper plays.
struct DesktopSession {
    bool wayland = false;
    bool other_desktop = false;
    std::string other_program;  // that desktop's program ("pcmanfm"); empty when it is not known
};
DesktopSession desktop_session();

// FindWindowW of class "Progman"; none when there is no such window.
std::optional<win::HWND> find_progman();

}  // namespace wallpaper_core::system::workerw
