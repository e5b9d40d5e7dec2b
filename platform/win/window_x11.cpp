/*
 * Answers Win32-style window calls by talking to an X server: a handle is an X window id, styles
 * and owner ids live in window properties, and messages between programs travel as ClientMessages.
 * open_x11_window_system builds a shared object and then starts its event subscription. Callers'
 * threads take the connection's lock for their Xlib calls, while the event thread turns X events
 * into posted messages, broadcasts and replies; a sent message joins both sides through a token
 * table with its own mutex. The wallpaper object edits a table kept in a root window property,
 * through the same class. Frames put around windows by a window manager are looked through, so
 * callers mostly meet the application's own windows.
 */
#include "platform/win/window_x11.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <set>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <unistd.h>

#include "base/log.hpp"
#include "platform/win/desktop_protocol.hpp"
#include "platform/win/desktop_wallpaper.hpp"
#include "platform/win/x11_connection.hpp"

// X headers last: they define macros (None, Bool, Status, True, False) that must not meet ours.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

namespace win {

namespace {

namespace proto = desktop_protocol;

// A handle carries the X id itself and nothing is looked up, so a handle outlives its window;
// attributes() asks the server whether the window still exists.
Window xid(HWND h) { return static_cast<Window>(hwnd_value(h)); }
HWND hw(Window w) { return hwnd_from(w); }

// Computed in 64 bits, and rectangles that merely touch give 0. {0, 0, 1920, 1080} against {1900,
// 0, 3840, 1080} shares a strip 20 wide and 1080 high: 21600.
long long area_overlap(const RECT& a, const RECT& b) {
    long long w = std::min<long long>(a.right, b.right) - std::max<long long>(a.left, b.left);
    long long h = std::min<long long>(a.bottom, b.bottom) - std::max<long long>(a.top, b.top);
    return (w > 0 && h > 0) ? w * h : 0;
}

// The length argument counts 32-bit units, so up to 16 MiB are read. A missing property, another
// type or another format gives nullopt, which keeps "not set" apart from an empty string.
std::optional<std::string> read_string(Display* dpy, Window w, Atom prop, Atom type) {
    Atom actual = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, w, prop, 0, 1 << 22, False, type, &actual, &format, &n, &after, &data) != Success ||
        actual != type || format != 8) {
        if (data) XFree(data);
        return std::nullopt;
    }
    std::string out(reinterpret_cast<char*>(data), n);
    XFree(data);
    return out;
}

// Xlib hands out format 32 data as an array of C longs, 8 bytes each on 64-bit Linux, hence the
// cast to unsigned long rather than to a 32-bit type. A missing property, a wrong type and a
// failed request all come back as an empty vector, so callers must test the size before indexing.
std::vector<unsigned long> read_cardinals(Display* dpy, Window w, Atom prop, Atom type) {
    Atom actual = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(dpy, w, prop, 0, 1024, False, type, &actual, &format, &n, &after, &data) == Success &&
        actual == type && format == 32) {
        auto* v = reinterpret_cast<unsigned long*>(data);
        out.assign(v, v + n);
    }
    if (data) XFree(data);
    return out;
}

// Panels reserve their edge of the screen with struts (_NET_WM_STRUT_PARTIAL: left, right,
// top, bottom, then the start and end of each along its edge; _NET_WM_STRUT: the four widths
// along the whole edge), counted from the edges of the root window: each monitor loses what
// a strut reserves inside it. The window manager's _NET_WORKAREA, one rectangle for all
// monitors, narrows each monitor it overlaps.
void apply_work_areas(Display* dpy, Window root, int root_w, int root_h, std::vector<MonitorDesc>& monitors) {
    Atom partial = XInternAtom(dpy, "_NET_WM_STRUT_PARTIAL", False), full = XInternAtom(dpy, "_NET_WM_STRUT", False);
    auto all = read_cardinals(dpy, root, XInternAtom(dpy, "_NET_WORKAREA", False), XA_CARDINAL);
    // Four numbers for each workspace: the current one's count.
    auto current = read_cardinals(dpy, root, XInternAtom(dpy, "_NET_CURRENT_DESKTOP", False), XA_CARDINAL);
    // Workspace 2 starts at index 8 and uses entries 8 to 11. If the list is too short for the
    // current workspace, the first four numbers serve for it.
    size_t at = current.empty() ? 0 : static_cast<size_t>(current[0]) * 4;
    if (at + 4 > all.size()) at = 0;
    if (all.size() >= 4) {
        const unsigned long* wa = all.data() + at;
        RECT w{static_cast<LONG>(wa[0]), static_cast<LONG>(wa[1]), static_cast<LONG>(wa[0] + wa[2]),
               static_cast<LONG>(wa[1] + wa[3])};
        // A work area as large as the screen says nothing a strut does not say better.
        if (!(w.left <= 0 && w.top <= 0 && w.right >= root_w && w.bottom >= root_h))
            for (auto& d : monitors)
                if (area_overlap(w, d.monitor) > 0)
                    d.work = {std::max(w.left, d.work.left), std::max(w.top, d.work.top), std::min(w.right, d.work.right),
                              std::min(w.bottom, d.work.bottom)};
    }
    // Struts are looked for on the root's direct children, which covers panels running without a
    // manager, and then on the manager's client list.
    std::vector<Window> windows;
    {
        Window r, p;
        Window* kids = nullptr;
        unsigned n = 0;
        if (XQueryTree(dpy, root, &r, &p, &kids, &n))
            for (unsigned i = 0; i < n; ++i) windows.push_back(kids[i]);
        if (kids) XFree(kids);
    }
    // Under a window manager the panels are its clients, inside frames.
    auto clients = read_cardinals(dpy, root, XInternAtom(dpy, "_NET_CLIENT_LIST", False), XA_WINDOW);
    for (unsigned long c : clients) windows.push_back(static_cast<Window>(c));
    // A client that sits directly on the root is in both lists; sorting and removing duplicates
    // saves asking the server about it twice.
    std::sort(windows.begin(), windows.end());
    windows.erase(std::unique(windows.begin(), windows.end()), windows.end());
    for (Window w : windows) {
        auto s = read_cardinals(dpy, w, partial, XA_CARDINAL);
        // The short form is rewritten as the twelve numbers of the partial form, with each span
        // running over the whole edge, so that one piece of code below serves both. Spans are
        // inclusive, hence the "- 1".
        if (s.size() < 12) {
            auto f = read_cardinals(dpy, w, full, XA_CARDINAL);
            if (f.size() < 4) continue;
            s = {f[0], f[1], f[2], f[3], 0, static_cast<unsigned long>(root_h - 1), 0,
                 static_cast<unsigned long>(root_h - 1), 0, static_cast<unsigned long>(root_w - 1), 0,
                 static_cast<unsigned long>(root_w - 1)};
        }
        // A hidden panel reserves nothing, and a window that has gone since the lists were read is
        // passed over the same way.
        XWindowAttributes a;
        if (!XGetWindowAttributes(dpy, w, &a) || a.map_state == IsUnmapped) continue;
        auto v = [&](int i) { return static_cast<LONG>(s[static_cast<size_t>(i)]); };
        // Inclusive span ends become exclusive RECT edges through the "+ 1". On a 1920x1080 root a
        // top strut of 30 spanning 0 to 1919 gives {0, 0, 1920, 30}, and a bottom strut of 40
        // gives {0, 1040, 1920, 1080}.
        const RECT reserved[4] = {
            {0, v(4), v(0), v(5) + 1},                        // left
            {root_w - v(1), v(6), root_w, v(7) + 1},          // right
            {v(8), 0, v(9) + 1, v(2)},                        // top
            {v(10), root_h - v(3), v(11) + 1, root_h},        // bottom
        };
        // Because struts count from the root's edge, a shorter monitor loses less than the strut's
        // width. With a root 1080 high, a bottom strut of 320 starts at y 760; a monitor that ends
        // at 800 gets a work area ending at 760 and so loses 40.
        for (auto& d : monitors) {
            for (int edge = 0; edge < 4; ++edge) {
                const RECT& r = reserved[edge];
                // An edge without a strut makes an empty rectangle and drops out here, as does a
                // strut that lies wholly on other monitors.
                if (r.right <= r.left || r.bottom <= r.top || area_overlap(r, d.monitor) <= 0) continue;
                // Each limit is clamped to the monitor's own edge, so a strut reaching past the
                // monitor can't push the work area outside it. Max and min against the present
                // value keep the tightest limit when several panels share an edge.
                if (edge == 0) d.work.left = std::max(d.work.left, std::min(r.right, d.monitor.right));
                if (edge == 1) d.work.right = std::min(d.work.right, std::max(r.left, d.monitor.left));
                if (edge == 2) d.work.top = std::max(d.work.top, std::min(r.bottom, d.monitor.bottom));
                if (edge == 3) d.work.bottom = std::min(d.work.bottom, std::max(r.top, d.monitor.top));
            }
            // Reservations from opposite sides may cross; the result is then an empty rectangle,
            // not one with negative size.
            if (d.work.right < d.work.left) d.work.right = d.work.left;
            if (d.work.bottom < d.work.top) d.work.bottom = d.work.top;
        }
    }
}

