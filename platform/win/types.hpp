/*
 * Gives the layer its Win32 vocabulary: integer types, opaque handles, plain structures, flag
 * values and a few pure conversions, with no state of its own. A window class carries a WNDPROC
 * in, messages reach that procedure as the four values held in a MSG, and monitor data comes back
 * through MONITORINFOEXW. Handles are numbers dressed as pointers, so they may be compared and
 * converted but not dereferenced. The constants keep their Win32 values, which lets flags be
 * combined and message ranges compared as on Windows.
 */
#pragma once
// Win32 types and constants as the Windows program uses them. Handles are opaque pointers
// (X window ids or the test double's numbers); texts are UTF-8 where Win32 has UTF-16.
#include <cstdint>

#include "platform/win/errors.hpp"

namespace win {

using BOOL = int;
using UINT = unsigned int;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using LONG_PTR = std::intptr_t;
using DWORD_PTR = std::uintptr_t;
using ATOM = std::uint16_t;
using HRESULT = std::int32_t;
using LSTATUS = std::int32_t;

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

// Each handle type points to its own struct that is declared but not defined here, so the compiler
// rejects an HMONITOR passed where an HWND is expected.
struct HWND__;
using HWND = HWND__*;
struct HMONITOR__;
using HMONITOR = HMONITOR__*;
struct HDC__;
using HDC = HDC__*;
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;
struct HBRUSH__;
using HBRUSH = HBRUSH__*;

// Handle <-> number, for X window ids and log lines ("hwnd=0x{:x}").
inline HWND hwnd_from(std::uint64_t v) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(v)); }
// The inverse of hwnd_from: hwnd_value(hwnd_from(v)) gives v back as long as v fits a pointer.
inline std::uint64_t hwnd_value(HWND h) { return reinterpret_cast<std::uintptr_t>(h); }

// The right and bottom edges lie outside the rectangle, so the width is right - left with no + 1.
// A single pixel at (5, 7) is {5, 7, 6, 8}.
struct RECT {
    LONG left = 0, top = 0, right = 0, bottom = 0;
    friend bool operator==(const RECT&, const RECT&) = default;
};
struct POINT {
    LONG x = 0, y = 0;
    friend bool operator==(const POINT&, const POINT&) = default;
};

// The default is a WM_NULL message for no window. A null hwnd marks a message to the thread
// itself, which DispatchMessageW passes to no procedure.
struct MSG {
    HWND hwnd = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    DWORD time = 0;
    POINT pt;
};

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
using WNDENUMPROC = BOOL (*)(HWND, LPARAM);
using MONITORENUMPROC = BOOL (*)(HMONITOR, HDC, RECT*, LPARAM);

// RegisterClassW refuses a class without a name or a procedure. It copies what it keeps, so the
// structure and its strings need to live only for the call.
struct WNDCLASSW {
    UINT style = 0;
    WNDPROC lpfnWndProc = nullptr;
    int cbClsExtra = 0;
    int cbWndExtra = 0;
    HINSTANCE hInstance = nullptr;
    void* hIcon = nullptr;
    void* hCursor = nullptr;
    HBRUSH hbrBackground = nullptr;  // from CreateSolidBrush: the window's background colour
    const char* lpszMenuName = nullptr;
    const char* lpszClassName = nullptr;
};
using WNDCLASSEXW = WNDCLASSW;

inline constexpr int CCHDEVICENAME = 32;
// The caller sets cbSize before GetMonitorInfoW, which refuses the default of 0.
struct MONITORINFOEXW {
    DWORD cbSize = 0;
    RECT rcMonitor;
    RECT rcWork;
    DWORD dwFlags = 0;
    char szDevice[CCHDEVICENAME * 4] = {};  // 32 characters in UTF-8, NUL-terminated
};

using COLORREF = DWORD;
// Red sits in the low byte and blue in the third: RGB(0x12, 0x34, 0x56) is 0x563412. Each part is
// cut to 8 bits, so 256 becomes 0 rather than spilling into its neighbour.
constexpr COLORREF RGB(unsigned r, unsigned g, unsigned b) { return (r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16); }

// Window long indexes and styles.
inline constexpr int GWL_STYLE = -16;
inline constexpr int GWL_EXSTYLE = -20;
// This index and GWLP_WNDPROC are answered from the layer's own window table and so work only on
// windows this process made; other indexes go to the window system.
inline constexpr int GWLP_USERDATA = -21;
inline constexpr int GWLP_WNDPROC = -4;

inline constexpr DWORD WS_OVERLAPPED = 0x00000000;
inline constexpr DWORD WS_POPUP = 0x80000000;
inline constexpr DWORD WS_CHILD = 0x40000000;
inline constexpr DWORD WS_MINIMIZE = 0x20000000;
inline constexpr DWORD WS_VISIBLE = 0x10000000;
inline constexpr DWORD WS_DISABLED = 0x08000000;
inline constexpr DWORD WS_CLIPSIBLINGS = 0x04000000;
inline constexpr DWORD WS_CLIPCHILDREN = 0x02000000;
inline constexpr DWORD WS_MAXIMIZE = 0x01000000;
// Equals WS_BORDER | WS_DLGFRAME, so a test for a caption must compare both bits: (style &
// WS_CAPTION) == WS_CAPTION.
inline constexpr DWORD WS_CAPTION = 0x00C00000;
inline constexpr DWORD WS_BORDER = 0x00800000;
inline constexpr DWORD WS_DLGFRAME = 0x00400000;
inline constexpr DWORD WS_SYSMENU = 0x00080000;
inline constexpr DWORD WS_THICKFRAME = 0x00040000;
inline constexpr DWORD WS_MINIMIZEBOX = 0x00020000;
inline constexpr DWORD WS_MAXIMIZEBOX = 0x00010000;
// The sum of caption (0xC00000), system menu (0x80000), thick frame (0x40000), minimize box
// (0x20000) and maximize box (0x10000).
inline constexpr DWORD WS_OVERLAPPEDWINDOW = 0x00CF0000;

