#include "platform/webview/x11_frames.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

using XWindow = ::Window;
#undef Status

namespace webview {

namespace {
std::mutex quiet_mutex;  // guards quiet_displays and previous_handler
std::vector<Display*> quiet_displays;
XErrorHandler previous_handler = nullptr;

// Windows vanish under us (the browser closes its own, a host that held ours goes away); errors
// on the layer's connections are expected and ignored, others go to whoever handled them before.
int on_x_error(Display* d, XErrorEvent* e) {
    XErrorHandler previous;
    {
        std::lock_guard lock(quiet_mutex);
        if (std::find(quiet_displays.begin(), quiet_displays.end(), d) != quiet_displays.end()) return 0;
        previous = previous_handler;
    }
    return previous ? previous(d, e) : 0;
}

struct MotifHints {
    unsigned long flags, functions, decorations;
    long input_mode;
    unsigned long status;
};
}  // namespace

void quiet_x_errors(void* display, bool on) {
    auto* d = static_cast<Display*>(display);
    std::lock_guard lock(quiet_mutex);
    if (on) {
        if (quiet_displays.empty()) {
            auto previous = XSetErrorHandler(on_x_error);
            if (previous != on_x_error) previous_handler = previous;
        }
        quiet_displays.push_back(d);
    } else {
        std::erase(quiet_displays, d);
    }
}

struct X11Frames::Impl {
    Display* dpy = nullptr;
    std::mutex mutex;  // guards the connection and `frames`
    struct Frame {
        XWindow parent = 0;
        XWindow client = 0;
        FrameEvents events;
        int x = 0, y = 0, w = 0, h = 0;
        bool maximized = false;
        bool minimized = false;
        bool visible = false;
        int nx = 0, ny = 0, nw = 0, nh = 0;  // geometry before maximising
    };
    std::map<XWindow, Frame> frames;
    int wake[2] = {-1, -1};
    std::thread thread;
    Atom wm_delete, wm_protocols, net_wm_name, utf8, net_wm_pid, net_wm_state, skip_taskbar, skip_pager, motif,
        max_h, max_v, moveresize, active, supporting;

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

    void send_state(XWindow w, long action, Atom a, Atom b = 0) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = net_wm_state;
        e.xclient.format = 32;
        e.xclient.data.l[0] = action;
        e.xclient.data.l[1] = static_cast<long>(a);
        e.xclient.data.l[2] = static_cast<long>(b);
        e.xclient.data.l[3] = 1;
        XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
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

    void loop() {
        for (;;) {
            pollfd p[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake[0], POLLIN, 0}};
            if (poll(p, 2, 500) < 0) continue;
            if (p[1].revents) return;
            std::vector<std::function<void()>> calls;
            {
                std::lock_guard lock(mutex);
                while (XPending(dpy) > 0) {
                    XEvent e;
                    XNextEvent(dpy, &e);
                    handle(e, calls);
                }
            }
            for (auto& c : calls) c();
        }
    }

