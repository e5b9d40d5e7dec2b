#include "platform/webview/x11_frames.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <vector>

#include <unistd.h>

#include "platform/webview/png_image.hpp"

#include "base/log.hpp"
#include "platform/webview/frame_place.hpp"
#include "platform/win/window_x11.hpp"
#include "platform/win/x11_connection.hpp"

// X headers last: they define macros (None, Bool, Status, True, False) that must not meet ours.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

using XWindow = ::Window;
#undef Status

namespace webview {

namespace {
struct MotifHints {
    unsigned long flags, functions, decorations;
    long input_mode;
    unsigned long status;
};

// The monitors and their work areas as the window layer reads them (the desktop's published
// layout, RandR or the whole screen). Asked before a frame operation takes its locks.
std::vector<FrameMonitor> frame_monitors(win::X11Connection& conn) {
    std::vector<FrameMonitor> out;
    const auto box = [](const win::RECT& r) {
        return PopupRect{static_cast<int>(r.left), static_cast<int>(r.top), static_cast<int>(r.right - r.left),
                         static_cast<int>(r.bottom - r.top)};
    };
    for (const auto& m : win::x11_monitors(conn)) {
        FrameMonitor f{box(m.monitor), box(m.work), m.primary};
        if (f.work.w <= 0 || f.work.h <= 0) f.work = f.rect;
        if (f.rect.w > 0 && f.rect.h > 0) out.push_back(f);
    }
    return out;
}

constexpr auto kDragPoll = std::chrono::milliseconds(8);
// How long a window manager gets to let go of a browser window before it is taken all the same.
constexpr auto kReleaseLimit = std::chrono::seconds(3);

// _NET_WM_ICON's layout: width, height, then one ARGB pixel a CARDINAL (a long to Xlib).
std::vector<long> icon_cardinals(const std::string& png) {
    std::vector<long> out;
    auto image = webview::decode_png_rgba(png);
    if (!image) return out;
    const std::size_t count = static_cast<std::size_t>(image->width) * static_cast<std::size_t>(image->height);
    out.reserve(2 + count);
    out.push_back(image->width);
    out.push_back(image->height);
    for (std::size_t k = 0; k < count; ++k) {
        const unsigned char* p = image->rgba.data() + 4 * k;
        const unsigned long argb = (static_cast<unsigned long>(p[3]) << 24) | (static_cast<unsigned long>(p[0]) << 16) |
                                   (static_cast<unsigned long>(p[1]) << 8) | p[2];
        out.push_back(static_cast<long>(argb));
    }
    return out;
}
}  // namespace

struct X11Frames::Impl {
    std::shared_ptr<win::X11Connection> conn;
    Display* dpy = nullptr;
    std::mutex mutex;  // guards `frames`; taken before the connection's lock
    // What an operation holds: the frames, then the connection.
    struct Guard {
        explicit Guard(Impl& i) : frames(i.mutex), x(*i.conn) {}
        std::lock_guard<std::mutex> frames;
        win::X11Connection::Lock x;
    };
    struct Frame {
        XWindow parent = 0;
        XWindow client = 0;
        // The client's own parent inside the frame, beneath the curtain: the browser raises its
        // window when it shows it, and that only ever reorders the holder's children.
        XWindow holder = 0;
        XWindow curtain = 0;
        unsigned long background = 0;
        FrameEvents events;
        int x = 0, y = 0, w = 0, h = 0;
        bool maximized = false;
        bool self_maximized = false;  // maximized by us, not by a window manager
        bool minimized = false;
        bool visible = false;
        bool on_top = false;  // stays above the other top-level frames while shown
        int nx = 0, ny = 0, nw = 0, nh = 0;  // geometry before maximising
    };
    std::map<XWindow, Frame> frames;
    win::X11Connection::Subscription events;
    Atom wm_delete, wm_take_focus, wm_protocols, net_wm_icon, net_wm_name, utf8, net_wm_pid, net_wm_state,
        skip_taskbar, skip_pager, above, motif, max_h, max_v, active, supporting, supported;

    // The frame that follows the pointer in a title-bar drag (one at a time).
    std::thread drag_thread;
    std::atomic<bool> dragging{false};
    std::mutex drag_mutex;
    std::condition_variable drag_wake;
    bool drag_stop = false;

    void stop_dragging() {
        {
            std::lock_guard l(drag_mutex);
            drag_stop = true;
        }
        drag_wake.notify_all();
        if (drag_thread.joinable()) drag_thread.join();
    }

