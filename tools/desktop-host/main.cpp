// desktop-host: plays the Windows shell's desktop on an X display.
//
// It makes "Progman" covering all monitors below everything, with the "SHELLDLL_DefView" icon
// layer (shaped, so the wallpaper shows through except where icons are); answers message
// 0x052C by making the "WorkerW" behind the icons, beside the icon window or inside Progman
// (--layout sibling|child); keeps each monitor's wallpaper path and position on the root window
// and draws them; publishes the monitor layout (--monitors) and the theme setting (--theme);
// and hosts the freedesktop system tray in a notification area strip when no tray runs.
// On an ordinary X desktop it becomes the desktop window.
//
// Two kinds of desktop: the simulated Windows desktop (--simulated, what the tests build: blue,
// icons, the layout asked for) and a person's own session (the default): no icons and no
// colour of its own, only the areas where something plays are drawn (elsewhere the session's
// own wallpaper or another program's desktop window shows), the WorkerW lies inside Progman so
// that no window manager sees it, and Progman is an EWMH desktop window kept just above any
// other desktop window. --owner PID ends the host when that process ends.
//
// `desktop-host --command TEXT` asks the running host to act: "theme dark|light|none|string",
// "lock", "unlock", "monitors WxH+X+Y,...", "quit".
#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <map>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/win/desktop_protocol.hpp"
#include "platform/win/process.hpp"
#include "platform/win/x11_connection.hpp"
#include "render.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/shape.h>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace proto = win::desktop_protocol;

namespace {

// Used for the strip's window, for the space its strut reserves and for the work area that
// publish_monitors reports, so the three stay equal.
constexpr int kTrayHeight = 40;
constexpr int kTrayIcon = 24;
constexpr unsigned long kBackground = 0x0063B1;  // the Windows default desktop blue

enum class Layout { Sibling, Child };

// Settings from the command line. Without monitors the layout comes from RandR and follows its
// changes; without a theme the session's own setting is asked for. The layout counts only together
// with simulated, as Host forces Child otherwise. An owner of 0 means that no process is watched.
struct Options {
    std::string display;
    std::optional<std::vector<proto::HostMonitor>> monitors;
    Layout layout = Layout::Sibling;
    std::optional<std::string> theme;  // "dark", "light"
    bool tray = true;
    std::optional<std::string> command;
    bool simulated = false;
    pid_t owner = 0;
};

void usage() {
    std::fputs(
        "usage: desktop-host [--display :N] [--monitors WxH+X+Y,...] [--layout sibling|child]\n"
        "                    [--theme dark|light] [--no-tray] [--simulated] [--owner PID]\n"
        "       desktop-host [--display :N] --command \"theme dark|light|none|string\" | lock | unlock |\n"
        "                    \"monitors WxH+X+Y,...\" | quit\n",
        stderr);
}

// Carries signals into the poll loop: on_signal writes to the second end, Host::run polls the
// first. main creates the pipe before it installs the handlers.
int g_signal_pipe[2] = {-1, -1};

// A window that went away between two requests is no reason to end the desktop.
int on_x_error(Display* dpy, XErrorEvent* e) {
    // Xlib's default handler would end the process. Returning from this one drops the failed
    // request and lets the host go on, so callers have to check results themselves where they
    // matter.
    char text[256] = {};
    XGetErrorText(dpy, e->error_code, text, sizeof text);
    std::fprintf(stderr, "desktop-host: X error: %s (request %d)\n", text, e->request_code);
    return 0;
}

// A handler may interrupt Xlib at any point, so it does nothing but write one byte, which is
// allowed there. The loop then ends the host in the ordinary way.
void on_signal(int) {
    char c = 1;
    (void)!write(g_signal_pipe[1], &c, 1);
}

// --- the host -------------------------------------------------------------------------------

class Host {
public:
    // Looks up the atoms and probes the extensions, but makes no window and writes no property;
    // that is left to start, which can still refuse.
    Host(Display* dpy, Options opt) : dpy_(dpy), opt_(std::move(opt)) {
        screen_ = DefaultScreen(dpy_);
        root_ = RootWindow(dpy_, screen_);
        // False means that an atom which does not exist yet is created, so the comparisons in
        // handle work even before another program has used the name.
        auto atom = [&](const char* n) { return XInternAtom(dpy_, n, False); };
        a_message_ = atom(proto::kMessage);
        a_reply_ = atom(proto::kReply);
        a_monitors_ = atom(proto::kMonitors);
        a_wallpapers_ = atom(proto::kWallpapers);
        a_theme_ = atom(proto::kLightTheme);
        a_locked_ = atom(proto::kSessionLocked);
        a_host_ = atom(proto::kHostSelection);
        a_command_ = atom(proto::kHostCommand);
        a_utf8_ = atom("UTF8_STRING");
        a_net_name_ = atom("_NET_WM_NAME");
        a_pid_ = atom("_NET_WM_PID");
        a_type_ = atom("_NET_WM_WINDOW_TYPE");
        a_type_desktop_ = atom("_NET_WM_WINDOW_TYPE_DESKTOP");
        a_type_dock_ = atom("_NET_WM_WINDOW_TYPE_DOCK");
        a_strut_ = atom("_NET_WM_STRUT_PARTIAL");
        // The tray selection is named after the screen, for example _NET_SYSTEM_TRAY_S0 for screen
        // 0.
        a_tray_sel_ = atom(fmt::format("_NET_SYSTEM_TRAY_S{}", screen_).c_str());
        a_tray_opcode_ = atom("_NET_SYSTEM_TRAY_OPCODE");
        a_tray_orient_ = atom("_NET_SYSTEM_TRAY_ORIENTATION");
        a_tray_visual_ = atom("_NET_SYSTEM_TRAY_VISUAL");
        a_manager_ = atom("MANAGER");
        a_xembed_ = atom("_XEMBED");
        a_xembed_info_ = atom("_XEMBED_INFO");
        a_state_ = atom("_NET_WM_STATE");
        a_desktop_ = atom("_NET_WM_DESKTOP");
        a_stacking_ = atom("_NET_CLIENT_LIST_STACKING");
        a_restack_ = atom("_NET_RESTACK_WINDOW");
        a_rootpmap_ = atom("_XROOTPMAP_ID");
        a_esetroot_ = atom("ESETROOT_PMAP_ID");
        if (!opt_.simulated) opt_.layout = Layout::Child;  // no window manager may see a WorkerW
        int ev, err;
        has_randr_ = XRRQueryExtension(dpy_, &ev, &err);
        // Event numbers of an extension are handed out by the server, so handle compares with this
        // base plus RRScreenChangeNotify.
        randr_base_ = ev;
        // May be null when the server lacks the font; the icons are then drawn without labels.
        font_ = XLoadQueryFont(dpy_, "fixed");
        has_shm_ = XShmQueryExtension(dpy_);
    }

    // Returns an error text when the display already has a desktop host.
    std::optional<std::string> start() {
        if (XGetSelectionOwner(dpy_, a_host_) != 0) return "another desktop host runs on this display";
        monitors_ = opt_.monitors ? *opt_.monitors : randr_monitors();
        // The root reports changes of its properties (wallpapers, stacking, background pixmap) and
        // the windows that are mapped or moved directly below it, which the tray needs to stay on
        // top.
        XSelectInput(dpy_, root_, PropertyChangeMask | SubstructureNotifyMask);
        if (has_randr_) XRRSelectInput(dpy_, root_, RRScreenChangeNotifyMask);
        make_desktop();
        // Comes before publish_monitors, which takes the strip off the work area only when tray_
        // is set. A tray that already runs is left alone.
        if (opt_.tray && XGetSelectionOwner(dpy_, a_tray_sel_) == 0) make_tray();
        publish_monitors();
        // Fills the wallpaper property for the current monitors, which redraw_wallpaper reads
        // right after.
        init_wallpapers();
        if (opt_.theme) set_theme(*opt_.theme);
        else auto_theme();
        redraw_wallpaper();
        // Taken last: whoever waits for the host sees everything in place.
        XSetSelectionOwner(dpy_, a_host_, progman_, timestamp());
        XSync(dpy_, False);
        return std::nullopt;
    }