    void handle(const XEvent& e, std::vector<std::function<void()>>& calls) {
        auto it = frames.find(e.xany.window);
        if (it == frames.end()) return;
        Frame& f = it->second;
        switch (e.type) {
        case ConfigureNotify: {
            const auto& c = e.xconfigure;
            if (c.width != f.w || c.height != f.h) {
                f.w = c.width;
                f.h = c.height;
                if (f.client) XResizeWindow(dpy, f.client, static_cast<unsigned>(f.w), static_cast<unsigned>(f.h));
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
            break;
        case FocusIn:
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
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return nullptr;
    auto f = std::shared_ptr<X11Frames>(new X11Frames());
    f->impl_ = std::make_unique<Impl>();
    auto& i = *f->impl_;
    i.dpy = dpy;
    quiet_x_errors(dpy, true);
    i.wm_delete = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
    i.wm_protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
    i.net_wm_name = XInternAtom(dpy, "_NET_WM_NAME", False);
    i.utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    i.net_wm_pid = XInternAtom(dpy, "_NET_WM_PID", False);
    i.net_wm_state = XInternAtom(dpy, "_NET_WM_STATE", False);
    i.skip_taskbar = XInternAtom(dpy, "_NET_WM_STATE_SKIP_TASKBAR", False);
    i.skip_pager = XInternAtom(dpy, "_NET_WM_STATE_SKIP_PAGER", False);
    i.motif = XInternAtom(dpy, "_MOTIF_WM_HINTS", False);
    i.max_h = XInternAtom(dpy, "_NET_WM_STATE_MAXIMIZED_HORZ", False);
    i.max_v = XInternAtom(dpy, "_NET_WM_STATE_MAXIMIZED_VERT", False);
    i.moveresize = XInternAtom(dpy, "_NET_WM_MOVERESIZE", False);
    i.active = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
    i.supporting = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
    if (pipe(i.wake) != 0) {
        XCloseDisplay(dpy);
        return nullptr;
    }
    i.thread = std::thread([&i] { i.loop(); });
    return f;
}

X11Frames::~X11Frames() {
    if (!impl_) return;
    char c = 1;
    (void)!write(impl_->wake[1], &c, 1);
    impl_->thread.join();
    {
        std::lock_guard lock(impl_->mutex);
        for (auto& [w, _] : impl_->frames) XDestroyWindow(impl_->dpy, w);
        XSync(impl_->dpy, False);
        quiet_x_errors(impl_->dpy, false);
        XCloseDisplay(impl_->dpy);
    }
    close(impl_->wake[0]);
    close(impl_->wake[1]);
}

std::pair<int, int> X11Frames::screen_size() {
    std::lock_guard lock(impl_->mutex);
    return {DisplayWidth(impl_->dpy, DefaultScreen(impl_->dpy)), DisplayHeight(impl_->dpy, DefaultScreen(impl_->dpy))};
}

std::uint64_t X11Frames::create(const FrameOptions& s, FrameEvents events) {
    auto& i = *impl_;
    std::lock_guard lock(i.mutex);
    Display* d = i.dpy;
    XWindow parent = s.parent ? static_cast<XWindow>(s.parent) : DefaultRootWindow(d);
    int x = s.x, y = s.y;
    if (s.center && !s.parent) {
        x = (DisplayWidth(d, DefaultScreen(d)) - s.width) / 2;
        y = (DisplayHeight(d, DefaultScreen(d)) - s.height) / 2;
    }
    unsigned long bg = (static_cast<unsigned long>(s.background.r) << 16) |
                       (static_cast<unsigned long>(s.background.g) << 8) | s.background.b;
    XWindow w = XCreateSimpleWindow(d, parent, x, y, static_cast<unsigned>(std::max(1, s.width)),
                                   static_cast<unsigned>(std::max(1, s.height)), 0, 0, bg);
    XSelectInput(d, w, StructureNotifyMask | FocusChangeMask);
    XSetWMProtocols(d, w, &i.wm_delete, 1);
    XStoreName(d, w, s.title.c_str());
    XChangeProperty(d, w, i.net_wm_name, i.utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(s.title.data()), static_cast<int>(s.title.size()));
    long pid = getpid();
    XChangeProperty(d, w, i.net_wm_pid, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
    XClassHint cls{const_cast<char*>(s.wm_class.c_str()), const_cast<char*>(s.wm_class.c_str())};
    XSetClassHint(d, w, &cls);
    if (!s.decorations) {
        MotifHints h{2, 0, 0, 0, 0};
        XChangeProperty(d, w, i.motif, i.motif, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&h), 5);
    }
    if (s.skip_taskbar) {
        Atom states[2] = {i.skip_taskbar, i.skip_pager};
        XChangeProperty(d, w, i.net_wm_state, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(states), 2);
    }
    Impl::Frame f;
    f.parent = parent;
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
    std::lock_guard lock(i.mutex);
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
    std::lock_guard lock(i.mutex);
    auto it = i.frames.find(frame);
    if (it == i.frames.end()) return;
    it->second.visible = visible;
    if (visible) XMapWindow(i.dpy, frame);
    else XUnmapWindow(i.dpy, frame);
    XFlush(i.dpy);
}

void X11Frames::set_title(std::uint64_t frame, const std::string& title) {
    auto& i = *impl_;
    std::lock_guard lock(i.mutex);
    if (!i.frames.contains(frame)) return;
    XStoreName(i.dpy, frame, title.c_str());
    XChangeProperty(i.dpy, frame, i.net_wm_name, i.utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    XFlush(i.dpy);
}

void X11Frames::move_resize(std::uint64_t frame, std::optional<Position> p, std::optional<Size> s) {
    auto& i = *impl_;
    std::lock_guard lock(i.mutex);
    auto it = i.frames.find(frame);
    if (it == i.frames.end()) return;
    auto& f = it->second;
    int x = p ? static_cast<int>(p->x) : f.x, y = p ? static_cast<int>(p->y) : f.y;
    int w = s ? std::max(1, static_cast<int>(s->width)) : f.w, h = s ? std::max(1, static_cast<int>(s->height)) : f.h;
    XMoveResizeWindow(i.dpy, frame, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XFlush(i.dpy);
}

void X11Frames::set_min_size(std::uint64_t frame, std::optional<Size> size, bool resizable) {
    auto& i = *impl_;
    std::lock_guard lock(i.mutex);
    auto it = i.frames.find(frame);
    if (it == i.frames.end()) return;
    i.size_hints(frame, it->second, size, resizable);
    XFlush(i.dpy);
}

void X11Frames::center(std::uint64_t frame) {
    auto& i = *impl_;
    std::lock_guard lock(i.mutex);
    auto it = i.frames.find(frame);
    if (it == i.frames.end()) return;
    auto& f = it->second;
    int pw = DisplayWidth(i.dpy, DefaultScreen(i.dpy)), ph = DisplayHeight(i.dpy, DefaultScreen(i.dpy));
    XMoveWindow(i.dpy, frame, (pw - f.w) / 2, (ph - f.h) / 2);
    XFlush(i.dpy);
}

void X11Frames::set_minimized(std::uint64_t frame, bool minimized) {
    auto& i = *impl_;
    std::lock_guard lock(i.mutex);
    auto it = i.frames.find(frame);
    if (it == i.frames.end()) return;
    it->second.minimized = minimized;
    if (minimized) {
        if (i.has_wm()) XIconifyWindow(i.dpy, frame, DefaultScreen(i.dpy));
        else XUnmapWindow(i.dpy, frame);
    } else if (it->second.visible) {
        XMapRaised(i.dpy, frame);
    }
    XFlush(i.dpy);
}

void X11Frames::set_maximized(std::uint64_t frame, bool maximized) {
    auto& i = *impl_;
    std::lock_guard lock(i.mutex);
    auto it = i.frames.find(frame);
    if (it == i.frames.end() || it->second.maximized == maximized) return;
    auto& f = it->second;
    f.maximized = maximized;
    if (i.has_wm()) {
        i.send_state(frame, maximized ? 1 : 0, i.max_h, i.max_v);
    } else if (maximized) {
        f.nx = f.x, f.ny = f.y, f.nw = f.w, f.nh = f.h;
        XMoveResizeWindow(i.dpy, frame, 0, 0, static_cast<unsigned>(DisplayWidth(i.dpy, DefaultScreen(i.dpy))),
                          static_cast<unsigned>(DisplayHeight(i.dpy, DefaultScreen(i.dpy))));
    } else if (f.nw > 0) {
        XMoveResizeWindow(i.dpy, frame, f.nx, f.ny, static_cast<unsigned>(f.nw), static_cast<unsigned>(f.nh));
    }
    XFlush(i.dpy);
}

void X11Frames::start_dragging(std::uint64_t frame) {
    auto& i = *impl_;
    std::lock_guard lock(i.mutex);
    if (!i.frames.contains(frame) || !i.has_wm()) return;
    XWindow root, child;
    int rx, ry, wx, wy;
    unsigned mask;
    XQueryPointer(i.dpy, frame, &root, &child, &rx, &ry, &wx, &wy, &mask);
    XUngrabPointer(i.dpy, CurrentTime);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = frame;
    e.xclient.message_type = i.moveresize;
    e.xclient.format = 32;
    e.xclient.data.l[0] = rx;
    e.xclient.data.l[1] = ry;
    e.xclient.data.l[2] = 8;  // _NET_WM_MOVERESIZE_MOVE
    e.xclient.data.l[3] = Button1;
    e.xclient.data.l[4] = 1;
    XSendEvent(i.dpy, DefaultRootWindow(i.dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(i.dpy);
}

void X11Frames::focus(std::uint64_t frame) {
    auto& i = *impl_;
    std::lock_guard lock(i.mutex);
    auto it = i.frames.find(frame);
    if (it == i.frames.end()) return;
    XRaiseWindow(i.dpy, frame);
    XWindowAttributes a{};
    if (XGetWindowAttributes(i.dpy, frame, &a) && a.map_state == IsViewable)
        XSetInputFocus(i.dpy, it->second.client ? it->second.client : frame, RevertToParent, CurrentTime);
    if (i.has_wm()) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = frame;
        e.xclient.message_type = i.active;
        e.xclient.format = 32;
        e.xclient.data.l[0] = 2;
        XSendEvent(i.dpy, DefaultRootWindow(i.dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    }
    XFlush(i.dpy);
}

void X11Frames::set_ignore_cursor_events(std::uint64_t frame, bool ignore) {
    auto& i = *impl_;
    std::lock_guard lock(i.mutex);
    if (!i.frames.contains(frame)) return;
    // An empty input region on the frame lets the pointer pass through it and all it holds.
    if (ignore) XShapeCombineRectangles(i.dpy, frame, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    else XShapeCombineMask(i.dpy, frame, ShapeInput, 0, 0, None, ShapeSet);
    XFlush(i.dpy);
}

std::optional<std::uint64_t> X11Frames::find_window(int pid, const std::string& title) {
    return find_matching(pid, [&](std::uint64_t, const std::string& name, bool) { return name == title; });
}

std::optional<std::uint64_t> X11Frames::find_new_window(int pid, const std::set<std::uint64_t>& taken) {
    return find_matching(pid, [&](std::uint64_t w, const std::string&, bool shown) { return shown && !taken.contains(w); });
}

std::optional<std::uint64_t> X11Frames::find_matching(
    int pid, const std::function<bool(std::uint64_t, const std::string&, bool)>& accept) {
    auto& i = *impl_;
    std::lock_guard lock(i.mutex);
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
                if (accept(c, name_of(c), shown)) found = c;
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
    std::lock_guard lock(i.mutex);
    auto it = i.frames.find(frame);
    if (it == i.frames.end()) return;
    it->second.client = client;
    XReparentWindow(i.dpy, client, frame, 0, 0);
    XMoveResizeWindow(i.dpy, client, 0, 0, static_cast<unsigned>(it->second.w), static_cast<unsigned>(it->second.h));
    XMapWindow(i.dpy, client);
    XSync(i.dpy, False);
}

}  // namespace webview
