#pragma once
// The window system as the Windows program sees it: windows with class, title, styles, parent,
// Z order, rectangle, visibility and owning process; messages and per-thread message loops;
// monitors; the desktop theme setting.
//
// `WindowSystem` is the table of operations one backend implements: X11 for the program
// (window_x11.hpp), an in-memory double for unit tests (window_memory.hpp). One instance is
// current for the whole process; the Win32-named free functions below forward to it, so code
// above this layer reads like the Windows program. Window classes, window procedures and
// message queues of windows this process makes are kept by the layer itself, per thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/types.hpp"

namespace win {

class IDesktopWallpaper;

// One monitor as a backend reports it.
struct MonitorDesc {
    std::string device_name;  // e.g. "DISPLAY1" or a RandR output name
    RECT monitor;             // virtual-screen coordinates
    RECT work;
    bool primary = false;
    int bits_per_pixel = 32;  // what GetDeviceCaps(BITSPIXEL) reports; 0: CreateDCW fails
    bool info_fails = false;  // GetMonitorInfoW fails for it (test doubles only)
};

// What CreateWindowExW hands to a backend.
struct CreateWindowParams {
    DWORD ex_style = 0;
    std::string class_name;
    std::string title;
    DWORD style = 0;
    int x = 0, y = 0, width = 0, height = 0;
    HWND parent = nullptr;              // null: a top-level window
    std::optional<COLORREF> background;  // the class brush, if any
};

class WindowSystem {
public:
    virtual ~WindowSystem() = default;

    // --- windows (any program's). Every operation on a window that does not exist fails
    // (false, nullopt, null) and leaves ERROR_INVALID_WINDOW_HANDLE for GetLastError.

    // The desktop (root) window; never null.
    virtual HWND desktop_window() = 0;
    // Top-level windows, top of the Z order first.
    virtual std::vector<HWND> top_level_windows() = 0;
    // Direct children of `parent`, top of the Z order first.
    virtual std::vector<HWND> child_windows(HWND parent) = 0;
    virtual bool is_window(HWND hwnd) = 0;
    virtual std::optional<std::string> class_name(HWND hwnd) = 0;
    virtual std::optional<std::string> window_text(HWND hwnd) = 0;
    // The parent window; null for a top-level window (and on failure).
    virtual HWND parent(HWND hwnd) = 0;
    // The window's rectangle in screen coordinates.
    virtual std::optional<RECT> window_rect(HWND hwnd) = 0;
    // Where the window's client origin lies in screen coordinates.
    virtual std::optional<POINT> client_origin(HWND hwnd) = 0;
    // Shown, and every ancestor shown.
    virtual bool is_visible(HWND hwnd) = 0;
    virtual bool is_iconic(HWND hwnd) = 0;
    virtual bool is_zoomed(HWND hwnd) = 0;
    // DWMWA_CLOAKED: S_OK and the value, or an error HRESULT.
    virtual HRESULT cloaked(HWND hwnd, DWORD* value) = 0;
    // A desktop program's own desktop window (EWMH type desktop), where its icons are drawn.
    virtual bool is_desktop_window(HWND) { return false; }
    // The creating thread's id (0 on failure) and the owning process id.
    virtual DWORD thread_process_id(HWND hwnd, DWORD* pid) = 0;
    // GWL_STYLE / GWL_EXSTYLE; set returns the previous value.
    virtual std::optional<LONG_PTR> get_long(HWND hwnd, int index) = 0;
    virtual std::optional<LONG_PTR> set_long(HWND hwnd, int index, LONG_PTR value) = 0;
    // x, y in the parent's client coordinates (screen coordinates for top-level windows).
    virtual bool set_window_pos(HWND hwnd, HWND insert_after, int x, int y, int cx, int cy, UINT flags) = 0;
    // Null `parent`: the desktop. Returns the previous parent (the desktop window for a
    // top-level window), or null when it failed.
    virtual HWND set_parent(HWND child, HWND parent) = 0;
    // Returns whether the window was visible before; nullopt when it does not exist.
    virtual std::optional<bool> show_window(HWND hwnd, int cmd) = 0;
    // The deepest visible window at a screen point; null when none.
    virtual HWND window_from_point(POINT pt) = 0;