// Colour depth and storage size differ: a screen of depth 24 usually stores 32 bits for a pixel.
// The server's format list gives the storage size, and 32 stands if no entry matches the default
// depth.
int default_bits_per_pixel(Display* dpy, int screen) {
    int bits = 32, count = 0;
    if (XPixmapFormatValues* f = XListPixmapFormats(dpy, &count)) {
        for (int k = 0; k < count; ++k)
            if (f[k].depth == DefaultDepth(dpy, screen)) bits = f[k].bits_per_pixel;
        XFree(f);
    }
    return bits;
}

// Private helpers that call Xlib without a Lock of their own rely on the caller holding one. The
// object must be owned by a shared_ptr, since handle() and create_desktop_wallpaper() take
// references to it.
class X11WindowSystem final : public WindowSystem, public std::enable_shared_from_this<X11WindowSystem> {
public:
    explicit X11WindowSystem(std::shared_ptr<X11Connection> conn) : conn_(std::move(conn)), dpy_(conn_->display()) {
        Lock l(*this);
        screen_ = DefaultScreen(dpy_);
        root_ = RootWindow(dpy_, screen_);
        // The order here must match the list of members below entry by entry. The names are
        // interned in one request and assigned by position, so a name inserted in one list alone
        // shifts each atom after it.
        const char* names[] = {proto::kMessage,    proto::kReply,         proto::kStyle,
                               proto::kExStyle,    proto::kThread,        proto::kMonitors,
                               proto::kWallpapers, proto::kLightTheme,    proto::kSessionLocked,
                               proto::kHostSelection, "WM_PROTOCOLS",     "WM_DELETE_WINDOW",
                               "_NET_WM_NAME",     "UTF8_STRING",         "_NET_WM_PID",
                               "_NET_WM_STATE",    "_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_MAXIMIZED_VERT",
                               "_NET_WM_STATE_MAXIMIZED_HORZ", "WM_STATE", "_NET_WORKAREA",
                               "_MOTIF_WM_HINTS",  "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_ABOVE",
                               "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_DIALOG",
                               "_NET_WM_DESKTOP", "_NET_CURRENT_DESKTOP", "_NET_WM_WINDOW_TYPE_DESKTOP"};
        constexpr int n = sizeof names / sizeof names[0];
        Atom atoms[n];
        XInternAtoms(dpy_, const_cast<char**>(names), n, False, atoms);
        int i = 0;
        for (Atom* a : {&a_message_, &a_reply_, &a_style_, &a_exstyle_, &a_thread_, &a_monitors_, &a_wallpapers_,
                        &a_theme_, &a_locked_, &a_host_, &a_protocols_, &a_delete_, &a_net_name_, &a_utf8_,
                        &a_pid_, &a_state_, &a_hidden_, &a_max_v_, &a_max_h_, &a_wm_state_, &a_workarea_,
                        &a_motif_, &a_skip_taskbar_, &a_above_, &a_type_, &a_type_normal_, &a_type_dialog_,
                        &a_wm_desktop_, &a_current_desktop_, &a_type_desktop_})
            *a = atoms[i++];
        int ev, err;
        has_randr_ = XRRQueryExtension(dpy_, &ev, &err);
        randr_event_base_ = ev;
        bits_per_pixel_ = default_bits_per_pixel(dpy_, screen_);
        visual_ = DefaultVisual(dpy_, screen_);
        // This window is never mapped; it is the address that other programs send their replies
        // to. Being a child of the root, it has to be filtered out of top_level_windows().
        reply_window_ = XCreateWindow(dpy_, root_, -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent, 0, nullptr);
        // Property changes on the root are what feed the theme, monitor and lock branches of
        // handle().
        conn_->select_input(root_, PropertyChangeMask);
        if (has_randr_) XRRSelectInput(dpy_, root_, RRScreenChangeNotifyMask);
        // The starting state is read here so that handle() can tell a real lock or unlock from a
        // property rewritten with the same value.
        locked_ = read_cardinal(root_, a_locked_).value_or(0) != 0;
        XSync(dpy_, False);
    }

    // Events flow once the object is shared (replies to sent messages reach it weakly).
    void start() {
        events_ = conn_->subscribe([this](XEvent& e) { handle(e); });
        lost_ = conn_->on_lost([this] {
            stop_ = true;
            // stop_ is set before the mutex is taken. A sender is therefore either about to test
            // stop_ or already waiting when the notification comes; without the mutex it could
            // slip between its test and its sleep and miss the wake-up.
            std::lock_guard lock(replies_mutex_);
            replies_cv_.notify_all();
        });
    }

    ~X11WindowSystem() override {
        // The subscriptions go first because their callbacks hold a plain `this`, and the reply
        // window must still exist for whatever they are doing.
        events_.reset();
        lost_.reset();
        Lock l(*this);
        XDestroyWindow(dpy_, reply_window_);
        XFlush(dpy_);
    }

    // --- windows ---------------------------------------------------------------------------

    HWND desktop_window() override { return hw(root_); }

    // The stacking order, top first, is that of the frames; each frame is replaced by the client
    // it holds.
    std::vector<HWND> top_level_windows() override {
        Lock l(*this);
        std::vector<HWND> out;
        for (Window w : children_top_first(root_)) {
            if (w == reply_window_) continue;
            out.push_back(hw(client_of(w)));
        }
        return out;
    }

    // Children of the root go through the frame lookup. Below other windows there are no manager's
    // frames, so the X children are returned as they are.
    std::vector<HWND> child_windows(HWND parent) override {
        if (xid(parent) == root_) return top_level_windows();
        Lock l(*this);
        std::vector<HWND> out;
        for (Window w : children_top_first(xid(parent))) out.push_back(hw(w));
        return out;
    }

    bool is_window(HWND hwnd) override {
        Lock l(*this);
        XWindowAttributes a;
        return attributes(xid(hwnd), a);
    }

