// The mouse system on X11. Only X calls live here; the forwarding rules are the application's.
// It uses the process's one X connection; the hook's raw events arrive on that connection's
// event thread and are handed to the hook thread's loop.
#include "platform/win/mouse_system.hpp"
#include "platform/win/window.hpp"
#include "platform/win/x11_connection.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>

// Xlib names that clash with ours.
#undef Status

namespace win {

using namespace mouse_messages;

namespace {

// Two threads meet in this class. The connection's event thread runs `on_event`, which turns raw
// events into `MouseEvent`s and queues them; the hook thread sits in `run_hook_loop` and hands
// them to `proc_` one at a time. `hook_mutex_` guards that hand-over, while X calls go under the
// connection's own lock. The private helpers `walk`, `rect_of` and `select_raw` take no lock, so
// their callers must already hold the connection's.
class X11MouseSystem : public MouseSystem {
public:
    explicit X11MouseSystem(std::shared_ptr<X11Connection> conn)
        : conn_(std::move(conn)), dpy_(conn_->display()), root_(conn_->root()) {
        auto l = conn_->lock();
        // False makes the server create the atom when it does not exist yet, so later property
        // reads have a valid one.
        pid_atom_ = XInternAtom(dpy_, "_NET_WM_PID", False);
    }
    ~X11MouseSystem() override {
        // Both callbacks capture `this`, so they are dropped before the mutex, queue and condition
        // variable they use.
        events_.reset();
        lost_.reset();
    }

    // Walks down from the root, asking at each level which mapped child holds the point, until a
    // window has none there. With root, frame and client stacked under the point, the third query
    // finds no child and the client is returned. A point over the bare root gives 0. The 64 steps
    // bound the walk.
    std::uint64_t window_from_point(int x, int y) override {
        auto lock = conn_->lock();
        Window cur = root_, found = 0;
        for (int depth = 0; depth < 64; ++depth) {
            int cx, cy;
            Window child = 0;
            if (!XTranslateCoordinates(dpy_, root_, cur, x, y, &cx, &cy, &child) || child == 0) break;
            found = cur = child;
        }
        return found;
    }

    std::uint64_t parent(std::uint64_t w) override {
        auto lock = conn_->lock();
        Window root = 0, parent = 0, *children = nullptr;
        unsigned n = 0;
        // The child list is allocated by Xlib even though only the parent is wanted, so it has to
        // be freed.
        if (!XQueryTree(dpy_, w, &root, &parent, &children, &n)) return 0;
        if (children) XFree(children);
        // The root counts as no parent, so a climb through `parent` ends at the top-level window
        // with 0.
        return parent == root_ ? 0 : parent;
    }

    std::string class_name(std::uint64_t w) override {
        auto lock = conn_->lock();
        XClassHint hint{};
        if (!XGetClassHint(dpy_, w, &hint)) return "";
        // The class part wins and the instance name is only a fallback. The text is copied first
        // because both strings belong to Xlib and are freed separately below.
        std::string out = hint.res_class ? hint.res_class : (hint.res_name ? hint.res_name : "");
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        return out.substr(0, 256);
    }

    std::vector<std::uint64_t> descendants(std::uint64_t w) override {
        auto lock = conn_->lock();
        std::vector<std::uint64_t> out;
        walk(w, out, 0);
        return out;
    }

