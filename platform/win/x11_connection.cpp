#include "platform/win/x11_connection.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "base/log.hpp"

// The display's request buffer (see discard_requests).
#include <X11/Xlibint.h>
#undef min
#undef max

namespace win {

namespace {

constexpr std::string_view kLogTarget = "win::x11";

// Handlers that other X clients in this process (an in-process video player) installed; they
// reset the process-wide handler to Xlib's default, which ends the process, when they close.
// Ours is put back before every use of our connection and still passes their errors on.
std::atomic<XErrorHandler> g_foreign_handler{nullptr};

int quiet_io_error(Display*) { return 0; }

}  // namespace

struct X11Connection::Subscription::Entry {
    std::recursive_mutex call;  // held while the handler runs
    bool active = true;
    Handler handler;
    std::function<void()> lost_handler;
};

struct X11Connection::Shared {
    Display* dpy = nullptr;
    std::recursive_mutex x;  // every Xlib call on dpy
    int depth = 0;           // how deep `x` is held (under x)

    // The open error trap (under x).
    int trap_depth = 0;
    unsigned long trap_start = 0;
    int trap_error = 0;

    std::map<::Window, long> masks;  // what we select on windows several parts watch (under x)

    std::atomic<bool> lost{false};
    std::atomic<bool> stop{false};
    int wake_fd = -1;
    std::thread thread;
    std::atomic<std::thread::id> thread_id{};
    std::atomic<bool> ended{false};  // the event thread has left its loop

    std::mutex subs_mutex;  // subs, lost_subs, tasks, lost_ran
    std::vector<std::shared_ptr<Subscription::Entry>> subs, lost_subs;
    std::vector<std::function<void()>> tasks;
    bool lost_ran = false;

    void wake() {
        std::uint64_t one = 1;
        if (wake_fd >= 0) (void)!write(wake_fd, &one, sizeof one);
    }

    // After the server is lost Xlib keeps every request in its buffer and overruns it after a
    // few hundred calls (a null request, then a crash): what could never be sent is dropped.
    void discard_requests() {
        if (lost) dpy->bufptr = dpy->buffer;
    }

    void lock() {
        x.lock();
        discard_requests();
        if (depth++ == 0) {
            XErrorHandler previous = XSetErrorHandler(&X11Connection::on_error);
            if (previous != &X11Connection::on_error) g_foreign_handler.store(previous);
        }
    }

    void unlock() {
        // What a holder asked goes out as it lets go: a request left in Xlib's buffer waits for
        // whoever writes next, which on a quiet connection is the event thread's idle wake-up.
        if (depth == 1 && !lost && dpy->bufptr != dpy->buffer) XFlush(dpy);
        const bool outermost = --depth == 0;
        bool queued = outermost && !lost && XQLength(dpy) > 0 && std::this_thread::get_id() != thread_id.load();
        discard_requests();
        x.unlock();
        if (queued) wake();
    }

    void dispatch(XEvent& e) {
        std::vector<std::shared_ptr<Subscription::Entry>> list;
        {
            std::lock_guard l(subs_mutex);
            list = subs;
        }
        for (auto& entry : list) {
            std::lock_guard call(entry->call);
            if (entry->active && entry->handler) entry->handler(e);
        }
    }

    void run_lost_handlers() {
        std::vector<std::shared_ptr<Subscription::Entry>> list;
        {
            std::lock_guard l(subs_mutex);
            if (lost_ran) return;
            lost_ran = true;
            list = lost_subs;
            tasks.clear();
        }
        for (auto& entry : list) {
            std::lock_guard call(entry->call);
            if (entry->active && entry->lost_handler) entry->lost_handler();
        }
    }