    // --- windows this process makes (CreateWindowExW / DestroyWindow).
    virtual HWND create_window(const CreateWindowParams& params) = 0;
    virtual bool destroy_window(HWND hwnd) = 0;

    // --- messages to windows of other programs (the layer handles its own windows).
    virtual bool post_message(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) = 0;
    // The result, or nullopt on time-out or failure (with the error for GetLastError).
    virtual std::optional<LRESULT> send_message(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam,
                                                UINT timeout_ms) = 0;

    // --- monitors, in enumeration order.
    virtual std::vector<MonitorDesc> monitors() = 0;

    // --- the shell's desktop wallpaper object (CoCreateInstance of CLSID_DesktopWallpaper).
    virtual HRESULT create_desktop_wallpaper(IDesktopWallpaper** out) = 0;

    // --- the "AppsUseLightTheme" personalization value: ERROR_SUCCESS and the value,
    // ERROR_FILE_NOT_FOUND when the desktop has none, ERROR_UNSUPPORTED_TYPE when it is not a
    // 32-bit number.
    virtual LSTATUS apps_use_light_theme(DWORD* value) = 0;
};

// The current window system: the one installed, else X11 on $DISPLAY opened on first use,
// else (no X server) one with no windows and no monitors.
std::shared_ptr<WindowSystem> current_window_system();
// Installs `ws` for the whole process (null: back to the default). The layer forgets the
// window classes and windows it kept for the previous one.
void set_window_system(std::shared_ptr<WindowSystem> ws);

// Installs a window system for one scope (a test) and puts the previous one back.
class ScopedWindowSystem {
public:
    explicit ScopedWindowSystem(std::shared_ptr<WindowSystem> ws);
    ~ScopedWindowSystem();
    ScopedWindowSystem(const ScopedWindowSystem&) = delete;
    ScopedWindowSystem& operator=(const ScopedWindowSystem&) = delete;

private:
    std::shared_ptr<WindowSystem> previous_;
};

// ---------------------------------------------------------------------------------------------
// Win32 operations. Texts are UTF-8; a null text pointer means "none" as in Win32.

DWORD GetLastError();
void SetLastError(DWORD error);
// The system's text for an error code ("The system cannot find the file specified.").
std::string error_text(DWORD error);
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();
HMODULE GetModuleHandleW(const char* name);

// Windows.
HWND GetDesktopWindow();
HWND FindWindowW(const char* class_name, const char* title);
// Parent null: among top-level windows. Child-after null: from the first child; otherwise
// from the one after it in Z order. Class names compare ignoring ASCII case.
HWND FindWindowExW(HWND parent, HWND child_after, const char* class_name, const char* title);
BOOL EnumWindows(WNDENUMPROC proc, LPARAM lparam);
BOOL EnumChildWindows(HWND parent, WNDENUMPROC proc, LPARAM lparam);
// Copies the class name (NUL-terminated, cut at a character boundary to fit); returns its
// length in bytes, 0 on failure.
int GetClassNameW(HWND hwnd, char* buffer, int size);
int GetWindowTextW(HWND hwnd, char* buffer, int size);
BOOL IsWindow(HWND hwnd);
BOOL IsWindowVisible(HWND hwnd);
// No Win32 twin: an EWMH desktop window of a desktop program (pcmanfm, xfdesktop...).
bool is_desktop_window(HWND hwnd);
BOOL IsIconic(HWND hwnd);
BOOL IsZoomed(HWND hwnd);
HWND GetParent(HWND hwnd);
BOOL GetWindowRect(HWND hwnd, RECT* rect);
BOOL GetClientRect(HWND hwnd, RECT* rect);
DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* pid);
HRESULT DwmGetWindowAttribute(HWND hwnd, DWORD attribute, void* value, DWORD size);
LONG_PTR GetWindowLongPtrW(HWND hwnd, int index);
LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value);
BOOL SetWindowPos(HWND hwnd, HWND insert_after, int x, int y, int cx, int cy, UINT flags);
HWND SetParent(HWND child, HWND parent);
BOOL ShowWindow(HWND hwnd, int cmd);
// Converts points from `from`'s client coordinates to `to`'s (null: the screen). Returns the
// horizontal offset in the low word and the vertical in the high word; 0 and an error on failure.
int MapWindowPoints(HWND from, HWND to, POINT* points, UINT count);
HWND WindowFromPoint(POINT pt);