    std::uint32_t window_thread(std::uint64_t w) override {
        auto lock = conn_->lock();
        Atom type;
        int format;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        std::uint32_t pid = 0;
        // Xlib hands back 32-bit property items as an array of `long`, which is 64 bits wide on
        // 64-bit Linux, hence the read through `unsigned long`. A property of another type yields
        // no items and fails the `n == 1` test.
        if (XGetWindowProperty(dpy_, w, pid_atom_, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
                Success &&
            data && n == 1 && format == 32)
            pid = static_cast<std::uint32_t>(*reinterpret_cast<unsigned long*>(data));
        if (data) XFree(data);
        // A window without a process stands for the thread that made its frame.
        return pid ? pid : 1;
    }

    std::optional<WindowRect> window_rect(std::uint64_t w) override {
        auto lock = conn_->lock();
        return rect_of(w);
    }

    // Monitors as the window layer knows them (the desktop's published layout or RandR).
    std::uint64_t monitor_from_window(std::uint64_t w) override {
        return reinterpret_cast<std::uintptr_t>(win::MonitorFromWindow(win::hwnd_from(w), win::MONITOR_DEFAULTTONEAREST));
    }

    std::uint64_t monitor_from_point(int x, int y) override {
        return reinterpret_cast<std::uintptr_t>(win::MonitorFromPoint(win::POINT{x, y}, win::MONITOR_DEFAULTTONEAREST));
    }

    base::Status install_hook(std::function<void(const MouseEvent&)> proc) override {
        {
            auto lock = conn_->lock();
            if (conn_->lost()) return base::fail("the X server connection is lost");
            // XInput2 needs the client to announce the version it speaks before it selects events;
            // 2.0 is asked for here.
            int opcode, event, error, major = 2, minor = 0;
            if (!XQueryExtension(dpy_, "XInputExtension", &opcode, &event, &error) ||
                XIQueryVersion(dpy_, &major, &minor) != Success)
                return base::fail("XInput2 not available");
            select_raw(true);
            // Waits until the server has handled the selection, so raw events are already on when
            // the hook state is set up.
            XSync(dpy_, False);
            xi_opcode_ = opcode;
        }
        {
            // The state is ready before the subscription below, because `on_event` drops whatever
            // arrives while `hooked_` is false. Clearing `quit_` and the queue keeps an earlier
            // run from ending this one or feeding it old events.
            std::lock_guard lock(hook_mutex_);
            proc_ = std::move(proc);
            quit_ = false;
            hooked_ = true;
            queue_.clear();
        }
        events_ = conn_->subscribe([this](XEvent& e) { on_event(e); });
        // A lost connection brings no more events, so without this the loop would wait for ever.
        lost_ = conn_->on_lost([this] {
            std::lock_guard l(hook_mutex_);
            quit_ = true;
            hook_cv_.notify_all();
        });
        return {};
    }

    void run_hook_loop() override {
        std::unique_lock lock(hook_mutex_);
        if (!hooked_) return;
        // A copy, so that the callback can run without the mutex.
        auto proc = proc_;
        for (;;) {
            hook_cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
            // Quit is tested before the queue, so events still waiting are discarded. A quit that
            // came after the install but before this loop began also ends it here, and the cleanup
            // below still runs.
            if (quit_) break;
            MouseEvent e = queue_.front();
            queue_.pop_front();
            // Unlocked during the callback, so the event thread can go on queueing and `proc`
            // itself may call `quit_hook_loop`, which takes the same mutex.
            lock.unlock();
            // Set before the callback, so messages it posts carry the time of the event that
            // caused them.
            last_time_ = e.time;
            proc(e);
            lock.lock();
        }
        // From here `on_event` drops events, even those delivered before the subscription is gone.
        hooked_ = false;
        queue_.clear();
        proc_ = nullptr;
        lock.unlock();
        // Unhooked before the loop returns; the subscription goes last, off the lock.
        events_.reset();
        lost_.reset();
        auto l = conn_->lock();
        select_raw(false);
        XFlush(dpy_);
    }

    void quit_hook_loop() override {
        std::lock_guard lock(hook_mutex_);
        quit_ = true;
        hook_cv_.notify_all();
    }

    bool post_mouse(std::uint64_t window, std::uint32_t message, std::uint64_t wparam, std::int64_t lparam) override {
        auto lock = conn_->lock();
        auto rect = rect_of(window);
        // A window whose attributes cannot be read gets nothing, and the caller sees false.
        if (!rect) return false;
        // Each coordinate is a signed 16-bit half of `lparam`. The casts keep negative points on
        // monitors left of or above the origin: 0x0014FFF6 gives x = -10 and y = 20.
        int lx = static_cast<std::int16_t>(lparam & 0xFFFF), ly = static_cast<std::int16_t>((lparam >> 16) & 0xFFFF);
        bool wheel = message == WM_MOUSEWHEEL || message == WM_MOUSEHWHEEL;
        // Wheel messages carry the screen point, the others the point in the window.
        int x = wheel ? lx - rect->left : lx, y = wheel ? ly - rect->top : ly;
        unsigned state = 0;
        if (wparam & MK_LBUTTON) state |= Button1Mask;
        if (wparam & MK_MBUTTON) state |= Button2Mask;
        if (wparam & MK_RBUTTON) state |= Button3Mask;
        if (wparam & MK_SHIFT) state |= ShiftMask;
        if (wparam & MK_CONTROL) state |= ControlMask;
        auto send = [&](int type, unsigned button, long mask) {
            XEvent e{};
            if (type == MotionNotify) {
                e.xmotion = XMotionEvent{MotionNotify, 0, True, dpy_, static_cast<Window>(window), root_, None,
                                         last_time_, x, y, rect->left + x, rect->top + y, state, NotifyNormal, True};
            } else {
                e.xbutton = XButtonEvent{type, 0, True, dpy_, static_cast<Window>(window), root_, None, last_time_,
                                         x, y, rect->left + x, rect->top + y, state, button, True};
            }
            // Propagation is off, so an event that no client selected on this window does not
            // climb to its ancestors.
            XSendEvent(dpy_, window, False, mask, &e);
        };
        switch (message) {
            case WM_MOUSEMOVE: send(MotionNotify, 0, PointerMotionMask); break;
            case WM_LBUTTONDOWN:
            // X has no double-click event; a second press goes out as an ordinary one, and the
            // receiver judges by the times and positions.
            case WM_LBUTTONDBLCLK: send(ButtonPress, 1, ButtonPressMask); break;
            case WM_LBUTTONUP: send(ButtonRelease, 1, ButtonReleaseMask); break;
            case WM_MBUTTONDOWN:
            case WM_MBUTTONDBLCLK: send(ButtonPress, 2, ButtonPressMask); break;
            case WM_MBUTTONUP: send(ButtonRelease, 2, ButtonReleaseMask); break;
            case WM_RBUTTONDOWN:
            case WM_RBUTTONDBLCLK: send(ButtonPress, 3, ButtonPressMask); break;
            case WM_RBUTTONUP: send(ButtonRelease, 3, ButtonReleaseMask); break;
            case WM_MOUSEWHEEL:
            case WM_MOUSEHWHEEL: {
                // The signed delta is in the high word of `wparam`, and only its sign counts:
                // 0x00780000 is +120, so a vertical wheel sends button 4. X reports a wheel notch
                // as a press and release of buttons 4 to 7, so each message sends one such pair.
                auto delta = static_cast<std::int16_t>((wparam >> 16) & 0xFFFF);
                unsigned button = message == WM_MOUSEWHEEL ? (delta > 0 ? 4 : 5) : (delta > 0 ? 7 : 6);
                send(ButtonPress, button, ButtonPressMask);
                send(ButtonRelease, button, ButtonReleaseMask);
                break;
            }
            default: return false;
        }
        XFlush(dpy_);
        return true;
    }

    // Reads the modifier mask that comes with the pointer query. Only Shift and Control are known;
    // other key codes give false.
    bool key_down(int virtual_key) override {
        auto lock = conn_->lock();
        Window r, c;
        int rx, ry, wx, wy;
        unsigned mask = 0;
        XQueryPointer(dpy_, root_, &r, &c, &rx, &ry, &wx, &wy, &mask);
        if (virtual_key == VK_SHIFT) return mask & ShiftMask;
        if (virtual_key == VK_CONTROL) return mask & ControlMask;
        return false;
    }

    // The Windows defaults.
    std::uint32_t double_click_time() override { return 500; }
    std::pair<int, int> double_click_size() override { return {4, 4}; }

private:
    void walk(Window w, std::vector<std::uint64_t>& out, int depth) {
        // Ends the recursion at a fixed depth; windows nested deeper than 33 levels below the
        // start are not listed.
        if (depth > 32) return;
        Window root = 0, parent = 0, *children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(dpy_, w, &root, &parent, &children, &n)) return;
        // XQueryTree lists bottom first; the enumeration goes top first.
        for (unsigned i = n; i-- > 0;) {
            out.push_back(children[i]);
            walk(children[i], out, depth + 1);
        }
        if (children) XFree(children);
    }

