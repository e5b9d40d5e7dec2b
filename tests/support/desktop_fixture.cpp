#include "tests/support/desktop_fixture.hpp"

#include <fstream>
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

// Reads a binary PPM (P6, maxval 255).
Screenshot read_ppm(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int w = 0, h = 0, maxval = 0;
    in >> magic >> w >> h >> maxval;
    in.get();
    Screenshot s;
    if (magic != "P6" || w <= 0 || h <= 0 || maxval != 255) return s;
    std::vector<unsigned char> data(static_cast<size_t>(w) * h * 3);
    if (!in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()))) return s;
    s.width = w;
    s.height = h;
    s.pixels.resize(static_cast<size_t>(w) * h);
    for (size_t i = 0; i < s.pixels.size(); ++i)
        s.pixels[i] = (std::uint32_t(data[i * 3]) << 16) | (std::uint32_t(data[i * 3 + 1]) << 8) | data[i * 3 + 2];
    return s;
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
                                     options.theme};
    if (!options.tray) argv.push_back("--no-tray");
    host_ = ChildProcess(argv, false);
    std::string error;
    ws_ = win::open_x11_window_system(xvfb_->display(), &error);
    if (!ws_) throw std::runtime_error(error);
    use_.emplace(ws_);
    if (!wait_for([&] { return host_ready(options.tray); }, 15000))
        throw std::runtime_error("the desktop host did not come up on " + xvfb_->display());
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

Screenshot DesktopFixture::capture(const std::filesystem::path& png) const {
    // Fast PNG compression: screenshots are taken in loops while other tests run.
    ChildProcess shot({"import", "-display", display(), "-window", "root", "-quality", "10", png.string()});
    if (shot.wait(30000) != 0) return {};
    auto ppm = std::filesystem::path(png).replace_extension(".ppm");
    ChildProcess convert({"convert", png.string(), ppm.string()});
    if (convert.wait(30000) != 0) return {};
    auto s = read_ppm(ppm);
    std::error_code ec;
    std::filesystem::remove(ppm, ec);
    return s;
}

}  // namespace tw_test
