#pragma once
// The shell's IDesktopWallpaper object: per-monitor wallpaper paths and the wallpaper position.
// On this system the desktop host (tools/desktop-host) keeps that state; the X11 backend reads
// and writes it, the test double keeps it in memory. As on Windows the position is one setting
// for the whole desktop.
#include <atomic>
#include <cstdlib>
#include <string>

#include "platform/win/types.hpp"

namespace win {

using ULONG = std::uint32_t;

// DESKTOP_WALLPAPER_POSITION.
enum DESKTOP_WALLPAPER_POSITION : int {
    DWPOS_CENTER = 0,
    DWPOS_TILE = 1,
    DWPOS_STRETCH = 2,
    DWPOS_FIT = 3,
    DWPOS_FILL = 4,
    DWPOS_SPAN = 5,
};

// Texts handed out (monitor ids, paths) are NUL-terminated UTF-8 allocated with
// CoTaskMemAlloc; the caller frees them with CoTaskMemFree.
class IDesktopWallpaper {
public:
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
    virtual HRESULT GetMonitorDevicePathCount(UINT* count) = 0;
    virtual HRESULT GetMonitorDevicePathAt(UINT index, char** monitor_id) = 0;
    virtual HRESULT GetMonitorRECT(const char* monitor_id, RECT* rect) = 0;
    virtual HRESULT GetWallpaper(const char* monitor_id, char** path) = 0;
    virtual HRESULT SetWallpaper(const char* monitor_id, const char* path) = 0;
    virtual HRESULT GetPosition(DESKTOP_WALLPAPER_POSITION* position) = 0;
    virtual HRESULT SetPosition(DESKTOP_WALLPAPER_POSITION position) = 0;

protected:
    virtual ~IDesktopWallpaper() = default;
};

// AddRef/Release for implementations.
template <class Base>
class RefCounted : public Base {
public:
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

private:
    std::atomic<ULONG> refs_{1};
};

struct GUID {
    std::uint32_t data1;
    std::uint16_t data2, data3;
    std::uint8_t data4[8];
    friend bool operator==(const GUID&, const GUID&) = default;
};
using CLSID = GUID;
using IID = GUID;
inline constexpr CLSID CLSID_DesktopWallpaper = {0xC2CF3110, 0x460E, 0x4fc1, {0xB9, 0xD0, 0x8A, 0x1C, 0x0C, 0x9C, 0xC4, 0xBD}};
inline constexpr IID IID_IDesktopWallpaper = {0xB92B56A9, 0x8B55, 0x4E14, {0x9A, 0x89, 0x01, 0x99, 0xBB, 0xB6, 0xF9, 0x3B}};

inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
inline constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;
inline constexpr DWORD CLSCTX_ALL = 0x17;

// Nothing to set up here; S_OK the first time on a thread, S_FALSE after.
HRESULT CoInitializeEx(void* reserved, DWORD coinit);
// Only CLSID_DesktopWallpaper with IID_IDesktopWallpaper is known; REGDB_E_CLASSNOTREG when no
// desktop keeps wallpapers (no desktop host runs).
HRESULT CoCreateInstance(const CLSID& clsid, void* outer, DWORD context, const IID& iid, void** out);
inline void* CoTaskMemAlloc(std::size_t n) { return std::malloc(n); }
inline void CoTaskMemFree(void* p) { std::free(p); }
// A CoTaskMemAlloc copy of `s`.
char* co_task_strdup(const std::string& s);

// The system's message for an HRESULT, empty when there is none.
std::string hresult_message(HRESULT hr);

}  // namespace win