inline constexpr DWORD WS_EX_TOPMOST = 0x00000008;
inline constexpr DWORD WS_EX_TRANSPARENT = 0x00000020;
inline constexpr DWORD WS_EX_TOOLWINDOW = 0x00000080;
inline constexpr DWORD WS_EX_LAYERED = 0x00080000;
inline constexpr DWORD WS_EX_NOACTIVATE = 0x08000000;

// The smallest int, so it cannot be mistaken for an ordinary position or size. CreateWindowExW
// replaces it before the window system sees the numbers.
inline constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000);

// SetWindowPos.
inline const HWND HWND_TOP = nullptr;
// These special values mean something only in the argument they were made for. The number 1, for
// example, is also what NullWindowSystem returns as its desktop window.
inline const HWND HWND_BOTTOM = hwnd_from(1);
// The handle constants are const and not constexpr because reinterpret_cast is not allowed in a
// constant expression.
inline const HWND HWND_TOPMOST = reinterpret_cast<HWND>(static_cast<std::intptr_t>(-1));
inline const HWND HWND_NOTOPMOST = reinterpret_cast<HWND>(static_cast<std::intptr_t>(-2));
inline const HWND HWND_MESSAGE = reinterpret_cast<HWND>(static_cast<std::intptr_t>(-3));
inline const HWND HWND_BROADCAST = hwnd_from(0xFFFF);

inline constexpr UINT SWP_NOSIZE = 0x0001;
inline constexpr UINT SWP_NOMOVE = 0x0002;
inline constexpr UINT SWP_NOZORDER = 0x0004;
inline constexpr UINT SWP_NOREDRAW = 0x0008;
inline constexpr UINT SWP_NOACTIVATE = 0x0010;
inline constexpr UINT SWP_FRAMECHANGED = 0x0020;
inline constexpr UINT SWP_SHOWWINDOW = 0x0040;
inline constexpr UINT SWP_HIDEWINDOW = 0x0080;
inline constexpr UINT SWP_NOOWNERZORDER = 0x0200;

// ShowWindow.
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;
inline constexpr int SW_SHOWMINIMIZED = 2;
inline constexpr int SW_MAXIMIZE = 3;
inline constexpr int SW_SHOWNOACTIVATE = 4;
inline constexpr int SW_SHOW = 5;
inline constexpr int SW_MINIMIZE = 6;
inline constexpr int SW_SHOWMINNOACTIVE = 7;
inline constexpr int SW_SHOWNA = 8;
inline constexpr int SW_RESTORE = 9;

// SendMessageTimeoutW.
inline constexpr UINT SMTO_NORMAL = 0x0000;
inline constexpr UINT SMTO_BLOCK = 0x0001;
inline constexpr UINT SMTO_ABORTIFHUNG = 0x0002;

// Messages.
inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_CREATE = 0x0001;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_MOVE = 0x0003;
inline constexpr UINT WM_SIZE = 0x0005;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_ERASEBKGND = 0x0014;
inline constexpr UINT WM_SETTINGCHANGE = 0x001A;
// The same number as WM_SETTINGCHANGE, so one switch cannot have a case for both.
inline constexpr UINT WM_WININICHANGE = 0x001A;
inline constexpr UINT WM_DISPLAYCHANGE = 0x007E;
inline constexpr UINT WM_WTSSESSION_CHANGE = 0x02B1;
inline constexpr UINT WM_USER = 0x0400;

inline constexpr WPARAM WTS_SESSION_LOCK = 7;
inline constexpr WPARAM WTS_SESSION_UNLOCK = 8;
inline constexpr DWORD NOTIFY_FOR_THIS_SESSION = 0;

// Monitors, GDI, DWM.
inline constexpr DWORD MONITORINFOF_PRIMARY = 1;
inline constexpr DWORD MONITOR_DEFAULTTONULL = 0;
inline constexpr DWORD MONITOR_DEFAULTTOPRIMARY = 1;
inline constexpr DWORD MONITOR_DEFAULTTONEAREST = 2;
inline constexpr int BITSPIXEL = 12;
inline constexpr DWORD DWMWA_CLOAKED = 14;

// HRESULTs (the error codes are in errors.hpp).
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
// The cast makes the set top bit the sign, so failure codes are negative. SUCCEEDED and FAILED
// rely on that.
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
// Keeps the low 16 bits of the error under the prefix 0x8007: error 5 becomes 0x80070005. Zero is
// handled first, since the prefix would turn success into a failure.
constexpr HRESULT HRESULT_FROM_WIN32(DWORD e) {
    return e == 0 ? S_OK : static_cast<HRESULT>((e & 0x0000FFFF) | 0x80070000);
}
// S_FALSE is 1 and counts as success, so comparing with S_OK is a stricter test than this one.
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// Each half keeps only its low 16 bits, and the result is not sign-extended. A negative half such
// as -1 is stored as 0xFFFF, so a reader must cast it back to a signed 16-bit value.
constexpr LPARAM MAKELPARAM(unsigned lo, unsigned hi) {
    return static_cast<LPARAM>((lo & 0xFFFF) | ((hi & 0xFFFF) << 16));
}
constexpr unsigned LOWORD(std::uintptr_t v) { return v & 0xFFFF; }
// Takes bits 16 to 31 only; anything above them in a 64-bit value is ignored.
constexpr unsigned HIWORD(std::uintptr_t v) { return (v >> 16) & 0xFFFF; }

}  // namespace win
