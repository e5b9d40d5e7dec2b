/*
 * Starts a desktop host process when none serves the display, and ends it together with the
 * returned object. After the spawn, start polls host_serves until the host answers, exits or uses
 * up kReadyWait. The object owns the process, so the caller must hold it for as long as the
 * wallpapers need their desktop.
 */
#include "app/startup/desktop_layer.hpp"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "app/startup/host_services.hpp"
#include "base/log.hpp"
#include "core/host_services.hpp"
#include "core/system/workerw.hpp"
#include "platform/win/desktop_wallpaper.hpp"

namespace tirvane_wallpaper_lib {

namespace {

constexpr std::string_view kTarget = "desktop_layer";
constexpr auto kReadyWait = std::chrono::seconds(15);

// The wallpaper object exists once a host owns its selection, which it takes last.
bool host_serves() {
    // Creating the object is only the probe; the reference it yields is given back at once.
    void* obj = nullptr;
    if (win::FAILED(win::CoCreateInstance(win::CLSID_DesktopWallpaper, nullptr, win::CLSCTX_ALL,
                                          win::IID_IDesktopWallpaper, &obj)))
        return false;
    static_cast<win::IDesktopWallpaper*>(obj)->Release();
    return true;
}

}  // namespace

std::unique_ptr<DesktopLayer> DesktopLayer::start(const std::string& display, const std::filesystem::path& log_file) {
    if (auto reason = wallpaper_core::system::workerw::desktop_unavailable()) {
        base::log::warn(kTarget, "no desktop host: {}", *reason);
        return nullptr;
    }
    // A host that already serves was not started here, so no object is returned whose destructor
    // would end it.
    if (host_serves()) return nullptr;
    auto program = wallpaper_core::find_desktop_host(program_asset_folders(nullptr));
    if (program.empty()) {
        base::log::error(kTarget, "no desktop host beside the program: wallpapers cannot be placed");
        return nullptr;
    }
    win::SpawnOptions options;
    // The child's standard error goes to the log, which each start empties first.
    options.fds[2] = win::ChildFd::file(log_file, O_WRONLY | O_CREAT | O_TRUNC);
    auto host = win::Process::spawn(program, {"--display", display, "--owner", std::to_string(getpid())}, options);
    if (!host) {
        base::log::error(kTarget, "desktop host did not start: {}", host.error().message());
        return nullptr;
    }
    base::log::info(kTarget, "desktop host started (pid {}) on {}", host->pid(), display);
    auto layer = std::make_unique<DesktopLayer>(std::move(*host));
    const auto deadline = std::chrono::steady_clock::now() + kReadyWait;
    while (!host_serves()) {
        if (layer->host_.exit_collected()) {
            base::log::error(kTarget, "desktop host ended at once (status {}); see {}",
                             layer->host_.exit_status().value_or(-1), log_file.string());
            return nullptr;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            base::log::warn(kTarget, "desktop host not serving after {} s", kReadyWait.count());
            // A slow host is kept: the caller gets the layer although nothing serves yet.
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return layer;
}

DesktopLayer::~DesktopLayer() {
    // Once the exit has been collected the system may give the pid to another process, so no
    // signal is sent then.
    if (!host_.valid() || host_.exit_collected()) return;
    // SIGTERM: the host takes its windows and properties away before it ends.
    ::kill(static_cast<pid_t>(host_.pid()), SIGTERM);
    if (!host_.wait_for(std::chrono::seconds(3))) host_.terminate();
}

}  // namespace tirvane_wallpaper_lib
