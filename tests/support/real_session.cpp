/*
 * Builds a throwaway X desktop out of child processes and answers questions about it over Xlib.
 * Setup runs in a fixed order (log folder, X server, monitors, session bus, window manager,
 * desktop program) and polls for the bus, the window manager and the desktop window, since later
 * programs rely on earlier ones. Started pids collect in one list, which teardown walks backwards.
 * Window queries and requests each open their own connection and cache nothing, so an answer holds
 * only for the moment of the call.
 */
#include "tests/support/real_session.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/win/desktop_protocol.hpp"
#include "tests/support/app_process.hpp"
#include "tests/support/spawn.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tw_test {

namespace fs = std::filesystem;

namespace {

// One short-lived connection per question: the session's programs must never wait for ours.
struct SessionDisplay {
    // When the open fails the constructor throws, so the destructor does not run and XCloseDisplay
    // is never handed a null display.
    explicit SessionDisplay(const std::string& name) : dpy(XOpenDisplay(name.c_str())) {
        if (!dpy) throw std::runtime_error("cannot open display " + name);
        root = DefaultRootWindow(dpy);
    }
    ~SessionDisplay() { XCloseDisplay(dpy); }
    SessionDisplay(const SessionDisplay&) = delete;
    SessionDisplay& operator=(const SessionDisplay&) = delete;

