#pragma once
// Finding and placing player windows. Blocking window-system work: callers on the async
// runtime run these on the blocking pool.
#include <chrono>
#include <cstdint>

#include "core/base_names.hpp"
#include "platform/win/types.hpp"

namespace wallpaper_core::mpv {

// The top-level window of process `pid` whose class is "mpv" (ignoring ASCII case): passes
// 100 ms apart until `limit` has passed (at least 100 passes: a loaded machine makes each pass
// slower). Fails with "mpv window not found".
Result<win::HWND> find_mpv_window(std::uint32_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Behind the desktop icons ("WorkerW 不可用" when that fails), or as a preview window of 38 %
// of the primary screen, centred on it.
Status place_player_window(win::HWND window, std::uint32_t screen, bool embed);

}  // namespace wallpaper_core::mpv