    std::optional<WindowRect> rect_of(std::uint64_t w) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(dpy_, w, &a)) return std::nullopt;
        int x = 0, y = 0;
        Window child;
        // The attributes give a position relative to the parent, so the window's own origin is
        // translated to the root instead. An 800 by 600 window at (100, 50) gives {100, 50, 900,
        // 650}, with right and bottom just outside it.
        XTranslateCoordinates(dpy_, w, root_, 0, 0, &x, &y, &child);
        return WindowRect{x, y, x + a.width, y + a.height};
    }

    // Selects on the root, where raw events are delivered. With `on` false the mask stays empty,
    // which withdraws the selection.
    void select_raw(bool on) {
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        if (on) {
            XISetMask(bits, XI_RawMotion);
            XISetMask(bits, XI_RawButtonPress);
            XISetMask(bits, XI_RawButtonRelease);
        }
        XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
        XISelectEvents(dpy_, root_, &mask, 1);
    }

    // On the connection's event thread: the raw event as a hook event for the hook thread.
    void on_event(XEvent& ev) {
        if (ev.xcookie.type != GenericEvent || ev.xcookie.extension != xi_opcode_ || !ev.xcookie.data) return;
        auto* raw = static_cast<XIRawEvent*>(ev.xcookie.data);
        // Translated before `hook_mutex_` is taken, because it makes a round trip to the server
        // under the connection lock.
        auto e = translate(ev.xcookie.evtype, raw->detail, static_cast<std::uint32_t>(raw->time));
        if (!e) return;
        std::lock_guard lock(hook_mutex_);
        if (!hooked_ || quit_) return;
        queue_.push_back(*e);
        hook_cv_.notify_all();
    }

