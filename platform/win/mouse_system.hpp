#pragma once
// What mouse forwarding needs of the window system: the window tree, monitors, a process-wide
// low-level mouse hook with its thread's loop, message posting, key state and double-click
// settings, with the mouse messages and key codes of the Win32 hook. Handles are numbers; 0 is none.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace win {

namespace mouse_messages {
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
}  // namespace mouse_messages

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
    virtual base::Status install_hook(std::function<void(const MouseEvent&)> proc) = 0;
    // Runs until `quit_hook_loop` (callable from any thread), then the hook is removed.
    virtual void run_hook_loop() = 0;
    virtual void quit_hook_loop() = 0;
    // Posts a mouse message to a window as its input; never waits for the window.
    virtual bool post_mouse(std::uint64_t window, std::uint32_t message, std::uint64_t wparam, std::int64_t lparam) = 0;
    virtual bool key_down(int virtual_key) = 0;
    virtual std::uint32_t double_click_time() = 0;
    virtual std::pair<int, int> double_click_size() = 0;  // SM_CXDOUBLECLK, SM_CYDOUBLECLK
};

// The X11 mouse system: XInput2 raw events on the root window for the hook, the X window tree,
// RandR monitors, and posted mouse messages delivered as pointer events to the window. None
// when no X display can be opened.
std::shared_ptr<MouseSystem> make_x11_mouse_system();

}  // namespace win
