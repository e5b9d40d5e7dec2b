#pragma once
// The process's one X11 connection and its one event thread.
//
// The window layer, the web-view frames, the tray icons and the mouse hook all talk to the X
// server through the connection `X11Connection::shared` hands out for a display; none opens a
// connection or reads events of its own. Each part subscribes a handler and gets every event
// the connection reads, on the event thread, and keeps the ones about its windows or of its
// kinds; work that must run on that thread without an event can be posted.
//
// Locking model: XInitThreads is called before the first connection, because other libraries
// in the process (libmpv) use Xlib from threads of their own. On our connection every Xlib
// call is made while holding `Lock` (a recursive mutex of the connection), from any thread.
// The event thread takes the lock only to read events out of Xlib; it hands them to the
// handlers after letting go, so a handler takes the lock itself for the X calls it makes, and
// its callbacks into the rest of the program run with no X lock held. A part that keeps state
// of its own takes its own mutex before the connection's, never the other way round.
//
// A lost server (Xlib's I/O error) is logged once; the connection then counts as lost: the
// event thread ends, the lost-handlers run, and further calls fail at once (their requests are
// dropped) instead of ending the process from whatever thread noticed (Xlib's default exit),
// waiting, or overrunning Xlib's request buffer. A new `shared` call after that opens a fresh
// connection.
//
// Errors: one process-wide error handler. On our connection an error is kept by the
// `ErrorTrap` that was open when its request was made and is otherwise expected and ignored
// (windows of other programs vanish under us); errors on connections that other libraries
// opened go to the handler they installed.
//
// No other connection is needed: the mouse hook reads XInput2 raw events here too.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>

#include <X11/Xlib.h>

namespace win {

class X11Connection : public std::enable_shared_from_this<X11Connection> {
public:
    // The live connection for `display` (":N"; empty: $DISPLAY), opened on first need. Null
    // with the reason in *error when the server cannot be reached.
    static std::shared_ptr<X11Connection> shared(const std::string& display = {}, std::string* error = nullptr);
    ~X11Connection();
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    Display* display() const { return dpy_; }
    ::Window root() const { return root_; }
    bool lost() const;

    // Holds the connection for Xlib calls. When a call made under it pulled events into Xlib's
    // queue, the event thread is woken on release so none waits unseen.
    class Lock {
    public:
        explicit Lock(X11Connection& c);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        X11Connection& c_;
    };
    Lock lock() { return Lock(*this); }

    // Catches the X errors of the requests made from its start until it ends (the lock held
    // throughout). `error()` is the first one's code, 0 when none came; call it after a round
    // trip (XSync or a reply) so the errors have arrived.
    class ErrorTrap {
    public:
        explicit ErrorTrap(X11Connection& c);
        ~ErrorTrap();
        ErrorTrap(const ErrorTrap&) = delete;
        ErrorTrap& operator=(const ErrorTrap&) = delete;
        int error() const;
        // Forgets what came so far and catches from the next request on.
        void reset();

    private:
        X11Connection& c_;
        unsigned long outer_start_ = 0;
        int outer_error_ = 0;
        bool nested_ = false;
    };

    // Every event read, on the event thread, with no lock held. Removing a subscription waits
    // for a call of its handler in progress on another thread.
    using Handler = std::function<void(XEvent&)>;
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&&) noexcept = default;
        Subscription& operator=(Subscription&& other) noexcept;
        ~Subscription() { reset(); }
        void reset();
        explicit operator bool() const { return entry_ != nullptr; }

    private:
        friend class X11Connection;
        struct Entry;
        Subscription(std::weak_ptr<X11Connection> c, std::shared_ptr<Entry> e)
            : conn_(std::move(c)), entry_(std::move(e)) {}
        std::weak_ptr<X11Connection> conn_;
        std::shared_ptr<Entry> entry_;
    };
    [[nodiscard]] Subscription subscribe(Handler handler);
    // Runs once when the server is lost, on the event thread as it ends, with no lock held (at
    // once, on the caller's thread, when that has happened already).
    [[nodiscard]] Subscription on_lost(std::function<void()> handler);

    // Runs `task` on the event thread (dropped when the connection is lost or closes).
    void post(std::function<void()> task);

    // Adds `mask` to the events this connection selects on `w` (X keeps one mask per client and
    // window, and several parts watch the root window); the lock held.
    void select_input(::Window w, long mask);

    struct Shared;  // the state the event thread shares; internal

private:
    explicit X11Connection(Display* dpy);
    void start();
    void run();
    void wake();
    void mark_lost();
    static int on_error(Display* dpy, XErrorEvent* e);
    static void on_exit(Display* dpy, void* self);
    // At process exit, before the libraries' own destructors (Xlib frees its locks in one).
    static void stop_event_threads_at_exit();

    std::shared_ptr<Shared> shared_;
    Display* dpy_ = nullptr;
    ::Window root_ = 0;
};

// Builds a 32-bit ClientMessage of `type` about window `about`, its data longs in order (at
// most five, the rest zero), and sends it to `to` with `mask` (no mask: to the client that
// made `to`). Window-manager requests (_NET_WM_STATE, _NET_ACTIVE_WINDOW) go to the root with
// kRootMessageMask. Returns XSendEvent's status.
inline constexpr long kRootMessageMask = SubstructureRedirectMask | SubstructureNotifyMask;
int send_client_message(Display* dpy, ::Window to, ::Window about, Atom type, std::initializer_list<long> data,
                        long mask = NoEventMask);

}  // namespace win
