#pragma once
// Helpers for tests that run the program itself (build/app/tirvane-wallpaper) on a private
// desktop: its data folder and log, polling, its tray menu, the processes it started and fast
// screenshots for moments too short for `import`.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "tests/support/desktop_fixture.hpp"
#include "tests/support/temp_home.hpp"

namespace tw_test {

std::filesystem::path program();
// The program's data folder under `home`.
std::filesystem::path program_data_dir(const TempHome& home);
std::string slurp(const std::filesystem::path& p);
void write_text(const std::filesystem::path& p, const std::string& text);

// Polls `pred` every 100 ms up to `timeout`.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout);

// One request on a fresh connection to the running program's control socket: its "result", an
// {"error": ...} object, or null when no answer came within a minute.
boost::json::value control_call(const std::string& method, boost::json::object params = {});

// Standard output of a shell command line (test-made commands only).
std::string run_output(const std::string& command);

// The tray icon's window: named after the tooltip, 24 by 24 pixels; empty when none.
std::string tray_icon_window();
// Opens the tray menu with the right button and chooses the item at `index` (4 is "quit").
void choose_tray_item(const std::string& icon, int index);

// Live processes whose parent is `parent` (found by the parent in /proc/*/stat), and whose
// command name is `comm` where one is given.
std::vector<pid_t> children_of(pid_t parent, const std::string& comm = {});
std::vector<pid_t> children_named(pid_t parent, const std::string& comm);
bool process_alive(pid_t pid);

// Ends by pid every process a test recorded, also when an assertion stopped the test early.
struct Reaper {
    std::vector<pid_t> pids;
    Reaper() = default;
    Reaper(const Reaper&) = delete;
    Reaper& operator=(const Reaper&) = delete;
    ~Reaper();
};

// Pixels that differ inside a rectangle of two screenshots (every fourth pixel each way).
int changed_pixels(const Screenshot& a, const Screenshot& b, int x0, int y0, int x1, int y1);

// A window's place on the root window.
struct WindowBox {
    unsigned long id = 0;
    int x = 0, y = 0, width = 0, height = 0;
};
// The mapped override-redirect children of the root of `display` (menus, a <select>'s list),
// bottom first.
std::vector<WindowBox> popup_windows(const std::string& display);
// Where window `id` lies on the root of `display` (nested windows too); all zero when it is gone.
WindowBox window_on_root(const std::string& display, unsigned long id);
// Whether a pointer press at the root point (x, y) of `display` reaches the browser's window
// inside the framework window `frame`: the deepest window there lies below the frame's own
// children, so no curtain (a plain child of the frame, until the page has painted) takes it.
bool browser_takes_pointer_at(const std::string& display, unsigned long frame, int x, int y);
// A page expression for the middle [x, y] of the element that the page expression `element`
// gives, scrolled into view first; null while there is none, it is disabled or it is still
// moving (a page that is laying out would take a click there somewhere else).
std::string element_middle_at_rest_js(const std::string& element);

// Reads the root window straight from the X server: a few milliseconds a frame.
class RootGrabber {
public:
    explicit RootGrabber(const std::string& display);
    ~RootGrabber();
    RootGrabber(const RootGrabber&) = delete;
    RootGrabber& operator=(const RootGrabber&) = delete;
    Screenshot grab() const;
    // A rectangle of the root window; its pixels are addressed from its own top left corner.
    Screenshot grab(int x, int y, int width, int height) const;
    std::uint32_t pixel(int x, int y) const;

private:
    void* display_ = nullptr;
};

bool save_png(const Screenshot& shot, const std::filesystem::path& png);

}  // namespace tw_test

#include <thread>

namespace tw_test {

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

}  // namespace tw_test