    void stop() {
        XDeleteProperty(dpy_, root_, a_monitors_);
        // A person's session keeps nothing of ours after we end.
        if (!opt_.simulated)
            for (Atom a : {a_wallpapers_, a_theme_, a_locked_}) XDeleteProperty(dpy_, root_, a);
        // Destroying the strip would destroy the windows inside it as well. Moved back to the
        // root, the icons of other programs outlive the host.
        for (auto& icon : icons_) XReparentWindow(dpy_, icon, root_, 0, 0);
        XSync(dpy_, False);
    }

    int run() {
        int owner_fd = -1;
        // A pidfd becomes readable when the process ends. The call fails when the kernel lacks it,
        // and also when the process is already gone; the kill check below then finds that out.
        if (opt_.owner > 0) owner_fd = static_cast<int>(syscall(SYS_pidfd_open, opt_.owner, 0));
        for (;;) {
            // Events only set the flag, so a burst of them costs a single reshape, done here
            // before the loop sleeps.
            if (reshape_pending_) reshape_desktop();
            XFlush(dpy_);
            pollfd fds[3] = {{ConnectionNumber(dpy_), POLLIN, 0}, {g_signal_pipe[0], POLLIN, 0}, {owner_fd, POLLIN, 0}};
            // Without a pidfd the owner is looked at once a second.
            int wait = opt_.owner > 0 && owner_fd < 0 ? 1000 : -1;
            // Xlib may already hold events it has read from the socket, and poll would not see
            // those and could sleep on them. When it is skipped, revents stays 0 in all entries.
            if (XPending(dpy_) == 0) poll(fds, owner_fd >= 0 ? 3 : 2, wait);
            if (fds[1].revents & POLLIN) return 0;
            if (owner_fd >= 0 && (fds[2].revents & POLLIN)) return 0;
            // Signal 0 sends nothing and only tests for the process. Only ESRCH means that it is
            // gone; a refusal for lack of rights means that it still runs.
            if (opt_.owner > 0 && owner_fd < 0 && kill(opt_.owner, 0) != 0 && errno == ESRCH) return 0;
            while (XPending(dpy_) > 0) {
                XEvent e;
                XNextEvent(dpy_, &e);
                if (!handle(e)) return 0;
            }
        }
    }

private:
    // --- windows -------------------------------------------------------------------------------

    win::RECT virtual_rect() const {
        win::RECT r = monitors_[0].rect;
        for (auto& m : monitors_) {
            r.left = std::min(r.left, m.rect.left);
            r.top = std::min(r.top, m.rect.top);
            r.right = std::max(r.right, m.rect.right);
            r.bottom = std::max(r.bottom, m.rect.bottom);
        }
        return r;
    }

    std::vector<proto::HostMonitor> randr_monitors() {
        std::vector<proto::HostMonitor> out;
        if (has_randr_) {
            int n = 0;
            // True asks for active monitors only.
            if (XRRMonitorInfo* m = XRRGetMonitors(dpy_, root_, True, &n)) {
                for (int i = 0; i < n; ++i) {
                    char* name = XGetAtomName(dpy_, m[i].name);
                    proto::HostMonitor h;
                    h.name = name ? name : fmt::format("DISPLAY{}", i + 1);
                    if (name) XFree(name);
                    // RandR gives position and size, RECT holds edges. The work area starts out as
                    // the full monitor; publish_monitors takes off the tray strip later.
                    h.rect = {m[i].x, m[i].y, m[i].x + m[i].width, m[i].y + m[i].height};
                    h.work = h.rect;
                    h.primary = m[i].primary;
                    out.push_back(h);
                }
                XRRFreeMonitors(m);
            }
        }
        // Without RandR or without an active monitor the whole screen counts as one, so callers
        // get at least one entry.
        if (out.empty()) {
            win::RECT r{0, 0, DisplayWidth(dpy_, screen_), DisplayHeight(dpy_, screen_)};
            out.push_back({"DISPLAY1", r, r, true});
        }
        // The tray strip and the work area hang on a primary monitor, so the first one becomes
        // primary when the server names none.
        bool any = false;
        for (auto& m : out) any = any || m.primary;
        if (!any) out[0].primary = true;
        return out;
    }

    // Creates a window with its class, title, size hints and process id, but leaves it unmapped,
    // so the caller can set more properties or a shape before it shows. With override_redirect a
    // window manager leaves the window alone. The position is relative to the parent.
    Window make_window(Window parent, const char* cls, const char* title, win::RECT r, bool override_redirect) {
        XSetWindowAttributes a{};
        a.background_pixel = opt_.simulated ? kBackground : BlackPixel(dpy_, screen_);
        a.override_redirect = override_redirect;
        a.event_mask = ExposureMask | StructureNotifyMask;
        // X refuses a window with no width or height, hence at least one pixel each way.
        Window w = XCreateWindow(dpy_, parent, r.left, r.top, std::max(1, int(r.right - r.left)),
                                 std::max(1, int(r.bottom - r.top)), 0, CopyFromParent, InputOutput, CopyFromParent,
                                 CWBackPixel | CWOverrideRedirect | CWEventMask, &a);
        XClassHint hint{const_cast<char*>(cls), const_cast<char*>(cls)};
        XSetClassHint(dpy_, w, &hint);
        // Window managers place a window themselves unless it says where it belongs.
        XSizeHints size{};
        size.flags = USPosition | PPosition | USSize | PSize;
        size.x = r.left;
        size.y = r.top;
        size.width = std::max(1, int(r.right - r.left));
        size.height = std::max(1, int(r.bottom - r.top));
        XSetWMNormalHints(dpy_, w, &size);
        XStoreName(dpy_, w, title);
        XChangeProperty(dpy_, w, a_net_name_, a_utf8_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(title), static_cast<int>(std::strlen(title)));
        // Xlib takes 32-bit property data as an array of long, even where a long has 64 bits; a
        // pid_t passed directly would be read wrongly.
        long pid = getpid();
        XChangeProperty(dpy_, w, a_pid_, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
        return w;
    }

    void make_desktop() {
        win::RECT vs = virtual_rect();
        // On a desktop with a window manager the desktop type keeps Progman below everything.
        progman_ = make_window(root_, "Progman", "Program Manager", vs, false);
        long desktop_type = static_cast<long>(a_type_desktop_);
        XChangeProperty(dpy_, progman_, a_type_, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&desktop_type), 1);
        XSelectInput(dpy_, progman_, ExposureMask | StructureNotifyMask);
        if (!opt_.simulated) make_session_desktop();
        // Progman lies at the corner of the virtual screen, so its children start at 0,0 and not
        // at the corner's screen coordinates.
        defview_ = make_window(progman_, "SHELLDLL_DefView", "", local(vs), false);
        draw_icons();
        XMapWindow(dpy_, defview_);
        // Before the window is mapped: in a session Progman would otherwise cover the whole screen
        // for a moment, until its first shape was set.
        if (!opt_.simulated) reshape_desktop();
        XMapWindow(dpy_, progman_);
        XLowerWindow(dpy_, progman_);
    }