    // Moves `frame` with the pointer while button 1 is down: the window asked for at (`x`, `y`)
    // goes where the pointer went from (`px`, `py`). A release seen late never takes the window
    // to where the pointer went after it.
    void follow_pointer(XWindow frame, int px, int py, int x, int y) {
        const int dx = px - x, dy = py - y;
        for (;;) {
            {
                std::unique_lock l(drag_mutex);
                if (drag_wake.wait_for(l, kDragPoll, [&] { return drag_stop; })) break;
            }
            Guard lock(*this);
            if (!frames.contains(frame)) break;
            XWindow root, child;
            int rx, ry, wx, wy;
            unsigned mask = 0;
            if (!XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask) ||
                !(mask & Button1Mask))
                break;
            if (rx - dx != x || ry - dy != y) {
                x = rx - dx, y = ry - dy;
                XMoveWindow(dpy, frame, x, y);
                XFlush(dpy);
            }
        }
        dragging = false;
    }

    // Whether a window manager runs and says it handles `hint` (_NET_SUPPORTED).
    bool wm_supports(Atom hint) {
        if (!has_wm()) return false;
        Atom type;
        int format;
        unsigned long n = 0, after;
        unsigned char* data = nullptr;
        bool yes = false;
        if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), supported, 0, 4096, False, XA_ATOM, &type, &format, &n,
                               &after, &data) == Success &&
            data && format == 32) {
            const auto* atoms = reinterpret_cast<const Atom*>(data);
            yes = std::find(atoms, atoms + n, hint) != atoms + n;
        }
        if (data) XFree(data);
        return yes;
    }

    // The lowest shown frame that stays on top, which an ordinary top-level `frame` must stay
    // under. A window manager keeps those above itself (_NET_WM_STATE_ABOVE).
    XWindow keeper_over(XWindow frame) {
        auto it = frames.find(frame);
        if (it == frames.end() || it->second.on_top || it->second.parent != DefaultRootWindow(dpy)) return 0;
        const auto shown_on_top = [&](XWindow w) {
            auto k = frames.find(w);
            return k != frames.end() && k->second.on_top && k->second.visible && !k->second.minimized;
        };
        if (std::none_of(frames.begin(), frames.end(), [&](const auto& kv) { return shown_on_top(kv.first); }) ||
            has_wm())
            return 0;
        XWindow root = 0, parent = 0, *children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n)) return 0;
        XWindow lowest = 0;
        for (unsigned k = 0; k < n && !lowest; ++k)  // bottom to top
            if (shown_on_top(children[k])) lowest = children[k];
        if (children) XFree(children);
        return lowest;
    }
    // As high as the frames that stay on top let it: a window shown or raised under the splash
    // never covers it, not even for a moment.
    void raise(XWindow frame) {
        if (!place_under_keepers(frame)) XRaiseWindow(dpy, frame);
    }
    bool place_under_keepers(XWindow frame) {
        XWindow keeper = keeper_over(frame);
        if (!keeper) return false;
        XWindowChanges c{};
        c.sibling = keeper;
        c.stack_mode = Below;
        XConfigureWindow(dpy, frame, CWSibling | CWStackMode, &c);
        return true;
    }

    bool has_wm() {
        Atom type;
        int format;
        unsigned long n, after;
        unsigned char* data = nullptr;
        bool yes = XGetWindowProperty(dpy, DefaultRootWindow(dpy), supporting, 0, 1, False, XA_WINDOW, &type, &format,
                                      &n, &after, &data) == Success &&
                   n == 1;
        if (data) XFree(data);
        return yes;
    }

    // _NET_WM_NAME carries the UTF-8 title; WM_NAME the same text in the ICCCM's encodings
    // (Latin-1 STRING, else COMPOUND_TEXT), which every X client reads in its own locale.
    // Raw UTF-8 there would read as Latin-1 mojibake.
    void set_name(XWindow w, const std::string& title) {
        XChangeProperty(dpy, w, net_wm_name, utf8, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                        static_cast<int>(title.size()));
        char* text = const_cast<char*>(title.c_str());
        XTextProperty name{};
        if (Xutf8TextListToTextProperty(dpy, &text, 1, XStdICCTextStyle, &name) >= 0) {
            XSetWMName(dpy, w, &name);
            XFree(name.value);
            return;
        }
        std::string ascii;  // what no encoding takes: the title's ASCII letters
        for (char c : title)
            if (static_cast<unsigned char>(c) < 0x80) ascii += c;
        XStoreName(dpy, w, ascii.c_str());
    }

    void send_state(XWindow w, long action, Atom a, Atom b = 0) {
        win::send_client_message(dpy, DefaultRootWindow(dpy), w, net_wm_state,
                                 {action, static_cast<long>(a), static_cast<long>(b), 1}, win::kRootMessageMask);
    }

    void size_hints(XWindow w, const Frame& f, std::optional<Size> min, bool resizable) {
        XSizeHints* h = XAllocSizeHints();
        h->flags = PPosition | PSize;
        h->x = f.x;
        h->y = f.y;
        h->width = f.w;
        h->height = f.h;
        if (!resizable) {
            h->flags |= PMinSize | PMaxSize;
            h->min_width = h->max_width = f.w;
            h->min_height = h->max_height = f.h;
        } else if (min) {
            h->flags |= PMinSize;
            h->min_width = static_cast<int>(min->width);
            h->min_height = static_cast<int>(min->height);
        }
        XSetWMNormalHints(dpy, w, h);
        XFree(h);
    }

    // On the connection's event thread; the callbacks run with no lock held.
    void on_event(const XEvent& e) {
        std::vector<std::function<void()>> calls;
        {
            Guard lock(*this);
            handle(e, calls);
        }
        for (auto& c : calls) c();
    }

    void handle(const XEvent& e, std::vector<std::function<void()>>& calls) {
        if (e.type == ConfigureNotify && e.xconfigure.event != e.xconfigure.window) {
            const auto& c = e.xconfigure;
            for (auto& [id, f] : frames) {
                if (!f.holder || c.event != f.holder || c.window != f.client) continue;
                // The browser placed its window itself (its first size, or off screen as it opens
                // its windows): the window fills its frame again.
                if (c.x != 0 || c.y != 0 || c.width != f.w || c.height != f.h)
                    XMoveResizeWindow(dpy, f.client, 0, 0, static_cast<unsigned>(std::max(1, f.w)),
                                      static_cast<unsigned>(std::max(1, f.h)));
                return;
            }
            return;
        }
        auto it = frames.find(e.xany.window);
        if (it == frames.end()) return;
        Frame& f = it->second;
        switch (e.type) {
        case ConfigureNotify: {
            auto c = e.xconfigure;
            // A real event under a reparenting window manager tells the place in its frame; the
            // root's coordinates are what the rest of the program knows.
            if (!c.send_event && f.parent == DefaultRootWindow(dpy)) {
                XWindow child;
                XTranslateCoordinates(dpy, it->first, DefaultRootWindow(dpy), 0, 0, &c.x, &c.y, &child);
            }
            if (c.width != f.w || c.height != f.h) {
                f.w = c.width;
                f.h = c.height;
                if (f.holder) XResizeWindow(dpy, f.holder, static_cast<unsigned>(f.w), static_cast<unsigned>(f.h));
                if (f.client) XResizeWindow(dpy, f.client, static_cast<unsigned>(f.w), static_cast<unsigned>(f.h));
                if (f.curtain) XResizeWindow(dpy, f.curtain, static_cast<unsigned>(f.w), static_cast<unsigned>(f.h));
                if (f.events.resized) calls.push_back([cb = f.events.resized, w = f.w, h = f.h] { cb(w, h); });
            }
            if (c.x != f.x || c.y != f.y) {
                f.x = c.x;
                f.y = c.y;
                if (f.events.moved) calls.push_back([cb = f.events.moved, x = f.x, y = f.y] { cb(x, y); });
            }
            break;
        }
        case ClientMessage:
            if (e.xclient.message_type == wm_protocols && static_cast<Atom>(e.xclient.data.l[0]) == wm_delete &&
                f.events.close_requested)
                calls.push_back(f.events.close_requested);
            // The manager gives the window the focus: the page takes it, so keys reach it.
            if (e.xclient.message_type == wm_protocols && static_cast<Atom>(e.xclient.data.l[0]) == wm_take_focus &&
                f.client)
                XSetInputFocus(dpy, f.client, RevertToParent, static_cast<Time>(e.xclient.data.l[1]));
            break;
        case ButtonPress:
            // Click to focus: the browser takes its window's X focus as its activation and closes
            // a <select>'s popup list at once in a window without it. Taken in our frame, the
            // browser never moves the focus itself, and no window manager may be there to do it.
            if (f.client) XSetInputFocus(dpy, f.client, RevertToParent, e.xbutton.time);
            XAllowEvents(dpy, ReplayPointer, e.xbutton.time);
            XFlush(dpy);
            break;
        case FocusIn:
            // The focus set on the frame itself (by a window manager, alt-tab) goes on to its page.
            if (f.client && (e.xfocus.detail == NotifyAncestor || e.xfocus.detail == NotifyNonlinear))
                XSetInputFocus(dpy, f.client, RevertToParent, CurrentTime);
            [[fallthrough]];
        case FocusOut:
            if (e.xfocus.detail != NotifyPointer && e.xfocus.detail != NotifyInferior && f.events.focus)
                calls.push_back([cb = f.events.focus, in = e.type == FocusIn] { cb(in); });
            break;
        default:
            break;
        }
    }
};

