#include "core/mpv/window.hpp"

#include <chrono>
#include <thread>

namespace wallpaper_core::mpv {

// Stand-in until the window layer is there: no window is ever found.
Result<NativeWindow> find_mpv_window(std::uint32_t) {
    for (int pass = 0; pass < 100; ++pass) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return fail("mpv window not found");
}

bool attach_window_to_desktop(NativeWindow, std::uint32_t) { return false; }

Status place_player_window(NativeWindow window, std::uint32_t screen, bool embed) {
    if (embed) {
        if (!attach_window_to_desktop(window, screen)) return fail("WorkerW 不可用");
        return {};
    }
    return {};
}

}  // namespace wallpaper_core::mpv