// Window classes and windows of this process.
HBRUSH CreateSolidBrush(COLORREF color);
ATOM RegisterClassW(const WNDCLASSW* wc);
ATOM RegisterClassExW(const WNDCLASSEXW* wc);
BOOL UnregisterClassW(const char* class_name, HINSTANCE instance);
HWND CreateWindowExW(DWORD ex_style, const char* class_name, const char* title, DWORD style, int x, int y,
                     int width, int height, HWND parent, void* menu, HINSTANCE instance, void* param);
BOOL DestroyWindow(HWND hwnd);
LRESULT DefWindowProcW(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);

// Messages. The queue belongs to the calling thread; WM_QUIT is retrieved whatever the filter.
inline constexpr UINT PM_NOREMOVE = 0;
inline constexpr UINT PM_REMOVE = 1;
BOOL GetMessageW(MSG* msg, HWND hwnd, UINT filter_min, UINT filter_max);
BOOL PeekMessageW(MSG* msg, HWND hwnd, UINT filter_min, UINT filter_max, UINT remove);
BOOL TranslateMessage(const MSG* msg);
LRESULT DispatchMessageW(const MSG* msg);
BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
BOOL PostThreadMessageW(DWORD thread_id, UINT msg, WPARAM wparam, LPARAM lparam);
void PostQuitMessage(int exit_code);
LRESULT SendMessageW(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
// Nonzero on success with the window's answer in *result; 0 on time-out (ERROR_TIMEOUT) or failure.
LRESULT SendMessageTimeoutW(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, UINT flags, UINT timeout_ms,
                            DWORD_PTR* result);
BOOL WTSRegisterSessionNotification(HWND hwnd, DWORD flags);
BOOL WTSUnRegisterSessionNotification(HWND hwnd);

// Monitors and GDI.
BOOL EnumDisplayMonitors(HDC hdc, const RECT* clip, MONITORENUMPROC proc, LPARAM lparam);
BOOL GetMonitorInfoW(HMONITOR monitor, MONITORINFOEXW* info);
HMONITOR MonitorFromWindow(HWND hwnd, DWORD flags);
HMONITOR MonitorFromPoint(POINT pt, DWORD flags);
HDC CreateDCW(const char* driver, const char* device, const char* output, const void* mode);
int GetDeviceCaps(HDC hdc, int index);
BOOL DeleteDC(HDC hdc);

// The personalization setting "AppsUseLightTheme" (see WindowSystem::apps_use_light_theme).
LSTATUS GetAppsUseLightTheme(DWORD* value);

// ---------------------------------------------------------------------------------------------
// What backends hand to the layer: messages for the windows this process made.
namespace detail {
// Whether `hwnd` is a window this process made through CreateWindowExW.
bool is_own_window(HWND hwnd);
// Queues a posted message for an own window (from another program).
void deliver_posted(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
// Queues a sent message for an own window; `done` gets the window procedure's answer.
void deliver_sent(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, std::function<void(LRESULT)> done);
// Sends a message to every own top-level window without waiting; `text`, when given, is
// passed as a NUL-terminated UTF-8 lParam that lives while the window procedure runs.
void broadcast(UINT msg, WPARAM wparam, LPARAM lparam, std::optional<std::string> text = std::nullopt);
// WM_WTSSESSION_CHANGE with `code` to every window registered for session notifications.
void session_change(WPARAM code);
}  // namespace detail

}  // namespace win