std::shared_ptr<X11Frames> X11Frames::open() {
    auto conn = win::X11Connection::shared();
    if (!conn) return nullptr;
    auto f = std::shared_ptr<X11Frames>(new X11Frames());
    f->impl_ = std::make_unique<Impl>();
    auto& i = *f->impl_;
    i.conn = conn;
    Display* dpy = i.dpy = conn->display();
    auto lock = conn->lock();
    i.wm_delete = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
    i.wm_take_focus = XInternAtom(dpy, "WM_TAKE_FOCUS", False);
    i.net_wm_icon = XInternAtom(dpy, "_NET_WM_ICON", False);
    i.wm_protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
    i.net_wm_name = XInternAtom(dpy, "_NET_WM_NAME", False);
    i.utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    i.net_wm_pid = XInternAtom(dpy, "_NET_WM_PID", False);
    i.net_wm_state = XInternAtom(dpy, "_NET_WM_STATE", False);
    i.skip_taskbar = XInternAtom(dpy, "_NET_WM_STATE_SKIP_TASKBAR", False);
    i.skip_pager = XInternAtom(dpy, "_NET_WM_STATE_SKIP_PAGER", False);
    i.above = XInternAtom(dpy, "_NET_WM_STATE_ABOVE", False);
    i.motif = XInternAtom(dpy, "_MOTIF_WM_HINTS", False);
    i.max_h = XInternAtom(dpy, "_NET_WM_STATE_MAXIMIZED_HORZ", False);
    i.max_v = XInternAtom(dpy, "_NET_WM_STATE_MAXIMIZED_VERT", False);
    i.active = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
    i.supporting = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
    i.supported = XInternAtom(dpy, "_NET_SUPPORTED", False);
    i.events = conn->subscribe([&i](XEvent& e) { i.on_event(e); });
    return f;
}