    // The existence check separates the two outcomes: nullopt for a window that is gone, an empty
    // string for one without a class.
    std::optional<std::string> class_name(HWND hwnd) override {
        Lock l(*this);
        XWindowAttributes a;
        if (!attributes(xid(hwnd), a)) return std::nullopt;
        return class_of(xid(hwnd));
    }

    std::optional<std::string> window_text(HWND hwnd) override {
        Lock l(*this);
        XWindowAttributes a;
        if (!attributes(xid(hwnd), a)) return std::nullopt;
        // The UTF-8 name wins; the older WM_NAME is the fallback for programs that set nothing
        // else. A window without a title yields an empty string, not nullopt.
        if (auto t = read_string(xid(hwnd), a_net_name_, a_utf8_)) return t;
        char* name = nullptr;
        std::string out;
        if (XFetchName(dpy_, xid(hwnd), &name) && name) {
            out = name;
            XFree(name);
        }
        return out;
    }

    HWND parent(HWND hwnd) override {
        Lock l(*this);
        // The search up the tree only decides whether the window is a child at all: some ancestor
        // must look like an application's window. The value returned is still the direct parent,
        // even when the ancestor that settled it lies higher up.
        Window p = x_parent(xid(hwnd));
        if (p == 0 || p == root_) return nullptr;
        // Under a window manager a top-level window sits in a frame: the frames don't count.
        for (Window a = p; a && a != root_; a = x_parent(a))
            if (has_client_properties(a)) return hw(p);
        return nullptr;
    }

    // The rectangle covers the client window alone, without the manager's frame, so its top left
    // corner equals client_origin().
    std::optional<RECT> window_rect(HWND hwnd) override {
        Lock l(*this);
        XWindowAttributes a;
        auto o = origin_on_root(hwnd, a);
        if (!o) return std::nullopt;
        return RECT{o->x, o->y, o->x + a.width, o->y + a.height};
    }

    std::optional<POINT> client_origin(HWND hwnd) override {
        Lock l(*this);
        XWindowAttributes a;
        return origin_on_root(hwnd, a);
    }

    // IsViewable needs the window and all its ancestors to be mapped, so a mapped child of a
    // hidden parent counts as invisible.
    bool is_visible(HWND hwnd) override {
        Lock l(*this);
        XWindowAttributes a;
        if (!attributes(xid(hwnd), a)) return false;
        // Input-only windows never show anything.
        return a.map_state == IsViewable && a.c_class == InputOutput;
    }

    bool is_iconic(HWND hwnd) override {
        Lock l(*this);
        Window w = xid(hwnd);
        // WM_STATE is the name of the property and of its type, hence the atom given twice. A
        // manager may mark a minimised window through this, through the hidden state, or both;
        // either one is enough.
        if (auto s = read_cardinal(w, a_wm_state_, a_wm_state_); s && *s == IconicState) return true;
        return has_state(w, a_hidden_);
    }

    bool is_zoomed(HWND hwnd) override {
        Lock l(*this);
        // A window stretched in one direction only, say to full height, is not maximised.
        return has_state(xid(hwnd), a_max_v_) && has_state(xid(hwnd), a_max_h_);
    }

