#pragma once
// The program's own desktop layer: the desktop host (tools/desktop-host, installed beside the
// executable as assets/desktop-host/desktop-host) that the wallpapers live in. Started when no
// desktop host serves the display, whatever started the program, and ended when it quits; the
// host also ends by itself when this process goes (--owner), so a crash leaves nothing behind.
#include <filesystem>
#include <memory>
#include <string>

#include "platform/win/process.hpp"

namespace tirvane_wallpaper_lib {

class DesktopLayer {
public:
    // Starts the host on `display` unless one serves it already (or the session is one where
    // wallpapers cannot go behind the desktop) and waits until it serves; null when none was
    // started. What went wrong is logged; the host's own messages go to `log_file`.
    static std::unique_ptr<DesktopLayer> start(const std::string& display, const std::filesystem::path& log_file);

    explicit DesktopLayer(win::Process host) : host_(std::move(host)) {}
    ~DesktopLayer();  // asks the host to end (it then takes its properties off the root)
    DesktopLayer(const DesktopLayer&) = delete;
    DesktopLayer& operator=(const DesktopLayer&) = delete;

private:
    win::Process host_;
};

}  // namespace tirvane_wallpaper_lib
