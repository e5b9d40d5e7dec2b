/*
 * Puts a window under the shell's WorkerW window and tells whether the session's desktop allows
 * that. attach_to_desktop looks up the screen's rectangle, prompts Progman with a message,
 * searches for the WorkerW, strips the window's frame bits and then retries the reparenting until
 * it holds. The session queries are separate from this path: they read environment variables and
 * the list of top-level windows and change nothing.
 */
#include "core/system/workerw.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <thread>

#include "core/base_names.hpp"
#include "base/ascii.hpp"
#include "core/system/screens.hpp"

namespace wallpaper_core::system::workerw {

namespace {

constexpr win::UINT kSpawnWorkerW = 0x052C;
constexpr int kSetParentAttempts = 50;
constexpr auto kSetParentPause = std::chrono::milliseconds(100);

bool has_icon_layer(win::HWND hwnd) { return win::FindWindowExW(hwnd, nullptr, "SHELLDLL_DefView", nullptr) != nullptr; }

bool is_workerw_name(std::string_view cls) {
    return base::ascii_iequals(cls, "WorkerW");
}

std::optional<win::HWND> find_target_workerw() {
    // First pass: the WorkerW that follows the window holding the icon layer, or Progman's own.
    for (win::HWND h : top_level_windows()) {
        if (!has_icon_layer(h)) continue;
        // Passing h as the "child after" argument starts the search just below it in the Z order.
        if (win::HWND next = win::FindWindowExW(nullptr, h, "WorkerW", nullptr)) return next;
        if (auto progman = find_progman())
            if (win::HWND child = win::FindWindowExW(*progman, nullptr, "WorkerW", nullptr)) return child;
    }
    // Second pass: any bare WorkerW.
    for (win::HWND h : top_level_windows())
        if (is_workerw_name(window_class_name(h)) && !has_icon_layer(h)) return h;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> desktop_unavailable() {
    // A variable that is set but empty counts as not set.
    auto set = [](const char* name) {
        const char* v = std::getenv(name);
        return v && *v;
    };
    const char* type = std::getenv("XDG_SESSION_TYPE");
    // WAYLAND_DISPLAY alone is not enough: without DISPLAY beside it, the session type must say
    // "wayland".
    if ((set("WAYLAND_DISPLAY") && set("DISPLAY")) || (type && std::string_view(type) == "wayland"))
        return std::string(kWaylandDesktop);
    return std::nullopt;
}

DesktopSession desktop_session() {
    DesktopSession out;
    out.wayland = desktop_unavailable().has_value();
    for (win::HWND h : top_level_windows()) {
        const std::string cls = window_class_name(h);
        // Progman is the desktop host's own desktop window.
        if (base::ascii_iequals(cls, "Progman") || !win::IsWindowVisible(h) || !win::is_desktop_window(h)) continue;
        out.other_desktop = true;
        out.other_program = base::to_ascii_lower(cls);
        // A window without a class name is named after its process, from the first line of its
        // comm file.
        if (out.other_program.empty()) {
            win::DWORD pid = 0;
            win::GetWindowThreadProcessId(h, &pid);
            std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
            if (pid && comm) std::getline(comm, out.other_program);
        }
        // A nameless desktop window still sets other_desktop, but the search goes on for one that
        // has a name.
        if (!out.other_program.empty()) break;
    }
    return out;
}

std::optional<win::HWND> find_progman() {
    win::HWND h = win::FindWindowW("Progman", nullptr);
    if (!h) return std::nullopt;
    return h;
}

bool attach_to_desktop(win::HWND hwnd, std::uint32_t screen_index) {
    auto rect = screen_rect(screen_index);
    if (!rect) return false;

    if (auto progman = find_progman()) {
        win::DWORD_PTR result = 0;
        // The timeout keeps a hung Progman from blocking for good. The outcome is not checked, as
        // the search below shows whether there is a target.
        win::SendMessageTimeoutW(*progman, kSpawnWorkerW, 0xD, 1, win::SMTO_NORMAL, 1000, &result);
    }

    auto target = find_target_workerw();
    if (!target) return false;

    auto style = static_cast<win::DWORD>(win::GetWindowLongPtrW(hwnd, win::GWL_STYLE));
    // The mask clears bits 16 to 19, 22 and 23 and keeps the others: 0x14CF0000 becomes
    // 0x14000000.
    win::SetWindowLongPtrW(hwnd, win::GWL_STYLE, static_cast<win::LONG_PTR>(style & 0xFF30FFFFu));
    auto ex_style = static_cast<win::DWORD>(win::GetWindowLongPtrW(hwnd, win::GWL_EXSTYLE));
    win::SetWindowLongPtrW(hwnd, win::GWL_EXSTYLE, static_cast<win::LONG_PTR>(ex_style | win::WS_EX_TOOLWINDOW));

    // Keeps the window out of view, at its old size, while the attempts below run.
    win::SetWindowPos(hwnd, win::HWND_BOTTOM, -10000, 0, 0, 0, win::SWP_NOSIZE);

    for (int attempt = 0; attempt < kSetParentAttempts; ++attempt) {
        if (win::SetParent(hwnd, *target)) {
            win::ShowWindow(hwnd, win::SW_SHOWNOACTIVATE);
            win::POINT corner{rect->x, rect->y};
            // A child is placed relative to its parent, so the screen corner is converted: with
            // the target's origin at x = -1920, screen x = 0 becomes 1920.
            win::MapWindowPoints(nullptr, *target, &corner, 1);
            win::SetWindowPos(hwnd, nullptr, corner.x, corner.y, rect->w, rect->h, win::SWP_NOZORDER);
            return true;
        }
        std::this_thread::sleep_for(kSetParentPause);
    }
    return false;
}

}  // namespace wallpaper_core::system::workerw
