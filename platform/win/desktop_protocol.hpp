#pragma once
// What the X11 layer and the desktop host (tools/desktop-host) agree on: atom names, the
// texts of the root-window properties the host publishes, and the ClientMessage forms of
// Win32 messages. Pure code; the X calls live with each side.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/types.hpp"

namespace win::desktop_protocol {

// ClientMessage types (format 32).
//   message: l[0] msg, l[1] wParam, l[2] lParam, l[3] reply window (0: posted), l[4] token.
//   reply:   l[0] token, l[1] result.
inline constexpr const char* kMessage = "_TW_WIN32_MESSAGE";
inline constexpr const char* kReply = "_TW_WIN32_REPLY";
// Window properties (CARDINAL) the layer keeps styles and the creating thread in.
inline constexpr const char* kStyle = "_TW_WIN32_STYLE";
inline constexpr const char* kExStyle = "_TW_WIN32_EXSTYLE";
inline constexpr const char* kThread = "_TW_WIN32_THREAD";
// Root-window properties the desktop host publishes.
inline constexpr const char* kMonitors = "_TW_DESKTOP_MONITORS";      // UTF8_STRING, format_monitors
inline constexpr const char* kWallpapers = "_TW_DESKTOP_WALLPAPERS";  // UTF8_STRING, format_wallpapers
inline constexpr const char* kLightTheme = "_TW_APPS_USE_LIGHT_THEME";  // CARDINAL
inline constexpr const char* kSessionLocked = "_TW_SESSION_LOCKED";     // CARDINAL 0/1
// The selection the running desktop host owns, and its command message
// (l[0] the client's window, l[1] the property on it holding the command text; the answer
// comes back with the same type, l[0] 0 for done and 1 for refused).
inline constexpr const char* kHostSelection = "_TW_DESKTOP_HOST";
inline constexpr const char* kHostCommand = "_TW_DESKTOP_HOST_COMMAND";

inline constexpr UINT kProgmanSpawnWorker = 0x052C;

struct HostMonitor {
    std::string name;
    RECT rect;
    RECT work;
    bool primary = false;
    friend bool operator==(const HostMonitor&, const HostMonitor&) = default;
};

// "WxH+X+Y[,WxH+X+Y...]" (X and Y may be negative: "1920x1080+-1920+0" or "1920x1080-1920+0").
// Names are "DISPLAY1", "DISPLAY2", ...; the monitor at (0, 0) is primary, else the first.
std::optional<std::vector<HostMonitor>> parse_layout_option(std::string_view text);

// One line per monitor: "name left top right bottom wleft wtop wright wbottom primary".
std::string format_monitors(const std::vector<HostMonitor>& monitors);
std::vector<HostMonitor> parse_monitors(std::string_view text);

struct HostWallpaper {
    std::string id;  // the monitor id of IDesktopWallpaper
    RECT rect;
    int position = 4;  // DESKTOP_WALLPAPER_POSITION
    std::string path;  // empty: no image
    friend bool operator==(const HostWallpaper&, const HostWallpaper&) = default;
};

// One line per monitor: "id<TAB>left top right bottom<TAB>position<TAB>path", with "\\", TAB
// and newline in texts escaped as "\\\\", "\\t", "\\n".
std::string format_wallpapers(const std::vector<HostWallpaper>& wallpapers);
std::vector<HostWallpaper> parse_wallpapers(std::string_view text);

// The IDesktopWallpaper monitor id of a host monitor.
std::string monitor_id(const HostMonitor& m);

}  // namespace win::desktop_protocol
