#pragma once
// The layer's own X11 windows: each framework window is a frame of ours (its native handle) into
// which the browser's window is reparented. The frame carries the program's title, decorations,
// taskbar state, size limits and close protocol, which the browser would otherwise decide.
// Until its page has painted, a curtain of ours in the frame's colour covers the browser's
// window: the browser draws its own window white (and its theme's grey) before the page's first
// frame, and it renders beneath the curtain all the same.
// They use the process's one X connection (platform/win/x11_connection.hpp) and get their
// events on its event thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "platform/webview/webview.hpp"

namespace webview {

struct FrameOptions {
    std::string title;
    std::string wm_class;
    std::uint64_t parent = 0;  // 0: a top-level window
    int x = 0, y = 0, width = 800, height = 600;
    bool center = false;
    bool decorations = true;
    bool resizable = true;
    bool skip_taskbar = false;
    bool always_on_top = false;
    std::optional<Size> min_size;
    Rgba background{255, 255, 255, 255};
    std::string icon_png;  // a top-level window's icon (_NET_WM_ICON); none when empty
};

struct FrameEvents {
    std::function<void(int width, int height)> resized;
    std::function<void(int x, int y)> moved;
    std::function<void(bool focused)> focus;
    std::function<void()> close_requested;
};

class X11Frames {
public:
    // Null when no X display can be opened.
    static std::shared_ptr<X11Frames> open();
    ~X11Frames();

    std::uint64_t create(const FrameOptions& frame_options, FrameEvents events);
    void destroy(std::uint64_t frame);
    void set_visible(std::uint64_t frame, bool visible);
    void set_title(std::uint64_t frame, const std::string& title);
    void move_resize(std::uint64_t frame, std::optional<Position> position, std::optional<Size> size);
    void set_min_size(std::uint64_t frame, std::optional<Size> size, bool resizable);
    // Centres the frame in the work area of the monitor it is on (a new centred frame opens on
    // the primary monitor's).
    void center(std::uint64_t frame);
    void set_minimized(std::uint64_t frame, bool minimized);
    // Without a window manager the frame itself takes the work area of its monitor; its normal
    // geometry is restored after.
    void set_maximized(std::uint64_t frame, bool maximized);
    // Moves the frame with the pointer while button 1 is held (under a window manager by move
    // requests it carries out).
    void start_dragging(std::uint64_t frame);
    void focus(std::uint64_t frame);
    void set_ignore_cursor_events(std::uint64_t frame, bool ignore);
    // The top-level window of process `pid` that carries `token`, if there is one now: shown with
    // it in its class name, which the browser makes from an app window's first address, or with it
    // as its title, which a page of ours gives it once loaded.
    std::optional<std::uint64_t> find_window(int pid, const std::string& token);
    // A shown top-level window of process `pid` (no menu or tooltip) that none of our frames
    // holds and that is not in `taken`, if there is one now.
    std::optional<std::uint64_t> find_new_window(int pid, const std::set<std::uint64_t>& taken);
    // Puts the browser's window `client` into `frame`, filling it, beneath the curtain while
    // that is up. The client takes the frame's colour as its own X background, which is what the
    // X server shows of it wherever it is exposed before the browser has drawn there again.
    void adopt(std::uint64_t frame, std::uint64_t client);
    // Takes the curtain away, once; later calls do nothing.
    void lift_curtain(std::uint64_t frame);
    // Where the frame is now (its top-left corner on the root), as last reported.
    std::pair<int, int> position(std::uint64_t frame);

private:
    X11Frames() = default;
    // `accept` gets the window, its title, its class name and whether it is shown as a top-level
    // window.
    using WindowTest = std::function<bool(std::uint64_t, const std::string&, const std::string&, bool)>;
    std::optional<std::uint64_t> find_matching(int pid, const WindowTest& accept);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace webview