    // A desktop window as window managers know it: below all, on every workspace, in no
    // taskbar or pager, never focused.
    void make_session_desktop() {
        auto atom = [&](const char* n) { return static_cast<long>(XInternAtom(dpy_, n, False)); };
        long states[] = {atom("_NET_WM_STATE_BELOW"), atom("_NET_WM_STATE_STICKY"), atom("_NET_WM_STATE_SKIP_TASKBAR"),
                         atom("_NET_WM_STATE_SKIP_PAGER")};
        XChangeProperty(dpy_, progman_, a_state_, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(states),
                        4);
        // This value of _NET_WM_DESKTOP means all workspaces.
        long all = 0xFFFFFFFF;
        XChangeProperty(dpy_, progman_, a_desktop_, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&all), 1);
        XWMHints hints{};
        hints.flags = InputHint;
        hints.input = False;
        XSetWMHints(dpy_, progman_, &hints);
    }

    // Only where something plays (a window inside the WorkerW, or a wallpaper image we draw) is
    // the desktop ours; elsewhere what lies below shows: the session's wallpaper, or another
    // program's desktop with its icons.
    void reshape_desktop() {
        // Cleared first, so that a request arriving later leads to another pass.
        reshape_pending_ = false;
        if (opt_.simulated) return;
        win::RECT vs = virtual_rect();
        std::vector<XRectangle> area;
        // Clips a rectangle in screen coordinates to the virtual screen and stores it relative to
        // Progman. With a left edge of -1280, a monitor from -1280 to 0 becomes x 0, width 1280.
        // What is empty after clipping is dropped.
        auto add = [&](win::RECT r) {
            r = {std::max(r.left, vs.left), std::max(r.top, vs.top), std::min(r.right, vs.right),
                 std::min(r.bottom, vs.bottom)};
            if (r.right <= r.left || r.bottom <= r.top) return;
            area.push_back({static_cast<short>(r.left - vs.left), static_cast<short>(r.top - vs.top),
                            static_cast<unsigned short>(r.right - r.left), static_cast<unsigned short>(r.bottom - r.top)});
        };
        for (auto& w : read_wallpapers())
            if (!w.path.empty()) add(w.rect);
        if (behind_) {
            Window r, p;
            Window* kids = nullptr;
            unsigned n = 0;
            if (XQueryTree(dpy_, behind_, &r, &p, &kids, &n)) {
                for (unsigned i = 0; i < n; ++i) {
                    XWindowAttributes a;
                    // A child that has vanished since the query, or is not visible, claims no
                    // area.
                    if (!XGetWindowAttributes(dpy_, kids[i], &a) || a.map_state != IsViewable) continue;
                    // WorkerW lies at Progman's origin, which lies at the virtual screen's.
                    add({a.x + vs.left, a.y + vs.top, a.x + vs.left + a.width, a.y + vs.top + a.height});
                }
                if (kids) XFree(kids);
            }
        }
        auto same = [](const XRectangle& a, const XRectangle& b) {
            return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
        };
        // Skips the requests when nothing moved. shaped_ starts with one rectangle of no size,
        // which add never yields, so the first call sets a shape even when the area is empty.
        if (std::equal(area.begin(), area.end(), shaped_.begin(), shaped_.end(), same)) return;
        shaped_ = area;
        XShapeCombineRectangles(dpy_, progman_, ShapeBounding, 0, 0, area.data(), static_cast<int>(area.size()), ShapeSet,
                                Unsorted);
        // The input shape follows the visible one, so clicks beside the drawn areas reach what
        // lies below.
        XShapeCombineRectangles(dpy_, progman_, ShapeInput, 0, 0, area.data(), static_cast<int>(area.size()), ShapeSet,
                                Unsorted);
        keep_above_other_desktops();
    }

    // Window managers keep desktop windows in one layer, the latest raised on top: ours goes just
    // above any other program's desktop window, still below every application window.
    void keep_above_other_desktops() {
        if (opt_.simulated) return;
        auto stack = read_windows(root_, a_stacking_);  // bottom first
        auto ours = std::find(stack.begin(), stack.end(), progman_);
        // Progman is missing from the list when no window manager keeps one or it has not taken
        // Progman in yet; then there is nothing to restack.
        if (ours == stack.end()) return;
        Window above = 0;
        // The list runs from bottom to top, so the last match is the highest desktop window above
        // ours and the one to be placed over.
        for (auto it = ours + 1; it != stack.end(); ++it)
            if (is_desktop_window(*it)) above = *it;
        if (!above) return;
        // A desktop that raises itself back each time would have us both do it for ever: a
        // few tries a minute are enough for desktops that were just started.
        auto now = std::chrono::steady_clock::now();
        // Forgets the attempts older than a minute; with ten left in the window, the request is
        // held back until some have aged out.
        restacks_.erase(std::remove_if(restacks_.begin(), restacks_.end(),
                                       [&](auto t) { return now - t > std::chrono::minutes(1); }),
                        restacks_.end());
        if (restacks_.size() >= 10) return;
        restacks_.push_back(now);
        // An EWMH request to the window manager, sent to the root with the masks it listens on: 2
        // says that it comes from a pager-like tool, then follow the sibling and the place
        // relative to it.
        win::send_client_message(dpy_, root_, progman_, a_restack_, {2, static_cast<long>(above), Above},
                                 SubstructureRedirectMask | SubstructureNotifyMask);
    }

    // Reads a property that lists windows, in its stored order. A missing property or one of
    // another type gives an empty list. Xlib delivers 32-bit items as longs, hence the cast.
    std::vector<Window> read_windows(Window w, Atom prop) {
        Atom type;
        int format;
        unsigned long n = 0, after;
        unsigned char* data = nullptr;
        std::vector<Window> out;
        if (XGetWindowProperty(dpy_, w, prop, 0, 1 << 16, False, XA_WINDOW, &type, &format, &n, &after, &data) ==
                Success &&
            data && format == 32)
            for (unsigned long i = 0; i < n; ++i) out.push_back(static_cast<Window>(reinterpret_cast<unsigned long*>(data)[i]));
        if (data) XFree(data);
        return out;
    }

    // A window may name several types in order of preference; one desktop type among them is
    // enough.
    bool is_desktop_window(Window w) {
        Atom type;
        int format;
        unsigned long n = 0, after;
        unsigned char* data = nullptr;
        bool found = false;
        if (XGetWindowProperty(dpy_, w, a_type_, 0, 16, False, XA_ATOM, &type, &format, &n, &after, &data) == Success &&
            data && format == 32)
            for (unsigned long i = 0; i < n; ++i) found = found || reinterpret_cast<unsigned long*>(data)[i] == a_type_desktop_;
        if (data) XFree(data);
        return found;
    }

    // The session's own wallpaper: the root's background pixmap as wallpaper setters publish it.
    Pixmap root_pixmap() {
        // Two names are in use for the same thing; the first that holds a pixmap wins, and 0 means
        // that neither does.
        for (Atom a : {a_rootpmap_, a_esetroot_}) {
            Atom type;
            int format;
            unsigned long n = 0, after;
            unsigned char* data = nullptr;
            Pixmap p = 0;
            if (XGetWindowProperty(dpy_, root_, a, 0, 1, False, XA_PIXMAP, &type, &format, &n, &after, &data) == Success &&
                data && n == 1 && format == 32)
                p = static_cast<Pixmap>(reinterpret_cast<unsigned long*>(data)[0]);
            if (data) XFree(data);
            if (p) return p;
        }
        return 0;
    }

