/*
 * Locates the window of one player process by polling the window list, and gives a window its
 * place on the desktop or as a preview. The search needs both the owning process and the class
 * name to match, so another player's window is not picked up. Placement shares no state with the
 * search and works on whatever handle it is given.
 */
#include "core/mpv/window.hpp"

#include <chrono>
#include <thread>

#include "core/base_names.hpp"
#include "base/ascii.hpp"
#include "core/system/screens.hpp"
#include "core/system/workerw.hpp"
#include "platform/win/window.hpp"

namespace wallpaper_core::mpv {

namespace {

bool is_mpv_class(std::string_view name) { return base::ascii_iequals(name, "mpv"); }

// GetSystemMetrics(SM_CXSCREEN, SM_CYSCREEN): the primary monitor's size.
std::pair<int, int> primary_screen_size() {
    // The enumeration runs synchronously, so the callback can write through a pointer to this
    // local. It stays 0 by 0 when no primary monitor is reported.
    std::pair<int, int> size{0, 0};
    win::EnumDisplayMonitors(
        nullptr, nullptr,
        [](win::HMONITOR m, win::HDC, win::RECT*, win::LPARAM p) -> win::BOOL {
            win::MONITORINFOEXW info;
            info.cbSize = sizeof info;
            if (win::GetMonitorInfoW(m, &info) && (info.dwFlags & win::MONITORINFOF_PRIMARY)) {
                auto* out = reinterpret_cast<std::pair<int, int>*>(p);
                *out = {info.rcMonitor.right - info.rcMonitor.left, info.rcMonitor.bottom - info.rcMonitor.top};
                return win::FALSE;
            }
            return win::TRUE;
        },
        reinterpret_cast<win::LPARAM>(&size));
    return size;
}

}  // namespace

Result<win::HWND> find_mpv_window(std::uint32_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Both bounds must be used up before the search gives up. With 150 ms per pass and a limit of
    // 10 s, the count decides and the search lasts 15 s; a limit of 0 still gives 100 passes.
    for (int pass = 0; pass < 100 || std::chrono::steady_clock::now() < deadline; ++pass) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Top-level windows first; then those inside a WorkerW, where a player adopted after a
        // restart already lies behind the icons.
        auto candidates = system::top_level_windows();
        // Fixed before the loop, which appends to the same vector: the added children are not
        // scanned themselves, and access by index survives a reallocation.
        const std::size_t tops = candidates.size();
        for (std::size_t i = 0; i < tops; ++i) {
            if (system::window_class_name(candidates[i]) != "WorkerW") continue;
            for (win::HWND child = nullptr; (child = win::FindWindowExW(candidates[i], child, "mpv", nullptr));)
                candidates.push_back(child);
        }
        for (win::HWND hwnd : candidates) {
            win::DWORD owner = 0;
            win::GetWindowThreadProcessId(hwnd, &owner);
            if (owner == pid && is_mpv_class(system::window_class_name(hwnd))) return hwnd;
        }
    }
    return fail("mpv window not found");
}

Status place_player_window(win::HWND window, std::uint32_t screen, bool embed) {
    if (embed) {
        if (!system::workerw::attach_to_desktop(window, screen)) return fail("WorkerW 不可用");
        return {};
    }
    auto [cx, cy] = primary_screen_size();
    // Integer arithmetic, multiplying first. A 1920 by 1080 screen gives 729 by 410 at (595, 335).
    const int width = cx * 38 / 100, height = cy * 38 / 100;
    const int x = (cx - width) / 2, y = (cy - height) / 2;
    win::SetWindowPos(window, nullptr, x, y, width, height, win::SWP_SHOWWINDOW | win::SWP_NOZORDER);
    win::ShowWindow(window, win::SW_SHOWNOACTIVATE);
    return {};
}

}  // namespace wallpaper_core::mpv
