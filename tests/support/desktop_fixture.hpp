#pragma once
// A private X desktop for one test, as the program sees Windows:
//   - a private Xvfb (-displayfd) wide enough for the monitor layout, DISPLAY set while it lives;
//   - the desktop host (build/tools/desktop-host/desktop-host) with that layout, started as a
//     child process and ended by its pid when the fixture goes;
//   - the window layer's X11 backend connected to that display and installed as the process's
//     current window system (win::current_window_system()) while the fixture lives.
// The constructor returns once the host's windows exist (Progman, the icon layer, the
// wallpaper table, the tray when asked for); it throws std::runtime_error when that fails.
//
//   tw_test::DesktopFixture desk;                                   // two 1920x1080 side by side
//   tw_test::DesktopFixture child({.layout = "child"});              // WorkerW inside Progman
//   auto shot = desk.capture(dir / "root.png");                      // screenshot + pixels
//   EXPECT_EQ(shot.at(2880, 540), 0xFF00FF);
//   desk.command("theme light");                                      // see desktop-host --help
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/win/window.hpp"
#include "tests/support/xvfb.hpp"

namespace tw_test {

struct DesktopOptions {
    std::string layout = "sibling";  // "sibling": WorkerW beside the icon window; "child": inside Progman
    std::string monitors = "1920x1080+0+0,1920x1080+1920+0";
    std::string theme = "dark";  // "dark", "light"
    bool tray = true;            // host the system tray (a 40-pixel strip at the bottom of the primary)
};

// A screenshot's pixels (0xRRGGBB).
struct Screenshot {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;
    std::uint32_t at(int x, int y) const { return pixels.at(static_cast<size_t>(y) * width + x); }
    explicit operator bool() const { return width > 0; }
};

class DesktopFixture {
public:
    explicit DesktopFixture(DesktopOptions options = {});
    ~DesktopFixture();
    DesktopFixture(const DesktopFixture&) = delete;
    DesktopFixture& operator=(const DesktopFixture&) = delete;

    const std::string& display() const { return xvfb_->display(); }
    Xvfb& xvfb() { return *xvfb_; }
    pid_t host_pid() const { return host_.pid(); }
    const std::shared_ptr<win::WindowSystem>& window_system() const { return ws_; }

    // `desktop-host --command TEXT` on this display: true when the host did it.
    bool command(const std::string& text);
    // Saves a PNG of the root window and returns its pixels (empty on failure).
    Screenshot capture(const std::filesystem::path& png) const;
    // Captures until `pred` holds or `timeout_ms` passes; returns the last capture.
    template <class Pred>
    Screenshot capture_until(const std::filesystem::path& png, Pred pred, int timeout_ms = 15000) const;

    static std::filesystem::path host_program();
    static std::filesystem::path test_program(const std::string& name);

private:
    std::optional<Xvfb> xvfb_;
    ChildProcess host_;
    std::shared_ptr<win::WindowSystem> ws_;
    std::optional<win::ScopedWindowSystem> use_;
};

// Polls `pred` every 20 ms up to `timeout_ms`.
template <class Pred>
bool wait_for(Pred pred, int timeout_ms = 15000);

}  // namespace tw_test

#include <chrono>
#include <thread>

namespace tw_test {

template <class Pred>
bool wait_for(Pred pred, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

template <class Pred>
Screenshot DesktopFixture::capture_until(const std::filesystem::path& png, Pred pred, int timeout_ms) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        Screenshot s = capture(png);
        if ((s && pred(s)) || std::chrono::steady_clock::now() >= deadline) return s;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace tw_test