X11Frames::~X11Frames() {
    if (!impl_) return;
    impl_->stop_dragging();
    impl_->events.reset();
    Impl::Guard lock(*impl_);
    for (auto& [w, _] : impl_->frames) XDestroyWindow(impl_->dpy, w);
    XSync(impl_->dpy, False);
}

std::pair<int, int> X11Frames::position(std::uint64_t frame) {
    auto& i = *impl_;
    Impl::Guard lock(i);
    auto it = i.frames.find(frame);
    if (it == i.frames.end()) return {0, 0};
    return {it->second.x, it->second.y};
}

std::uint64_t X11Frames::create(const FrameOptions& s, FrameEvents events) {
    auto& i = *impl_;
    const auto monitors = s.center && !s.parent ? frame_monitors(*i.conn) : std::vector<FrameMonitor>{};
    Impl::Guard lock(i);
    Display* d = i.dpy;
    XWindow parent = s.parent ? static_cast<XWindow>(s.parent) : DefaultRootWindow(d);
    int x = s.x, y = s.y;
    if (s.center && !s.parent) {
        // On the primary monitor, clear of its taskbar; the whole screen when none is known.
        PopupRect area{0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
        if (const auto* m = primary_monitor(monitors)) area = m->work;
        const auto at = centred_in(area, s.width, s.height);
        x = at.x, y = at.y;
    }
    unsigned long bg = (static_cast<unsigned long>(s.background.r) << 16) |
                       (static_cast<unsigned long>(s.background.g) << 8) | s.background.b;
    XWindow w = XCreateSimpleWindow(d, parent, x, y, static_cast<unsigned>(std::max(1, s.width)),
                                   static_cast<unsigned>(std::max(1, s.height)), 0, 0, bg);
    XSelectInput(d, w, StructureNotifyMask | FocusChangeMask);
    // A press anywhere in a window of its own stops here first (and goes on to the page). Only
    // where no window manager runs: a manager's own grabs on its client (click to raise,
    // Alt+drag) would meet ours on the same window and fail.
    if (!s.parent && !i.has_wm())
        XGrabButton(d, AnyButton, AnyModifier, w, False, ButtonPressMask, GrabModeSync, GrabModeAsync, 0L, 0L);
    Atom protocols[] = {i.wm_delete, i.wm_take_focus};
    XSetWMProtocols(d, w, protocols, 2);
    XWMHints* wm_hints = XAllocWMHints();
    wm_hints->flags = InputHint;
    wm_hints->input = True;
    XSetWMHints(d, w, wm_hints);
    XFree(wm_hints);
    if (!s.parent)
        if (auto icon = icon_cardinals(s.icon_png); !icon.empty())
            XChangeProperty(d, w, i.net_wm_icon, XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(icon.data()), static_cast<int>(icon.size()));
    i.set_name(w, s.title);
    long pid = getpid();
    XChangeProperty(d, w, i.net_wm_pid, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
    XClassHint cls{const_cast<char*>(s.wm_class.c_str()), const_cast<char*>(s.wm_class.c_str())};
    XSetClassHint(d, w, &cls);
    if (!s.decorations) {
        MotifHints h{2, 0, 0, 0, 0};
        XChangeProperty(d, w, i.motif, i.motif, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&h), 5);
    }
    std::vector<Atom> states;
    if (s.skip_taskbar) states.insert(states.end(), {i.skip_taskbar, i.skip_pager});
    if (s.always_on_top && !s.parent) states.push_back(i.above);
    if (!states.empty())
        XChangeProperty(d, w, i.net_wm_state, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(states.data()), static_cast<int>(states.size()));
    Impl::Frame f;
    f.on_top = s.always_on_top && !s.parent;
    f.parent = parent;
    f.background = bg;
    f.curtain = XCreateSimpleWindow(d, w, 0, 0, static_cast<unsigned>(std::max(1, s.width)),
                                    static_cast<unsigned>(std::max(1, s.height)), 0, 0, bg);
    XMapWindow(d, f.curtain);
    f.events = std::move(events);
    f.x = x;
    f.y = y;
    f.w = s.width;
    f.h = s.height;
    i.size_hints(w, f, s.min_size, s.resizable);
    i.frames.emplace(w, std::move(f));
    XFlush(d);
    return w;
}

void X11Frames::destroy(std::uint64_t frame) {
    auto& i = *impl_;
    Impl::Guard lock(i);
    auto it = i.frames.find(frame);
    if (it == i.frames.end()) return;
    // The browser's window goes back to the root first, so it is never destroyed under the browser.
    if (it->second.client) {
        XUnmapWindow(i.dpy, it->second.client);
        XReparentWindow(i.dpy, it->second.client, DefaultRootWindow(i.dpy), -10000, -10000);
    }
    XDestroyWindow(i.dpy, frame);
    i.frames.erase(it);
    XFlush(i.dpy);
}

void X11Frames::set_visible(std::uint64_t frame, bool visible) {
    auto& i = *impl_;
    Impl::Guard lock(i);
    auto it = i.frames.find(frame);
    if (it == i.frames.end()) return;
    it->second.visible = visible;
    // A child web view shows above its window's own page, which the browser raises over its
    // siblings whenever the window is activated.
    const bool child = it->second.parent != DefaultRootWindow(i.dpy);
    if (visible && (child || it->second.on_top)) {
        XMapRaised(i.dpy, frame);
    } else if (visible) {
        i.place_under_keepers(frame);
        XMapWindow(i.dpy, frame);
    } else {
        XUnmapWindow(i.dpy, frame);
    }
    XFlush(i.dpy);
}

void X11Frames::set_title(std::uint64_t frame, const std::string& title) {
    auto& i = *impl_;
    Impl::Guard lock(i);
    if (!i.frames.contains(frame)) return;
    i.set_name(frame, title);
    XFlush(i.dpy);
}

void X11Frames::move_resize(std::uint64_t frame, std::optional<Position> p, std::optional<Size> s) {
    auto& i = *impl_;
    Impl::Guard lock(i);
    auto it = i.frames.find(frame);
    if (it == i.frames.end()) return;
    // Only what is asked: the kept geometry trails the server's until its ConfigureNotify comes,
    // and a move sent with it would undo a resize still on its way (or the reverse).
    const auto w = s ? static_cast<unsigned>(std::max(1, static_cast<int>(s->width))) : 0u;
    const auto h = s ? static_cast<unsigned>(std::max(1, static_cast<int>(s->height))) : 0u;
    if (p && s)
        XMoveResizeWindow(i.dpy, frame, static_cast<int>(p->x), static_cast<int>(p->y), w, h);
    else if (p)
        XMoveWindow(i.dpy, frame, static_cast<int>(p->x), static_cast<int>(p->y));
    else if (s)
        XResizeWindow(i.dpy, frame, w, h);
    XFlush(i.dpy);
}

void X11Frames::set_min_size(std::uint64_t frame, std::optional<Size> size, bool resizable) {
    auto& i = *impl_;
    Impl::Guard lock(i);
    auto it = i.frames.find(frame);
    if (it == i.frames.end()) return;
    i.size_hints(frame, it->second, size, resizable);
    XFlush(i.dpy);
}

void X11Frames::center(std::uint64_t frame) {
    auto& i = *impl_;
    const auto monitors = frame_monitors(*i.conn);
    Impl::Guard lock(i);
    auto it = i.frames.find(frame);
    if (it == i.frames.end()) return;
    auto& f = it->second;
    // The size the server has now: a resize asked for just before is not reported yet.
    XWindow root;
    int gx, gy;
    unsigned w = 0, h = 0, border, depth;
    if (!XGetGeometry(i.dpy, frame, &root, &gx, &gy, &w, &h, &border, &depth)) w = f.w, h = f.h;
    const PopupRect now{f.x, f.y, static_cast<int>(w), static_cast<int>(h)};
    PopupRect area{0, 0, DisplayWidth(i.dpy, DefaultScreen(i.dpy)), DisplayHeight(i.dpy, DefaultScreen(i.dpy))};
    if (const auto* m = monitor_of(now, monitors)) area = m->work;
    const auto at = centred_in(area, now.w, now.h);
    XMoveWindow(i.dpy, frame, at.x, at.y);
    XFlush(i.dpy);
}

void X11Frames::set_minimized(std::uint64_t frame, bool minimized) {
    auto& i = *impl_;
    Impl::Guard lock(i);
    auto it = i.frames.find(frame);
    if (it == i.frames.end()) return;
    it->second.minimized = minimized;
    if (minimized) {
        if (i.has_wm()) XIconifyWindow(i.dpy, frame, DefaultScreen(i.dpy));
        else XUnmapWindow(i.dpy, frame);
    } else if (it->second.visible) {
        i.raise(frame);
        XMapWindow(i.dpy, frame);
    }
    XFlush(i.dpy);
}

void X11Frames::set_maximized(std::uint64_t frame, bool maximized) {
    auto& i = *impl_;
    const auto monitors = frame_monitors(*i.conn);
    Impl::Guard lock(i);
    auto it = i.frames.find(frame);
    if (it == i.frames.end() || it->second.maximized == maximized) return;
    auto& f = it->second;
    f.maximized = maximized;
    if (maximized && i.wm_supports(i.max_v)) {
        i.send_state(frame, 1, i.max_h, i.max_v);
    } else if (maximized) {
        // The work area of the monitor the window is on: the taskbar and the other monitors stay free.
        f.nx = f.x, f.ny = f.y, f.nw = f.w, f.nh = f.h;
        f.self_maximized = true;
        PopupRect area{0, 0, DisplayWidth(i.dpy, DefaultScreen(i.dpy)), DisplayHeight(i.dpy, DefaultScreen(i.dpy))};
        if (const auto* m = monitor_of({f.x, f.y, f.w, f.h}, monitors)) area = m->work;
        XMoveResizeWindow(i.dpy, frame, area.x, area.y, static_cast<unsigned>(area.w), static_cast<unsigned>(area.h));
    } else if (f.self_maximized) {
        f.self_maximized = false;
        if (f.nw > 0)
            XMoveResizeWindow(i.dpy, frame, f.nx, f.ny, static_cast<unsigned>(f.nw), static_cast<unsigned>(f.nh));
    } else {
        i.send_state(frame, 0, i.max_h, i.max_v);
    }
    XFlush(i.dpy);
}

void X11Frames::start_dragging(std::uint64_t frame) {
    auto& i = *impl_;
    Impl::Guard lock(i);
    auto it = i.frames.find(frame);
    if (it == i.frames.end()) return;
    XWindow root, child;
    int rx, ry, wx, wy;
    unsigned mask = 0;
    if (!XQueryPointer(i.dpy, DefaultRootWindow(i.dpy), &root, &child, &rx, &ry, &wx, &wy, &mask)) return;
    // The frame follows the pointer while the button is held, also under a window manager: the
    // browser holds the pointer's grab since the press (another client's, which this one cannot
    // end), so a manager asked to move the window (_NET_WM_MOVERESIZE) cannot grab the pointer
    // and does nothing. The pointer is asked, not grabbed, and a managed window's moves are
    // requests its manager carries out.
    const auto& f = it->second;
    if (!(mask & Button1Mask) || f.maximized || i.dragging) return;
    // Where a move request puts the window: its manager's frame, the outermost window that
    // holds it, goes there (the gravity is north-west).
    int x = f.x, y = f.y;
    for (XWindow w = frame, parent = 0;; w = parent) {
        XWindow r, *kids = nullptr;
        unsigned n = 0;
        if (!XQueryTree(i.dpy, w, &r, &parent, &kids, &n)) break;
        if (kids) XFree(kids);
        if (parent == DefaultRootWindow(i.dpy) || parent == 0) {
            XWindow child;
            XTranslateCoordinates(i.dpy, w, DefaultRootWindow(i.dpy), 0, 0, &x, &y, &child);
            break;
        }
    }
    if (i.drag_thread.joinable()) i.drag_thread.join();  // the last drag, already over
    i.dragging = true;
    i.drag_thread = std::thread([&i, frame, rx, ry, x, y] { i.follow_pointer(frame, rx, ry, x, y); });
}

void X11Frames::focus(std::uint64_t frame) {
    auto& i = *impl_;
    Impl::Guard lock(i);
    auto it = i.frames.find(frame);
    if (it == i.frames.end()) return;
    i.raise(frame);
    XWindowAttributes a{};
    if (XGetWindowAttributes(i.dpy, frame, &a) && a.map_state == IsViewable)
        XSetInputFocus(i.dpy, it->second.client ? it->second.client : frame, RevertToParent, CurrentTime);
    constexpr long from_pager = 2;  // the request's source: a pager, obeyed at once
    if (i.has_wm())
        win::send_client_message(i.dpy, DefaultRootWindow(i.dpy), frame, i.active, {from_pager},
                                 win::kRootMessageMask);
    XFlush(i.dpy);
}

void X11Frames::set_ignore_cursor_events(std::uint64_t frame, bool ignore) {
    auto& i = *impl_;
    Impl::Guard lock(i);
    if (!i.frames.contains(frame)) return;
    // An empty input region on the frame lets the pointer pass through it and all it holds.
    if (ignore) XShapeCombineRectangles(i.dpy, frame, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    else XShapeCombineMask(i.dpy, frame, ShapeInput, 0, 0, None, ShapeSet);
    XFlush(i.dpy);
}

std::optional<std::uint64_t> X11Frames::find_window(int pid, const std::string& token) {
    if (token.empty()) return std::nullopt;
    // By its class name only once the browser has mapped it: a window taken before would be
    // mapped and raised by the browser over the curtain of its frame.
    return find_matching(pid, [&](std::uint64_t, const std::string& name, const std::string& cls, bool shown) {
        return name == token || (shown && cls.ends_with(token));
    });
}

std::optional<std::uint64_t> X11Frames::find_new_window(int pid, const std::set<std::uint64_t>& taken) {
    return find_matching(pid, [&](std::uint64_t w, const std::string&, const std::string&, bool shown) {
        return shown && !taken.contains(w);
    });
}

std::optional<std::uint64_t> X11Frames::find_matching(int pid, const WindowTest& accept) {
    auto& i = *impl_;
    Impl::Guard lock(i);
    Display* d = i.dpy;
    auto pid_of = [&](XWindow w) -> long {
        Atom type;
        int format;
        unsigned long n, after;
        unsigned char* data = nullptr;
        long out = -1;
        if (XGetWindowProperty(d, w, i.net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
                Success &&
            n == 1 && data)
            out = *reinterpret_cast<long*>(data);
        if (data) XFree(data);
        return out;
    };
    auto name_of = [&](XWindow w) {
        Atom type;
        int format;
        unsigned long n, after;
        unsigned char* data = nullptr;
        std::string out;
        if (XGetWindowProperty(d, w, i.net_wm_name, 0, 1024, False, i.utf8, &type, &format, &n, &after, &data) ==
                Success &&
            data)
            out.assign(reinterpret_cast<char*>(data), n);
        if (data) XFree(data);
        if (out.empty()) {
            char* name = nullptr;
            if (XFetchName(d, w, &name) && name) {
                out = name;
                XFree(name);
            }
        }
        return out;
    };
    auto class_of = [&](XWindow w) {
        XClassHint hint{};
        std::string out;
        if (!XGetClassHint(d, w, &hint)) return out;
        if (hint.res_name) out = hint.res_name;
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        return out;
    };
    std::function<std::optional<XWindow>(XWindow, int)> search = [&](XWindow under, int depth) -> std::optional<XWindow> {
        XWindow root, parent, *children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(d, under, &root, &parent, &children, &n)) return std::nullopt;
        std::optional<XWindow> found;
        for (unsigned k = 0; k < n && !found; ++k) {
            XWindow c = children[k];
            if (i.frames.contains(c)) continue;
            if (pid_of(c) == pid) {
                XWindowAttributes attrs;
                bool shown = XGetWindowAttributes(d, c, &attrs) && attrs.map_state == IsViewable && !attrs.override_redirect;
                if (accept(c, name_of(c), class_of(c), shown)) found = c;
            }
            if (!found && depth > 0) found = search(c, depth - 1);
        }
        if (children) XFree(children);
        return found;
    };
    auto w = search(DefaultRootWindow(d), 2);
    if (!w) return std::nullopt;
    return static_cast<std::uint64_t>(*w);
}

void X11Frames::adopt(std::uint64_t frame, std::uint64_t client) {
    auto& i = *impl_;
    {
        // Never again seen by a window manager: a map request of the browser's that is still on
        // its way is then not obeyed, and a window already managed is given up first.
        win::X11Connection::Lock x(*i.conn);
        XSetWindowAttributes never{};
        never.override_redirect = True;
        XChangeWindowAttributes(i.dpy, static_cast<XWindow>(client), CWOverrideRedirect, &never);
        XFlush(i.dpy);
    }
    if (!win::release_from_window_manager(*i.conn, client, kReleaseLimit))
        base::log::warn("webview::x11", "the window manager still holds browser window {:#x}", client);
    Impl::Guard lock(i);
    auto it = i.frames.find(frame);
    if (it == i.frames.end()) return;
    auto& f = it->second;
    f.client = client;
    const auto w = static_cast<unsigned>(std::max(1, f.w)), h = static_cast<unsigned>(std::max(1, f.h));
    if (!f.holder) {
        f.holder = XCreateSimpleWindow(i.dpy, frame, 0, 0, w, h, 0, f.background, f.background);
        XSelectInput(i.dpy, f.holder, SubstructureNotifyMask);
        XMapWindow(i.dpy, f.holder);
    }
    // Unmapped while it moves in: a mapped window would come back mapped on top of the curtain,
    // seen for as long as it takes to lower it.
    XUnmapWindow(i.dpy, client);
    XReparentWindow(i.dpy, client, f.holder, 0, 0);
    XSetWindowBackground(i.dpy, client, f.background);
    // What the browser draws beneath the curtain is kept, so its page is there the moment the
    // curtain goes, without a redraw the browser would make a frame or two later.
    if (f.curtain) {
        XSetWindowAttributes keep;
        keep.backing_store = WhenMapped;
        XChangeWindowAttributes(i.dpy, client, CWBackingStore, &keep);
    }
    XMoveResizeWindow(i.dpy, client, 0, 0, w, h);
    if (f.curtain) XRaiseWindow(i.dpy, f.curtain);
    XMapWindow(i.dpy, client);
    XSync(i.dpy, False);
}

void X11Frames::lift_curtain(std::uint64_t frame) {
    auto& i = *impl_;
    Impl::Guard lock(i);
    auto it = i.frames.find(frame);
    if (it == i.frames.end() || !it->second.curtain) return;
    XDestroyWindow(i.dpy, it->second.curtain);
    it->second.curtain = 0;
    // Once shown, the page's frames go straight to the screen again (a kept copy costs a copy of each).
    if (it->second.client) {
        XSetWindowAttributes drop;
        drop.backing_store = NotUseful;
        XChangeWindowAttributes(i.dpy, static_cast<XWindow>(it->second.client), CWBackingStore, &drop);
    }
    XFlush(i.dpy);
}

}  // namespace webview