    // What the window manager keeps out of sight or apart from the applications counts as
    // cloaked: windows of another workspace, and the desktop's own kinds of windows (desktop,
    // dock, toolbar, menu, notification...). Only applications' windows (types normal and
    // dialog, or no type) hide a wallpaper.
    HRESULT cloaked(HWND hwnd, DWORD* value) override {
        // Without this check a vanished window would have an empty type list, pass for an
        // application window and be reported as uncloaked.
        if (!is_window(hwnd)) return HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE);
        Lock l(*this);
        Window w = xid(hwnd);
        *value = 0;
        auto types = read_cardinals(w, a_type_, XA_ATOM);
        bool application = types.empty();
        // The list may name several types in order of preference; one application type among them
        // is enough.
        for (unsigned long t : types) application = application || t == a_type_normal_ || t == a_type_dialog_;
        if (!application) *value = kCloakedShell;
        auto on = read_cardinals(w, a_wm_desktop_, XA_CARDINAL);
        auto current = read_cardinals(root_, a_current_desktop_, XA_CARDINAL);
        // A window on workspace 1 while workspace 0 is showing gets cloaked. If either property is
        // missing there is nothing to compare, and the verdict from the window's type stands.
        if (!on.empty() && !current.empty() && on[0] != 0xFFFFFFFFul && on[0] != current[0]) *value = kCloakedShell;
        return S_OK;
    }

    bool is_desktop_window(HWND hwnd) override {
        Lock l(*this);
        XWindowAttributes a;
        if (!attributes(xid(hwnd), a)) return false;
        auto types = read_cardinals(xid(hwnd), a_type_, XA_ATOM);
        return std::find(types.begin(), types.end(), a_type_desktop_) != types.end();
    }

    // Returning 0 means the window doesn't exist, and then *pid is left untouched. A living window
    // that names neither thread nor process still gets the thread id 1, so that callers don't take
    // it for a failure.
    DWORD thread_process_id(HWND hwnd, DWORD* pid) override {
        Lock l(*this);
        XWindowAttributes a;
        if (!attributes(xid(hwnd), a)) return 0;
        DWORD p = static_cast<DWORD>(read_cardinal(xid(hwnd), a_pid_).value_or(0));
        if (pid) *pid = p;
        // A process's main thread has the process id as thread id.
        auto t = read_cardinal(xid(hwnd), a_thread_);
        return t ? static_cast<DWORD>(*t) : (p ? p : 1);
    }

    std::optional<LONG_PTR> get_long(HWND hwnd, int index) override {
        Lock l(*this);
        return style_of(xid(hwnd), index);
    }

    // Returns the former value, as SetWindowLongPtr does. style_of() refuses any index but the two
    // styles, so the choice of property below needs no third case. The visible, minimised and
    // maximised bits stored here have no effect when read back: style_of() works them out afresh.
    std::optional<LONG_PTR> set_long(HWND hwnd, int index, LONG_PTR value) override {
        Lock l(*this);
        Window w = xid(hwnd);
        auto old = style_of(w, index);
        if (!old) return std::nullopt;
        DWORD v = static_cast<DWORD>(value);
        write_cardinal(w, index == GWL_STYLE ? a_style_ : a_exstyle_, v);
        if (index == GWL_STYLE) {
            // Window managers hear of a lost caption through the Motif hints.
            long hints[5] = {2, 0, (v & WS_CAPTION) ? 1 : 0, 0, 0};
            // Format 32 data is handed to Xlib as C longs, which is why the hints are an array of
            // long. WS_CAPTION spans two bits, and either of them keeps the decorations.
            XChangeProperty(dpy_, w, a_motif_, a_motif_, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(hints), 5);
        }
        XSync(dpy_, False);
        return old;
    }

    bool set_window_pos(HWND hwnd, HWND after, int x, int y, int cx, int cy, UINT flags) override {
        Lock l(*this);
        Window w = xid(hwnd);
        XWindowAttributes a;
        if (!attributes(w, a)) return false;
        XWindowChanges c{};
        unsigned mask = 0;
        if (!(flags & SWP_NOMOVE)) {
            c.x = x;
            c.y = y;
            mask |= CWX | CWY;
        }
        if (!(flags & SWP_NOSIZE)) {
            // X refuses a width or height of 0, so empty sizes become one pixel.
            c.width = std::max(cx, 1);
            c.height = std::max(cy, 1);
            mask |= CWWidth | CWHeight;
        }
        if (!(flags & SWP_NOZORDER)) {
            if (after == HWND_BOTTOM) {
                c.stack_mode = Below;
            } else if (after == HWND_TOP || after == HWND_TOPMOST || after == HWND_NOTOPMOST) {
                c.stack_mode = Above;
            } else {
                // Win32 puts the window right behind `after`; in X terms that is Below with
                // `after` as the sibling. X accepts a sibling only if it shares the window's
                // parent, and otherwise the trapped error makes the call fail.
                c.sibling = xid(after);
                c.stack_mode = Below;
                mask |= CWSibling;
            }
            mask |= CWStackMode;
        }
        X11Connection::ErrorTrap trap(*conn_);
        // A window manager gets the changes of an unmapped top-level window as a request, and
        // may carry them out late, after the window has gone into another parent (a wallpaper
        // parked before it is embedded would end up parked inside the desktop). Until the
        // window is shown they are the program's own business: they apply at once.
        const bool direct = mask && a.map_state == IsUnmapped && !a.override_redirect && x_parent(w) == root_;
        if (direct) {
            XSetWindowAttributes o{};
            o.override_redirect = True;
            XChangeWindowAttributes(dpy_, w, CWOverrideRedirect, &o);
        }
        if (mask) XConfigureWindow(dpy_, w, mask, &c);
        // The flag is cleared again before any mapping below, so a window manager still takes the
        // window over when it is shown.
        if (direct) {
            XSetWindowAttributes o{};
            o.override_redirect = False;
            XChangeWindowAttributes(dpy_, w, CWOverrideRedirect, &o);
        }
        if (flags & SWP_SHOWWINDOW) XMapWindow(dpy_, w);
        if (flags & SWP_HIDEWINDOW) XUnmapWindow(dpy_, w);
        // X errors arrive later than the requests that cause them. The sync waits until the server
        // has handled everything above, and only then does trap.error() cover it.
        XSync(dpy_, False);
        if (trap.error() != 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        return true;
    }

    // Returns the former parent, with the root standing for "was top-level"; null means failure. A
    // manager that doesn't let go in time is logged and the reparenting is tried all the same. The
    // release comes before the Lock because it may sleep for up to two seconds, and it takes the
    // connection only for moments at a time.
    HWND set_parent(HWND child, HWND parent) override {
        // Into a window of ours, out of a window manager's hands first: a managed window is put
        // back on the root (and shown as a window of its own) by its manager.
        if (parent && xid(parent) != root_ && !release_from_window_manager(*conn_, xid(child), std::chrono::seconds(2)))
            base::log::warn("win::x11", "window {:#x} is still held by the window manager", xid(child));
        Lock l(*this);
        Window w = xid(child);
        Window p = parent ? xid(parent) : root_;
        XWindowAttributes a, pa;
        if (!attributes(w, a) || !attributes(p, pa)) return nullptr;
        Window old = x_parent(w);
        // A window inside a manager's frame has the frame as its X parent, yet it counts as
        // top-level, since no ancestor of it looks like an application's window.
        bool was_top = old == root_ || !has_client_ancestor(old);
        // Already there: a reparent would unmap and map the window again, and a client watching
        // it (an embedded video output) takes that map for one of its own.
        if (old == p) return was_top ? hw(root_) : hw(old);
        // The window keeps its coordinates, now read in the new parent's client area.
        int x = a.x, y = a.y;
        // A framed window's own x and y are relative to its frame, so the position is taken from
        // the root instead. With the frame at (100, 100) and the client 4 right and 24 down in it,
        // the window goes to (104, 124) in the new parent.
        if (was_top) {
            Window c;
            XTranslateCoordinates(dpy_, w, root_, 0, 0, &x, &y, &c);
        }
        X11Connection::ErrorTrap trap(*conn_);
        XReparentWindow(dpy_, w, p, x, y);
        XSync(dpy_, False);
        // The tree is read back as well: an absent X error doesn't prove that the window stayed in
        // the new parent, as another client may have moved it on.
        if (trap.error() != 0 || x_parent(w) != p) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        return was_top ? hw(root_) : hw(old);
    }

    std::optional<bool> show_window(HWND hwnd, int cmd) override {
        Lock l(*this);
        Window w = xid(hwnd);
        XWindowAttributes a;
        if (!attributes(w, a)) return std::nullopt;
        // The answer is the window's own mapped state before the call. A child in a hidden parent
        // therefore counts as shown here, though is_visible() says false.
        bool was = a.map_state != IsUnmapped;
        switch (cmd) {
            case SW_HIDE: XUnmapWindow(dpy_, w); break;
            case SW_MINIMIZE:
            case SW_SHOWMINIMIZED:
            case SW_SHOWMINNOACTIVE: XIconifyWindow(dpy_, w, screen_); break;
            case SW_MAXIMIZE:
                XMapWindow(dpy_, w);
                // Mapping comes first because a manager acts on state messages for windows it
                // already manages. Action 1 adds the two maximised states, and 0 in the restore
                // case removes them.
                send_state(w, 1, a_max_v_, a_max_h_);
                break;
            case SW_RESTORE:
                XMapWindow(dpy_, w);
                send_state(w, 0, a_max_v_, a_max_h_);
                break;
            default: XMapWindow(dpy_, w); break;
        }
        XSync(dpy_, False);
        return was;
    }

    // Each round asks the server which child of `cur` lies under the point and steps into it, so
    // the loop ends at the deepest mapped window there. The bound of 64 levels keeps a strange
    // tree from holding the connection for long. A point over the bare root gives null.
    HWND window_from_point(POINT pt) override {
        Lock l(*this);
        Window cur = root_, found = 0;
        for (int depth = 0; depth < 64; ++depth) {
            int x, y;
            Window child = 0;
            if (!XTranslateCoordinates(dpy_, root_, cur, pt.x, pt.y, &x, &y, &child) || child == 0) break;
            found = child;
            cur = child;
        }
        if (!found) return nullptr;
        // A frame stands for the client inside it.
        if (x_parent(found) == root_) found = client_of(found);
        return hw(found);
    }

    // All properties are written before the window is mapped, since a window manager reads them
    // when the map request reaches it.
    HWND create_window(const CreateWindowParams& p) override {
        Lock l(*this);
        Window parent = p.parent ? xid(p.parent) : root_;
        XSetWindowAttributes attrs{};
        attrs.background_pixel = pixel_of(p.background.value_or(RGB(0, 0, 0)));
        attrs.event_mask = StructureNotifyMask | PropertyChangeMask;
        X11Connection::ErrorTrap trap(*conn_);
        Window w = XCreateWindow(dpy_, parent, p.x, p.y, std::max(p.width, 1), std::max(p.height, 1), 0,
                                 CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attrs);
        // XCreateWindow picks the id on the client's side and returns at once, so a bad parent
        // shows up only after this sync.
        XSync(dpy_, False);
        if (trap.error() != 0 || w == 0) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        // Both halves of WM_CLASS get the class name; class_of() reads back the second.
        XClassHint hint;
        hint.res_name = const_cast<char*>(p.class_name.c_str());
        hint.res_class = const_cast<char*>(p.class_name.c_str());
        XSetClassHint(dpy_, w, &hint);
        XStoreName(dpy_, w, p.title.c_str());
        XChangeProperty(dpy_, w, a_net_name_, a_utf8_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(p.title.data()), static_cast<int>(p.title.size()));
        // Process, thread and style are kept on the window itself, so thread_process_id() and
        // get_long() can answer for it from any process that uses this class.
        write_cardinal(w, a_pid_, static_cast<unsigned long>(getpid()));
        write_cardinal(w, a_thread_, GetCurrentThreadId());
        write_cardinal(w, a_style_, p.style);
        write_cardinal(w, a_exstyle_, p.ex_style);
        Atom protocols[] = {a_delete_};
        // With this protocol announced, the manager's close button sends a message, which handle()
        // turns into WM_CLOSE. Otherwise the manager could end the whole connection.
        XSetWMProtocols(dpy_, w, protocols, 1);
        // Before the first map a client writes its wished states straight into the property; once
        // the window is managed they have to be requested by message, as send_state() does.
        std::vector<long> states;
        if (p.ex_style & WS_EX_TOOLWINDOW) states.push_back(static_cast<long>(a_skip_taskbar_));
        if (p.ex_style & WS_EX_TOPMOST) states.push_back(static_cast<long>(a_above_));
        if (!states.empty())
            XChangeProperty(dpy_, w, a_state_, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(states.data()), static_cast<int>(states.size()));
        // Managers don't decorate child windows, so only a top-level window without a caption
        // needs the hint.
        if (!(p.style & WS_CAPTION) && !(p.style & WS_CHILD)) {
            long hints[5] = {2, 0, 0, 0, 0};
            XChangeProperty(dpy_, w, a_motif_, a_motif_, 32, PropModeReplace, reinterpret_cast<unsigned char*>(hints),
                            5);
        }
        if (p.style & WS_VISIBLE) XMapWindow(dpy_, w);
        XSync(dpy_, False);
        return hw(w);
    }

    // XDestroyWindow reports nothing itself; the trapped error after the sync is the only sign
    // that the window didn't exist.
    bool destroy_window(HWND hwnd) override {
        Lock l(*this);
        X11Connection::ErrorTrap trap(*conn_);
        XDestroyWindow(dpy_, xid(hwnd));
        XSync(dpy_, False);
        return trap.error() == 0;
    }

    // --- messages to other programs ------------------------------------------------------------

    bool post_message(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) override {
        Lock l(*this);
        Window w = xid(hwnd);
        XWindowAttributes a;
        if (!attributes(w, a)) return false;
        // Programs that know nothing of our message atom still understand the standard delete
        // request, so closing works for ordinary X applications too.
        if (msg == WM_CLOSE && supports_delete(w)) {
            send_client_message(dpy_, w, w, a_protocols_, {static_cast<long>(a_delete_), CurrentTime});
        } else {
            // A reply window of 0 marks the message as posted; handle() at the far end chooses its
            // delivery by that.
            send_message_event(w, msg, wparam, lparam, 0, 0);
        }
        XFlush(dpy_);
        return true;
    }

    // The message goes out under the connection's lock, but the wait holds only the reply mutex,
    // so the event thread is free to fetch the answer. Called on the event thread itself, this
    // would wait out its whole timeout, because that thread is the one that stores replies.
    std::optional<LRESULT> send_message(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, UINT timeout_ms) override {
        std::uint32_t token;
        {
            Lock l(*this);
            Window w = xid(hwnd);
            XWindowAttributes a;
            if (!attributes(w, a)) return std::nullopt;
            {
                std::lock_guard lock(replies_mutex_);
                // The token is registered before the message leaves; handle() drops answers with
                // unknown tokens, so registering later could lose a quick reply.
                token = ++next_token_;
                pending_.insert(token);
            }
            send_message_event(w, msg, wparam, lparam, reply_window_, token);
            XFlush(dpy_);
        }
        std::unique_lock lock(replies_mutex_);
        bool got = replies_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                        [&] { return replies_.contains(token) || stop_; });
        pending_.erase(token);
        // A reply that came in before the connection was lost is still returned. A lost connection
        // without a reply looks like a timeout to the caller.
        if (!got || !replies_.contains(token)) {
            SetLastError(ERROR_TIMEOUT);
            return std::nullopt;
        }
        LRESULT r = replies_[token];
        replies_.erase(token);
        return r;
    }

    // --- monitors ------------------------------------------------------------------------------

    std::vector<MonitorDesc> monitors() override { return x11_monitors(*conn_); }

    // --- desktop wallpaper ---------------------------------------------------------------------

    HRESULT create_desktop_wallpaper(IDesktopWallpaper** out) override;

    std::vector<proto::HostWallpaper> read_wallpapers() {
        Lock l(*this);
        return proto::parse_wallpapers(read_string(root_, a_wallpapers_, a_utf8_).value_or(""));
    }

    // Read-modify-write of the host's wallpaper table, atomic against other clients.
    HRESULT change_wallpapers(const std::function<HRESULT(std::vector<proto::HostWallpaper>&)>& change) {
        Lock l(*this);
        // The grab makes the server hold back other clients' requests, so none of them can write
        // the table between our read and our write. `change` runs inside it and must be short and
        // never wait for another X client.
        XGrabServer(dpy_);
        auto list = proto::parse_wallpapers(read_string(root_, a_wallpapers_, a_utf8_).value_or(""));
        HRESULT hr = change(list);
        // A failing `change` leaves the property as it was, even if it has altered the list in
        // memory.
        if (SUCCEEDED(hr)) {
            std::string text = proto::format_wallpapers(list);
            XChangeProperty(dpy_, root_, a_wallpapers_, a_utf8_, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
        }
        XUngrabServer(dpy_);
        // The ungrab would otherwise sit in Xlib's output buffer, and the rest of the desktop
        // would stay frozen until the next flush.
        XSync(dpy_, False);
        return hr;
    }

    bool host_running() {
        Lock l(*this);
        // The server drops a selection when its owner's connection ends, so a host that crashed
        // doesn't count as running.
        return XGetSelectionOwner(dpy_, a_host_) != 0;
    }

    // --- theme ---------------------------------------------------------------------------------

    LSTATUS apps_use_light_theme(DWORD* value) override {
        Lock l(*this);
        Atom type = 0;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        // Asking for any type tells three cases apart: type 0 is a missing property, a single
        // 32-bit cardinal is the value, and the rest counts as a value of the wrong type. Failures
        // leave *value untouched.
        if (XGetWindowProperty(dpy_, root_, a_theme_, 0, 16, False, AnyPropertyType, &type, &format, &n, &after,
                               &data) != Success)
            return ERROR_FILE_NOT_FOUND;
        LSTATUS s = ERROR_FILE_NOT_FOUND;
        if (type != 0) {
            if (type == XA_CARDINAL && format == 32 && n == 1) {
                *value = static_cast<DWORD>(reinterpret_cast<unsigned long*>(data)[0]);
                s = ERROR_SUCCESS;
            } else {
                s = ERROR_UNSUPPORTED_TYPE;
            }
        }
        if (data) XFree(data);
        return s;
    }

private:
    // Holds the connection for the Xlib calls of one operation.
    struct Lock {
        explicit Lock(X11WindowSystem& s) : l(*s.conn_) {}
        X11Connection::Lock l;
    };

    // The window's attributes and where its origin lies on the root (the lock held).
    std::optional<POINT> origin_on_root(HWND hwnd, XWindowAttributes& a) {
        // The attributes are filled on the way, which gives window_rect() its width and height
        // without a second request. Translation fails when the window lies on another screen than
        // the root.
        if (!attributes(xid(hwnd), a)) return std::nullopt;
        int x = 0, y = 0;
        Window child;
        if (!XTranslateCoordinates(dpy_, xid(hwnd), root_, 0, 0, &x, &y, &child)) return std::nullopt;
        return POINT{x, y};
    }

    // Doubles as the existence check for most methods and sets the Win32 error code for them. The
    // trap is essential: a window can vanish at any time, and Xlib's default handler ends the
    // program on the resulting BadWindow.
    bool attributes(Window w, XWindowAttributes& a) {
        if (w == 0) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return false;
        }
        X11Connection::ErrorTrap trap(*conn_);
        if (!XGetWindowAttributes(dpy_, w, &a) || trap.error() != 0) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return false;
        }
        return true;
    }

    std::vector<Window> children_top_first(Window w) {
        Window r, p;
        Window* kids = nullptr;
        unsigned n = 0;
        std::vector<Window> out;
        if (!XQueryTree(dpy_, w, &r, &p, &kids, &n)) return out;
        for (unsigned i = n; i > 0; --i) out.push_back(kids[i - 1]);  // X lists bottom first
        if (kids) XFree(kids);
        return out;
    }

    // Gives 0 for the root and for a window that no longer exists, and the loops climbing the tree
    // stop on that value.
    Window x_parent(Window w) {
        Window r, p = 0;
        Window* kids = nullptr;
        unsigned n = 0;
        if (!XQueryTree(dpy_, w, &r, &p, &kids, &n)) return 0;
        if (kids) XFree(kids);
        return p;
    }

    bool has_property(Window w, Atom a) {
        int n = 0;
        Atom* list = XListProperties(dpy_, w, &n);
        bool found = false;
        for (int i = 0; i < n; ++i) found = found || list[i] == a;
        if (list) XFree(list);
        return found;
    }

    // This test separates applications' windows from the frames around them: WM_CLASS is set by
    // the program and WM_STATE by the manager on its clients, while a frame is expected to bear
    // neither. parent(), set_parent() and client_of() all depend on it.
    bool has_client_properties(Window w) {
        int n = 0;
        Atom* list = XListProperties(dpy_, w, &n);
        bool found = false;
        for (int i = 0; i < n; ++i) found = found || list[i] == XA_WM_CLASS || list[i] == a_wm_state_;
        if (list) XFree(list);
        return found;
    }

    // `w` itself is tested too, so callers pass the parent when they ask about a window's
    // ancestors.
    bool has_client_ancestor(Window w) {
        for (Window a = w; a && a != root_; a = x_parent(a))
            if (has_client_properties(a)) return true;
        return false;
    }

    // The client window a window manager's frame holds (the frame itself when none).
    Window client_of(Window frame) {
        // Searches level by level, at most three levels below the frame, for the window the
        // manager has marked with WM_STATE. For frame, container, client the first round finds
        // just the container and the second the client. Pop-ups without any mark come back
        // unchanged.
        if (has_client_properties(frame)) return frame;
        std::vector<Window> level{frame};
        for (int depth = 0; depth < 3 && !level.empty(); ++depth) {
            std::vector<Window> next;
            for (Window w : level)
                for (Window c : children_top_first(w)) {
                    if (has_property(c, a_wm_state_)) return c;
                    next.push_back(c);
                }
            level = std::move(next);
        }
        return frame;
    }

    // WM_CLASS holds two strings, instance and class, and the second is used: "xterm", "XTerm"
    // gives "XTerm". Xlib allocates them separately, so each is freed on its own.
    std::string class_of(Window w) {
        XClassHint hint{};
        std::string out;
        if (XGetClassHint(dpy_, w, &hint)) {
            if (hint.res_class) out = hint.res_class;
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
        }
        return out;
    }

    std::optional<std::string> read_string(Window w, Atom prop, Atom type) { return win::read_string(dpy_, w, prop, type); }

    std::vector<unsigned long> read_cardinals(Window w, Atom prop, Atom type) {
        return win::read_cardinals(dpy_, w, prop, type);
    }

    std::optional<unsigned long> read_cardinal(Window w, Atom prop, Atom type = XA_CARDINAL) {
        auto v = read_cardinals(w, prop, type);
        if (v.empty()) return std::nullopt;
        return v[0];
    }

    // The value is passed by address as an unsigned long because Xlib expects format 32 data in C
    // longs; a pointer to a 32-bit variable would be read past its end.
    void write_cardinal(Window w, Atom prop, unsigned long v) {
        XChangeProperty(dpy_, w, prop, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&v), 1);
    }

    bool has_state(Window w, Atom state) {
        for (unsigned long a : read_cardinals(w, a_state_, XA_ATOM))
            if (a == state) return true;
        return false;
    }

    // Both maximised states travel in one message, so the manager can change them in one step. It
    // is sent to the root, where the manager listens, and names `w` as its subject.
    void send_state(Window w, long action, Atom a, Atom b) {
        send_client_message(dpy_, root_, w, a_state_, {action, static_cast<long>(a), static_cast<long>(b)},
                            kRootMessageMask);
    }

    bool supports_delete(Window w) {
        Atom* list = nullptr;
        int n = 0;
        bool found = false;
        if (XGetWMProtocols(dpy_, w, &list, &n)) {
            for (int i = 0; i < n; ++i) found = found || list[i] == a_delete_;
            XFree(list);
        }
        return found;
    }

    std::optional<LONG_PTR> style_of(Window w, int index) {
        XWindowAttributes a;
        if (!attributes(w, a)) return std::nullopt;
        if (index == GWL_EXSTYLE) return static_cast<LONG_PTR>(read_cardinal(w, a_exstyle_).value_or(0));
        if (index != GWL_STYLE) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return std::nullopt;
        }
        // A window without a stored style gets a plausible one: an overlapped window at the top
        // level, a child window anywhere else.
        bool top = x_parent(w) == root_ || !has_client_ancestor(x_parent(w));
        DWORD s = static_cast<DWORD>(read_cardinal(w, a_style_).value_or(top ? WS_OVERLAPPEDWINDOW : WS_CHILD));
        // The three state bits never come from the stored value but from the server, since the
        // user or the manager may have changed them since. A stored WS_OVERLAPPEDWINDOW on a
        // mapped, fully maximised window is returned with WS_VISIBLE and WS_MAXIMIZE added.
        s &= ~(WS_VISIBLE | WS_MINIMIZE | WS_MAXIMIZE);
        if (a.map_state != IsUnmapped) s |= WS_VISIBLE;
        if (has_state(w, a_hidden_)) s |= WS_MINIMIZE;
        if (has_state(w, a_max_v_) && has_state(w, a_max_h_)) s |= WS_MAXIMIZE;
        return static_cast<LONG_PTR>(s);
    }

    unsigned long pixel_of(COLORREF c) {
        auto scale = [](unsigned v, unsigned long mask) -> unsigned long {
            // A visual without colour masks would keep the shift loop below from ever ending.
            if (!mask) return 0;
            int shift = 0, bits = 0;
            while (!((mask >> shift) & 1)) ++shift;
            while ((mask >> (shift + bits)) & 1) ++bits;
            // Scales 0..255 to the width of the mask and moves it into place. For the red mask
            // 0xF800 the shift is 11 and the width 5 bits: 255 becomes 31 and gives 0xF800, while
            // 128 becomes 15 and gives 0x7800.
            return (static_cast<unsigned long>(v) * ((1ul << bits) - 1) / 255) << shift;
        };
        return scale(c & 0xFF, visual_->red_mask) | scale((c >> 8) & 0xFF, visual_->green_mask) |
               scale((c >> 16) & 0xFF, visual_->blue_mask);
    }

    void send_message_event(Window w, UINT msg, WPARAM wparam, LPARAM lparam, Window reply, std::uint32_t token) {
        // The five slots are read back by position in handle(): message, wparam, lparam, reply
        // window, token. Each slot carries 32 bits on the wire, so higher bits of wparam and
        // lparam are lost.
        send_client_message(dpy_, w, w, a_message_,
                              {static_cast<long>(msg), static_cast<long>(wparam & 0xFFFFFFFFu),
                               static_cast<long>(lparam & 0xFFFFFFFF), static_cast<long>(reply),
                               static_cast<long>(token)});
    }

    // Takes the lock itself, since it runs whenever the receiver gives its answer, not as part of
    // another method here. The result is carried in 32 bits.
    void send_reply(Window to, long token, LRESULT result) {
        Lock l(*this);
        send_client_message(dpy_, to, to, a_reply_, {token, static_cast<long>(result)});
        XFlush(dpy_);
    }

    // --- events (on the connection's event thread) ---------------------------------------------

    void handle(XEvent& e) {
        if (e.type == ClientMessage && e.xclient.message_type == a_reply_) {
            std::lock_guard lock(replies_mutex_);
            auto token = static_cast<std::uint32_t>(e.xclient.data.l[0]);
            // An answer that comes after its sender has given up is dropped here; stored, it would
            // stay in replies_ for good.
            if (pending_.contains(token)) replies_[token] = static_cast<LRESULT>(e.xclient.data.l[1]);
            // Several senders may wait on the one condition variable, so all are woken and each
            // looks for its own token.
            replies_cv_.notify_all();
            return;
        }
        if (e.type == ClientMessage && e.xclient.message_type == a_message_) {
            HWND h = hw(e.xclient.window);
            auto msg = static_cast<UINT>(e.xclient.data.l[0]);
            // wparam is widened with zeros and lparam with its sign: an lparam of -1 crosses as
            // 0xFFFFFFFF and comes out as -1 again.
            auto w = static_cast<WPARAM>(static_cast<unsigned long>(e.xclient.data.l[1]) & 0xFFFFFFFFu);
            auto lp = static_cast<LPARAM>(static_cast<std::int32_t>(e.xclient.data.l[2]));
            auto reply = static_cast<Window>(e.xclient.data.l[3]);
            long token = e.xclient.data.l[4];
            if (reply == 0) {
                detail::deliver_posted(h, msg, w, lp);
            } else {
                // The receiver may answer long after this call, perhaps when the window system is
                // gone. The weak reference lets the answer lapse then, instead of keeping the
                // object alive or touching a dead one.
                auto self = weak_from_this();
                detail::deliver_sent(h, msg, w, lp, [self, reply, token](LRESULT r) {
                    if (auto s = self.lock()) s->send_reply(reply, token, r);
                });
            }
            return;
        }
        if (e.type == ClientMessage && e.xclient.message_type == a_protocols_ &&
            static_cast<Atom>(e.xclient.data.l[0]) == a_delete_) {
            // A click on the manager's close button ends up as the same posted WM_CLOSE that a
            // program would send.
            detail::deliver_posted(hw(e.xclient.window), WM_CLOSE, 0, 0);
            return;
        }
        if (e.type == PropertyNotify && e.xproperty.window == root_) {
            Atom a = e.xproperty.atom;
            if (a == a_theme_) {
                detail::broadcast(WM_SETTINGCHANGE, 0, 0, std::string("ImmersiveColorSet"));
            } else if (a == a_monitors_) {
                display_changed();
            } else if (a == a_locked_) {
                bool now;
                {
                    // The lock covers just the property read and is released before the session
                    // change is announced, so listeners don't run under it.
                    Lock l(*this);
                    now = read_cardinal(root_, a_locked_).value_or(0) != 0;
                }
                if (now != locked_) {
                    locked_ = now;
                    detail::session_change(now ? WTS_SESSION_LOCK : WTS_SESSION_UNLOCK);
                }
            }
            return;
        }
        if (has_randr_ && e.type == randr_event_base_ + RRScreenChangeNotify) {
            {
                Lock l(*this);
                // Refreshes the screen size that Xlib caches; without it DisplayWidth and
                // DisplayHeight in display_changed() would still give the old size.
                XRRUpdateConfiguration(&e);
            }
            display_changed();
        }
    }

    void display_changed() {
        int w, h;
        {
            Lock l(*this);
            w = DisplayWidth(dpy_, screen_);
            h = DisplayHeight(dpy_, screen_);
        }
        // lParam holds the width in its low word and the height in its high word: 3840x1080
        // becomes 0x04380F00. The size is that of the whole X screen, also when the change came
        // through the monitors property.
        detail::broadcast(WM_DISPLAYCHANGE, static_cast<WPARAM>(bits_per_pixel_),
                          MAKELPARAM(static_cast<unsigned>(w), static_cast<unsigned>(h)));
    }

    // Must stay declared before dpy_, which the constructor initialises from it.
    std::shared_ptr<X11Connection> conn_;
    Display* dpy_;
    int screen_ = 0;
    Window root_ = 0;
    Visual* visual_ = nullptr;
    bool has_randr_ = false;
    int randr_event_base_ = 0;
    int bits_per_pixel_ = 32;
    Window reply_window_ = 0;
    bool locked_ = false;  // event thread only
    Atom a_message_, a_reply_, a_style_, a_exstyle_, a_thread_, a_monitors_, a_wallpapers_, a_theme_, a_locked_,
        a_host_, a_protocols_, a_delete_, a_net_name_, a_utf8_, a_pid_, a_state_, a_hidden_, a_max_v_, a_max_h_,
        a_wm_state_, a_workarea_, a_motif_, a_skip_taskbar_, a_above_, a_type_, a_type_normal_, a_type_dialog_,
        a_wm_desktop_, a_current_desktop_, a_type_desktop_;
    static constexpr DWORD kCloakedShell = 2;  // DWM_CLOAKED_SHELL

    X11Connection::Subscription events_, lost_;
    // Nothing sets this back to false, so after a lost connection each wait in send_message() ends
    // at once.
    std::atomic<bool> stop_{false};

    std::mutex replies_mutex_;  // pending_, replies_, next_token_
    std::condition_variable replies_cv_;
    // A token is in here from just before its message is sent until its sender stops waiting, and
    // replies_ takes answers only for such tokens.
    std::set<std::uint32_t> pending_;
    std::map<std::uint32_t, LRESULT> replies_;
    // Incremented before use, so the first token is 1.
    std::uint32_t next_token_ = 0;
};