    Atom atom(const char* name) const { return XInternAtom(dpy, name, False); }
    // Xlib hands back format 32 items as C longs, 8 bytes each on 64-bit Linux, so the buffer is
    // read as unsigned long and not as 32-bit integers. A missing property or one of another type
    // gives an empty vector. The length limit counts 32-bit units, so at most 65536 items come
    // back.
    std::vector<unsigned long> longs(Window w, const char* prop, Atom type) const {
        Atom actual;
        int format;
        unsigned long n = 0, after;
        unsigned char* data = nullptr;
        std::vector<unsigned long> out;
        if (XGetWindowProperty(dpy, w, atom(prop), 0, 1 << 16, False, type, &actual, &format, &n, &after, &data) ==
                Success &&
            data && format == 32)
            for (unsigned long i = 0; i < n; ++i) out.push_back(reinterpret_cast<unsigned long*>(data)[i]);
        if (data) XFree(data);
        return out;
    }
    // The UTF-8 title wins; the older WM_NAME is asked only when that one is missing or empty. The
    // limit of 1024 units lets through 4096 bytes of title.
    std::string title(Window w) const {
        Atom actual;
        int format;
        unsigned long n = 0, after;
        unsigned char* data = nullptr;
        std::string out;
        if (XGetWindowProperty(dpy, w, atom("_NET_WM_NAME"), 0, 1024, False, atom("UTF8_STRING"), &actual, &format, &n,
                               &after, &data) == Success &&
            data)
            out.assign(reinterpret_cast<char*>(data), n);
        if (data) XFree(data);
        if (out.empty()) {
            char* name = nullptr;
            if (XFetchName(dpy, w, &name) && name) {
                out = name;
                XFree(name);
            }
        }
        return out;
    }
    std::string class_of(Window w) const {
        XClassHint hint{};
        std::string out;
        if (XGetClassHint(dpy, w, &hint)) {
            if (hint.res_class) out = hint.res_class;
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
        }
        return out;
    }
    // Sent to the root window with the substructure masks, which is how a window manager gets EWMH
    // requests; `w` only names the window meant. Unused data slots stay zero and values past the
    // fifth are dropped. XSync returns once the server has handled the request, not once the
    // window manager has acted on it.
    void message(Window w, const char* type, std::vector<long> data) const {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = atom(type);
        e.xclient.format = 32;
        for (size_t i = 0; i < data.size() && i < 5; ++i) e.xclient.data.l[i] = data[i];
        XSendEvent(dpy, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
        XSync(dpy, False);
    }

    Display* dpy;
    Window root;
};

// An EWMH window manager sets this root property when it takes over the screen, so its presence
// serves as the ready signal.
bool wm_running(const std::string& display) {
    SessionDisplay d(display);
    return !d.longs(d.root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty();
}

// A file that is missing or still empty gives an empty string, which the bus wait below reads as
// "not yet".
std::string read_first_line(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace

RealSession::RealSession(RealSessionOptions options) : options_(std::move(options)) {
    char tmpl[] = "/tmp/tw-session-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("no folder for the session's logs");
    logs_ = tmpl;
    // A session that does not come up ends what it had started (no destructor runs then).
    struct EndUnlessUp {
        RealSession& session;
        // `bus` tells whether the environment was changed and has to be put back; `up` turns the
        // whole cleanup off.
        bool bus = false, up = false;
        ~EndUnlessUp() {
            if (up) return;
            session.end_children();
            if (bus) session.restore_bus();
            std::error_code ec;
            fs::remove_all(session.logs_, ec);
        }
    } guard{*this};
    // The last argument 0 keeps a value the caller has already set.
    setenv("MAGICK_THREAD_LIMIT", "1", 0);
    xvfb_.emplace(options_.width, options_.height);
    // The first monitor takes the screen's output (so RandR reports no monitor of its own
    // beside ours), the others none.
    if (options_.monitors.size() > 1) {
        for (size_t i = 0; i < options_.monitors.size(); ++i) {
            auto m = win::desktop_protocol::parse_layout_option(options_.monitors[i]);
            if (!m || m->size() != 1) throw std::runtime_error("bad monitor " + options_.monitors[i]);
            const auto& r = (*m)[0].rect;
            // xrandr wants width/mm x height/mm + x + y. Pixels divided by 4 stand in for
            // millimetres, about 100 dpi: a rectangle from 1920,0 to 3840,1080 becomes
            // "1920/480x1080/270+1920+0".
            std::string geometry = fmt::format("{}/{}x{}/{}+{}+{}", r.right - r.left, (r.right - r.left) / 4,
                                               r.bottom - r.top, (r.bottom - r.top) / 4, r.left, r.top);
            ChildProcess set({"xrandr", "--display", display(), "--setmonitor", fmt::format("TW-{}", i + 1), geometry,
                              i == 0 ? "screen" : "none"});
            if (set.wait(20000) != 0) throw std::runtime_error("xrandr --setmonitor " + geometry + " failed");
        }
    }
    // A session bus: the desktops keep their settings there (xfconf) and look for each other.
    pid_t bus = start({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, "dbus.log");
    std::string address;
    // The daemon prints its address on stdout, which start() sends to dbus.log, so the file is
    // polled until a first line appears.
    if (!wait_for([&] { return !(address = read_first_line(logs_ / "dbus.log")).empty(); }, 20000))
        throw std::runtime_error("dbus-daemon did not start");
    (void)bus;
    // The old address is saved before it is overwritten. `had_bus_` keeps "was not set" apart from
    // "was set but empty".
    if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        had_bus_ = true;
        saved_bus_ = a;
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // Set only now: a failure before this point must leave the caller's variable alone, as nothing
    // has been changed yet.
    guard.bus = true;

    if (options_.wm == "openbox") start({"openbox", "--sm-disable"}, "wm.log");
    else if (options_.wm == "xfwm4") start({"xfwm4", "--compositor=off", "--sm-client-disable"}, "wm.log");
    else throw std::runtime_error("unknown window manager " + options_.wm);
    if (!wait_for([&] { return wm_running(display()); }, 60000))
        throw std::runtime_error(options_.wm + " did not come up: " + slurp(logs_ / "wm.log"));

    // HOME has to be set by this point, and the folder has to exist before the desktop program
    // starts.
    fs::create_directories(fs::path(std::getenv("HOME")) / "Desktop");
    const auto start_desktop = [&] {
        if (options_.desktop == "pcmanfm") return start({"pcmanfm", "--desktop"}, "desktop.log");
        if (options_.desktop == "xfdesktop") return start({"xfdesktop", "--disable-wm-check"}, "desktop.log");
        throw std::runtime_error("unknown desktop " + options_.desktop);
    };
    // On a busy machine the desktop program can take long to map its window, and once in a while
    // it never does: after a minute it is started once more. One that has ended is told at once.
    int status = 0;
    bool ended = false, drawn = false;
    std::string stuck;
    for (int attempt = 0; attempt < 2 && !drawn && !ended; ++attempt) {
        const pid_t desktop = start_desktop();
        // The wait stops early for either outcome, a window or an ended process, and `&& !ended`
        // then tells the two apart. The window is looked for first, so a drawn desktop counts
        // without its process being checked.
        drawn = wait_for([&] {
            if (!other_desktop_windows().empty()) return true;
            ended = waitpid(desktop, &status, WNOHANG) == desktop;
            if (ended) std::erase(children_, desktop);  // reaped: its pid may soon be another's
            return ended;
        }, 60000) && !ended;
        if (drawn || ended) break;
        // wchan names the kernel function the process sleeps in; it must be read before the kill,
        // while the process still exists.
        stuck += fmt::format(" [pid {} waited in {}]", desktop,
                             read_first_line(fs::path("/proc") / std::to_string(desktop) / "wchan"));
        ::kill(desktop, SIGKILL);
        // This wait may block, because SIGKILL cannot be ignored. Once reaped, the pid leaves the
        // list so that teardown does not signal a stranger.
        waitpid(desktop, nullptr, 0);
        std::erase(children_, desktop);
    }
    if (!drawn)
        throw std::runtime_error(options_.desktop + " drew no desktop window" +
                                 (ended ? fmt::format(" and ended (wait status {})", status)
                                        : std::string(" in two starts of a minute each")) +
                                 stuck + ": " + slurp(logs_ / "desktop.log"));
    if (!stuck.empty()) std::fprintf(stderr, "%s was started again:%s\n", options_.desktop.c_str(), stuck.c_str());
    // Has to stay the last step: an exception anywhere above finds `up` false and undoes the
    // session.
    guard.up = true;
}

// The children go first, while the X server they are connected to still runs, and the log folder
// goes once nobody writes to it.
RealSession::~RealSession() {
    end_children();
    restore_bus();
    xvfb_.reset();
    std::error_code ec;
    fs::remove_all(logs_, ec);
}

// Each child gets SIGTERM and up to 100 polls of 20 ms, about two seconds, to leave by itself.
// end_group then kills whatever remains in its process group, such as helpers it started.
void RealSession::end_children() noexcept {
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
        ::kill(*it, SIGTERM);
        for (int i = 0; i < 100 && waitpid(*it, nullptr, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        end_group(*it);
        waitpid(*it, nullptr, WNOHANG);
    }
    children_.clear();
}

void RealSession::restore_bus() const {
    if (had_bus_) setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus_.c_str(), 1);
    else unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// A failed spawn throws before the push, so the list holds only pids that really started.
pid_t RealSession::start(const std::vector<std::string>& argv, const std::string& log_name) {
    pid_t pid = spawn_process(argv, {.quiet = false, .output = logs_ / log_name});
    children_.push_back(pid);
    return pid;
}

// The title is also part of the log's file name, so it must not contain a slash, and two xterms
// with one title would share a log. If the window does not map in time, the process stays listed
// and ends with the session.
pid_t RealSession::start_xterm(const std::string& geometry, const std::string& title) {
    pid_t pid = start({"xterm", "-geometry", geometry, "-T", title, "-e", "sleep", "3600"}, "xterm-" + title + ".log");
    if (!wait_for([&] { return window_titled(title) != 0; }, 60000))
        throw std::runtime_error("xterm " + title + " did not map: " + slurp(logs_ / ("xterm-" + title + ".log")));
    return pid;
}

// Only windows the window manager lists as clients are searched. IsViewable also requires mapped
// ancestors, so an iconified window is not found; with equal titles the first listed wins.
unsigned long RealSession::window_titled(const std::string& title) const {
    SessionDisplay d(display());
    for (unsigned long w : d.longs(d.root, "_NET_CLIENT_LIST", XA_WINDOW)) {
        XWindowAttributes a;
        if (d.title(w) == title && XGetWindowAttributes(d.dpy, w, &a) && a.map_state == IsViewable) return w;
    }
    return 0;
}

std::vector<unsigned long> RealSession::other_desktop_windows() const {
    SessionDisplay d(display());
    std::vector<unsigned long> out;
    const Atom desktop = d.atom("_NET_WM_WINDOW_TYPE_DESKTOP");
    for (unsigned long w : d.longs(d.root, "_NET_CLIENT_LIST", XA_WINDOW)) {
        auto types = d.longs(w, "_NET_WM_WINDOW_TYPE", XA_ATOM);
        XWindowAttributes a;
        if (!types.empty() && types[0] == desktop && d.class_of(w) != "Progman" && XGetWindowAttributes(d.dpy, w, &a) &&
            a.map_state == IsViewable)
            out.push_back(w);
    }
    return out;
}

std::vector<unsigned long> RealSession::stacking() const {
    SessionDisplay d(display());
    return d.longs(d.root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
}

// In the EWMH message 1 means "add" and the final 2 marks the sender as a pager. Both directions
// travel in one message, so the window manager gets them as a single request.
void RealSession::maximise(unsigned long id) const {
    SessionDisplay d(display());
    d.message(id, "_NET_WM_STATE",
              {1, static_cast<long>(d.atom("_NET_WM_STATE_MAXIMIZED_VERT")),
               static_cast<long>(d.atom("_NET_WM_STATE_MAXIMIZED_HORZ")), 2});
}

// Source 2 (a pager) matters because window managers may refuse activation requests from ordinary
// applications to prevent focus stealing.
void RealSession::raise(unsigned long id) const {
    SessionDisplay d(display());
    d.message(id, "_NET_ACTIVE_WINDOW", {2, CurrentTime, 0});
}

// The prefix search can return longer names, so each is compared in full: "_NET_WM" does not count
// as present because "_NET_WM_NAME" is.
bool RealSession::root_has(const std::string& property) const {
    for (auto& p : root_properties(property))
        if (p == property) return true;
    return false;
}

std::vector<std::string> RealSession::root_properties(const std::string& prefix) const {
    SessionDisplay d(display());
    int n = 0;
    Atom* list = XListProperties(d.dpy, d.root, &n);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        char* name = XGetAtomName(d.dpy, list[i]);
        if (name && std::string_view(name).starts_with(prefix)) out.push_back(name);
        if (name) XFree(name);
    }
    if (list) XFree(list);
    return out;
}

// A display that cannot be grabbed and a PNG that cannot be saved both give an empty Screenshot,
// so a non-empty result means the file was written too.
Screenshot RealSession::capture(const fs::path& png) const {
    try {
        RootGrabber grabber(display());
        auto s = grabber.grab();
        if (s && !save_png(s, png)) return {};
        return s;
    } catch (const std::runtime_error&) {
        return {};
    }
}

}  // namespace tw_test