    win::RECT local(win::RECT vs) const { return {0, 0, vs.right - vs.left, vs.bottom - vs.top}; }

    struct Icon {
        win::RECT box;  // DefView coordinates
        std::string label;
        unsigned long color;
    };

    // The simulated desktop's icons, relative to the virtual screen: three on the primary monitor,
    // one numbered folder on each other one. They start 24 pixels from the corner and follow every
    // 110 pixels, so the second icon of a monitor at the top has y 134. A session gets none, which
    // leaves the icon layer with an empty shape.
    std::vector<Icon> icon_layout() const {
        win::RECT vs = virtual_rect();
        std::vector<Icon> out;
        if (!opt_.simulated) return out;
        const char* primary_labels[] = {"Recycle Bin", "This PC", "Documents"};
        const unsigned long colors[] = {0x2E7D32, 0xF9A825, 0x6A1B9A, 0xC62828};
        int n = 0;
        for (auto& m : monitors_) {
            int count = m.primary ? 3 : 1;
            for (int i = 0; i < count; ++i) {
                int x = m.rect.left - vs.left + 24, y = m.rect.top - vs.top + 24 + i * 110;
                std::string label = m.primary ? primary_labels[i] : fmt::format("Folder {}", ++n);
                out.push_back({{x, y, x + 80, y + 90}, label, colors[(out.size()) % 4]});
            }
        }
        return out;
    }

    void draw_icons() {
        win::RECT vs = virtual_rect();
        int w = vs.right - vs.left, h = vs.bottom - vs.top;
        // Also called from relayout, when the old pixmap has the old size.
        if (icon_pixmap_) XFreePixmap(dpy_, icon_pixmap_);
        icon_pixmap_ = XCreatePixmap(dpy_, defview_, w, h, DefaultDepth(dpy_, screen_));
        GC gc = XCreateGC(dpy_, icon_pixmap_, 0, nullptr);
        if (font_) XSetFont(dpy_, gc, font_->fid);
        std::vector<XRectangle> shape;
        for (auto& icon : icon_layout()) {
            auto& b = icon.box;
            XSetForeground(dpy_, gc, 0x202020);
            XFillRectangle(dpy_, icon_pixmap_, gc, b.left, b.top, 80, 90);
            XSetForeground(dpy_, gc, icon.color);
            XFillRectangle(dpy_, icon_pixmap_, gc, b.left + 16, b.top + 6, 48, 48);
            XSetForeground(dpy_, gc, 0xFFFFFF);
            XDrawRectangle(dpy_, icon_pixmap_, gc, b.left + 16, b.top + 6, 47, 47);
            if (font_) {
                int tw = XTextWidth(font_, icon.label.c_str(), static_cast<int>(icon.label.size()));
                XDrawString(dpy_, icon_pixmap_, gc, b.left + std::max(0, (80 - tw) / 2), b.top + 76, icon.label.c_str(),
                            static_cast<int>(icon.label.size()));
            }
            shape.push_back({static_cast<short>(b.left), static_cast<short>(b.top), 80, 90});
        }
        XFreeGC(dpy_, gc);
        // As the window's background the picture is repainted by the server itself, so no Expose
        // event needs handling. XClearWindow below shows it at once.
        XSetWindowBackgroundPixmap(dpy_, defview_, icon_pixmap_);
        // Kept because in the sibling layout icons_host_ needs the same shape as DefView.
        icon_shape_ = shape;
        apply_shape(defview_);
        XClearWindow(dpy_, defview_);
    }

    // Only the icons are part of the icon layer: the wallpaper shows through the rest.
    void apply_shape(Window w) {
        XShapeCombineRectangles(dpy_, w, ShapeBounding, 0, 0, icon_shape_.data(), static_cast<int>(icon_shape_.size()),
                                ShapeSet, Unsorted);
        XShapeCombineRectangles(dpy_, w, ShapeInput, 0, 0, icon_shape_.data(), static_cast<int>(icon_shape_.size()),
                                ShapeSet, Unsorted);
    }

    // What the shell does on 0x052C: make the WorkerW behind the icons (once).
    void spawn_workerw() {
        // The message may come again from any program; one WorkerW is enough, and a second would
        // hide the first one's players.
        if (spawned_) return;
        spawned_ = true;
        win::RECT vs = virtual_rect();
        if (opt_.layout == Layout::Sibling) {
            // The icon layer moves into a WorkerW of its own; a second WorkerW lies behind it.
            icons_host_ = make_window(root_, "WorkerW", "", vs, true);
            apply_shape(icons_host_);
            // The new host window gets the icons' shape before this, so moving the icon layer does
            // not cover the wallpaper with an opaque window.
            XReparentWindow(dpy_, defview_, icons_host_, 0, 0);
            behind_ = make_window(root_, "WorkerW", "", vs, true);
            XSetWindowBackgroundPixmap(dpy_, behind_, wallpaper_pixmap_ ? wallpaper_pixmap_ : None);
            XMapWindow(dpy_, behind_);
            XMapWindow(dpy_, icons_host_);
            // From top to bottom: the icons, the window for players, then Progman. The array is
            // rewritten by restack_bottom with the windows to restack.
            Window order[] = {icons_host_, behind_, progman_};
            restack_bottom(order, 3);
        } else {
            behind_ = make_window(progman_, "WorkerW", "", local(vs), false);
            XSetWindowBackgroundPixmap(dpy_, behind_, wallpaper_pixmap_ ? wallpaper_pixmap_ : None);
            XMapWindow(dpy_, behind_);
            XLowerWindow(dpy_, behind_);  // below the icon layer inside Progman
            // The players that come and go inside it decide where the desktop is ours.
            XSelectInput(dpy_, behind_, ExposureMask | StructureNotifyMask | SubstructureNotifyMask);
        }
        // Sends the requests and waits until the server has carried them out, so the WorkerW is
        // there when handle answers the message.
        XSync(dpy_, False);
    }

    // The child of the root that holds `w` (a window manager's frame, or `w` itself).
    Window toplevel_of(Window w) {
        // Walks up parent by parent until the next one is the root. If a window disappears on the
        // way, the last one known is returned.
        for (;;) {
            Window r, p = 0;
            Window* kids = nullptr;
            unsigned n = 0;
            if (!XQueryTree(dpy_, w, &r, &p, &kids, &n)) return w;
            if (kids) XFree(kids);
            if (p == root_ || p == 0) return w;
            w = p;
        }
    }

    // Puts `order` (top first) at the very bottom of the root's children.
    void restack_bottom(Window* order, int n) {
        // Stacking works only between siblings, and a window manager may have put Progman in a
        // frame, so each window is replaced by its ancestor directly below the root.
        for (int i = 0; i < n; ++i) order[i] = toplevel_of(order[i]);
        // The last goes to the bottom, then each one directly above its successor. For icons,
        // player window and Progman: Progman is lowered, the player window placed over it, the
        // icons over that.
        XLowerWindow(dpy_, order[n - 1]);
        for (int i = n - 2; i >= 0; --i) {
            XWindowChanges c{};
            c.sibling = order[i + 1];
            c.stack_mode = Above;
            XConfigureWindow(dpy_, order[i], CWSibling | CWStackMode, &c);
        }
    }