    static void loop(std::shared_ptr<Shared> s) {
        s->thread_id = std::this_thread::get_id();
        pthread_setname_np(pthread_self(), "x11-events");
        while (!s->stop && !s->lost) {
            // A handler's own round trip on this thread reads later events into Xlib's queue,
            // where poll cannot see them: those are taken at once.
            s->lock();
            const bool queued = !s->lost && XQLength(s->dpy) > 0;
            s->unlock();
            pollfd fds[2] = {{ConnectionNumber(s->dpy), POLLIN, 0}, {s->wake_fd, POLLIN, 0}};
            poll(fds, 2, queued ? 0 : 1000);
            if (fds[1].revents & POLLIN) {
                std::uint64_t v;
                (void)!read(s->wake_fd, &v, sizeof v);
            }
            if (s->stop || s->lost) break;
            std::vector<XEvent> events;
            s->lock();
            while (!s->lost && XPending(s->dpy) > 0) {
                XEvent e;
                XNextEvent(s->dpy, &e);
                // A cookie's data must be claimed before the next read.
                if (e.type == GenericEvent) XGetEventData(s->dpy, &e.xcookie);
                events.push_back(e);
            }
            s->unlock();
            for (auto& e : events) {
                if (s->stop) break;
                s->dispatch(e);
            }
            if (s->stop) break;  // closed from a handler: the display is gone
            s->lock();
            for (auto& e : events)
                if (e.type == GenericEvent && e.xcookie.data) XFreeEventData(s->dpy, &e.xcookie);
            s->unlock();
            std::vector<std::function<void()>> tasks;
            {
                std::lock_guard l(s->subs_mutex);
                tasks.swap(s->tasks);
            }
            for (auto& t : tasks)
                if (!s->stop) t();
        }
        if (s->lost && !s->stop) s->run_lost_handlers();
        s->ended = true;
    }
};

namespace {

std::mutex g_open_mutex;  // one opening at a time, and g_connections
std::map<std::string, std::weak_ptr<X11Connection>> g_connections;

// Our displays, for the error handler (which runs on the thread that holds that connection).
std::mutex g_displays_mutex;
std::map<Display*, X11Connection::Shared*> g_displays;

}  // namespace

// --- the lock and the error trap -------------------------------------------------------------

X11Connection::Lock::Lock(X11Connection& c) : c_(c) { c_.shared_->lock(); }
X11Connection::Lock::~Lock() { c_.shared_->unlock(); }

X11Connection::ErrorTrap::ErrorTrap(X11Connection& c) : c_(c) {
    Shared& s = *c_.shared_;
    s.lock();
    nested_ = s.trap_depth++ > 0;
    outer_start_ = s.trap_start;
    outer_error_ = s.trap_error;
    reset();
}

X11Connection::ErrorTrap::~ErrorTrap() {
    Shared& s = *c_.shared_;
    // The requests of an inner trap were the outer one's too.
    int inner = s.trap_error;
    s.trap_start = outer_start_;
    s.trap_error = nested_ ? (outer_error_ ? outer_error_ : inner) : 0;
    --s.trap_depth;
    s.unlock();
}

int X11Connection::ErrorTrap::error() const {
    // A lost server answers nothing: every request failed.
    if (c_.shared_->lost) return BadImplementation;
    return c_.shared_->trap_error;
}

void X11Connection::ErrorTrap::reset() {
    c_.shared_->trap_start = NextRequest(c_.shared_->dpy);
    c_.shared_->trap_error = 0;
}

int X11Connection::on_error(Display* dpy, XErrorEvent* e) {
    {
        std::lock_guard l(g_displays_mutex);
        auto it = g_displays.find(dpy);
        if (it != g_displays.end()) {
            Shared& s = *it->second;
            if (s.trap_depth > 0 && e->serial >= s.trap_start && s.trap_error == 0)
                s.trap_error = e->error_code ? e->error_code : 1;
            return 0;
        }
    }
    // Not our connection: its owner's handler, or nothing; never Xlib's exit.
    if (XErrorHandler foreign = g_foreign_handler.load()) return foreign(dpy, e);
    return 0;
}

// Called by Xlib on the thread whose call found the server gone, in place of exit().
void X11Connection::on_exit(Display* dpy, void* data) {
    auto* s = static_cast<Shared*>(data);
    if (!s->lost.exchange(true))
        base::log::error(kLogTarget, "the X server connection {} was lost", DisplayString(dpy));
    // Xlib leaves the display locked for this thread (it expected the process to end); let
    // the other threads in, where every call now fails at once.
    XUnlockDisplay(dpy);
    s->wake();
}

// --- opening and closing ---------------------------------------------------------------------

std::shared_ptr<X11Connection> X11Connection::shared(const std::string& display, std::string* error) {
    std::string name = display;
    if (name.empty())
        if (const char* d = std::getenv("DISPLAY")) name = d;
    if (name.empty()) {
        if (error) *error = "no X display is set (DISPLAY)";
        return nullptr;
    }
    std::lock_guard l(g_open_mutex);
    if (auto it = g_connections.find(name); it != g_connections.end())
        if (auto c = it->second.lock(); c && !c->lost()) return c;
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(&X11Connection::on_error);
        XSetIOErrorHandler(quiet_io_error);
        // Registered after Xlib was loaded, so it runs before Xlib's destructor.
        std::atexit(&X11Connection::stop_event_threads_at_exit);
    });
    Display* dpy = XOpenDisplay(name.c_str());
    if (!dpy) {
        if (error) *error = fmt::format("cannot open display {}", name);
        return nullptr;
    }
    auto c = std::shared_ptr<X11Connection>(new X11Connection(dpy));
    c->start();
    g_connections[name] = c;
    return c;
}

