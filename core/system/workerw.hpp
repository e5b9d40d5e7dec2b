#pragma once
// Embedding a window behind the desktop icons: the window becomes a child of the shell's
// "WorkerW" window and covers one monitor.
#include <cstdint>
#include <optional>

#include "platform/win/window.hpp"

namespace wallpaper_core::system::workerw {

// True when `hwnd` now lies behind the desktop icons of the screen. Blocks the calling thread
// for up to about six seconds (1 s for the message to Progman, 5 s of reparenting attempts).
bool attach_to_desktop(win::HWND hwnd, std::uint32_t screen_index);

// FindWindowW of class "Progman"; none when there is no such window.
std::optional<win::HWND> find_progman();

}  // namespace wallpaper_core::system::workerw
