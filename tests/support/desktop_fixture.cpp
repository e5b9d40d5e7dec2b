#include "tests/support/desktop_fixture.hpp"

#include "tests/support/app_process.hpp"

#include <fstream>

#include <fmt/format.h>
#include <stdexcept>

#include "platform/win/desktop_protocol.hpp"
#include "platform/win/desktop_wallpaper.hpp"
#include "platform/win/window_x11.hpp"

namespace tw_test {

namespace {

std::pair<int, int> screen_size(const std::string& monitors) {
    auto layout = win::desktop_protocol::parse_layout_option(monitors);
    if (!layout) throw std::runtime_error("bad monitor layout " + monitors);
    int w = 1, h = 1;
    for (auto& m : *layout) {
        w = std::max<int>(w, m.rect.right);
        h = std::max<int>(h, m.rect.bottom);
    }
    return {w, h};
}

bool host_ready(bool tray) {
    if (!win::FindWindowW("Progman", nullptr)) return false;
    if (tray && !win::FindWindowW("Shell_TrayWnd", nullptr)) return false;
    void* obj = nullptr;
    // The wallpaper object exists once the host owns its selection, which it takes last.
    if (win::FAILED(win::CoCreateInstance(win::CLSID_DesktopWallpaper, nullptr, win::CLSCTX_ALL,
                                          win::IID_IDesktopWallpaper, &obj)))
        return false;
    static_cast<win::IDesktopWallpaper*>(obj)->Release();
    return true;
}

}  // namespace

std::filesystem::path DesktopFixture::host_program() {
    return std::filesystem::path(TW_BUILD_DIR) / "tools/desktop-host/desktop-host";
}

std::filesystem::path DesktopFixture::test_program(const std::string& name) {
    return std::filesystem::path(TW_BUILD_DIR) / "tests/programs" / name;
}

DesktopFixture::DesktopFixture(DesktopOptions options) {
    // ImageMagick would take every core for each screenshot; the desktop host needs its share.
    setenv("MAGICK_THREAD_LIMIT", "1", 0);
    auto [w, h] = screen_size(options.monitors);
    xvfb_.emplace(w, h);
    std::vector<std::string> argv = {host_program().string(), "--display", xvfb_->display(),  "--monitors",
                                     options.monitors,        "--layout",  options.layout,     "--theme",
                                     options.theme,           "--simulated"};
    if (!options.tray) argv.push_back("--no-tray");
    host_ = ChildProcess(argv, false);
    std::string error;
    ws_ = win::open_x11_window_system(xvfb_->display(), &error);
    if (!ws_) throw std::runtime_error(error);
    use_.emplace(ws_);
    // As long as the host lives: on a loaded machine it can take a while; once it has ended there
    // is nothing to wait for.
    bool ended = false;
    if (!wait_for([&] { return host_ready(options.tray) || (ended = !host_.running()); }, 90000) || ended)
        throw std::runtime_error(ended ? fmt::format("the desktop host ended before it came up on {} (status {})",
                                                     xvfb_->display(), host_.wait(0))
                                       : "the desktop host did not come up on " + xvfb_->display());
}

DesktopFixture::~DesktopFixture() {
    use_.reset();
    ws_.reset();
    host_.stop();
}

bool DesktopFixture::command(const std::string& text) {
    ChildProcess p({host_program().string(), "--display", display(), "--command", text}, false);
    return p.wait(10000) == 0;
}

// Read straight from the X server and written with a fast PNG coder: two ImageMagick processes a
// screenshot took seconds each on a loaded machine, and screenshots are taken in loops.
Screenshot DesktopFixture::capture(const std::filesystem::path& png) const {
    try {
        RootGrabber grabber(display());
        auto s = grabber.grab();
        if (s && !save_png(s, png)) return {};
        return s;
    } catch (const std::runtime_error&) {
        return {};
    }
}

}  // namespace tw_test