// The stand-in for the shell's IDesktopWallpaper: the desktop host's wallpaper table.
class X11DesktopWallpaper final : public RefCounted<IDesktopWallpaper> {
public:
    explicit X11DesktopWallpaper(std::shared_ptr<X11WindowSystem> ws) : ws_(std::move(ws)) {}

    // The table is read anew on each call. The host may change it between the count and a later
    // GetMonitorDevicePathAt, which then answers E_INVALIDARG for an index past the end.
    HRESULT GetMonitorDevicePathCount(UINT* count) override {
        if (!count) return E_POINTER;
        *count = static_cast<UINT>(ws_->read_wallpapers().size());
        return S_OK;
    }
    HRESULT GetMonitorDevicePathAt(UINT index, char** id) override {
        if (!id) return E_POINTER;
        auto list = ws_->read_wallpapers();
        if (index >= list.size()) return E_INVALIDARG;
        *id = co_task_strdup(list[index].id);
        return S_OK;
    }
    HRESULT GetMonitorRECT(const char* id, RECT* rect) override {
        if (!id || !rect) return E_POINTER;
        // Ids are compared as whole strings, and an id not in the table gives E_INVALIDARG.
        for (auto& w : ws_->read_wallpapers())
            if (w.id == id) {
                *rect = w.rect;
                return S_OK;
            }
        return E_INVALIDARG;
    }
    HRESULT GetWallpaper(const char* id, char** path) override {
        if (!id || !path) return E_POINTER;
        for (auto& w : ws_->read_wallpapers())
            if (w.id == id) {
                *path = co_task_strdup(w.path);
                return S_OK;
            }
        return E_INVALIDARG;
    }
    HRESULT SetWallpaper(const char* id, const char* path) override {
        if (!id || !path) return E_POINTER;
        std::error_code ec;
        // An empty path skips the file check. The error_code overload makes an unreadable or
        // missing path count as "not a file" instead of throwing.
        if (*path && !std::filesystem::is_regular_file(path, ec)) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        return ws_->change_wallpapers([&](std::vector<proto::HostWallpaper>& list) {
            for (auto& w : list)
                if (w.id == id) {
                    w.path = path;
                    return S_OK;
                }
            // An unknown id fails the change, so the table isn't written at all.
            return E_INVALIDARG;
        });
    }
    HRESULT GetPosition(DESKTOP_WALLPAPER_POSITION* position) override {
        if (!position) return E_POINTER;
        auto list = ws_->read_wallpapers();
        // Reading the first entry is enough because SetPosition writes the same value to all of
        // them. Without entries there is no position to report.
        if (list.empty()) return E_FAIL;
        *position = static_cast<DESKTOP_WALLPAPER_POSITION>(list[0].position);
        return S_OK;
    }
    HRESULT SetPosition(DESKTOP_WALLPAPER_POSITION position) override {
        if (position < DWPOS_CENTER || position > DWPOS_SPAN) return E_INVALIDARG;
        // One position for the whole desktop, as on Windows.
        return ws_->change_wallpapers([&](std::vector<proto::HostWallpaper>& list) {
            for (auto& w : list) w.position = position;
            return S_OK;
        });
    }

private:
    // Shared ownership keeps the window system and its connection alive for as long as someone
    // holds the wallpaper object.
    std::shared_ptr<X11WindowSystem> ws_;
};