    // Applies a changed monitors_ to the windows, the published properties and the drawing.
    // Callers set monitors_ first.
    void relayout() {
        win::RECT vs = virtual_rect();
        XMoveResizeWindow(dpy_, progman_, vs.left, vs.top, vs.right - vs.left, vs.bottom - vs.top);
        // In the sibling layout the WorkerW is a child of the root and takes screen coordinates.
        // Inside Progman it moves along with it, so below only its size changes.
        for (Window w : {icons_host_, opt_.layout == Layout::Sibling ? behind_ : Window(0)})
            if (w) XMoveResizeWindow(dpy_, w, vs.left, vs.top, vs.right - vs.left, vs.bottom - vs.top);
        if (opt_.layout == Layout::Child && behind_) XResizeWindow(dpy_, behind_, vs.right - vs.left, vs.bottom - vs.top);
        XMoveResizeWindow(dpy_, defview_, 0, 0, vs.right - vs.left, vs.bottom - vs.top);
        draw_icons();
        if (icons_host_) apply_shape(icons_host_);
        if (tray_) place_tray();
        publish_monitors();
        init_wallpapers();
        // Forced, because monitors can change places while the total size stays the same, and the
        // old pixmap would then show the pictures in the wrong places.
        redraw_wallpaper(true);
        reshape_pending_ = true;
    }

    // --- monitors, wallpapers, settings -------------------------------------------------------