X11Connection::X11Connection(Display* dpy) : shared_(std::make_shared<Shared>()), dpy_(dpy) {
    root_ = DefaultRootWindow(dpy);
}

void X11Connection::start() {
    // The thread shares the state, not the object: the object may end on that very thread.
    auto& s = shared_;
    s->dpy = dpy_;
    {
        std::lock_guard l(g_displays_mutex);
        g_displays[dpy_] = s.get();
    }
    XSetIOErrorExitHandler(dpy_, &X11Connection::on_exit, s.get());
    s->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    s->thread = std::thread(&Shared::loop, s);
}

X11Connection::~X11Connection() {
    Shared& s = *shared_;
    s.stop = true;
    s.wake();
    if (std::this_thread::get_id() == s.thread.get_id()) s.thread.detach();
    else if (s.thread.joinable()) s.thread.join();
    {
        std::lock_guard l(g_displays_mutex);
        g_displays.erase(dpy_);
    }
    s.lock();
    XCloseDisplay(dpy_);
    s.x.unlock();
    if (s.wake_fd >= 0) close(s.wake_fd);
    s.wake_fd = -1;
}

// A process that ends with connections still open (a second instance that handed over its
// arguments, the end of main) must not leave their event threads in Xlib while its libraries
// are torn down. A thread stuck in a handler is waited for a moment, then left.
void X11Connection::stop_event_threads_at_exit() {
    std::vector<std::shared_ptr<Shared>> live;
    std::unique_lock l(g_open_mutex, std::defer_lock);
    for (int i = 0; i < 100 && !l.try_lock(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!l.owns_lock()) return;
    for (auto& [_, weak] : g_connections)
        if (auto c = weak.lock()) live.push_back(c->shared_);
    l.unlock();
    for (auto& s : live) {
        s->stop = true;
        s->wake();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (auto& s : live) {
        if (s->thread_id.load() == std::this_thread::get_id()) continue;
        while (s->thread_id.load() != std::thread::id{} && !s->ended && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool X11Connection::lost() const { return shared_->lost; }

void X11Connection::wake() { shared_->wake(); }

// --- subscriptions and tasks -----------------------------------------------------------------

X11Connection::Subscription X11Connection::subscribe(Handler handler) {
    auto e = std::make_shared<Subscription::Entry>();
    e->handler = std::move(handler);
    std::lock_guard l(shared_->subs_mutex);
    shared_->subs.push_back(e);
    return Subscription(weak_from_this(), e);
}

X11Connection::Subscription X11Connection::on_lost(std::function<void()> handler) {
    auto e = std::make_shared<Subscription::Entry>();
    e->lost_handler = std::move(handler);
    bool now;
    {
        std::lock_guard l(shared_->subs_mutex);
        shared_->lost_subs.push_back(e);
        now = shared_->lost_ran;
    }
    if (now) e->lost_handler();
    return Subscription(weak_from_this(), e);
}

void X11Connection::Subscription::reset() {
    if (!entry_) return;
    {
        std::lock_guard call(entry_->call);
        entry_->active = false;
    }
    if (auto c = conn_.lock()) {
        std::lock_guard l(c->shared_->subs_mutex);
        std::erase(c->shared_->subs, entry_);
        std::erase(c->shared_->lost_subs, entry_);
    }
    entry_.reset();
    conn_.reset();
}

X11Connection::Subscription& X11Connection::Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        reset();
        conn_ = std::move(other.conn_);
        entry_ = std::move(other.entry_);
    }
    return *this;
}

void X11Connection::post(std::function<void()> task) {
    {
        std::lock_guard l(shared_->subs_mutex);
        if (shared_->lost_ran || shared_->lost) return;
        shared_->tasks.push_back(std::move(task));
    }
    shared_->wake();
}

void X11Connection::select_input(::Window w, long mask) {
    Lock l(*this);
    long& m = shared_->masks[w];
    m |= mask;
    XSelectInput(dpy_, w, m);
}

// --- the ClientMessage helper ----------------------------------------------------------------

int send_client_message(Display* dpy, ::Window to, ::Window about, Atom type, std::initializer_list<long> data,
                        long mask) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = about;
    e.xclient.message_type = type;
    e.xclient.format = 32;
    int i = 0;
    for (long v : data) {
        if (i == 5) break;
        e.xclient.data.l[i++] = v;
    }
    return XSendEvent(dpy, to, False, mask, &e);
}

}  // namespace win
