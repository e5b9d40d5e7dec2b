#include "platform/webview/x11_frames.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include <unistd.h>

#include "platform/win/x11_connection.hpp"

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
        XWindow curtain = 0;
        unsigned long background = 0;
        FrameEvents events;
        int x = 0, y = 0, w = 0, h = 0;
        bool maximized = false;
        bool minimized = false;
        bool visible = false;
        int nx = 0, ny = 0, nw = 0, nh = 0;  // geometry before maximising
    };
    std::map<XWindow, Frame> frames;
    win::X11Connection::Subscription events;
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
    auto conn = win::X11Connection::shared();
    if (!conn) return nullptr;
    auto f = std::shared_ptr<X11Frames>(new X11Frames());
    f->impl_ = std::make_unique<Impl>();
    auto& i = *f->impl_;
    i.conn = conn;
    Display* dpy = i.dpy = conn->display();
    auto lock = conn->lock();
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
    i.events = conn->subscribe([&i](XEvent& e) { i.on_event(e); });
    return f;
}

X11Frames::~X11Frames() {
    if (!impl_) return;
    impl_->events.reset();
    Impl::Guard lock(*impl_);
    for (auto& [w, _] : impl_->frames) XDestroyWindow(impl_->dpy, w);
    XSync(impl_->dpy, False);
}

std::pair<int, int> X11Frames::screen_size() {
    Impl::Guard lock(*impl_);
    return {DisplayWidth(impl_->dpy, DefaultScreen(impl_->dpy)), DisplayHeight(impl_->dpy, DefaultScreen(impl_->dpy))};
}

std::uint64_t X11Frames::create(const FrameOptions& s, FrameEvents events) {
    auto& i = *impl_;
    Impl::Guard lock(i);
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
    if (visible) XMapWindow(i.dpy, frame);
    else XUnmapWindow(i.dpy, frame);
    XFlush(i.dpy);
}

void X11Frames::set_title(std::uint64_t frame, const std::string& title) {
    auto& i = *impl_;
    Impl::Guard lock(i);
    if (!i.frames.contains(frame)) return;
    XStoreName(i.dpy, frame, title.c_str());
    XChangeProperty(i.dpy, frame, i.net_wm_name, i.utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    XFlush(i.dpy);
}

void X11Frames::move_resize(std::uint64_t frame, std::optional<Position> p, std::optional<Size> s) {
    auto& i = *impl_;
    Impl::Guard lock(i);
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
    Impl::Guard lock(i);
    auto it = i.frames.find(frame);
    if (it == i.frames.end()) return;
    i.size_hints(frame, it->second, size, resizable);
    XFlush(i.dpy);
}

void X11Frames::center(std::uint64_t frame) {
    auto& i = *impl_;
    Impl::Guard lock(i);
    auto it = i.frames.find(frame);
    if (it == i.frames.end()) return;
    auto& f = it->second;
    int pw = DisplayWidth(i.dpy, DefaultScreen(i.dpy)), ph = DisplayHeight(i.dpy, DefaultScreen(i.dpy));
    XMoveWindow(i.dpy, frame, (pw - f.w) / 2, (ph - f.h) / 2);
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
        XMapRaised(i.dpy, frame);
    }
    XFlush(i.dpy);
}

void X11Frames::set_maximized(std::uint64_t frame, bool maximized) {
    auto& i = *impl_;
    Impl::Guard lock(i);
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
    Impl::Guard lock(i);
    if (!i.frames.contains(frame) || !i.has_wm()) return;
    XWindow root, child;
    int rx, ry, wx, wy;
    unsigned mask;
    XQueryPointer(i.dpy, frame, &root, &child, &rx, &ry, &wx, &wy, &mask);
    XUngrabPointer(i.dpy, CurrentTime);
    constexpr long move = 8;  // _NET_WM_MOVERESIZE_MOVE
    win::send_client_message(i.dpy, DefaultRootWindow(i.dpy), frame, i.moveresize, {rx, ry, move, Button1, 1},
                             win::kRootMessageMask);
    XFlush(i.dpy);
}

void X11Frames::focus(std::uint64_t frame) {
    auto& i = *impl_;
    Impl::Guard lock(i);
    auto it = i.frames.find(frame);
    if (it == i.frames.end()) return;
    XRaiseWindow(i.dpy, frame);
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

std::optional<std::uint64_t> X11Frames::find_window(int pid, const std::string& title) {
    return find_matching(pid, [&](std::uint64_t, const std::string& name, bool) { return name == title; });
}

std::optional<std::uint64_t> X11Frames::find_new_window(int pid, const std::set<std::uint64_t>& taken) {
    return find_matching(pid, [&](std::uint64_t w, const std::string&, bool shown) { return shown && !taken.contains(w); });
}

std::optional<std::uint64_t> X11Frames::find_matching(
    int pid, const std::function<bool(std::uint64_t, const std::string&, bool)>& accept) {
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
    Impl::Guard lock(i);
    auto it = i.frames.find(frame);
    if (it == i.frames.end()) return;
    auto& f = it->second;
    f.client = client;
    // Unmapped while it moves in: a mapped window would come back mapped on top of the curtain,
    // seen for as long as it takes to lower it.
    XUnmapWindow(i.dpy, client);
    XReparentWindow(i.dpy, client, frame, 0, 0);
    XSetWindowBackground(i.dpy, client, f.background);
    XMoveResizeWindow(i.dpy, client, 0, 0, static_cast<unsigned>(f.w), static_cast<unsigned>(f.h));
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
    XFlush(i.dpy);
}

}  // namespace webview