HRESULT X11WindowSystem::create_desktop_wallpaper(IDesktopWallpaper** out) {
    *out = nullptr;
    // Without a running host there is nobody to act on the table, so the answer is the one COM
    // gives for an unregistered class; *out is null by then.
    if (!host_running()) return REGDB_E_CLASSNOTREG;
    *out = new X11DesktopWallpaper(shared_from_this());
    return S_OK;
}

}  // namespace

// Sources are tried in order: two or more RandR monitors, then the monitor list in the root
// property, then a single RandR monitor, then the whole screen. The property can thus split a
// screen that RandR shows as one output, and the result is never empty.
std::vector<MonitorDesc> x11_monitors(X11Connection& conn) {
    X11Connection::Lock l(conn);
    Display* dpy = conn.display();
    const int screen = DefaultScreen(dpy);
    const Window root = RootWindow(dpy, screen);
    const int bits = default_bits_per_pixel(dpy, screen);
    int ev = 0, err = 0;
    std::vector<MonitorDesc> randr;
    if (XRRQueryExtension(dpy, &ev, &err)) {
        int n = 0;
        if (XRRMonitorInfo* m = XRRGetMonitors(dpy, root, True, &n)) {
            for (int i = 0; i < n; ++i) {
                MonitorDesc d;
                char* name = XGetAtomName(dpy, m[i].name);
                d.device_name = name ? name : fmt::format("DISPLAY{}", i + 1);
                if (name) XFree(name);
                d.monitor = {m[i].x, m[i].y, m[i].x + m[i].width, m[i].y + m[i].height};
                d.primary = m[i].primary;
                d.bits_per_pixel = bits;
                randr.push_back(d);
            }
            XRRFreeMonitors(m);
        }
    }
    std::vector<MonitorDesc> out;
    if (randr.size() >= 2) {
        out = randr;
        // The work area starts out as the full monitor, and apply_work_areas() below only ever
        // shrinks it.
        for (auto& d : out) d.work = d.monitor;
    } else if (auto text = read_string(dpy, root, XInternAtom(dpy, proto::kMonitors, False),
                                       XInternAtom(dpy, "UTF8_STRING", False))) {
        for (auto& m : proto::parse_monitors(*text)) out.push_back({m.name, m.rect, m.work, m.primary, bits, false});
    }
    // Reached when the property is missing or lists no monitor.
    if (out.empty() && randr.size() == 1) {
        out = randr;
        out[0].work = out[0].monitor;
    }
    if (out.empty()) {
        RECT r{0, 0, DisplayWidth(dpy, screen), DisplayHeight(dpy, screen)};
        out.push_back({"DISPLAY1", r, r, true, bits, false});
    }
    {
        // A panel may go while its struts are read.
        X11Connection::ErrorTrap trap(conn);
        apply_work_areas(dpy, root, DisplayWidth(dpy, screen), DisplayHeight(dpy, screen), out);
    }
    return out;
}

