#pragma once
// A person's desktop session made of Debian's own programs, for tests of the program as it runs
// there: a private Xvfb (-noreset, so that RandR monitors set with `xrandr --setmonitor` stay),
// its monitors, a D-Bus session bus, a window manager and a desktop program that draws its own
// desktop window with icons. Everything is started as a child and ended by its pid, newest
// first, when the session goes; DISPLAY and DBUS_SESSION_BUS_ADDRESS are set while it lives.
// No desktop host is started: the program under test brings its own.
//
//   tw_test::TempHome home;                                     // first: the desktop reads HOME
//   tw_test::RealSession session({.wm = "openbox", .desktop = "pcmanfm"});
//   auto xterm = session.start_xterm("80x24+100+100");
//   auto shot = session.capture(dir / "shot.png");
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/desktop_fixture.hpp"

namespace tw_test {

struct RealSessionOptions {
    std::string wm = "openbox";        // "openbox" or "xfwm4"
    std::string desktop = "pcmanfm";   // "pcmanfm" (pcmanfm --desktop) or "xfdesktop"
    int width = 3840, height = 1080;   // the screen
    // RandR monitors (WxH+X+Y); a single one leaves the screen as RandR reports it.
    std::vector<std::string> monitors = {"1920x1080+0+0", "1920x1080+1920+0"};
};

class RealSession {
public:
    // Returns once the window manager and the desktop's window are up; throws
    // std::runtime_error (naming what did not come up) otherwise.
    explicit RealSession(RealSessionOptions options = {});
    ~RealSession();
    RealSession(const RealSession&) = delete;
    RealSession& operator=(const RealSession&) = delete;

    const std::string& display() const { return xvfb_->display(); }
    const RealSessionOptions& options() const { return options_; }

    // An xterm at `geometry` ("COLSxROWS+X+Y"), ended with the session (or by the caller with
    // end_group on the returned pid). Returns its pid once its window is mapped.
    pid_t start_xterm(const std::string& geometry, const std::string& title);
    // The client window of the mapped top-level window titled `title`; 0 when there is none.
    unsigned long window_titled(const std::string& title) const;
    // The desktop program's desktop windows (type _NET_WM_WINDOW_TYPE_DESKTOP, not Progman).
    std::vector<unsigned long> other_desktop_windows() const;
    // The window manager's _NET_CLIENT_LIST_STACKING, bottom first.
    std::vector<unsigned long> stacking() const;
    // Asks the window manager to maximise / raise a client window (EWMH messages, as pagers do).
    void maximise(unsigned long id) const;
    void raise(unsigned long id) const;
    // A root property of the display (its atom name) exists.
    bool root_has(const std::string& property) const;
    // Root property names that start with `prefix`.
    std::vector<std::string> root_properties(const std::string& prefix) const;

    Screenshot capture(const std::filesystem::path& png) const;

private:
    void end_children() noexcept;  // newest first, each by its pid
    void restore_bus() const;
    pid_t start(const std::vector<std::string>& argv, const std::string& log_name);

    RealSessionOptions options_;
    std::optional<Xvfb> xvfb_;
    std::vector<pid_t> children_;  // oldest first
    std::filesystem::path logs_;
    std::string saved_bus_;
    bool had_bus_ = false;
};

}  // namespace tw_test
