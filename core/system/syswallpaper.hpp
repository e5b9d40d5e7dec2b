#pragma once
// The ordinary desktop wallpaper of each monitor, through the shell's IDesktopWallpaper object:
// still images are shown this way, and what a monitor had before is kept to be put back.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base_names.hpp"
#include "platform/win/desktop_wallpaper.hpp"

namespace wallpaper_core::system::syswallpaper {

// What to set back on one monitor; the keys under which the running state saves it.
struct ImgRestore {
    std::string monitorId;
    std::string path;           // empty when the previous wallpaper could not be read
    std::int32_t position = 0;  // FitMode, the DESKTOP_WALLPAPER_POSITION numbering
    friend bool operator==(const ImgRestore&, const ImgRestore&) = default;
};

struct ReleaseCom {
    void operator()(win::IDesktopWallpaper* p) const {
        if (p) p->Release();
    }
};
using DesktopWallpaper = std::unique_ptr<win::IDesktopWallpaper, ReleaseCom>;

// A new object for each use (COM initialised on the calling thread first).
Result<DesktopWallpaper> desktop_wallpaper_com();
// The monitor ids in the object's order; ids whose call fails are left out.
std::vector<std::string> monitor_device_paths(win::IDesktopWallpaper& wallpaper);
Result<std::string> get_monitor_wallpaper(win::IDesktopWallpaper& wallpaper, const std::string& monitor_id);
Status set_monitor_wallpaper(win::IDesktopWallpaper& wallpaper, const std::string& monitor_id,
                             const std::string& path);

// Sets `path` with `position` (FitMode) on the monitor of `screen_index`; returns what was there.
Result<ImgRestore> set_wallpaper(const std::string& path, std::uint32_t screen_index, std::int32_t position);
// Puts an ImgRestore back (its wallpaper, then its position); an empty path gives the monitor
// the desktop's own default again.
Status restore_wallpaper(const ImgRestore& restore);

// "message (0x80040154)", or the code alone when the system has no message for it.
std::string com_error_text(win::HRESULT hr);

}  // namespace wallpaper_core::system::syswallpaper
