// Ends with exit() while the X connection's event thread is busy with a flood of events: the
// process must end with status 0, not in Xlib torn down by its own destructor.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/win/x11_connection.hpp"

int main(int argc, char** argv) {
    const int busy_ms = argc > 1 ? std::atoi(argv[1]) : 30;
    auto conn = win::X11Connection::shared();
    if (!conn) return std::fputs("no display\n", stderr), 3;
    std::atomic<long> seen{0};
    auto sub = conn->subscribe([&](const XEvent&) { seen.fetch_add(1); });
    ::Window w;
    {
        auto lock = conn->lock();
        w = XCreateSimpleWindow(conn->display(), conn->root(), 0, 0, 10, 10, 0, 0, 0);
        conn->select_input(w, PropertyChangeMask);
        XFlush(conn->display());
    }
    const Atom prop = [&] {
        auto lock = conn->lock();
        return XInternAtom(conn->display(), "TW_EXIT_PROBE", False);
    }();
    // Many events queued, then exit while the event thread still works through them.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_ms);
    for (long i = 0; std::chrono::steady_clock::now() < until; ++i) {
        auto lock = conn->lock();
        XChangeProperty(conn->display(), w, prop, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&i),
                        1);
        if (i % 64 == 0) XFlush(conn->display());
    }
    {
        auto lock = conn->lock();
        XSync(conn->display(), False);
    }
    // The event thread is at work before the exit.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         seen.load() == 0 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::yield();
    std::exit(seen.load() > 0 ? 0 : 4);
}