    std::optional<MouseEvent> translate(int type, int detail, std::uint32_t time) {
        Window r, c;
        int rx = 0, ry = 0, wx, wy;
        unsigned mask;
        {
            auto lock = conn_->lock();
            // A raw event carries device values and no screen point, so the pointer is asked for
            // its position now, which may be slightly later than the event.
            XQueryPointer(dpy_, root_, &r, &c, &rx, &ry, &wx, &wy, &mask);
        }
        MouseEvent e{0, rx, ry, 0, time};
        if (type == XI_RawMotion) {
            e.message = WM_MOUSEMOVE;
            return e;
        }
        bool press = type == XI_RawButtonPress;
        switch (detail) {
            case 1: e.message = press ? WM_LBUTTONDOWN : WM_LBUTTONUP; break;
            case 2: e.message = press ? WM_MBUTTONDOWN : WM_MBUTTONUP; break;
            case 3: e.message = press ? WM_RBUTTONDOWN : WM_RBUTTONUP; break;
            case 4:
            case 5:
            case 6:
            case 7:
                // A notch arrives as press and release; only the press becomes a message, or each
                // notch would count twice.
                if (!press) return std::nullopt;
                e.message = detail <= 5 ? WM_MOUSEWHEEL : WM_MOUSEHWHEEL;
                // The 16-bit step stops the sign from spreading before the shift: 120 gives
                // 0x00780000 and -120 gives 0xFF880000. Buttons 4 and 7 are positive, the same
                // mapping `post_mouse` reverses.
                e.mouse_data = static_cast<std::uint32_t>(static_cast<std::uint16_t>(detail == 4 || detail == 7 ? 120 : -120))
                               << 16;
                break;
            default: e.message = press ? WM_XBUTTONDOWN : WM_XBUTTONDOWN + 1; break;
        }
        return e;
    }

    // Must stay declared before `dpy_` and `root_`, whose initialisers read it.
    std::shared_ptr<X11Connection> conn_;
    Display* dpy_;
    Window root_;
    Atom pid_atom_;
    // Written by `install_hook` and compared on the event thread, hence atomic.
    std::atomic<int> xi_opcode_{0};
    std::mutex hook_mutex_;  // guards proc_, queue_, quit_, hooked_
    std::condition_variable hook_cv_;
    std::function<void(const MouseEvent&)> proc_;
    std::deque<MouseEvent> queue_;
    bool quit_ = false;
    bool hooked_ = false;
    X11Connection::Subscription events_, lost_;
    // Written by the hook loop and read by `post_mouse`, which other threads may call; it is
    // CurrentTime until the first event is handled.
    std::atomic<Time> last_time_{CurrentTime};
};

}  // namespace

// Each call builds a separate object with its own hook state over the shared connection.
std::shared_ptr<MouseSystem> make_x11_mouse_system() {
    auto conn = X11Connection::shared();
    if (!conn) return nullptr;
    return std::make_shared<X11MouseSystem>(std::move(conn));
}

}  // namespace win
