#pragma once
// The window system the program uses: X11.
//
// Windows are real X windows: the class is WM_CLASS (its class part), the title
// _NET_WM_NAME, the process _NET_WM_PID; styles live in our own window properties; SetParent
// is XReparentWindow. Top-level windows are the children of the root window (under a window
// manager, the client window inside each frame). Messages to windows of other programs travel
// as ClientMessages (desktop_protocol.hpp); the desktop host answers them for the shell's
// windows. Monitors come from RandR when the server reports several, else from the layout the
// desktop host publishes on the root window, else the whole screen. Theme, display and
// session changes seen on the root window reach this process's top-level windows as
// WM_SETTINGCHANGE ("ImmersiveColorSet"), WM_DISPLAYCHANGE and WM_WTSSESSION_CHANGE.
//
// Threads: the window system uses the process's one X connection (x11_connection.hpp, which
// tells the locking model); it gets its events (replies to sent messages, ClientMessages for
// our windows, root property and RandR changes) on that connection's event thread.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/win/window.hpp"

namespace win {

// Opens `display` (":N"); null with the reason in *error when the server cannot be reached.
std::shared_ptr<WindowSystem> open_x11_window_system(const std::string& display, std::string* error = nullptr);

class X11Connection;
// The monitors of the connection's screen with their work areas, read as the window system's
// `monitors` reads them; for parts of the process that draw their own windows on it.
std::vector<MonitorDesc> x11_monitors(X11Connection& conn);

// Takes top-level window `w` out of a window manager's hands the ICCCM way (unmapped, announced
// withdrawn to the root), and waits up to `limit` until the manager has let it go (WM_STATE
// gone or Withdrawn, the window a child of the root again), so that it can be reparented: a
// window reparented while managed is put back on the root by the manager. Takes the
// connection's lock itself, between its checks only. True when no manager holds it (at once
// when none did).
bool release_from_window_manager(X11Connection& conn, unsigned long w, std::chrono::milliseconds limit);

}  // namespace win