// True means that no manager holds the window: it never had one, it was let go, or it no longer
// exists. False means the limit ran out. A window that was held is left unmapped in both cases, so
// showing it again is up to the caller.
bool release_from_window_manager(X11Connection& conn, unsigned long window, std::chrono::milliseconds limit) {
    const auto w = static_cast<Window>(window);
    Display* dpy = conn.display();
    const Window root = conn.root();
    const Atom wm_state = [&] {
        X11Connection::Lock l(conn);
        return XInternAtom(dpy, "WM_STATE", False);
    }();
    // A manager marks what it holds Normal or Iconic (WM_STATE) and keeps it in a frame of its
    // own; it lets go by marking it Withdrawn or taking the mark away, and by giving it back to
    // the root, in either order.
    struct Seen {
        bool gone = false, marked = false, on_root = false;
    };
    // Each look takes the connection and gives it back, so other threads and the event thread can
    // work during the sleeps between looks.
    const auto look = [&] {
        X11Connection::Lock l(conn);
        X11Connection::ErrorTrap trap(conn);
        Seen s;
        const auto state = read_cardinals(dpy, w, wm_state, wm_state);
        Window r = 0, parent = 0, *kids = nullptr;
        unsigned n = 0;
        const bool known = XQueryTree(dpy, w, &r, &parent, &kids, &n) != 0;
        if (kids) XFree(kids);
        // A window destroyed in the meantime makes these requests fail; the trap catches that, and
        // it counts as released.
        s.gone = trap.error() != 0 || !known;
        s.marked = !state.empty() && state[0] != WithdrawnState;
        s.on_root = parent == root;
        return s;
    };
    const Seen first = look();
    if (first.gone || !first.marked) return true;  // Withdrawn (or never managed): no manager holds it
    {
        X11Connection::Lock l(conn);
        X11Connection::ErrorTrap trap(conn);
        // Unmapping together with the synthetic event below is the standard way for a client to
        // withdraw a window from its manager.
        XUnmapWindow(dpy, w);
        // The synthetic UnmapNotify tells the manager of a window that was unmapped already (iconic).
        XEvent e{};
        e.xunmap.type = UnmapNotify;
        e.xunmap.event = root;
        e.xunmap.window = w;
        e.xunmap.from_configure = False;
        XSendEvent(dpy, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
        XSync(dpy, False);
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Both signs must be there, unmarked and back on the root: reparenting after just one would
    // let the manager's remaining step pull the window out again. The deadline is tested after a
    // look, so even a limit of zero gets one check.
    for (Seen now = look(); !now.gone && (now.marked || !now.on_root); now = look()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::shared_ptr<WindowSystem> open_x11_window_system(const std::string& display, std::string* error) {
    auto conn = X11Connection::shared(display, error);
    if (!conn) return nullptr;
    auto ws = std::make_shared<X11WindowSystem>(std::move(conn));
    // Called only once the shared_ptr exists, as handle() needs weak_from_this() to find an owner.
    ws->start();
    return ws;
}

}  // namespace win