    void publish_monitors() {
        // Works on a copy: monitors_ keeps the full areas, and the strip is taken off again on
        // each call. A primary monitor ending at 1080 gets a work area ending at 1040, never one
        // above its own top.
        auto list = monitors_;
        if (tray_)
            for (auto& m : list)
                if (m.primary) m.work.bottom = std::max(m.work.top, m.rect.bottom - kTrayHeight);
        std::string text = proto::format_monitors(list);
        XChangeProperty(dpy_, root_, a_monitors_, a_utf8_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    }

    std::vector<proto::HostWallpaper> read_wallpapers() { return proto::parse_wallpapers(read_wallpaper_text()); }

    std::string read_wallpaper_text() {
        Atom type;
        int format;
        unsigned long n, after;
        unsigned char* data = nullptr;
        std::string text;
        // The length is counted in units of four bytes, so up to 16 MiB are read. A property of
        // another type counts as empty.
        if (XGetWindowProperty(dpy_, root_, a_wallpapers_, 0, 1 << 22, False, a_utf8_, &type, &format, &n, &after,
                               &data) == Success &&
            type == a_utf8_ && data)
            text.assign(reinterpret_cast<char*>(data), n);
        if (data) XFree(data);
        return text;
    }

    // One entry per monitor; a restarted host keeps what was set before.
    void init_wallpapers() {
        // The grab makes reading and writing back one step. Without it, a wallpaper set by another
        // program between the two would be overwritten with the old list.
        XGrabServer(dpy_);
        auto old = read_wallpapers();
        std::vector<proto::HostWallpaper> list;
        for (auto& m : monitors_) {
            // A monitor that was unknown before starts without an image. Path and position are
            // carried over by id, the rectangle comes from the current layout, and entries of
            // monitors that are gone drop out.
            proto::HostWallpaper w{proto::monitor_id(m), m.rect, 4, ""};
            for (auto& o : old)
                if (o.id == w.id) {
                    w.path = o.path;
                    w.position = o.position;
                }
            list.push_back(w);
        }
        std::string text = proto::format_wallpapers(list);
        XChangeProperty(dpy_, root_, a_wallpapers_, a_utf8_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
        XUngrabServer(dpy_);
    }

    // Our own property writes come back as PropertyNotify too: draw only the monitors whose
    // entry changed, so the desktop stays quick to answer.
    void redraw_wallpaper(bool force = false) {
        win::RECT vs = virtual_rect();
        int vw = vs.right - vs.left, vh = vs.bottom - vs.top;
        int depth = DefaultDepth(dpy_, screen_);
        // A new pixmap starts without any monitor's picture, so drawn_ is emptied too and the loop
        // below composes each image again.
        if (force || !wallpaper_pixmap_ || vw != pixmap_w_ || vh != pixmap_h_) {
            if (wallpaper_pixmap_) XFreePixmap(dpy_, wallpaper_pixmap_);
            wallpaper_pixmap_ = XCreatePixmap(dpy_, progman_, vw, vh, depth);
            pixmap_w_ = vw;
            pixmap_h_ = vh;
            drawn_.clear();
            GC gc = XCreateGC(dpy_, wallpaper_pixmap_, 0, nullptr);
            XSetForeground(dpy_, gc, opt_.simulated ? kBackground : BlackPixel(dpy_, screen_));
            XFillRectangle(dpy_, wallpaper_pixmap_, gc, 0, 0, vw, vh);
            // A pixmap its owner has freed meanwhile only costs an X error.
            if (!opt_.simulated)
                if (Pixmap session = root_pixmap()) {
                    // Only a pixmap of the screen's depth can be copied (some desktops publish others).
                    Window r;
                    int x, y;
                    unsigned w, h, border, pdepth;
                    // The check also filters out a pixmap that no longer exists. The copy starts
                    // at the virtual screen's corner, as the session's pixmap is laid out in root
                    // coordinates.
                    if (XGetGeometry(dpy_, session, &r, &x, &y, &w, &h, &border, &pdepth) &&
                        static_cast<int>(pdepth) == depth)
                        XCopyArea(dpy_, session, wallpaper_pixmap_, gc, vs.left, vs.top, vw, vh, 0, 0);
                }
            XFreeGC(dpy_, gc);
            // Both windows share the one pixmap as background, so the picture looks the same
            // whether a spot shows Progman or the WorkerW.
            for (Window w : {progman_, behind_})
                if (w) XSetWindowBackgroundPixmap(dpy_, w, wallpaper_pixmap_);
        }
        std::map<std::string, std::pair<proto::HostWallpaper, long long>> now;
        for (auto& w : read_wallpapers()) {
            std::error_code ec;
            // The time is part of the comparison, so an image overwritten under the same name is
            // drawn again. A missing file or an empty path gives -1 and not an exception.
            auto t = std::filesystem::last_write_time(w.path, ec);
            long long stamp = ec ? -1 : static_cast<long long>(t.time_since_epoch().count());
            now[w.id] = {w, stamp};
            auto it = drawn_.find(w.id);
            // Id, path, position, rectangle or time: a difference in what the entry holds leads to
            // a new drawing.
            if (it != drawn_.end() && it->second == now[w.id]) continue;
            // A person's session: a monitor without an image is not ours to draw.
            if (!opt_.simulated && w.path.empty()) continue;
            auto img = renderer_.compose(w, vs, opt_.simulated ? kBackground : 0);
            put(img, w.rect.left - vs.left, w.rect.top - vs.top);
            // Changing the pixmap does not change what is on the screen; clearing the area makes
            // the server paint it from the background.
            for (Window win : {progman_, behind_})
                if (win) XClearArea(dpy_, win, w.rect.left - vs.left, w.rect.top - vs.top, img.width, img.height, False);
        }
        // Replaced as a whole, so monitors that are no longer listed are forgotten.
        drawn_ = std::move(now);
        XSync(dpy_, False);
    }

    // Shared memory when the server offers it: no copy of the picture through the socket.
    void put(desktop_host::Image& img, int x, int y) {
        // An image with no area would make the X requests below fail.
        if (img.width <= 0 || img.height <= 0) return;
        Visual* visual = DefaultVisual(dpy_, screen_);
        int depth = DefaultDepth(dpy_, screen_);
        GC gc = XCreateGC(dpy_, wallpaper_pixmap_, 0, nullptr);
        bool done = false;
        if (has_shm_) {
            XShmSegmentInfo shm{};
            XImage* ximg = XShmCreateImage(dpy_, visual, depth, ZPixmap, nullptr, &shm, img.width, img.height);
            if (ximg) {
                size_t bytes = static_cast<size_t>(ximg->bytes_per_line) * ximg->height;
                // Private to this process and readable by its user only. The size follows the
                // bytes per line that the server's format asks for.
                shm.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
                if (shm.shmid >= 0) {
                    shm.shmaddr = ximg->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
                    shm.readOnly = True;
                    // The copy below moves the picture in one piece, which is right only when a
                    // line has exactly four bytes per pixel and no padding. Otherwise the plain
                    // path further down is taken.
                    if (shm.shmaddr != reinterpret_cast<char*>(-1) && ximg->bytes_per_line == img.width * 4 &&
                        XShmAttach(dpy_, &shm)) {
                        std::memcpy(ximg->data, img.pixels.data(), bytes);
                        XShmPutImage(dpy_, wallpaper_pixmap_, gc, ximg, 0, 0, x, y, img.width, img.height, False);
                        // The server reads the segment when it gets to the request, so the memory
                        // must stay as it is until this returns.
                        XSync(dpy_, False);
                        XShmDetach(dpy_, &shm);
                        done = true;
                    }
                    if (shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
                    // Marks the segment for removal on success and failure alike; otherwise it
                    // would outlive the process.
                    shmctl(shm.shmid, IPC_RMID, nullptr);
                }
                // XDestroyImage would free the data pointer, which here was shared memory and not
                // memory from malloc.
                ximg->data = nullptr;
                XDestroyImage(ximg);
            }
        }
        if (!done) {
            // The default visual here is 24-bit TrueColor with 32-bit pixels, as on Xvfb and desktops.
            XImage* ximg = XCreateImage(dpy_, visual, depth, ZPixmap, 0, reinterpret_cast<char*>(img.pixels.data()),
                                        img.width, img.height, 32, 0);
            if (ximg) {
                XPutImage(dpy_, wallpaper_pixmap_, gc, ximg, 0, 0, x, y, img.width, img.height);
                // The pixels belong to img, so they are taken out before the image is destroyed.
                ximg->data = nullptr;
                XDestroyImage(ximg);
            }
        }
        XFreeGC(dpy_, gc);
    }

    void set_cardinal(Atom prop, long v) {
        XChangeProperty(dpy_, root_, prop, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&v), 1);
    }

    // Sets or removes the theme property; false means an unknown word, which command reports as
    // refused. "string" stores the text 1 instead of a number, giving the property another type.
    bool set_theme(const std::string& theme) {
        if (theme == "dark") set_cardinal(a_theme_, 0);
        else if (theme == "light") set_cardinal(a_theme_, 1);
        else if (theme == "none") XDeleteProperty(dpy_, root_, a_theme_);
        else if (theme == "string")
            XChangeProperty(dpy_, root_, a_theme_, a_utf8_, 8, PropModeReplace, reinterpret_cast<const unsigned char*>("1"),
                            1);
        else return false;
        return true;
    }

    // The desktop's own color-scheme setting, where the desktop has one.
    void auto_theme() {
        // Without a session bus there is no setting to ask for.
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) return;
        auto run = win::run_to_end("gsettings", {"get", "org.gnome.desktop.interface", "color-scheme"},
                                   win::SpawnOptions{.new_session = false, .search_path = true},
                                   std::chrono::seconds(2));
        if (!run) return;
        const std::string& out = run->output;
        // The output holds the setting's name in quotes. With neither word in it, or when the
        // program is missing or takes longer than two seconds, the theme property stays as it was.
        if (out.find("prefer-dark") != std::string::npos) set_theme("dark");
        else if (out.find("default") != std::string::npos || out.find("prefer-light") != std::string::npos)
            set_theme("light");
    }

    Time timestamp() {
        // A property change on our own window gives the server's current time.
        XSelectInput(dpy_, progman_, ExposureMask | StructureNotifyMask | PropertyChangeMask);
        // Appending nothing leaves the process id as it is but still causes a PropertyNotify with
        // a time. The event mask has to be set before, since XWindowEvent blocks until that event
        // arrives.
        XChangeProperty(dpy_, progman_, a_pid_, XA_CARDINAL, 32, PropModeAppend, nullptr, 0);
        XEvent e;
        XWindowEvent(dpy_, progman_, PropertyChangeMask, &e);
        return e.xproperty.time;
    }

    // --- the system tray ------------------------------------------------------------------------

    win::RECT tray_rect() const {
        for (auto& m : monitors_)
            if (m.primary) return {m.rect.left, m.rect.bottom - kTrayHeight, m.rect.right, m.rect.bottom};
        return {0, 0, 1, 1};
    }

    void make_tray() {
        win::RECT r = tray_rect();
        tray_ = make_window(root_, "Shell_TrayWnd", "", r, false);
        XSetWindowBackground(dpy_, tray_, 0x1F1F1F);
        long dock = static_cast<long>(a_type_dock_);
        XChangeProperty(dpy_, tray_, a_type_, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&dock), 1);
        // The fourth number reserves the strip's height at the bottom edge; the last two give its
        // horizontal extent, both ends included, so 0 to 1919 for a width of 1920.
        long strut[12] = {0, 0, 0, kTrayHeight, 0, 0, 0, 0, 0, 0, r.left, r.right - 1};
        XChangeProperty(dpy_, tray_, a_strut_, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(strut),
                        12);
        // The icons' area takes the rightmost 240 pixels; place_tray uses the same number after a
        // layout change.
        notify_ = make_window(tray_, "TrayNotifyWnd", "", {r.right - r.left - 240, 0, r.right - r.left, kTrayHeight}, false);
        XSetWindowBackground(dpy_, notify_, 0x2B2B2B);
        XSelectInput(dpy_, tray_, ExposureMask | StructureNotifyMask | PropertyChangeMask);
        // 0 stands for a horizontal tray, after which icons may choose their shape.
        long orient = 0;
        XChangeProperty(dpy_, tray_, a_tray_orient_, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&orient), 1);
        long visual = static_cast<long>(XVisualIDFromVisual(DefaultVisual(dpy_, screen_)));
        XChangeProperty(dpy_, tray_, a_tray_visual_, XA_VISUALID, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&visual), 1);
        XMapWindow(dpy_, notify_);
        XMapRaised(dpy_, tray_);
        XChangeProperty(dpy_, tray_, a_pid_, XA_CARDINAL, 32, PropModeAppend, nullptr, 0);
        XEvent pe;
        // The same way to the server's time as in timestamp, here on the strip's own window.
        XWindowEvent(dpy_, tray_, PropertyChangeMask, &pe);
        Time t = pe.xproperty.time;
        XSetSelectionOwner(dpy_, a_tray_sel_, tray_, t);
        // Another tray may have taken the selection in the meantime. The strip is then removed and
        // tray_ is 0 again, so no work area is taken off and no docking request matches.
        if (XGetSelectionOwner(dpy_, a_tray_sel_) != tray_) {
            XDestroyWindow(dpy_, tray_);
            tray_ = notify_ = 0;
            return;
        }
        // The MANAGER message tells programs that started without a tray that they can dock now.
        win::send_client_message(dpy_, root_, root_, a_manager_,
                                 {static_cast<long>(t), static_cast<long>(a_tray_sel_), static_cast<long>(tray_)},
                                 StructureNotifyMask);
    }

    void place_tray() {
        win::RECT r = tray_rect();
        XMoveResizeWindow(dpy_, tray_, r.left, r.top, r.right - r.left, kTrayHeight);
        XMoveWindow(dpy_, notify_, r.right - r.left - 240, 0);
        XRaiseWindow(dpy_, tray_);
    }

    void layout_icons() {
        // Icons stand in docking order, 8 pixels apart: x is 8, 40, 72 and so on, and y is (40 -
        // 24) / 2 = 8.
        int x = 8;
        for (Window icon : icons_) {
            XMoveResizeWindow(dpy_, icon, x, (kTrayHeight - kTrayIcon) / 2, kTrayIcon, kTrayIcon);
            x += kTrayIcon + 8;
        }
    }

    void dock(Window icon) {
        // A repeated request for a docked icon changes nothing, so an icon has one place in the
        // list.
        if (std::find(icons_.begin(), icons_.end(), icon) != icons_.end()) return;
        // Tells the host when the icon's window is destroyed, moved elsewhere or changes its
        // _XEMBED_INFO.
        XSelectInput(dpy_, icon, StructureNotifyMask | PropertyChangeMask);
        // If the host ends without stop, the server moves the windows of the save set back to the
        // root and they are not destroyed with the strip.
        XAddToSaveSet(dpy_, icon);
        XReparentWindow(dpy_, icon, notify_, 0, 0);
        icons_.push_back(icon);
        layout_icons();
        // XEMBED_EMBEDDED_NOTIFY (0), the embedder in the fourth place
        win::send_client_message(dpy_, icon, icon, a_xembed_, {CurrentTime, 0, 0, static_cast<long>(notify_), 0});
        apply_xembed_info(icon);
    }

    void apply_xembed_info(Window icon) {
        Atom type;
        int format;
        unsigned long n, after;
        unsigned char* data = nullptr;
        bool mapped = true;  // an icon without _XEMBED_INFO is shown
        // The property holds a version and then flags; the lowest bit of the flags says whether
        // the icon wants to be shown. It is applied at docking and again on each change.
        if (XGetWindowProperty(dpy_, icon, a_xembed_info_, 0, 2, False, a_xembed_info_, &type, &format, &n, &after,
                               &data) == Success &&
            data && n >= 2)
            mapped = (reinterpret_cast<unsigned long*>(data)[1] & 1) != 0;
        if (data) XFree(data);
        if (mapped) XMapRaised(dpy_, icon);
        else XUnmapWindow(dpy_, icon);
    }

    void undock(Window icon) {
        // A window that was not docked is ignored, so the event code can call this for whatever
        // window it is told of.
        auto it = std::find(icons_.begin(), icons_.end(), icon);
        if (it == icons_.end()) return;
        icons_.erase(it);
        layout_icons();
    }

    // --- events ----------------------------------------------------------------------------------

    void reply(const XClientMessageEvent& m, long result) {
        auto to = static_cast<Window>(m.data.l[3]);
        if (!to) return;
        win::send_client_message(dpy_, to, to, a_reply_, {m.data.l[4], result});
    }

    // Returns false when the host should end.
    bool command(const XClientMessageEvent& m) {
        // send_command puts its text in a property on its own window and sends the window and the
        // property's atom here.
        auto client = static_cast<Window>(m.data.l[0]);
        auto prop = static_cast<Atom>(m.data.l[1]);
        Atom type;
        int format;
        unsigned long n, after;
        unsigned char* data = nullptr;
        std::string text;
        // True deletes the property once it has been read to the end, so the same text is not
        // taken twice.
        if (XGetWindowProperty(dpy_, client, prop, 0, 65536, True, a_utf8_, &type, &format, &n, &after, &data) ==
                Success &&
            data)
            text.assign(reinterpret_cast<char*>(data), n);
        if (data) XFree(data);
        bool ok = true, keep = true;
        // rfind starting at 0 tests for a prefix without searching the rest of the text; substr(6)
        // is what follows "theme ".
        if (text.rfind("theme ", 0) == 0) ok = set_theme(text.substr(6));
        else if (text == "lock") set_cardinal(a_locked_, 1);
        else if (text == "unlock") set_cardinal(a_locked_, 0);
        else if (text.rfind("monitors ", 0) == 0) {
            auto layout = proto::parse_layout_option(text.substr(9));
            // A layout that cannot be parsed leaves the monitors as they are and is answered as
            // refused.
            ok = layout.has_value();
            if (ok) {
                monitors_ = *layout;
                relayout();
            }
        } else if (text == "quit") keep = false;
        else ok = false;
        // 0 for accepted and 1 for refused, under the same atom as the request. For "quit" the
        // answer goes out before the host leaves its loop.
        win::send_client_message(dpy_, client, client, a_command_, {ok ? 0L : 1L});
        XFlush(dpy_);
        return keep;
    }

    // Deals with one event; false ends run, after "quit" or when another host has taken the
    // selection. Work on the desktop's shape is only marked here and done by run.
    bool handle(XEvent& e) {
        switch (e.type) {
            case ClientMessage: {
                auto& m = e.xclient;
                if (m.message_type == a_message_) {
                    // The WorkerW is made only for the message sent to Progman itself, but each
                    // message of this kind is answered. The answer follows the creation, so the
                    // sender can look for the window right away.
                    if (m.window == progman_ && static_cast<unsigned>(m.data.l[0]) == proto::kProgmanSpawnWorker)
                        spawn_workerw();
                    reply(m, 0);
                } else if (m.message_type == a_command_) {
                    return command(m);
                } else if (m.message_type == a_tray_opcode_ && m.window == tray_) {
                    if (m.data.l[1] == 0) dock(static_cast<Window>(m.data.l[2]));  // SYSTEM_TRAY_REQUEST_DOCK
                }
                break;
            }
            case PropertyNotify:
                if (e.xproperty.window == root_ && e.xproperty.atom == a_wallpapers_) {
                    // Reached for writes by other programs as well as for our own in
                    // init_wallpapers; drawn_ keeps the latter cheap.
                    redraw_wallpaper();
                    reshape_pending_ = true;
                } else if (e.xproperty.window == root_ && e.xproperty.atom == a_stacking_) {
                    keep_above_other_desktops();
                } else if (e.xproperty.window == root_ && !opt_.simulated &&
                           (e.xproperty.atom == a_rootpmap_ || e.xproperty.atom == a_esetroot_)) {
                    // The session's wallpaper is part of our pixmap, so a new one means building
                    // the pixmap afresh.
                    redraw_wallpaper(true);
                } else if (e.xproperty.atom == a_xembed_info_) apply_xembed_info(e.xproperty.window);
                break;
            case DestroyNotify:
                // xany.window is the window on which the event was reported: behind_ when one of
                // its children went away. The child itself is in the event's own field, as undock
                // uses it.
                if (e.xany.window == behind_) reshape_pending_ = true;
                undock(e.xdestroywindow.window);
                break;
            case ReparentNotify:
                if (e.xany.window == behind_) reshape_pending_ = true;
                // Docking causes this event too, with notify_ as the parent; any other parent
                // means that the icon has left the tray.
                if (e.xreparent.parent != notify_) undock(e.xreparent.window);
                break;
            case UnmapNotify:
                if (e.xany.window == behind_) reshape_pending_ = true;
                break;
            case MapNotify:
            case ConfigureNotify: {
                // A player inside the WorkerW was mapped, moved or resized, which changes the area
                // to show but does not concern the tray.
                if (behind_ && e.xany.window == behind_) {
                    reshape_pending_ = true;
                    break;
                }
                // The notification area stays above ordinary windows when no window manager does it.
                Window w = e.type == MapNotify ? e.xmap.window : e.xconfigure.window;
                // Only events of windows directly below the root count, and the strip's own are
                // left out, since raising it causes one.
                if (tray_ && w != tray_ && e.xany.window == root_ && !window_manager()) keep_tray_on_top();
                break;
            }
            case SelectionClear:
                // Another tray has taken over: the icons go back to the root, where the new tray
                // can pick them up, and the strip is hidden.
                if (e.xselectionclear.selection == a_tray_sel_) {
                    for (Window icon : icons_) XReparentWindow(dpy_, icon, root_, 0, 0);
                    icons_.clear();
                    XUnmapWindow(dpy_, tray_);
                } else if (e.xselectionclear.selection == a_host_) {
                    return false;  // another host took over
                }
                break;
            default:
                if (has_randr_ && e.type == randr_base_ + RRScreenChangeNotify) {
                    // Brings Xlib's stored screen size up to date, which randr_monitors uses when
                    // it finds no monitor.
                    XRRUpdateConfiguration(&e);
                    // A layout given on the command line stays in force whatever the real screen
                    // does.
                    if (!opt_.monitors) {
                        monitors_ = randr_monitors();
                        relayout();
                    }
                }
                break;
        }
        return true;
    }

    bool window_manager() {
        // Window managers that follow EWMH set this property on the root; an empty list is taken
        // as no window manager.
        return !read_windows(root_, XInternAtom(dpy_, "_NET_SUPPORTING_WM_CHECK", False)).empty();
    }

    void keep_tray_on_top() {
        Window r, p;
        Window* kids = nullptr;
        unsigned n = 0;
        if (!XQueryTree(dpy_, root_, &r, &p, &kids, &n)) return;
        // The children come from bottom to top, so the last is the topmost. Raising only when
        // needed keeps the host from answering its own restacking with another one.
        bool top = n > 0 && kids[n - 1] == tray_;
        if (kids) XFree(kids);
        if (!top) XRaiseWindow(dpy_, tray_);
    }

    Display* dpy_;
    Options opt_;
    int screen_ = 0;
    // 0 means that the window does not exist (yet): icons_host_ stays 0 in the child layout,
    // behind_ until the WorkerW is asked for, tray_ and notify_ without a strip.
    Window root_ = 0, progman_ = 0, defview_ = 0, icons_host_ = 0, behind_ = 0, tray_ = 0, notify_ = 0;
    Pixmap icon_pixmap_ = 0, wallpaper_pixmap_ = 0;
    std::vector<XRectangle> icon_shape_;
    std::vector<Window> icons_;
    std::vector<proto::HostMonitor> monitors_;
    // What the background shows, by monitor id: the entry and its file's modification time.
    std::map<std::string, std::pair<proto::HostWallpaper, long long>> drawn_;
    int pixmap_w_ = 0, pixmap_h_ = 0;
    bool has_shm_ = false;
    bool spawned_ = false;
    bool reshape_pending_ = false;
    std::vector<std::chrono::steady_clock::time_point> restacks_;
    std::vector<XRectangle> shaped_{{0, 0, 0, 0}};  // none applied yet
    bool has_randr_ = false;
    int randr_base_ = 0;
    XFontStruct* font_ = nullptr;
    desktop_host::Renderer renderer_;
    Atom a_message_, a_reply_, a_monitors_, a_wallpapers_, a_theme_, a_locked_, a_host_, a_command_, a_utf8_,
        a_net_name_, a_pid_, a_type_, a_type_desktop_, a_type_dock_, a_strut_, a_tray_sel_, a_tray_opcode_,
        a_tray_orient_, a_tray_visual_, a_manager_, a_xembed_, a_xembed_info_, a_state_, a_desktop_, a_stacking_,
        a_restack_, a_rootpmap_, a_esetroot_;
};

// Sends `text` to the running host and waits for its answer.
int send_command(Display* dpy, const std::string& text) {
    Atom host = XInternAtom(dpy, proto::kHostSelection, False);
    Atom cmd = XInternAtom(dpy, proto::kHostCommand, False);
    Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    // The selection's owner is the host's Progman window, which start sets last; so an owner means
    // a host that is ready for commands.
    Window owner = XGetSelectionOwner(dpy, host);
    if (!owner) {
        std::fputs("desktop-host: no desktop host runs on this display\n", stderr);
        return 1;
    }
    // Never mapped; it only carries the text and receives the answer.
    Window me = XCreateWindow(dpy, DefaultRootWindow(dpy), -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent, 0, nullptr);
    // A client message has room for 20 bytes, so the text travels as a property and the message
    // just says where it is.
    XChangeProperty(dpy, me, cmd, utf8, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(text.data()),
                    static_cast<int>(text.size()));
    win::send_client_message(dpy, owner, owner, cmd, {static_cast<long>(me), static_cast<long>(cmd)});
    XFlush(dpy);
    // Each round counts as 100 ms even when poll returns early, so the wait is about five seconds
    // at the longest.
    for (int waited = 0; waited < 5000;) {
        // Empties Xlib's queue before sleeping, since poll sees only what is still in the socket.
        while (XPending(dpy)) {
            XEvent r;
            XNextEvent(dpy, &r);
            if (r.type == ClientMessage && r.xclient.message_type == cmd) {
                if (r.xclient.data.l[0] == 0) return 0;
                std::fprintf(stderr, "desktop-host: command refused: %s\n", text.c_str());
                return 1;
            }
        }
        pollfd p{ConnectionNumber(dpy), POLLIN, 0};
        poll(&p, 1, 100);
        waited += 100;
    }
    std::fputs("desktop-host: no answer from the desktop host\n", stderr);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument and moves i past it. The checks below call it only after the
        // option's name has matched, so no other option loses its argument.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        std::optional<std::string> v;
        // An option without its value, or with one that fails its check, falls through the whole
        // chain to the usage text and status 2.
        if (a == "--display" && (v = value())) opt.display = *v;
        else if (a == "--monitors" && (v = value())) {
            opt.monitors = proto::parse_layout_option(*v);
            if (!opt.monitors) {
                std::fprintf(stderr, "desktop-host: bad monitor layout: %s\n", v->c_str());
                return 2;
            }
        } else if (a == "--layout" && (v = value()) && (*v == "sibling" || *v == "child"))
            opt.layout = *v == "child" ? Layout::Child : Layout::Sibling;
        else if (a == "--theme" && (v = value()) && (*v == "dark" || *v == "light")) opt.theme = *v;
        else if (a == "--no-tray") opt.tray = false;
        else if (a == "--simulated") opt.simulated = true;
        else if (a == "--owner" && (v = value()) && std::atoi(v->c_str()) > 0) opt.owner = std::atoi(v->c_str());
        else if (a == "--command" && (v = value())) opt.command = *v;
        else if (a == "--help" || a == "-h") {
            usage();
            return 0;
        } else {
            usage();
            return 2;
        }
    }
    Display* dpy = XOpenDisplay(opt.display.empty() ? nullptr : opt.display.c_str());
    if (!dpy) {
        std::fprintf(stderr, "desktop-host: cannot open display %s\n",
                     opt.display.empty() ? (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "") : opt.display.c_str());
        return 1;
    }
    // A command needs only the connection, so it is sent before the signal pipe and the host are
    // set up.
    if (opt.command) {
        int rc = send_command(dpy, *opt.command);
        XCloseDisplay(dpy);
        return rc;
    }
    XSetErrorHandler(on_x_error);
    // The pipe has to exist before the handlers, which write to it.
    if (pipe(g_signal_pipe) != 0) return 1;
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    Host host(dpy, opt);
    if (auto err = host.start()) {
        std::fprintf(stderr, "desktop-host: %s\n", err->c_str());
        return 1;
    }
    int rc = host.run();
    // Cleaning up needs the connection, so it happens between the end of the loop and
    // XCloseDisplay.
    host.stop();
    XCloseDisplay(dpy);
    return rc;
}
